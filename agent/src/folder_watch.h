// Whether a folder's entries may have changed: a file created, removed or
// renamed in it, or the folder itself removed, moved or replaced. Lets a
// caller that lists a folder on every poll keep its last listing while
// nothing changed. The platform's file-system events answer (inotify here);
// where they can't (no events on that volume, a limit reached, a failure),
// the watch says "may have changed" every time, and the caller lists as
// often as it would without one.
//
// Writes to files in the folder are not changes of its entries: a caller
// that needs a file's size or times reads them itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace agent::folder_watch {

class Watch {
 public:
  // Starts watching at once, so that a listing made after this sees every
  // change reported later.
  explicit Watch(std::filesystem::path folder);
  ~Watch();
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const std::filesystem::path& folder() const;

  // True when the folder's entries may have changed since the last call (or,
  // at the first call, since the watch was made), or when the platform isn't
  // watching the folder; false only when the platform says nothing changed.
  // Never waits. A watch that was lost (the folder removed or replaced) is
  // made again here, and answers true that time.
  [[nodiscard]] bool changed();

  // Whether the platform watches the folder now.
  bool watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until a file may have changed: made, written to, renamed, removed or
// replaced. The platform's events wake the wait (inotify on its folder here);
// where it has none for the file's folder (no events on that volume, a limit
// reached, the folder missing), the wait ends every `look_every`, so the
// caller looks as often as it would without events.
class FileWait {
 public:
  // Starts watching at once, so that a look made after this sees every
  // change reported later.
  FileWait(std::filesystem::path file, std::chrono::milliseconds look_every);
  ~FileWait();
  FileWait(const FileWait&) = delete;
  FileWait& operator=(const FileWait&) = delete;

  // Waits at most `at_most` (none: without end) for a change of the file
  // since the last call, or since the wait was made; true when the file may
  // have changed (a change reported, or `look_every` passed without events),
  // false when the time ran out or the stop was requested.
  [[nodiscard]] bool wait(std::stop_token stop, std::optional<std::chrono::milliseconds> at_most = std::nullopt);

  // Whether the platform watches the file's folder now.
  bool watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tests only: watches of this folder (and of folders below it) can't start
// while refused, as when the platform has no events for its volume or a
// limit was reached; refuse false lifts it.
void refuse_watches(const std::filesystem::path& folder, bool refuse = true);

}  // namespace agent::folder_watch

// One archiving pass over a game's Logs folder, and the records it shares
// with the archiver: its settings, the memory of failures and verified
// archives kept between passes, and its report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "archive/one_log.h"
#include "clock.h"
#include "follow.h"
#include "paths.h"
#include "platform.h"

namespace agent::archive {

// The pass settings.
struct Rules {
  std::uint64_t per_pass = 2;                // logs handled in one pass at most
  std::chrono::seconds min_age{0};           // a log must be at least this old
  std::chrono::seconds playing_window{600};  // the game counts as played within it
  bool operator==(const Rules&) const = default;
};

// Kept in memory only, lent to one pass at a time.
struct Memory {
  VerifiedMap verified;  // by log path
  // Failures in a row per log (and per Logs folder): how many, the latest reason.
  std::map<std::filesystem::path, std::pair<std::uint32_t, std::string>, paths::Less> problems;

  // Counts one more failure for the path, keeping the reason.
  void failed(const std::filesystem::path& path, std::string reason);
  // "couldn't archive {}: {}" for the first path (in path order) that failed
  // three times or more; none otherwise.
  std::optional<std::string> problem() const;

  bool operator==(const Memory&) const = default;
};

// The result of one pass.
struct Report {
  std::vector<Outcome> outcomes;               // one per log handled, in order
  std::vector<std::filesystem::path> removed;  // leftovers of earlier passes
  std::optional<std::string> error;            // a failure concerning the whole folder
  std::optional<bool> busy;                    // another holder has the folder's lock: this process?
  bool operator==(const Report&) const = default;
};

// The folder inside the Logs folder that holds the archives.
inline constexpr std::string_view archive_folder_name = "Morvish archive";
// Its lock file, which lets one pass of any process work in it at a time.
inline constexpr std::string_view lock_file_name = "archiving.lock";
// Leftovers of a pass that didn't finish are removed once this old.
inline constexpr std::chrono::seconds stale_after{600};

// The archive folders whose lock this process holds, so that a pass that
// finds a lock taken can tell this process from another one.
class HeldFolders {
 public:
  bool contains(const std::filesystem::path& folder) const;
  void add(const std::filesystem::path& folder);
  // Removes the first entry equal to the folder.
  void remove(const std::filesystem::path& folder);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};
extern HeldFolders HELD;

// One folder's entry in HELD and its lock: leaving, it removes the entry and
// then closes the lock file, which releases the lock.
class Held {
 public:
  Held(std::filesystem::path folder, platform::FileLock lock);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::filesystem::path folder_;
  platform::FileLock lock_;
};

// The game is being played: a log was modified less than the window ago (or
// in the future).
bool playing(const std::filesystem::path& logs, clock::System::time_point now, std::chrono::seconds window);

// The logs that may be archived now, oldest first: not the newest nor the
// one being followed, old enough, not empty, and held whole by the processor
// by their file key.
[[nodiscard]] std::expected<std::vector<Candidate>, follow::FollowError> candidates(
    const std::filesystem::path& logs, const std::filesystem::path& names_file, clock::System::time_point now,
    std::chrono::seconds min_age, const std::optional<std::filesystem::path>& current);

// Removes stale partial archives and removal markers from the archive folder;
// gives what it removed. A partial whose log and archive are both gone stays.
std::vector<std::filesystem::path> clean_partials(const std::filesystem::path& archive_folder,
                                                  clock::System::time_point now);

// One pass over the Logs folder at the system time now. names_file is the
// live upload's uploads.json, current the log being followed; memory is
// changed in place; the stop flag ends the pass before its next log.
Report run_pass_with(const std::filesystem::path& logs, const std::filesystem::path& names_file, const Rules& rules,
                     const std::optional<std::filesystem::path>& current, Memory& memory, const std::atomic<bool>& stop,
                     clock::System::time_point now = clock::real().system());

}  // namespace agent::archive

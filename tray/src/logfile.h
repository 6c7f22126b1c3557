// The application's own log file, morvish-tray.log, shared by every thread
// through one handle. One line per message, time-stamped in UTC; when the next
// line would push the file past its limit, the file moves to ".1" and a fresh
// one starts. Writing never fails for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "clock.h"

namespace tray::logfile {

inline constexpr std::string_view file_name = "morvish-tray.log";
inline constexpr std::uint64_t default_limit = 1'048'576;

// Why the log can't be opened: the path and the system's error.
struct OpenError {
  std::filesystem::path path;
  std::error_code error;
  std::string display() const;
};

// The state behind every handle on one log.
struct Inner {
  int file = -1;  // none when -1: a discarding log, or a reopen that failed
  std::filesystem::path path;
  std::uint64_t limit = default_limit;
  std::uint64_t written = 0;
  ~Inner();
};

// A shared handle: copies write to the same file under the same lock.
class Log {
 public:
  // Creates the folder and its parents, opens morvish-tray.log in it for
  // appending and counts its present size.
  [[nodiscard]] static std::expected<Log, OpenError> open_with(const std::filesystem::path& folder, std::uint64_t limit,
                                                               const agent::clock::Clock& clock = agent::clock::real());
  // A log that writes nothing.
  static Log discard(const agent::clock::Clock& clock = agent::clock::real());

  // Writes "<time> <message>" and a line feed, CR and LF in the message each
  // becoming a space. Any thread; failures are ignored.
  void line(std::string_view message) const;
  std::filesystem::path path() const;

 private:
  struct State {
    std::mutex mutex;
    Inner inner;
    const agent::clock::Clock* clock;
  };
  explicit Log(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The log folder: the agent's folder (agent::state_file::agent_folder)
// joined with "logs"; none without one. Creates nothing.
std::optional<std::filesystem::path> dir();

// The path with ".1" appended to its last component.
std::filesystem::path rotated(const std::filesystem::path& path);

// The line as written: the RFC 3339 UTC time to the second, a space, the
// message with CR and LF replaced, and a line feed.
std::string format_line(agent::clock::System::time_point time, std::string_view message);

}  // namespace tray::logfile

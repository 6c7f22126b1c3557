/*
 * Implements the shared, rotating log. open_with creates the folder, opens the file for appending
 * and starts the written count at the file's present size. Every copy of a handle shares one
 * State. line formats its text outside the mutex, then under it rotates the file when needed and
 * appends. A discarding log is a State whose file stays -1, so line still formats text but writes
 * nothing.
 */
#include "logfile.h"

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "state_file.h"
#include "text.h"

namespace tray::logfile {
namespace {

// O_CREAT makes the file when it is absent, with mode 0666 before the process umask applies;
// O_APPEND sends every write to the current end.
int open_for_append(const std::filesystem::path& path) {
  return agent::platform::open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

}  // namespace

std::string OpenError::display() const {
  return fmt::format("{}: {}", agent::text::path_text(path), agent::errors::system_text(error));
}

Inner::~Inner() {
  if (file >= 0) ::close(file);
}

std::string format_line(agent::clock::System::time_point time, std::string_view message) {
  // The time is floored to whole seconds, so a time 1.9 s past a second prints that second;
  // gmtime_r then breaks it down in UTC.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

std::expected<Log, OpenError> Log::open_with(const std::filesystem::path& folder, std::uint64_t limit,
                                             const agent::clock::Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(OpenError{folder, ec});
  auto path = folder / file_name;
  int fd = open_for_append(path);
  if (fd < 0) return std::unexpected(OpenError{path, agent::errors::last_error()});
  // The size read here lets a log that is already near its limit rotate on the first line written.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    auto error = agent::errors::last_error();
    ::close(fd);
    return std::unexpected(OpenError{path, error});
  }
  auto state = std::make_shared<State>();
  state->inner.file = fd;
  state->inner.path = std::move(path);
  state->inner.limit = limit;
  state->inner.written = static_cast<std::uint64_t>(st.st_size);
  state->clock = &clock;
  return Log(std::move(state));
}

Log Log::discard(const agent::clock::Clock& clock) {
  auto state = std::make_shared<State>();
  // A discarding log still reports a path: the bare file name with no folder.
  state->inner.path = std::string(file_name);
  state->clock = &clock;
  return Log(std::move(state));
}

void Log::line(std::string_view message) const {
  // The time is read first and the line formatted outside the lock.
  std::string text = format_line(state_->clock->system(), message);
  std::uint64_t size = text.size();
  std::lock_guard lock(state_->mutex);
  Inner& in = state_->inner;
  // Rotation needs written > 0, so a line longer than the limit still goes into an empty file
  // instead of rotating again. Example: with limit 100 and written 90, a 20-byte line rotates, is
  // written to the fresh file, and written becomes 20.
  if (in.written > 0 && in.written + size > in.limit) {
    if (in.file >= 0) {
      ::close(in.file);
      in.file = -1;
    }
    // A failed rename leaves the old file in place; it is reopened and counted afresh.
    std::rename(in.path.c_str(), rotated(in.path).c_str());
    // A failed reopen leaves file at -1, and the write below skips it.
    in.file = open_for_append(in.path);
    in.written = 0;
  }
  // written grows only after a full write, so failed writes don't count toward the limit.
  if (in.file >= 0 && agent::state_file::write_all(in.file, text)) in.written += size;
}

std::filesystem::path Log::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->inner.path;
}

std::optional<std::filesystem::path> dir() {
  auto folder = agent::state_file::agent_folder();
  if (!folder) return std::nullopt;
  return *folder / "logs";
}

// rotated("logs/morvish-tray.log") gives "logs/morvish-tray.log.1"; += appends to the path's text,
// so the folder is kept.
std::filesystem::path rotated(const std::filesystem::path& path) {
  auto out = path;
  out += ".1";
  return out;
}

}  // namespace tray::logfile

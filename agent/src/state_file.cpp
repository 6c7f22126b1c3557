#include "state_file.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "text.h"

namespace agent::state_file {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> config_dir_value() {
  const char* value = std::getenv(std::string(config_dir_env).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// ---- The agent's folder ----------------------------------------------------

std::optional<fs::path> agent_folder() {
  if (auto configured = config_dir_value()) return fs::path(*configured) / "agent";
  auto data = platform::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "morvish" / "agent";
}

std::expected<void, std::error_code> create_private_dir(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(error);
  // An explicit chmod: exact, whatever the umask or the folder's old mode.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errors::last_error());
  return {};
}

std::expected<void, PathError> private_morvish_dir(const fs::path& agent_folder) {
  if (config_dir_value()) return {};
  // "a/agent/" names the same folder as "a/agent": its parent is "a".
  fs::path folder = agent_folder;
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  if (!folder.has_relative_path()) return {};
  fs::path parent = folder.parent_path();
  if (parent.empty()) return {};
  if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(PathError{parent, errors::last_error()});
  return {};
}

// ---- Writing ---------------------------------------------------------------

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::last_error());
    }
    // Nothing written and no error: give up rather than spin.
    if (written == 0) return std::unexpected(std::error_code(EIO, std::system_category()));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

fs::path temp_path(const fs::path& target, std::uint64_t n) {
  fs::path out = target;
  out += fmt::format(".{}-{}.tmp", ::getpid(), n);
  return out;
}

namespace {

// The process id in a temporary name "{name}.{pid}-{n}.tmp" of the target
// name (any name when none is given); none for any other name.
std::optional<pid_t> leftover_pid(std::string_view file, const std::optional<std::string>& target_name) {
  constexpr std::string_view suffix = ".tmp";
  if (!file.ends_with(suffix)) return std::nullopt;
  file.remove_suffix(suffix.size());
  const auto dash = file.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto dot = file.rfind('.', dash);
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (target_name && file.substr(0, dot) != *target_name) return std::nullopt;
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 19 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = file.substr(dot + 1, dash - dot - 1);
  if (!digits(pid) || !digits(file.substr(dash + 1))) return std::nullopt;
  // Too large for any process id (too large even to read, at 19 digits): not one.
  long long value = 0;
  if (std::from_chars(pid.data(), pid.data() + pid.size(), value).ec != std::errc{}) return std::nullopt;
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

void remove_leftovers(const fs::path& folder, std::optional<std::string> target_name) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto pid = leftover_pid(it->path().filename().native(), target_name);
    if (!pid || *pid == ::getpid()) continue;
    // Gone only when the system says there is no such process.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes, unsigned mode,
                                                  const std::optional<fs::path>& temporary) {
  fs::path temp;
  if (temporary) {
    temp = *temporary;
  } else {
    const std::uint64_t n = NEXT.fetch_add(1, std::memory_order_relaxed);
    // An older writer's temporary name; whatever becomes of it doesn't matter.
    fs::path legacy = path;
    legacy += ".tmp";
    ::unlink(legacy.c_str());
    remove_leftovers(path.parent_path().empty() ? fs::path(".") : path.parent_path(), path.filename().native());
    temp = temp_path(path, n);
  }

  int fd = -1;
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };

  // Left by an earlier process with the same id (or an earlier failure).
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(errors::last_error());

  fd = platform::open_cloexec(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return fail(errors::last_error());
  if (auto written = write_all(fd, bytes); !written) return fail(written.error());
  if (auto error = platform::full_sync(fd)) return fail(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errors::last_error());
  // A failed close after the rename changes nothing: the data is already synced.
  ::close(fd);
  return {};
}

// ---- Reading ---------------------------------------------------------------

std::expected<int, std::error_code> open_regular(const fs::path& path) {
  int fd = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errors::last_error());
  struct stat st {};
  std::error_code error;
  if (::fstat(fd, &st) != 0) {
    error = errors::last_error();
  } else if (S_ISDIR(st.st_mode)) {
    // The codes the system itself would give, so they compare as its own do.
    error = std::error_code(EISDIR, std::system_category());
  } else if (!S_ISREG(st.st_mode)) {
    error = std::error_code(EINVAL, std::system_category());
  } else {
    return fd;
  }
  ::close(fd);
  return std::unexpected(error);
}

std::expected<std::optional<std::string>, std::error_code> read_file(const fs::path& path, std::size_t cap) {
  auto opened = open_regular(path);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  auto fail = [&](std::error_code error) -> std::expected<std::optional<std::string>, std::error_code> {
    ::close(fd);
    return std::unexpected(error);
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errors::last_error());
  const std::error_code too_large(EFBIG, std::system_category());
  if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(too_large);

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // Never more than one byte past the cap, which is enough to tell.
    const std::size_t room = cap - out.size();
    ssize_t got = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errors::last_error());
    }
    if (got == 0) break;
    // The file may have grown since it was measured.
    if (static_cast<std::size_t>(got) > room) return fail(too_large);
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(out)};
}

std::expected<std::optional<std::string>, std::error_code> read_text(const fs::path& path, std::size_t cap) {
  auto bytes = read_file(path, cap);
  if (bytes && *bytes && !text::is_valid_utf8(**bytes)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

}  // namespace agent::state_file

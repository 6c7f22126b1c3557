/*
 * Wraps the Linux calls the agent needs: whole-file locks, thread names, no-replace renames,
 * flushes, the user's folders, child processes, a volume's type and a file's statx identity. For
 * run, a child goes through spawn, then drain of both pipes, then reap, so it never stalls on a
 * full pipe while being waited for; start and wait_for split spawn and reap for callers that read
 * no output. Two lists of test overrides share one mutex, and file_system_type and
 * keeps_file_identity consult them before asking the system.
 */
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "text.h"

extern char** environ;

namespace agent::platform {
namespace {

struct Override {
  std::filesystem::path folder;
  bool keeps;
};

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Override>& overrides() {
  static std::vector<Override> list;
  return list;
}

struct TypeOverride {
  std::filesystem::path folder;
  std::string type;
};

std::vector<TypeOverride>& type_overrides() {
  static std::vector<TypeOverride> list;
  return list;
}

// The override whose folder is the longest that holds the path; under
// override_mutex.
template <typename T>
const T* closest(const std::vector<T>& list, const std::filesystem::path& path) {
  // The strict comparison keeps the earlier entry on a tie. Example: folders "/a" and "/a/b" both
  // hold "/a/b/c", and "/a/b" wins with three components to two. The pointer is valid only while
  // the mutex is held and the list is unchanged.
  const T* best = nullptr;
  for (const auto& o : list) {
    if (paths::starts_with(path, o.folder) &&
        (!best || paths::components(o.folder).size() > paths::components(best->folder).size())) {
      best = &o;
    }
  }
  return best;
}

std::string type_name(long magic) {
  // f_type is a signed long; keeping only the low 32 bits lets a value with its top bit set match
  // whether or not it was sign-extended. Several values can give the same name, and anything
  // unlisted is "unknown".
  switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0xF2F52010: return "f2fs";
    case 0x01021994: return "tmpfs";
    case 0x858458F6: return "ramfs";
    case 0x794C7630: return "overlay";
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb2";
    case 0x65735546: return "fuse";
    case 0x517B: return "smb";
    case 0x564C: return "ncp";
    case 0x01021997: return "9p";
    case 0x5346414F: return "afs";
    case 0x6B414653: return "afs";
    case 0x00C36400: return "ceph";
    case 0x73757245: return "coda";
    case 0x7366746E: return "ntfs";
    case 0x4D44: return "vfat";
    case 0x2011BAB0: return "exfat";
    case 0x5346544E: return "ntfs";
    case 0x2FC12FC1: return "zfs";
    case 0x9FA0: return "proc";
    default: return "unknown";
  }
}

// A file time in nanoseconds since 1970, saturated: signed 64-bit
// nanoseconds end in 1677 and 2262, while file systems keep times beyond.
std::int64_t saturated_ns(const struct statx_timestamp& t) {
  constexpr std::int64_t per_second = 1'000'000'000;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const std::int64_t seconds = t.tv_sec;
  const std::int64_t nanos = t.tv_nsec;
  // Dividing rather than multiplying keeps the test itself from overflowing. Example: with nanos 0
  // the largest second that fits is 9,223,372,036, so 9,223,372,037 saturates to the maximum; the
  // lower test saturates from -9,223,372,036 seconds down.
  if (seconds > (most - nanos) / per_second) return most;
  if (seconds < least / per_second + 1) return least;
  return seconds * per_second + nanos;
}

FileIdentity from_statx(const struct statx& sx) {
  FileIdentity id;
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.inode = sx.stx_ino;
  // birth_ns stays empty when the file system reported no birth time; the device number is rebuilt
  // from its major and minor halves.
  if (sx.stx_mask & STATX_BTIME) id.birth_ns = saturated_ns(sx.stx_btime);
  id.modified_ns = saturated_ns(sx.stx_mtime);
  id.size = sx.stx_size;
  id.regular = S_ISREG(sx.stx_mode);
  return id;
}

// Reads everything a pipe gives until it closes, for two pipes at once.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // poll ignores an entry whose fd is negative, so a finished pipe is dropped by setting it to -1
  // and counting it out. Reading both at once matters: a child filling one pipe while only the
  // other is read would block for good.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[16384];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes that
      // side; a read cut short by a signal leaves the pipe open for the next poll.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

// The source is left at -1 so its destructor neither unlocks nor closes the descriptor now owned
// here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock held here is released before the other's descriptor is taken over.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

std::expected<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path, unsigned mode) {
  int fd = open_cloexec(path, O_RDWR | O_CREAT, mode);
  if (fd < 0) return std::unexpected(errors::last_error());
  // Retried after signals. A lock held elsewhere (EWOULDBLOCK) gives an empty optional, not an
  // error; the descriptor is closed on each failing path, and on success the FileLock owns it.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    auto error = errors::last_error();
    close(fd);
    if (error.value() == EWOULDBLOCK) return std::optional<FileLock>{};
    return std::unexpected(error);
  }
  return std::optional<FileLock>{FileLock(fd)};
}

std::string thread_name_cut(std::string_view name) {
  if (name.size() <= thread_name_limit) return std::string(name);
  // Example: fourteen ASCII letters and then a two-byte character make 16 bytes; byte 15 is a
  // continuation byte, so end steps back to 14 and the whole character is left out.
  std::size_t end = thread_name_limit;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_thread_name(std::string_view name) { pthread_setname_np(pthread_self(), thread_name_cut(name).c_str()); }

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE fails with EEXIST when the new name exists; only EINVAL or ENOSYS, meaning
  // the flag isn't supported, lead to the fallback.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errors::last_error();
  // link refuses an existing name with EEXIST, so the fallback keeps the no-replace rule.
  if (::link(from.c_str(), to.c_str()) != 0) return errors::last_error();
  // The file is in place under its new name; an old name left behind is
  // only a second name for it.
  ::unlink(from.c_str());
  return {};
}

std::error_code full_sync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errors::last_error();
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // O_DIRECTORY makes a path that isn't a folder fail here; the descriptor is closed whether or
  // not the flush worked.
  int fd = open_cloexec(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errors::last_error();
  auto error = full_sync(fd);
  close(fd);
  return error;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry; an empty home field counts as
  // none too.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> base_dir(const char* value, const std::optional<std::filesystem::path>& home,
                                              const std::filesystem::path& in_home) {
  // Example: the value "data" is relative, so with home "/h" and in_home ".local/share" the result
  // is "/h/.local/share".
  if (value && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  if (!home) return std::nullopt;
  return *home / in_home;
}

std::optional<std::filesystem::path> app_data_dir() {
  return base_dir(std::getenv("XDG_DATA_HOME"), home_dir(), std::filesystem::path(".local") / "share");
}

namespace {

// Spawns the program with standard input on /dev/null and its output and
// error on the given descriptors (/dev/null when -1); no other descriptor is
// inherited, and the child starts with no blocked signals and default
// handlers, whatever the application set up for its own threads.
[[nodiscard]] std::expected<pid_t, std::error_code> spawn(const std::string& program,
                                                          const std::vector<std::string>& args, int out, int err) {
  posix_spawn_file_actions_t actions;
  // File actions run in the child in order. dup2 leaves the copies on 1 and 2 without
  // close-on-exec, so they survive the exec, while the pipes' own descriptors, at 3 or above, are
  // closed.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Libraries open descriptors of their own without close-on-exec (libcurl's
  // wake-up socket pairs): the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  start_with_default_signals(attr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A name without a slash is searched for on PATH by posix_spawnp; one with a slash is used as
  // given.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno, so it becomes the error code
  // directly; the actions and attributes are destroyed on both paths.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// Reaps the child: its exit code, or -1 and the signal that ended it.
[[nodiscard]] std::expected<RunResult, std::error_code> reap(pid_t pid) {
  int status = 0;
  // Retried after signals. waitpid without WUNTRACED returns only once the child has ended, so a
  // status that isn't a normal exit is read as a signal.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errors::last_error());
  }
  RunResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace

void start_with_default_signals(posix_spawnattr_t& attr) {
  // setsigdefault with the full set puts every signal back to its default action in the child,
  // undoing any the parent ignores; the flags make both attributes take effect.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::expected<RunResult, std::error_code> run(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so a program spawned meanwhile from another thread doesn't
  // inherit them; the child gets its ends through dup2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errors::last_error());
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    auto error = errors::last_error();
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(error);
  }
  auto pid = spawn(program, args, out_pipe[1], err_pipe[1]);
  // The write ends are closed right after spawning: drain sees end of file only once no process
  // holds them, so keeping them open here would make it wait forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!pid) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(pid.error());
  }
  std::string out, err;
  drain(out_pipe[0], err_pipe[0], out, err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  auto result = reap(*pid);
  // When reaping fails, the output already read is dropped along with the error.
  if (!result) return result;
  result->out = std::move(out);
  result->err = std::move(err);
  return result;
}

std::expected<int, std::error_code> start(const std::string& program, const std::vector<std::string>& args) {
  return spawn(program, args, -1, -1);
}

std::expected<RunResult, std::error_code> wait_for(int pid) { return reap(pid); }

std::expected<void, std::string> open_with_system(std::string_view address_or_folder) {
  // The opener takes no "--": refuse anything it could read as an option.
  if (address_or_folder.empty() || address_or_folder.front() == '-') {
    return std::unexpected(std::string("nothing to open"));
  }
  // What the opener prints is not read, so its streams are /dev/null: a
  // browser it starts inherits them, and pipes held open by the browser would
  // keep this thread waiting until it quits. Only the opener is waited for.
  // The reason is the system's text when it can't start (what is missing
  // when it isn't there), else the launcher and how it ended.
  const std::string opener = "xdg-open";
  auto pid = start(opener, {std::string(address_or_folder)});
  // ENOENT from spawning means the opener isn't installed and gets its own text; every other start
  // or wait failure gets the system's text.
  if (!pid && pid.error() == std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("there is no {} to open it with", opener));
  }
  if (!pid) return std::unexpected(errors::system_text(pid.error()));
  auto result = wait_for(*pid);
  if (!result) return std::unexpected(errors::system_text(result.error()));
  if (!result->success()) {
    std::string how =
        result->signal != 0 ? fmt::format("signal {}", result->signal) : fmt::format("exit code {}", result->exit_code);
    return std::unexpected(fmt::format("Launcher {} failed with {}", opener, how));
  }
  return {};
}

std::optional<std::string> mount_type(std::string_view mountinfo, std::uint64_t device) {
  // Example: major 8 and minor 1 give "8:1", which is compared with the third field of each line.
  const std::string wanted = fmt::format("{}:{}", major(device), minor(device));
  for (const std::string_view line : text::lines(mountinfo)) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      const auto space = line.find(' ', at);
      const auto stop = space == std::string_view::npos ? line.size() : space;
      if (stop > at) fields.push_back(line.substr(at, stop - at));
      at = stop + 1;
    }
    if (fields.size() < 3 || fields[2] != wanted) continue;
    // The separator "-" is looked for only after the device field, and the field after it is the
    // type; a line with nothing after it is skipped. Example: "36 35 0:45 / /mnt rw - fuse.sshfs
    // host:/ rw" gives "fuse.sshfs" for device 0:45.
    const auto dash = std::find(fields.begin() + 3, fields.end(), std::string_view("-"));
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    return std::string(*(dash + 1));
  }
  return std::nullopt;
}

std::expected<std::string, std::error_code> file_system_type(const std::filesystem::path& path) {
  {
    std::lock_guard lock(override_mutex());
    if (const auto* o = closest(type_overrides(), path)) return o->type;
  }
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return std::unexpected(errors::last_error());
  std::string type = type_name(static_cast<long>(info.f_type));
  if (type != "fuse") return type;
  // Every FUSE volume has one magic number: what it is ("fuseblk" for a
  // disk, "fuse.sshfs") is in the mount table, found by the volume's device.
  struct stat st {};
  // From here on a failure still answers "fuse" rather than an error, since statfs has already
  // succeeded.
  if (::stat(path.c_str(), &st) != 0) return type;
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream table;
  table << in.rdbuf();
  // The stream is checked after the copy, so a table that couldn't be opened or read gives "fuse".
  if (!in) return type;
  return mount_type(table.str(), st.st_dev).value_or(type);
}

void override_file_system_type(const std::filesystem::path& folder, std::optional<std::string> type) {
  std::lock_guard lock(override_mutex());
  auto& list = type_overrides();
  // Entries are matched by components, so "a/b/" replaces "a/b"; with no type the folder's
  // override is only removed.
  std::erase_if(list, [&](const TypeOverride& o) { return paths::same(o.folder, folder); });
  if (type) list.push_back({folder, std::move(*type)});
}

bool keeps_file_identity(const std::filesystem::path& path) {
  {
    std::lock_guard lock(override_mutex());
    // The scope ends before file_system_type, which locks the same non-recursive mutex itself and
    // would deadlock if it were still held.
    if (const auto* best = closest(overrides(), path)) return best->keeps;
  }
  auto type = file_system_type(path);
  if (!type) return false;
  static const char* const kept[] = {"ext4", "xfs", "btrfs", "f2fs"};
  return std::any_of(std::begin(kept), std::end(kept), [&](const char* t) { return *type == t; });
}

void override_file_identity(const std::filesystem::path& folder, std::optional<bool> keeps) {
  std::lock_guard lock(override_mutex());
  auto& list = overrides();
  std::erase_if(list, [&](const Override& o) { return paths::same(o.folder, folder); });
  if (keeps) list.push_back({folder, *keeps});
}

std::expected<FileIdentity, std::error_code> identity(const std::filesystem::path& path, bool follow) {
  struct statx sx {};
  // AT_SYMLINK_NOFOLLOW, used when follow is false, gives the link's own facts; the birth time is
  // asked for but may not come back, which from_statx checks.
  if (statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::unexpected(errors::last_error());
  }
  return from_statx(sx);
}

std::expected<FileIdentity, std::error_code> identity(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return std::unexpected(errors::last_error());
  }
  return from_statx(sx);
}

long pread_some(int fd, char* into, std::size_t size, std::uint64_t at) {
  // An offset above off_t's maximum would turn negative in the cast, so it is refused first with
  // EINVAL.
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
    // The count is returned as pread gives it, possibly short and 0 at end of file; only EINTR is
    // retried.
    if (n >= 0 || errno != EINTR) return n;
  }
}

int open_cloexec(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace agent::platform

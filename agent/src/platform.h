// What the agent needs of the operating system, in one place: locks, thread
// names, full flushes, the user's folders, running programs, opening addresses
// and the facts of a volume. Everything opened here is close-on-exec.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace agent::platform {

// An advisory whole-file lock (flock), released when the object goes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

// Opens (creating with the mode, 0600 unless given, never truncating) and
// locks the file without waiting. No value inside means another process or
// open file holds the lock.
[[nodiscard]] std::expected<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path,
                                                                               unsigned mode = 0600);

// Names the calling thread, cut to the platform's limit (15 bytes here) at
// a character boundary.
void set_thread_name(std::string_view name);
// The platform's limit on a thread name, in bytes.
inline constexpr std::size_t thread_name_limit = 15;
std::string thread_name_cut(std::string_view name);

// Renames a file, refusing (EEXIST) when anything is at the new name. Where
// the file system can't rename that way, it links the new name and then
// unlinks the old one, which refuses an existing name too.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's data to permanent storage (the full flush).
[[nodiscard]] std::error_code full_sync(int fd);
// Flushes a folder's entries (after a rename into it).
[[nodiscard]] std::error_code sync_folder(const std::filesystem::path& folder);

// The user's home folder: HOME when set and not empty, else the user
// database's entry for this user id; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// One of the user's base folders as the desktop names them: the variable's
// value when it is an absolute path (an empty or relative one counts as
// unset), else the home folder joined with in_home; none without either.
std::optional<std::filesystem::path> base_dir(const char* value, const std::optional<std::filesystem::path>& home,
                                              const std::filesystem::path& in_home);

// The per-user application-data folder: XDG_DATA_HOME, else ~/.local/share
// (base_dir); read on every call.
std::optional<std::filesystem::path> app_data_dir();

// A program's outcome: its exit code (or -1 with the signal that ended it),
// and what it printed.
struct RunResult {
  int exit_code = 0;
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0 && signal == 0; }
};

// Sets the spawn attributes so that the child starts with no blocked signals
// and default handlers, whatever this process set up for its own threads.
void start_with_default_signals(posix_spawnattr_t& attr);

// Runs a program with an argument list, no shell, and waits for it. A program
// name without a slash is looked up on PATH. Standard input is /dev/null.
[[nodiscard]] std::expected<RunResult, std::error_code> run(const std::string& program,
                                                            const std::vector<std::string>& args);

// Starts a program with an argument list, no shell, its standard streams on
// /dev/null, without waiting for it: its process id, for wait_for. A
// program that can't be started (not there, not executable) is an error here.
[[nodiscard]] std::expected<int, std::error_code> start(const std::string& program,
                                                        const std::vector<std::string>& args);
// Waits for a program that start() began to end: its exit code or signal.
[[nodiscard]] std::expected<RunResult, std::error_code> wait_for(int pid);

// Opens a web address or a folder with the desktop's opener (xdg-open here),
// its standard streams /dev/null, waiting only for the opener itself, never
// for what it starts. The error text says why not.
[[nodiscard]] std::expected<void, std::string> open_with_system(std::string_view address_or_folder);

// The type name of the file system holding the path ("ext4", "tmpfs",
// "nfs", ...); a FUSE volume's is the mount table's ("fuseblk",
// "fuse.sshfs"), or "fuse" when the table doesn't say. Tests may override
// the answer for a folder and what lies below it.
[[nodiscard]] std::expected<std::string, std::error_code> file_system_type(const std::filesystem::path& path);
void override_file_system_type(const std::filesystem::path& folder, std::optional<std::string> type);

// The type of the mount of the device in a mount table in the form of
// /proc/self/mountinfo; none when no line is that device's.
std::optional<std::string> mount_type(std::string_view mountinfo, std::uint64_t device);

// Whether the volume holding the path keeps file identity: a local disk file
// system with stable inode numbers and birth times (ext2/3/4, xfs, btrfs,
// f2fs). Tests may override the answer for a folder and what lies below it.
bool keeps_file_identity(const std::filesystem::path& path);
void override_file_identity(const std::filesystem::path& folder, std::optional<bool> keeps);

// A file's identity as the platform gives it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Birth time in nanoseconds since 1970, when the file system knows it.
  std::optional<std::int64_t> birth_ns;
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
  bool regular = false;

  std::chrono::system_clock::time_point modified() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(modified_ns)));
  }
};
// Follows a symbolic link unless told not to (then the link's own facts).
[[nodiscard]] std::expected<FileIdentity, std::error_code> identity(const std::filesystem::path& path,
                                                                    bool follow = true);
[[nodiscard]] std::expected<FileIdentity, std::error_code> identity(int fd);

// pread(2) at a 64-bit offset, retried after signals; -1 with errno set on
// failure (EINVAL for an offset the platform can't seek to).
long pread_some(int fd, char* into, std::size_t size, std::uint64_t at);

// open(2) with O_CLOEXEC always added.
int open_cloexec(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Hands memory the allocator holds free back to the system (malloc_trim on
// Linux): after a one-off burst of short-lived allocations, so that the
// resident size shows what is kept, not what was briefly needed.
void release_free_memory();

}  // namespace agent::platform

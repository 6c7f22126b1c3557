// Whole-file work, in one place: where the agent keeps its state, the one
// atomic private write every state file goes through, the one reader of a
// whole file, and the one write loop. The command-line program shares the
// folder, the files and the way they are written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace agent::state_file {

// ---- The agent's folder ----------------------------------------------------

// The environment variable that moves the agent's folder (to its "agent"
// subfolder) when set and not empty.
inline constexpr std::string_view config_dir_env = "MORVISH_CONFIG_DIR";

// MORVISH_CONFIG_DIR/agent when that is set and not empty (used unchanged),
// else the per-user application-data folder (platform::app_data_dir:
// XDG_DATA_HOME, else ~/.local/share) joined with "morvish/agent"; none when
// there is no such folder. Reads the environment on every call and creates
// nothing.
std::optional<std::filesystem::path> agent_folder();

// Creates the folder and any missing parents, then sets the folder itself
// (not the parents it made) to mode 0700; an existing folder is no error.
[[nodiscard]] std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& folder);

// A path and the I/O error met there.
struct PathError {
  std::filesystem::path path;
  std::error_code error;
  bool operator==(const PathError&) const = default;
};

// Sets the parent of the agent's folder (the "morvish" product folder) to
// mode 0700, unless MORVISH_CONFIG_DIR is in force or there is no parent.
// Never creates it: a missing parent is a not-found error for its path.
[[nodiscard]] std::expected<void, PathError> private_morvish_dir(const std::filesystem::path& agent_folder);

// ---- Writing ---------------------------------------------------------------

// Writes all the bytes to the descriptor, retrying short and interrupted
// writes; the error of the first write that fails.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Every call of write_atomic takes the next value for its temporary name;
// the process id keeps other programs writing the same folder apart.
inline std::atomic<std::uint64_t> NEXT{0};

// Where write_atomic puts the new content before the rename: the target's
// path with ".{pid}-{n}.tmp" appended.
std::filesystem::path temp_path(const std::filesystem::path& target, std::uint64_t n);

// Removes the temporary files that write_atomic calls of processes no longer
// running left in the folder (a crash between the write and the rename):
// those of the one target file name when given, else those of every file.
// A file of a process still running is left alone; errors are ignored.
void remove_leftovers(const std::filesystem::path& folder, std::optional<std::string> target_name = std::nullopt);

// Replaces the whole file at path with bytes, atomically (either the old or
// the whole new content is ever on disk), creating it with the mode (less
// the umask). The folder must exist. The new content goes first to
// temp_path (after removing a leftover "{path}.tmp" of older writers and
// those of processes no longer running, remove_leftovers), or to
// the file's own temporary name when one is given. The error is that of the
// step that failed; the temporary file is removed then.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(
    const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600,
    const std::optional<std::filesystem::path>& temporary = std::nullopt);

// ---- Reading ---------------------------------------------------------------

// The most a state file may hold; anything larger isn't one of ours.
inline constexpr std::size_t state_cap = 16 * 1024 * 1024;

// Opens a file to read only if it is a regular file (a folder is "Is a
// directory", anything else "Invalid argument"). It is opened non-blocking,
// so a pipe or device in its place can't hang the reader. The descriptor is
// the caller's to close.
[[nodiscard]] std::expected<int, std::error_code> open_regular(const std::filesystem::path& path);

// Reads a whole file of at most cap bytes. None when it doesn't exist. Only
// a regular file is read (a folder is "Is a directory", anything else
// "Invalid argument"); it is opened non-blocking, so a pipe or device in its
// place can't hang the reader. A larger file, or one that grows past the cap
// while read, is "File too large", and no more than cap + 1 bytes are read.
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> read_file(const std::filesystem::path& path,
                                                                                   std::size_t cap = state_cap);

// read_file, and content that is not valid UTF-8 is an error (illegal byte
// sequence).
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> read_text(const std::filesystem::path& path,
                                                                                   std::size_t cap = state_cap);

}  // namespace agent::state_file

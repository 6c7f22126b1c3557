// The older-log upload's files in the agent folder, shared with the
// command-line program: backfill.json (the progress of the current or last
// backfill session), backfilled.json (logs uploaded whole) and backfill.lock
// (one older-log upload at a time on this computer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors.h"
#include "platform.h"

namespace agent::backfill {

struct Log;

// Why a state file couldn't be written. display() is the bare reason; the
// callers name the file.
class SaveError : public errors::OneOf<errors::Encode, errors::Io> {
 public:
  using Encode = errors::Encode;
  using Io = errors::Io;
  using OneOf::OneOf;

  std::string display() const;
};

// Where a path kept in a state file lies on disk now. The files keep paths
// as they are shown, each invalid sequence of a path that isn't UTF-8 turned
// into U+FFFD, which can't be turned back into its bytes: such a path is
// matched, component by component, to the one entry of its folder whose name
// reads so. The stored path itself when it is there, when it holds no U+FFFD,
// or when no single entry matches (none, or several that read alike).
std::filesystem::path on_disk(const std::filesystem::path& stored);

// One log of a backfill session whose upload began.
struct FileState {
  std::filesystem::path path;
  std::string name;                   // its name in the session on the processor
  std::uint64_t acknowledged = 0;     // uncompressed bytes the processor acknowledged
  bool done = false;                  // uploaded whole
  std::optional<std::uint64_t> size;  // the file's length when the entry was made
  bool operator==(const FileState&) const = default;
};

// backfill.json.
struct State {
  std::string server;      // the agent API's base address
  std::string session;     // the backfill session's id
  std::string processor;   // the upload processor's address
  std::string visibility;  // as the server named it
  std::optional<std::string> dashboard_url;
  bool finished = false;
  std::vector<FileState> files;                // in the order their uploads began
  std::vector<std::filesystem::path> planned;  // every log of the upload, in upload order
  std::optional<std::string> user;             // the user the session belongs to

  // A new session's state: not finished, no files, nothing planned, no user.
  static State make(std::string server, std::string session, std::string processor, std::string visibility,
                    std::optional<std::string> dashboard_url);

  // The state in the file; none when it is missing or can't be read or parsed.
  static std::optional<State> load(const std::filesystem::path& path);
  // Writes the state (its folder made private first), replacing the file
  // atomically.
  [[nodiscard]] std::expected<void, SaveError> save(const std::filesystem::path& path) const;

  // The entry of the log's path; when there is none, a new one appended with
  // the given name, nothing acknowledged and the log's size.
  FileState& file(const Log& log, std::string_view name);

  // The planned paths that aren't the path of a done entry, in planned order.
  std::vector<std::filesystem::path> left() const;

  // Puts every stored path (planned and of the files) where it lies on disk
  // (on_disk), so that a carried-on upload finds its logs again.
  void locate_paths();

  bool operator==(const State&) const = default;
};

// One entry of backfilled.json: a log uploaded whole.
struct Done {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::optional<std::string> key;   // the file key, sixteen lowercase hex digits
  std::optional<std::string> user;  // whose upload it was

  // The entry for the file at the path now: its length and file key, no
  // user; none when its metadata can't be read.
  static std::optional<Done> of(const std::filesystem::path& path);
  // The entry for a file already open, read from path: its length and file
  // key from the file's identity, no user.
  static Done of(const std::filesystem::path& path, const platform::FileIdentity& file);

  // Whether two entries are the same log: equal byte counts, and equal keys
  // when both have one, else equal paths.
  static bool same(const Done& a, const Done& b);
  bool operator==(const Done&) const = default;
};

// The entries of backfilled.json, oldest first: an empty list when the file
// doesn't exist; the error's text when it can't be read or parsed (the caller
// adds the path).
[[nodiscard]] std::expected<std::vector<Done>, std::string> backfilled(const std::filesystem::path& path);

// The most entries backfilled.json keeps; the oldest go first.
inline constexpr std::size_t max_done = 5000;

// Records a log uploaded whole in backfilled.json (done_file): the entry of
// the file it was read from (read_from) for the user replaces that user's
// entries of the same log or path. Gives what the user should be told: the
// list couldn't be read and was started afresh, or couldn't be written
// (log is the path the log is listed under). Never stops the upload.
[[nodiscard]] std::optional<std::string> note_done(const std::filesystem::path& done_file,
                                                   const std::filesystem::path& log,
                                                   const std::filesystem::path& read_from,
                                                   const std::optional<std::string>& user);
// The same with the entry made by the caller (its user set).
[[nodiscard]] std::optional<std::string> note_done(const std::filesystem::path& done_file,
                                                   const std::filesystem::path& log, Done entry);

// Takes the lock on backfill.lock in the folder (made, and private, when
// missing) without waiting: the held lock (released when it goes), none
// while another process or handle holds it, or the error.
[[nodiscard]] std::expected<std::optional<platform::FileLock>, std::error_code> lock(
    const std::filesystem::path& folder);

// Whether backfill.lock exists in the folder and someone else holds its lock.
// Never fails: an error counts as not held. Creates nothing.
bool locked(const std::filesystem::path& folder);

}  // namespace agent::backfill

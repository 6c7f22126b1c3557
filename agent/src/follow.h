// The game's combat logs: which files of a Logs folder count as logs, how a
// log is recognised under any name (its identity and file key), and the
// follower that reads what the game appends to the newest log across
// renames, moves, replacements and new logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "errors.h"
#include "folder_watch.h"
#include "platform.h"

namespace agent::follow {

// A wall-clock time, in nanoseconds since 1970 (negative before).
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What makes one file the same file under any name.
struct Identity {
  // Device and inode numbers can be trusted on the file's volume; they are
  // never compared otherwise.
  bool stable = false;
  // The platform's device number as it reports it (a 64-bit dev_t here).
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<WallTime> born;

  static Identity of(const platform::FileIdentity& metadata, bool stable);
  // Follows symbolic links; nothing on any error.
  static std::optional<Identity> read(const std::filesystem::path& path, bool stable);

  // Known to belong to different files: different device or inode numbers
  // (both stable), else different birth times (both known).
  bool differs(const Identity& other) const;
  // One file for certain: both stable, equal numbers, equal birth times or
  // both absent.
  bool same_file(const Identity& other) const;
  // The file key: only for a stable identity with a birth time.
  std::optional<std::uint64_t> key() const;
};

// FNV-1a 64 of the bytes.
std::uint64_t fnv1a_64(std::span<const unsigned char> bytes);
std::uint64_t fnv1a_64(std::string_view bytes);
// The key of a (device, inode, birth) triple; a birth before 1970 counts as 0.
std::uint64_t key_of(std::uint64_t dev, std::uint64_t ino, WallTime born);
// Sixteen lower-case hexadecimal digits, most significant first.
std::string key_text(std::uint64_t key);

// One combat log found by a listing.
struct Listed {
  // Carries only the birth time: never stable.
  Identity identity;
  std::filesystem::path path;
  // The later of the modification and birth times; the epoch when neither
  // is known.
  WallTime time{};
};

// Listing and following errors. The kind of the I/O error is kept: callers
// tell a missing folder or a refused file from other failures.
struct FollowErrorKinds {
  struct List {
    std::filesystem::path folder;
    std::error_code error;
    bool operator==(const List&) const = default;
  };
  struct Open {
    std::filesystem::path path;
    std::error_code error;
    bool operator==(const Open&) const = default;
  };
  bool operator==(const FollowErrorKinds&) const = default;
};

class FollowError : public FollowErrorKinds, public errors::OneOf<FollowErrorKinds::List, FollowErrorKinds::Open> {
 public:
  using OneOf::OneOf;

  const List* list() const { return get_if<List>(); }
  const Open* open() const { return get_if<Open>(); }
  const std::error_code& error() const;
  bool not_found() const;
  bool permission_denied() const;
  // "reading the logs folder {}: {}" or "reading {}: {}".
  std::string display() const;
  bool operator==(const FollowError&) const = default;
};

// The combat logs directly in the folder, in the directory's own order.
[[nodiscard]] std::expected<std::vector<Listed>, FollowError> list(const std::filesystem::path& folder);
[[nodiscard]] std::expected<std::vector<std::pair<WallTime, std::filesystem::path>>, FollowError> list_logs(
    const std::filesystem::path& folder);
// The time of the newest log the folder lists (the greatest `time`), none
// when it lists none; fails as list() fails.
[[nodiscard]] std::expected<std::optional<WallTime>, FollowError> newest_time(const std::filesystem::path& folder);
// A combat log the folder lists (the first in the directory's order), none
// when it lists none; fails as list() fails.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, FollowError> find_log(
    const std::filesystem::path& folder);

// Whether a folder lists a combat log, asked again and again: the folder is
// read again only when its entries may have changed (or when the log found
// last time is no longer one). Belongs to one thread.
class LogPresence {
 public:
  // A listing error counts as no log.
  bool any(const std::filesystem::path& folder);

 private:
  std::optional<folder_watch::Watch> watch_;
  // What the last reading of the folder found, while `read_`: the name of
  // the first log, and the entries with a log's name before it that were no
  // log (all of them when it found none).
  bool read_ = false;
  std::optional<std::string> found_;
  std::vector<std::string> others_;
};

// Logs are ordered by time, then by path component by component.
bool older(const Listed& a, const Listed& b);
std::optional<Listed> newest(std::span<const Listed> logs);
std::optional<Listed> oldest(std::span<const Listed> logs);

// Whether device and inode numbers (and birth times) are stable on the
// volume holding the path.
bool stable_ids(const std::filesystem::path& path);
std::optional<std::uint64_t> file_key_in(const std::filesystem::path& path, bool stable);
// With the stable answer of the file's parent folder.
std::optional<std::uint64_t> file_key(const std::filesystem::path& path);

// Where other tools keep a moved copy of the log, in the order to try them.
std::vector<std::filesystem::path> moved_copies(const std::filesystem::path& path);

// An open descriptor, closed with the object.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The followed file.
struct Current {
  Identity identity;
  std::filesystem::path path;
  std::string buffer;
  // File offset of the next byte to read.
  std::uint64_t offset = 0;
  File file;
  // The last read filled the limit: more bytes may be waiting.
  bool more = false;
};

// A log opened and waiting to become the current one.
struct Next : Current {
  // Complete lines before offset (0 when not scanned).
  std::uint64_t lines = 0;
  // 1-based number of the version line; 0 when there is none.
  std::uint64_t version_line_at = 0;
  // The last complete "  COMBAT_LOG_VERSION" line before offset, with its
  // line feed.
  std::optional<std::string> version_line;
};

// What a scan of an open log's complete lines from its start found, up to
// the first line that ends after the limit.
struct LineScan {
  // Where the last complete line scanned ends.
  std::uint64_t end = 0;
  std::uint64_t lines = 0;
  // 1-based number of the last version line; 0 when there is none.
  std::uint64_t version_line_at = 0;
  // That "  COMBAT_LOG_VERSION" line, with its line feed.
  std::optional<std::string> version_line;
};
[[nodiscard]] std::expected<LineScan, std::error_code> scan_lines(
    int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// How the first poll starts.
enum class Start {
  // The newest log from its first byte.
  FromStart,
  // The newest log from the end of its last complete line.
  FromEnd,
  // Logs present at the first poll are left alone; only later ones count.
  NewOnly,
};

// An event of a poll. Bytes and paths are valid during the callback only.
struct Follow {
  // A log became the current one, or the file at its path is read afresh
  // from byte 0 (restarted).
  struct Started {
    std::optional<std::uint64_t> key;
    std::filesystem::path path;
    std::uint64_t from;
    std::uint64_t lines;
    std::uint64_t version_line_at;
    std::optional<std::string_view> version_line;
    bool restarted;
  };
  // Bytes newly read from the current log, starting at file offset `offset`.
  struct Data {
    std::string_view bytes;
    std::uint64_t offset;
  };
  // The current log has a new name in the folder.
  struct Moved {
    std::filesystem::path from;
    std::filesystem::path to;
  };

  std::variant<Started, Data, Moved> event;

  const Started* started() const { return std::get_if<Started>(&event); }
  const Data* data() const { return std::get_if<Data>(&event); }
  const Moved* moved() const { return std::get_if<Moved>(&event); }
};

using Callback = std::function<void(const Follow&)>;

// Opens a log as a Next; with scan, reading starts after its last complete
// line and its last version line is kept.
[[nodiscard]] std::expected<Next, FollowError> open(const std::filesystem::path& path, bool scan, bool stable);
// Reads at most limit new bytes from offset on; the answer is whether the
// read filled the limit. Bytes read before a failure are handed on first.
[[nodiscard]] std::expected<bool, FollowError> read_new(Current& current, std::uint64_t limit,
                                                        const Callback& callback);

// Tests only: opening this path fails with this error (nullopt removes it).
// Lets tests see a refused log where permissions can't refuse (as root).
void override_open_error(const std::filesystem::path& path, std::optional<std::error_code> error);

inline constexpr std::uint64_t default_limit = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds default_grace{10};

// Follows the newest combat log of one Logs folder. Not thread-safe: it
// belongs to its owner's thread.
class Follower {
 public:
  Follower(std::filesystem::path folder, Start mode, const clock::Clock& clock);

  // One poll: lists the folder, follows renames, picks and switches logs and
  // reads the current one, handing events to the callback as they happen.
  [[nodiscard]] std::expected<void, FollowError> poll(const Callback& callback);

  const std::filesystem::path& folder() const { return folder_; }
  Start mode() const { return mode_; }

  // The most bytes one read takes (at least 1).
  std::uint64_t limit() const { return limit_; }
  void set_limit(std::uint64_t limit) { limit_ = limit == 0 ? 1 : limit; }
  // After the first poll, take every new log in turn, oldest first.
  bool every_log() const { return every_log_; }
  void set_every_log(bool every_log) { every_log_ = every_log; }
  // How long a refused log keeps its turn among new logs.
  void set_grace(clock::Monotonic::duration grace) { grace_ = grace; }

  bool primed() const { return primed_; }
  const Current* current() const { return current_ ? &*current_ : nullptr; }
  const Next* next() const { return next_ ? &*next_ : nullptr; }
  // Something can be read at once: a newer log waits to take over, or the
  // last read of the current log filled the limit.
  bool has_more() const { return next_.has_value() || (current_ && current_->more); }
  // Moves the current log's read position; the next poll reads from there.
  // False when no log is followed.
  bool read_from(std::uint64_t offset);

 private:
  [[nodiscard]] std::expected<void, FollowError> poll_steps(const Callback& callback);
  [[nodiscard]] std::expected<void, FollowError> read_current(const Callback& callback);
  void make_current(Next&& next, const Callback& callback, bool restarted);

  // A listed log as a poll works on it: by the key of its name in the
  // folder (name_key in follow.cpp), dated as the listing dated it (Listed's
  // identity carries only the birth time).
  struct Entry {
    std::string key;
    WallTime time{};
    std::optional<WallTime> born;
  };
  // The logs to work on in this poll: the folder listed afresh, or, while
  // its entries haven't changed, the entries of the last listing with a
  // log's name and not yet dealt with, read again. `keys` gets the keys of
  // the entries read, logs or not, in the folder's order; `present` the
  // keys of refused logs still there that the listing passed over as dealt
  // with.
  [[nodiscard]] std::expected<std::vector<Entry>, FollowError> listing(std::unordered_set<std::string>& present,
                                                                       std::vector<std::string>& keys);
  // What is kept of a log's name key: listed, chosen or passed over
  // (seen), and its identity recorded (noted).
  enum Mark : std::uint8_t { Seen = 1, Noted = 2 };
  bool marked(const std::string& key, Mark mark) const {
    auto it = marks_.find(key);
    return it != marks_.end() && (it->second & mark) != 0;
  }
  void mark(const std::string& key, Mark mark) { marks_[key] |= mark; }
  void unmark(const std::string& key, Mark mark);
  bool seen(const std::string& key) const { return marked(key, Seen); }
  // Seen and its identity recorded: every step of a later poll leaves such
  // a log alone.
  bool dealt_with(const std::string& key) const {
    auto it = marks_.find(key);
    return it != marks_.end() && it->second == (Seen | Noted);
  }
  std::filesystem::path path_of(const std::string& key) const;

  // A stable identity with its birth time (nanoseconds since 1970).
  struct KnownId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t born = 0;
    bool operator==(const KnownId&) const = default;
  };
  struct KnownIdHash {
    std::size_t operator()(const KnownId& id) const;
  };

  const clock::Clock& clock_;
  std::filesystem::path folder_;
  folder_watch::Watch watch_;
  Start mode_;
  std::optional<Current> current_;
  std::optional<Next> next_;
  clock::Monotonic::duration grace_ = default_grace;
  std::uint64_t limit_ = default_limit;
  bool every_log_ = false;
  bool primed_ = false;
  std::optional<bool> stable_;
  // Logs by the keys of their names in the folder: one entry per log for
  // both marks, since a Logs folder may hold tens of thousands of them.
  std::unordered_map<std::string, std::uint8_t> marks_;
  std::unordered_set<KnownId, KnownIdHash> known_;
  std::unordered_map<std::string, clock::Monotonic::time_point> denied_;
  // The keys of the last listing's entries with a log's name not yet dealt
  // with (links to no log included), while the folder's entries stay as
  // they were then (`listed_`).
  std::vector<std::string> pending_;
  bool listed_ = false;
  // This poll's listing held many logs.
  bool big_listing_ = false;
};

}  // namespace agent::follow

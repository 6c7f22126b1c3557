#include "follow.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "text.h"

namespace agent::follow {
namespace {

constexpr std::string_view version_marker = "  COMBAT_LOG_VERSION";
constexpr std::size_t scan_block = 8192;
// The read buffer grows to the limit only as reads need it.
constexpr std::size_t first_buffer = 64 * 1024;
// A listing of this many logs is followed by handing the memory it used
// back to the system.
constexpr std::size_t big_listing = 1024;

WallTime wall(std::int64_t ns) { return WallTime{std::chrono::nanoseconds{ns}}; }

bool is_log_name(std::string_view name) {
  return name.size() >= 12 && name.starts_with("WoWCombatLog") && name.ends_with(".txt");
}

std::optional<WallTime> later(std::optional<WallTime> a, std::optional<WallTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The entries of a folder by their raw names; reading an entry may fail.
struct Dir {
  DIR* dir = nullptr;
  explicit Dir(const std::filesystem::path& folder) : dir(opendir(folder.c_str())) {}
  ~Dir() {
    if (dir) closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // An entry's name, nothing at the end, or the error of reading an entry.
  std::expected<std::optional<std::string>, std::error_code> next() {
    for (;;) {
      errno = 0;
      dirent* entry = readdir(dir);
      if (!entry) {
        if (errno != 0) return std::unexpected(errors::last_error());
        return std::nullopt;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      return std::string(name);
    }
  }
};

std::mutex& open_override_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::filesystem::path, std::error_code>& open_overrides() {
  static std::map<std::filesystem::path, std::error_code> o;
  return o;
}

[[nodiscard]] std::optional<std::error_code> overridden_open_error(const std::filesystem::path& path) {
  std::lock_guard lock(open_override_mutex());
  auto& o = open_overrides();
  if (o.empty()) return std::nullopt;
  for (const auto& [p, e] : o) {
    if (paths::same(p, path)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::expected<LineScan, std::error_code> scan_lines(int fd, std::uint64_t limit) {
  LineScan scan;
  std::array<char, scan_block> block;
  std::uint64_t block_at = 0;    // file offset of block[0]
  std::uint64_t line_start = 0;  // file offset where the current line starts
  bool line_has_marker = false;
  // The current line's last bytes before this block, to find a marker that
  // straddles two blocks.
  std::string tail;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> version_at;  // start, length

  for (bool done = false; !done;) {
    auto n = platform::pread_some(fd, block.data(), block.size(), block_at);
    if (n < 0) return std::unexpected(errors::last_error());
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < got;) {
      const void* lf = std::memchr(block.data() + i, '\n', got - i);
      const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - block.data()) + 1 : got;
      std::string_view segment(block.data() + i, end - i);
      if (!line_has_marker) {
        if (segment.find(version_marker) != std::string_view::npos) {
          line_has_marker = true;
        } else if (!tail.empty()) {
          std::string joined = tail;
          joined.append(segment.substr(0, std::min(segment.size(), version_marker.size() - 1)));
          line_has_marker = joined.find(version_marker) != std::string::npos;
        }
      }
      if (lf) {
        const std::uint64_t line_end = block_at + end;
        if (line_end > limit) {
          done = true;
          break;
        }
        scan.end = line_end;
        ++scan.lines;
        if (line_has_marker) {
          scan.version_line_at = scan.lines;
          version_at = std::pair{line_start, line_end - line_start};
        }
        line_start = line_end;
        line_has_marker = false;
        tail.clear();
      } else if (!line_has_marker) {
        tail.append(segment);
        if (tail.size() > version_marker.size() - 1) tail.erase(0, tail.size() - (version_marker.size() - 1));
      }
      i = end;
    }
    block_at += got;
  }

  // Only the version line is copied, so a huge file with no line feeds
  // costs no memory.
  if (version_at) {
    std::string line(version_at->second, '\0');
    std::size_t got = 0;
    while (got < line.size()) {
      auto n = platform::pread_some(fd, line.data() + got, line.size() - got, version_at->first + got);
      if (n < 0) return std::unexpected(errors::last_error());
      // Cut short while it was scanned: the line is no longer there to copy.
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      got += static_cast<std::size_t>(n);
    }
    scan.version_line = std::move(line);
  }
  return scan;
}

// --- identity and key ---

Identity Identity::of(const platform::FileIdentity& metadata, bool stable) {
  Identity id;
  id.stable = stable;
  id.dev = metadata.device;
  id.ino = metadata.inode;
  if (metadata.birth_ns) id.born = wall(*metadata.birth_ns);
  return id;
}

std::optional<Identity> Identity::read(const std::filesystem::path& path, bool stable) {
  auto metadata = platform::identity(path);
  if (!metadata) return std::nullopt;
  return of(*metadata, stable);
}

bool Identity::differs(const Identity& other) const {
  if (stable && other.stable && (dev != other.dev || ino != other.ino)) return true;
  return born && other.born && *born != *other.born;
}

bool Identity::same_file(const Identity& other) const {
  return stable && other.stable && dev == other.dev && ino == other.ino && born == other.born;
}

std::optional<std::uint64_t> Identity::key() const {
  if (!stable || !born) return std::nullopt;
  return key_of(dev, ino, *born);
}

std::uint64_t fnv1a_64(std::span<const unsigned char> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  return fnv1a_64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::uint64_t key_of(std::uint64_t dev, std::uint64_t ino, WallTime born) {
  std::array<unsigned char, 32> bytes{};
  auto put = [&](std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put(0, dev);
  put(8, ino);
  // Nanoseconds since 1970 as an unsigned 128-bit number; they fit in the
  // low half, the high half stays zero. Before 1970 counts as 0.
  const std::int64_t ns = born.time_since_epoch().count();
  put(16, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
  return fnv1a_64(bytes);
}

std::string key_text(std::uint64_t key) { return fmt::format("{:016x}", key); }

// --- errors ---

const std::error_code& FollowError::error() const {
  return std::visit([](const auto& e) -> const std::error_code& { return e.error; }, kind());
}

bool FollowError::not_found() const { return error() == std::errc::no_such_file_or_directory; }

bool FollowError::permission_denied() const {
  return error() == std::errc::permission_denied || error() == std::errc::operation_not_permitted;
}

std::string FollowError::display() const {
  if (const auto* l = list()) {
    return fmt::format("reading the logs folder {}: {}", text::path_text(l->folder), errors::system_text(l->error));
  }
  const auto* o = open();
  return fmt::format("reading {}: {}", text::path_text(o->path), errors::system_text(o->error));
}

// --- listing ---

namespace {

// The metadata of an entry as a listing reads it: none when it can't be read
// or the entry isn't a regular file (a link counts as what it points to).
std::optional<platform::FileIdentity> log_metadata(const std::filesystem::path& path) {
  auto metadata = platform::identity(path);
  if (!metadata || !metadata->regular) return std::nullopt;
  return *metadata;
}

std::optional<WallTime> born_of(const platform::FileIdentity& metadata) {
  if (!metadata.birth_ns) return std::nullopt;
  return wall(*metadata.birth_ns);
}

// A listed log's time: the later of its modification and birth times.
WallTime listed_time(const platform::FileIdentity& metadata) {
  return later(wall(metadata.modified_ns), born_of(metadata)).value_or(WallTime{});
}

std::optional<Listed> listed_at(const std::filesystem::path& folder, const std::string& name) {
  auto path = folder / name;
  auto metadata = log_metadata(path);
  if (!metadata) return std::nullopt;
  Listed log;
  log.identity.born = born_of(*metadata);
  log.path = std::move(path);
  log.time = listed_time(*metadata);
  return log;
}

// The key the follower's sets keep a log's name under: what lies between
// "WoWCombatLog" and ".txt", which every log's name has, so that most keys
// fit in a string without an allocation of their own. Any other name keeps
// itself behind a '/', which no name holds.
std::string name_key(std::string_view name) {
  if (is_log_name(name) && name.size() >= 16) return std::string(name.substr(12, name.size() - 16));
  std::string key(1, '/');
  key.append(name);
  return key;
}

// The name a key stands for.
std::string name_of_key(std::string_view key) {
  if (key.starts_with('/')) return std::string(key.substr(1));
  std::string name;
  name.reserve(key.size() + 16);
  name.append("WoWCombatLog").append(key).append(".txt");
  return name;
}

// Whether the name one key stands for sorts before another's, byte by byte,
// without making the names.
bool name_less(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view key) {
    if (key.starts_with('/')) return std::array<std::string_view, 3>{key.substr(1), {}, {}};
    return std::array<std::string_view, 3>{"WoWCombatLog", key, ".txt"};
  };
  const auto pa = parts(a);
  const auto pb = parts(b);
  std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
  for (;;) {
    while (ia < 3 && oa == pa[ia].size()) ++ia, oa = 0;
    while (ib < 3 && ob == pb[ib].size()) ++ib, ob = 0;
    if (ia == 3 || ib == 3) return ia == 3 && ib != 3;
    const auto ca = static_cast<unsigned char>(pa[ia][oa++]);
    const auto cb = static_cast<unsigned char>(pb[ib][ob++]);
    if (ca != cb) return ca < cb;
  }
}

// Walks the folder's entries with combat-log names, in the directory's own
// order, handing each name to the function; stops when it answers false.
// Fails as a listing fails: the folder or one of its entries can't be read.
template <class F>
std::expected<void, FollowError> each_log_name(const std::filesystem::path& folder, F&& on_name) {
  Dir dir(folder);
  if (!dir.dir) return std::unexpected(FollowError::List{folder, errors::last_error()});
  for (;;) {
    auto entry = dir.next();
    if (!entry) return std::unexpected(FollowError::List{folder, entry.error()});
    if (!*entry) return {};
    // Invalid UTF-8 can't touch the ASCII prefix and suffix, so the raw
    // bytes answer as the name shown as text would.
    if (is_log_name(**entry) && !on_name(**entry)) return {};
  }
}

}  // namespace

std::expected<std::vector<Listed>, FollowError> list(const std::filesystem::path& folder) {
  std::vector<Listed> logs;
  auto walked = each_log_name(folder, [&](const std::string& name) {
    if (auto log = listed_at(folder, name)) logs.push_back(std::move(*log));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return logs;
}

std::expected<std::optional<WallTime>, FollowError> newest_time(const std::filesystem::path& folder) {
  std::optional<WallTime> newest;
  auto walked = each_log_name(folder, [&](const std::string& name) {
    if (auto metadata = log_metadata(folder / name))
      newest = std::max(newest.value_or(WallTime::min()), listed_time(*metadata));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return newest;
}

std::expected<std::optional<std::filesystem::path>, FollowError> find_log(const std::filesystem::path& folder) {
  std::optional<std::filesystem::path> found;
  // Read to the end even after a log is found, so that an entry that can't
  // be read fails this as it fails a listing.
  auto walked = each_log_name(folder, [&](const std::string& name) {
    if (!found) {
      if (auto log = listed_at(folder, name)) found = std::move(log->path);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

bool LogPresence::any(const std::filesystem::path& folder) {
  if (!watch_ || !paths::same(watch_->folder(), folder)) {
    watch_.emplace(folder);
    read_ = false;
  }
  const bool changed = watch_->changed();
  if (!changed && read_) {
    // The same entries as last time: a link among them may point to a log
    // by now, and the log found may no longer be one.
    for (const std::string& name : others_) {
      if (log_metadata(folder / name)) return true;
    }
    if (!found_) return false;
    if (log_metadata(folder / *found_)) return true;
  }
  read_ = false;
  others_.clear();
  found_.reset();
  // Read to the end even after a log is found, so that an entry that can't
  // be read fails this as it fails a listing.
  auto walked = each_log_name(folder, [&](const std::string& name) {
    if (found_) return true;
    if (log_metadata(folder / name)) found_ = name;
    else others_.push_back(name);
    return true;
  });
  if (!walked) return false;
  read_ = true;
  return found_.has_value();
}

std::expected<std::vector<std::pair<WallTime, std::filesystem::path>>, FollowError> list_logs(
    const std::filesystem::path& folder) {
  auto logs = list(folder);
  if (!logs) return std::unexpected(logs.error());
  std::vector<std::pair<WallTime, std::filesystem::path>> out;
  out.reserve(logs->size());
  for (auto& log : *logs) out.emplace_back(log.time, std::move(log.path));
  return out;
}

bool older(const Listed& a, const Listed& b) {
  if (a.time != b.time) return a.time < b.time;
  return paths::components(a.path) < paths::components(b.path);
}

std::optional<Listed> newest(std::span<const Listed> logs) {
  auto it = std::max_element(logs.begin(), logs.end(), older);
  if (it == logs.end()) return std::nullopt;
  return *it;
}

std::optional<Listed> oldest(std::span<const Listed> logs) {
  auto it = std::min_element(logs.begin(), logs.end(), older);
  if (it == logs.end()) return std::nullopt;
  return *it;
}

bool stable_ids(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  return platform::keeps_file_identity(path);
}

std::optional<std::uint64_t> file_key_in(const std::filesystem::path& path, bool stable) {
  auto id = Identity::read(path, stable);
  if (!id) return std::nullopt;
  return id->key();
}

std::optional<std::uint64_t> file_key(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return file_key_in(path, stable_ids(parent));
}

std::vector<std::filesystem::path> moved_copies(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  auto name = path.filename();
  if (folder.empty() || name.empty()) return {};
  Dir dir(folder);
  if (!dir.dir) return {};
  std::vector<std::filesystem::path> archives;
  for (;;) {
    auto entry = dir.next();
    // A failed read ends the listing (the stream can't go on); what was
    // found so far still counts.
    if (!entry || !*entry) break;
    const std::string& entry_name = **entry;
    if (!text::ascii_iequal(entry_name, "RaiderIOLogsArchive") &&
        !text::ascii_iequal(entry_name, "warcraftlogsarchive")) {
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(folder / entry_name, ec)) archives.push_back(folder / entry_name);
  }
  std::sort(archives.begin(), archives.end(), paths::less);
  std::vector<std::filesystem::path> copies;
  for (const auto& archive : archives) {
    for (auto candidate : {archive / name, archive / ("Archive-" + name.native())}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) copies.push_back(std::move(candidate));
    }
  }
  return copies;
}

// --- one file ---

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void override_open_error(const std::filesystem::path& path, std::optional<std::error_code> error) {
  std::lock_guard lock(open_override_mutex());
  auto& o = open_overrides();
  std::erase_if(o, [&](const auto& entry) { return paths::same(entry.first, path); });
  if (error) o.emplace(path, *error);
}

std::expected<Next, FollowError> open(const std::filesystem::path& path, bool scan, bool stable) {
  if (auto error = overridden_open_error(path)) return std::unexpected(FollowError::Open{path, *error});
  // Non-blocking so that a FIFO put in the log's place can't hang the
  // thread; it changes nothing for a regular file.
  int fd = platform::open_cloexec(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FollowError::Open{path, errors::last_error()});
  Next next;
  next.file = File(fd);
  auto metadata = platform::identity(fd);
  if (!metadata) return std::unexpected(FollowError::Open{path, metadata.error()});
  next.identity = Identity::of(*metadata, stable);
  next.path = path;
  if (scan) {
    auto scanned = scan_lines(next.file.fd());
    if (!scanned) return std::unexpected(FollowError::Open{path, scanned.error()});
    next.offset = scanned->end;
    next.lines = scanned->lines;
    next.version_line_at = scanned->version_line_at;
    next.version_line = std::move(scanned->version_line);
  }
  return next;
}

std::expected<bool, FollowError> read_new(Current& current, std::uint64_t limit, const Callback& callback) {
  const int fd = current.file.fd();
  const std::uint64_t from = current.offset;
  if (from > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(FollowError::Open{current.path, std::make_error_code(std::errc::invalid_argument)});
  }
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  std::size_t got = 0;
  std::error_code failure;
  while (got < cap) {
    if (got == current.buffer.size()) {
      current.buffer.resize(std::min(cap, std::max(first_buffer, current.buffer.size() * 2)));
    }
    const std::size_t room = std::min(current.buffer.size(), cap) - got;
    ssize_t n = platform::pread_some(fd, current.buffer.data() + got, room, from + got);
    if (n < 0) {
      failure = errors::last_error();
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  current.offset = from + got;
  if (got > 0) callback(Follow{Follow::Data{std::string_view(current.buffer.data(), got), from}});
  if (failure) return std::unexpected(FollowError::Open{current.path, failure});
  return got == cap;
}

// --- the follower ---

Follower::Follower(std::filesystem::path folder, Start mode, const clock::Clock& clock)
    : clock_(clock), folder_(std::move(folder)), watch_(folder_), mode_(mode) {}

bool Follower::read_from(std::uint64_t offset) {
  if (!current_) return false;
  current_->offset = offset;
  current_->more = true;
  return true;
}

std::expected<void, FollowError> Follower::poll(const Callback& callback) {
  big_listing_ = false;
  auto result = poll_steps(callback);
  if (!result && current_) current_->more = false;
  // A listing of many logs (the first, in a folder of years of logs) leaves
  // the heap strewn with its freed entries among the marks kept.
  if (big_listing_) platform::release_free_memory();
  return result;
}

void Follower::make_current(Next&& next, const Callback& callback, bool restarted) {
  // The version line must outlive the callback; keep it here until then.
  std::optional<std::string> version_line = std::move(next.version_line);
  const std::uint64_t lines = next.lines;
  const std::uint64_t version_line_at = next.version_line_at;
  if (current_) next.buffer = std::move(current_->buffer);  // keep the grown buffer
  current_.emplace(std::move(static_cast<Current&>(next)));
  Follow event{Follow::Started{
      current_->identity.key(),
      current_->path,
      current_->offset,
      lines,
      version_line_at,
      version_line ? std::optional<std::string_view>(*version_line) : std::nullopt,
      restarted,
  }};
  callback(event);
}

std::expected<void, FollowError> Follower::read_current(const Callback& callback) {
  if (!current_) return {};
  auto open_meta = platform::identity(current_->file.fd());
  if (!open_meta) return std::unexpected(FollowError::Open{current_->path, open_meta.error()});
  const std::uint64_t open_size = open_meta->size;
  const bool stable = stable_.value_or(false);

  bool restart = current_->offset > open_size;
  if (!restart) {
    // A path that is gone leaves the file followed through its descriptor.
    if (auto at_path = Identity::read(current_->path, stable)) restart = at_path->differs(current_->identity);
  }
  if (restart) {
    auto fresh = open(current_->path, false, stable);
    if (!fresh) return std::unexpected(fresh.error());
    make_current(std::move(*fresh), callback, true);
  }
  auto more = read_new(*current_, limit_, callback);
  if (!more) return std::unexpected(more.error());
  current_->more = *more;
  return {};
}

std::size_t Follower::KnownIdHash::operator()(const KnownId& id) const {
  std::uint64_t h = id.dev * 0x9e3779b97f4a7c15ull;
  h ^= id.ino + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(id.born) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

std::filesystem::path Follower::path_of(const std::string& key) const { return folder_ / name_of_key(key); }

void Follower::unmark(const std::string& key, Mark mark) {
  auto it = marks_.find(key);
  if (it == marks_.end()) return;
  it->second &= static_cast<std::uint8_t>(~mark);
  if (it->second == 0) marks_.erase(it);
}

std::expected<std::vector<Follower::Entry>, FollowError> Follower::listing(std::unordered_set<std::string>& present,
                                                                           std::vector<std::string>& keys) {
  // Asked before the folder is read, so that a change made while it is read
  // is reported next time.
  const bool changed = watch_.changed();
  std::vector<Entry> logs;
  auto add = [&](const std::string& key) {
    if (auto metadata = log_metadata(path_of(key))) logs.push_back({key, listed_time(*metadata), born_of(*metadata)});
  };
  if (!changed && listed_ && primed_) {
    // The same entries as at the last listing: of those with a log's name,
    // the ones not dealt with matter, and their kinds and times are read
    // again as a listing reads them (a link may point to a log by now).
    keys = pending_;
    for (const std::string& key : keys) add(key);
    for (const auto& [key, refused] : denied_) {
      if (dealt_with(key)) present.insert(key);
    }
    return logs;
  }
  // The first poll weighs every log present; later ones pass over logs dealt
  // with without reading their metadata.
  listed_ = false;
  auto walked = each_log_name(folder_, [&](const std::string& name) {
    std::string key = name_key(name);
    if (primed_ && dealt_with(key)) {
      if (denied_.contains(key)) present.insert(std::move(key));
      return true;
    }
    add(key);
    keys.push_back(std::move(key));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  listed_ = true;
  return logs;
}

std::expected<void, FollowError> Follower::poll_steps(const Callback& callback) {
  // 1. The listing.
  std::unordered_set<std::string> still_there;
  std::vector<std::string> read_keys;
  auto listing = this->listing(still_there, read_keys);
  if (!listing) {
    // Logs written once the folder exists are new ones.
    if (listing.error().not_found()) primed_ = true;
    stable_.reset();
    if (auto read = read_current(callback); !read) return read;
    return std::unexpected(listing.error());
  }
  const std::vector<Entry>& logs = *listing;
  if (logs.size() >= big_listing) {
    big_listing_ = true;
    marks_.reserve(marks_.size() + logs.size());
    known_.reserve(known_.size() + logs.size());
  }
  auto key_at = [&](std::size_t i) -> const std::string& { return logs[i].key; };
  auto key_of = [](const std::filesystem::path& path) { return name_key(path.filename().native()); };

  // 2. The volume's answer, kept until a listing fails.
  if (!stable_) stable_ = stable_ids(folder_);
  const bool stable = *stable_;

  // 3. Refusals of logs no longer listed are forgotten.
  for (const Entry& log : logs) {
    if (denied_.contains(log.key)) still_there.insert(log.key);
  }
  std::erase_if(denied_, [&](const auto& entry) { return !still_there.contains(entry.first); });

  // 4. Logs known under another name.
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const std::string& key = key_at(i);
    if (seen(key)) continue;
    const std::filesystem::path path = path_of(key);
    Identity id = Identity::read(path, stable).value_or(Identity{false, 0, 0, logs[i].born});
    if (!id.stable) continue;
    if (current_ && id.same_file(current_->identity)) {
      auto there = Identity::read(current_->path, stable);
      if (there && there->same_file(current_->identity)) {
        mark(key, Seen);  // another link to the current log
      } else {
        std::filesystem::path old = std::exchange(current_->path, path);
        callback(Follow{Follow::Moved{old, path}});
        unmark(key_of(old), Seen);
        mark(key, Seen);
      }
    } else if (next_ && id.same_file(next_->identity)) {
      auto there = Identity::read(next_->path, stable);
      if (there && there->same_file(next_->identity)) {
        mark(key, Seen);
      } else {
        unmark(key_of(std::exchange(next_->path, path)), Seen);
        mark(key, Seen);
      }
    } else if (id.born && known_.contains(KnownId{id.dev, id.ino, id.born->time_since_epoch().count()})) {
      mark(key, Seen);  // dealt with already, under an old name
    }
  }

  // 5. The first poll.
  const bool was_primed = primed_;
  const bool first = !primed_;
  if (first && mode_ == Start::NewOnly) {
    for (const Entry& log : logs) mark(log.key, Seen);
    primed_ = true;
  }

  // 6. Candidates.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if ((first && mode_ != Start::NewOnly) || !seen(key_at(i))) candidates.push_back(i);
  }

  // 7. The choice. Logs of one folder compare by time, then by name.
  const bool one_by_one = was_primed && every_log_;
  const auto now = clock_.monotonic();
  std::optional<std::size_t> choice;
  auto by_age = [&](std::size_t a, std::size_t b) {
    if (logs[a].time != logs[b].time) return logs[a].time < logs[b].time;
    return name_less(logs[a].key, logs[b].key);
  };
  if (one_by_one) {
    if (!next_ && !candidates.empty()) {
      std::vector<std::size_t> ready;
      for (std::size_t c : candidates) {
        auto refused = denied_.find(key_at(c));
        if (refused == denied_.end() || now - refused->second < grace_) ready.push_back(c);
      }
      const auto& pool = ready.empty() ? candidates : ready;
      choice = *std::min_element(pool.begin(), pool.end(), by_age);
    }
  } else if (!candidates.empty()) {
    choice = *std::max_element(candidates.begin(), candidates.end(), by_age);
  }

  // 8. Opening the choice.
  std::optional<FollowError> failure;
  bool opened = false;
  if (choice) {
    auto next = open(path_of(key_at(*choice)), first && mode_ == Start::FromEnd, stable);
    if (next) {
      denied_.erase(key_at(*choice));
      next_.emplace(std::move(*next));
      opened = true;
    } else if (next.error().not_found()) {
      // Gone since the listing.
    } else {
      if (next.error().permission_denied()) denied_.try_emplace(key_at(*choice), now);
      failure = next.error();
    }
  }

  // 9. What was dealt with.
  if (one_by_one) {
    if (opened) mark(key_at(*choice), Seen);
  } else {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (failure && choice == i) continue;
      mark(key_at(i), Seen);
    }
  }
  if (!failure) primed_ = true;

  // 10. Identities of logs dealt with, so that a new name doesn't make them new.
  const std::optional<std::string> next_key = next_ ? std::optional(key_of(next_->path)) : std::nullopt;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const std::string& key = key_at(i);
    if (!seen(key) || marked(key, Noted) || key == next_key) continue;
    mark(key, Noted);
    auto id = Identity::read(path_of(key), stable);
    if (id && id->stable && id->born) known_.insert(KnownId{id->dev, id->ino, id->born->time_since_epoch().count()});
  }

  // What later polls look at again while the folder's entries don't change.
  std::erase_if(read_keys, [&](const std::string& key) { return dealt_with(key); });
  pending_ = std::move(read_keys);
  pending_.shrink_to_fit();

  // 11. Switching once the current log has nothing more at once.
  if (next_) {
    bool switch_now = true;
    if (current_) {
      auto more = read_new(*current_, limit_, callback);
      if (!more) return std::unexpected(more.error());
      current_->more = *more;
      switch_now = !*more;
    }
    if (!switch_now) {
      if (failure) return std::unexpected(*failure);
      return {};
    }
    Next next = std::move(*next_);
    next_.reset();
    make_current(std::move(next), callback, false);
  }

  // 12. Reading the current log.
  if (auto read = read_current(callback); !read) return read;
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace agent::follow

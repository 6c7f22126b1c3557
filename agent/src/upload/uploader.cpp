/*
 * Turns the follower's events into a queue of Start and Data work, and each step runs one item: a
 * Start asks the processor what it holds and sets up `remote_`, and a Data item sends one gzip
 * chunk. `Remote` records where the processor's stream stands. Its answers move `next` and
 * `stored`, rename the stream to a generation (".rN") or followed (".fSTART-LEN") name, or rewind
 * the follower. Passes come from the pass source; a signed-out failure sets `stop_`, and from then
 * on each step returns Stopped. `in_use_` lists the remote names taken in the current session and
 * is cleared whenever the session id changes.
 */
#include "uploader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace agent::upload {
namespace {

constexpr std::string_view version_marker = "  COMBAT_LOG_VERSION";
// Size of each read when `line_start_from` looks for a line feed.
constexpr std::size_t read_block = 8192;
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// A followed name's start offset and version line length, as accepted back
// from the processor.
constexpr std::uint64_t max_followed_start = std::uint64_t{1} << 40;
constexpr std::uint64_t max_version_line = 4096;

// Offsets come from the processor: sums saturate instead of wrapping.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }
// Difference clamped at zero, e.g. sub_floor(10, 30) is 0: a processor count below the prefix
// length maps to the stream's start.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A descriptor closed with the object.
struct Fd {
  // -1 means no descriptor; the destructor closes only non-negative values.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // No copies, so each descriptor is closed exactly once.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Callers treat a negative result as a failure to open.
int open_log(const std::filesystem::path& path) {
  // Non-blocking: a FIFO in the log's place must not hang the thread.
  return platform::open_cloexec(path, O_RDONLY | O_NONBLOCK);
}

// A base name split into its stem and its ".txt" extension (or none).
struct SplitName {
  std::string_view stem;
  std::string_view ext;
};

// Only an exact lowercase ".txt" splits off: "Log.txt" gives "Log" and ".txt", while "Log.log" is
// all stem with no extension.
SplitName split_name(std::string_view name) {
  constexpr std::string_view txt = ".txt";
  if (name.ends_with(txt)) return {name.substr(0, name.size() - txt.size()), txt};
  return {name, {}};
}

// Decimal digits only, no sign; none when empty or over `max`.
std::optional<std::uint64_t> decimal_at_most(std::string_view digits, std::uint64_t max) {
  return text::parse_digits(digits, max);
}

// B itself, or one of B's generation names.
bool same_stream(std::string_view name, std::string_view base) {
  // With base "Log.txt", "Log.r2.txt" matches, but "Log.r1.txt", "Log.r.txt" and "Log.rx.txt"
  // don't.
  if (name == base) return true;
  auto [stem, ext] = split_name(base);
  // Room for at least the stem, ".r" and the extension.
  if (name.size() < stem.size() + 2 + ext.size()) return false;
  if (!name.starts_with(stem) || !name.ends_with(ext)) return false;
  std::string_view middle = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  if (!middle.starts_with(".r")) return false;
  // Generation numbers start at 2, as `new_generation` makes them.
  auto n = decimal_at_most(middle.substr(2), std::numeric_limits<std::uint32_t>::max());
  return n && *n >= 2;
}

// The start offset and version line length of a followed name of B.
std::optional<std::pair<std::uint64_t, std::uint64_t>> followed_stream(std::string_view name, std::string_view base) {
  // With base "Log.txt" and name "Log.f1000-30.txt", the rest is "Log.f1000-30", the numbers are
  // "1000-30", and this gives start 1000 and length 30.
  auto ext = split_name(base).ext;
  if (!name.ends_with(ext)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - ext.size());
  auto f = rest.rfind(".f");
  if (f == std::string_view::npos) return std::nullopt;
  std::string_view numbers = rest.substr(f + 2);
  auto dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = decimal_at_most(numbers.substr(0, dash), max_followed_start);
  auto length = decimal_at_most(numbers.substr(dash + 1), max_version_line);
  if (!start || !length || *length < 1) return std::nullopt;
  // Rebuilding the name rejects any other stem, and any spelling of the numbers that
  // `followed_name` would not produce.
  if (followed_name(base, *start, *length) != name) return std::nullopt;
  return std::pair{*start, *length};
}

std::string shown(const std::filesystem::path& path) { return text::path_text(path); }

std::chrono::milliseconds whole_ms(clock::Monotonic::duration d) {
  // Negative durations become zero; rounding up keeps a sub-millisecond timeout from becoming 0
  // ms.
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(d, clock::Monotonic::duration::zero()));
}

// Only RecentOrEnd can set `wait_for_data`: it does so when the newest log was not written within
// the stale window. The constructor calls this while `wait_for_data_`, declared before
// `follower_`, is already initialised.
follow::Start follower_start(const Options& options, const clock::Clock& clock, bool& wait_for_data) {
  wait_for_data = false;
  switch (options.start) {
    case StartMode::Newest: return follow::Start::FromStart;
    case StartMode::NewOnly: return follow::Start::NewOnly;
    case StartMode::RecentOrNew:
      return written_within(options.logs_folder, options.recent_window, clock) ? follow::Start::FromStart
                                                                               : follow::Start::NewOnly;
    case StartMode::RecentOrEnd:
      if (written_within(options.logs_folder, options.recent_window, clock)) return follow::Start::FromStart;
      // Not recent: the log is read from its end, and if it is also stale the uploader waits for
      // new data.
      wait_for_data = !written_within(options.logs_folder, options.stale_window, clock);
      return follow::Start::FromEnd;
  }
  // Reached only for a value outside the enum's listed ones.
  return follow::Start::FromStart;
}

}  // namespace

// ---- Helpers on files and names ---------------------------------------------

std::optional<std::string> version_line_before(const std::filesystem::path& path, std::uint64_t limit) {
  // Opened non-blocking and closed on return; `follow::scan_lines` reads at most `limit` bytes and
  // yields the version line.
  Fd file(open_log(path));
  if (file.fd < 0) return std::nullopt;
  auto scan = follow::scan_lines(file.fd, limit);
  if (!scan) return std::nullopt;
  return std::move(scan->version_line);
}

// Byte 0 always starts a line. The search starts at n - 1, so n itself is returned when byte n - 1
// is a line feed. With "ab\ncd", n = 3 gives 3, and n = 2 also gives 3.
std::optional<std::uint64_t> line_start_from(const std::filesystem::path& path, std::uint64_t n) {
  if (n == 0) return 0;
  Fd file(open_log(path));
  if (file.fd < 0) return std::nullopt;
  std::array<char, read_block> block;
  std::uint64_t at = n - 1;
  for (;;) {
    auto got = platform::pread_some(file.fd, block.data(), block.size(), at);
    if (got < 0) return std::nullopt;
    // End of file reached with no line feed.
    if (got == 0) break;
    if (const void* lf = std::memchr(block.data(), '\n', static_cast<std::size_t>(got))) {
      return at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - block.data()) + 1;
    }
    at += static_cast<std::uint64_t>(got);
  }
  auto identity = platform::identity(file.fd);
  if (!identity) return std::nullopt;
  // For a 10-byte file without a trailing feed, n = 4 gives 10, and n = 20 gives 19.
  return std::max(n - 1, identity->size);
}

bool written_within(const std::filesystem::path& folder, clock::Monotonic::duration window, const clock::Clock& clock) {
  auto newest = follow::newest_time(folder);
  // No time known, or an empty inner value, counts as not written.
  if (!newest || !*newest) return false;
  const follow::WallTime latest = **newest;
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system());
  // A time ahead of this computer's clock counts as not written.
  if (latest > now) return false;
  return now - latest <= window;
}

std::string followed_name(std::string_view base_name, std::uint64_t from, std::uint64_t line_len) {
  auto [stem, ext] = split_name(base_name);
  // Base "Log.txt", from 1000 and line_len 30 give the 13-byte suffix ".f1000-30.txt", which
  // leaves 115 bytes for the stem.
  std::string suffix = fmt::format(".f{}-{}{}", from, line_len, ext);
  // A suffix at or over the limit leaves no room, and the name is then the suffix alone.
  std::size_t room = suffix.size() >= max_followed_name ? 0 : max_followed_name - suffix.size();
  std::size_t keep = std::min(room, stem.size());
  // Back to a character boundary: never end inside a UTF-8 sequence.
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return std::string(stem.substr(0, keep)) + suffix;
}

// ---- The uploader ------------------------------------------------------------

Uploader::Uploader(Options options, std::unique_ptr<PassSource> passes, const clock::Clock& clock)
    : clock_(clock),
      tracker_(options.tracker ? options.tracker : activity::shared()),
      passes_(std::move(passes)),
      http_(options.client.http(whole_ms(options.timeout))),
      follower_(options.logs_folder, follower_start(options, clock, wait_for_data_), clock),
      names_(options.names_file, clock),
      last_accepted_(clock.system()),
      session_gap_(std::chrono::duration_cast<clock::System::duration>(options.session_gap)),
      chunk_(std::max<std::uint64_t>(options.chunk_bytes, 1)) {
  // The follower reads at least one byte per poll.
  follower_.set_limit(std::max<std::uint64_t>(options.read_bytes, 1));
  follower_.set_every_log(true);
}

Uploader::~Uploader() = default;

Health Uploader::health() const { return Health{backoff_.last(), folder_}; }

std::optional<CurrentFile> Uploader::current_file() const {
  if (!remote_) return std::nullopt;
  // The remote's `skip` flag is reported as the file's `skipped`.
  return CurrentFile{remote_->path, remote_->name, remote_->stored, remote_->skip};
}

// The same condition on which `step` answers Idle.
bool Uploader::is_idle() const { return queue_.empty() && (poll_failed_ || !follower_.has_more()); }

Step Uploader::step(std::vector<Notice>& notices) {
  // `pass()` sets `stop_` on a signed-out failure, and nothing here clears it.
  if (stop_) return Step::Stopped{*stop_};
  // The retry-after applies only to this step's failure, not to an answer from an earlier step.
  retry_after_.reset();

  // Polls only when nothing is queued; if the poll queues work, the same step goes on to run its
  // first item.
  if (queue_.empty()) poll(notices);
  if (queue_.empty()) {
    // After a failed poll nothing is ready at once, whatever the follower
    // says: a vanished folder must not make the caller spin.
    if (!poll_failed_ && follower_.has_more()) return Step::Busy{};
    names_.keep_if_due(notices);
    return Step::Idle{};
  }

  std::expected<void, std::string> done;
  if (const auto* start = queue_.front().get_if<Work::Start>()) {
    // `start_file` can reach `reread`, which erases queued Data from the deque and so invalidates
    // references into it; the copy stays valid.
    Work::Start copy = *start;
    done = start_file(copy, notices);
    // Popped only on success, so a failed start is tried again after the wait.
    if (done) queue_.pop_front();
  } else {
    // `data_step` pops its own items, and only once they are fully sent or dropped.
    done = data_step(notices);
  }

  if (done) {
    if (backoff_.succeed()) notices.emplace_back(Notice::Recovered{});
    return Step::Busy{};
  }
  // A pass failure in this step may have set `stop_`, which ends the uploader instead of starting
  // a back-off.
  if (stop_) return Step::Stopped{*stop_};
  // The back-off gets this step's retry-after, if the last answer carried one.
  auto failure = backoff_.fail(done.error(), retry_after_);
  if (failure.tell) notices.emplace_back(Notice::Failed{done.error()});
  return Step::Wait{failure.wait};
}

bool Uploader::poll(std::vector<Notice>& notices) {
  // The tracker stays locked only for this poll, and every event's handling runs under it.
  auto result = [&] {
    auto held = tracker_->lock();
    // One timestamp serves every chunk read in this poll.
    auto now = clock_.monotonic();
    return follower_.poll([&](const follow::Follow& event) {
      if (const auto* data = event.data()) {
        held->read(data->bytes, now);
      } else if (event.started()) {
        // A partial line of the old log must not join the new one.
        held->new_log();
      }
      on_event(event, notices);
    });
  }();
  // Read by `step` and `is_idle`, so a failed poll never leads to Busy.
  poll_failed_ = !result;
  if (result) {
    folder_ = FolderHealth::Fine{};
    if (last_follow_failure_) {
      last_follow_failure_.reset();
      notices.emplace_back(Notice::Recovered{});
    }
    return true;
  }
  const follow::FollowError& error = result.error();
  // Only a listing failure that found nothing counts as a missing folder; any other failure keeps
  // its text.
  if (error.list() && error.not_found()) folder_ = FolderHealth::Missing{};
  else folder_ = FolderHealth::Failed{error.display()};
  failed(last_follow_failure_, error.display(), notices);
  return false;
}

void Uploader::on_event(const follow::Follow& event, std::vector<Notice>& notices) {
  if (const auto* started = event.started()) {
    // `generation_` counts started logs. A `Remote` keeps the generation it began under, and
    // `reread` only rewinds the follower while the two match.
    ++generation_;
    // A newer log replaces any start still held back for a stale one.
    held_.reset();
    Work::Start start{started->key,
                      started->path,
                      started->version_line ? std::optional<std::string>(*started->version_line) : std::nullopt,
                      generation_,
                      started->from,
                      started->restarted};
    // A log picked up at its end while stale: nothing goes up (and the
    // processor isn't asked) until the game writes to it again.
    if (start.version_line && start.from != 0 && wait_for_data_) held_ = std::move(start);
    else queue_.push_back(Work{std::move(start)});
  } else if (const auto* data = event.data()) {
    // The first bytes of a held stale log release its start ahead of them, so a Start always comes
    // before its Data.
    if (held_) {
      queue_.push_back(Work{std::move(*held_)});
      held_.reset();
    }
    queue_.push_back(Work{Work::Data{std::string(data->bytes), data->offset}});
  } else if (const auto* moved = event.moved()) {
    auto rename = [&](std::filesystem::path& path) {
      // Queued starts, the held start and the remote all follow the rename, so later rereads open
      // the new path.
      if (paths::same(path, moved->from)) path = moved->to;
    };
    for (Work& work : queue_) {
      if (auto* start = work.get_if<Work::Start>()) rename(start->path);
    }
    if (held_) rename(held_->path);
    if (remote_) rename(remote_->path);
    notices.emplace_back(
        Notice::Info{fmt::format("{} was renamed to {}: still uploading it", shown(moved->from), shown(moved->to))});
  }
}

std::expected<void, std::string> Uploader::data_step(std::vector<Notice>& notices) {
  // `step` calls this only when the front item is not a Start, so it is Data.
  const auto& data = std::get<Work::Data>(queue_.front().kind());
  // With no file, or a skipped one, queued bytes are dropped.
  if (!remote_ || remote_->skip) {
    queue_.pop_front();
    return {};
  }
  Remote& r = *remote_;
  // When the prefix isn't held, it is read from the log before `from`, and kept only if its length
  // matches what the name promises.
  if (r.stored < r.prefix_len && r.prefix.empty()) {
    auto line = version_line_before(r.path, r.from);
    if (line && line->size() == r.prefix_len) r.prefix = std::move(*line);
  }
  // The processor lacks part of the version line, so that goes first. With prefix_len 30 and
  // stored 10, bytes 10 to 29 go at remote offset 10, with no local end, so `next` stays put.
  if (r.stored < r.prefix_len) {
    if (r.prefix.size() <= r.stored) {
      r.skip = true;
      notices.emplace_back(Notice::Info{fmt::format(
          "the processor's {} is missing its first line, which this agent no longer has: skipping the rest of it",
          r.name)});
      // Success leaves the item queued; the next step drops it because the file is now skipped.
      return {};
    }
    std::string compressed = gzip(std::string_view(r.prefix).substr(r.stored));
    return send(r.stored, std::nullopt, compressed, notices);
  }

  const std::uint64_t offset = data.offset;
  const std::uint64_t end = add_sat(offset, data.bytes.size());
  // Every byte of this item is already sent.
  if (r.next >= end) {
    queue_.pop_front();
    return {};
  }
  // A rewind to `next` replaces the queued data with a fresh read.
  if (r.next < offset) {
    // The bytes before this item are no longer queued.
    reread(r.next, notices);
    return {};
  }
  // Item at offset 1000 with 5000 bytes, next 2000, 1 MiB chunks: skip 1000 and length
  // min(1048576, 4000) = 4000.
  const std::uint64_t skip = r.next - offset;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, end - r.next));
  std::string compressed = gzip(std::string_view(data.bytes).substr(static_cast<std::size_t>(skip), length));
  // Remote offset is prefix_len plus (next - from); from 1000, prefix 30 and next 2000 give 1030.
  const std::uint64_t remote_offset = add_sat(r.prefix_len, sub_floor(r.next, r.from));
  return send(remote_offset, r.next + length, compressed, notices);
}

std::expected<void, std::string> Uploader::send(std::uint64_t remote_offset, std::optional<std::uint64_t> local_end,
                                                const std::string& compressed, std::vector<Notice>& notices) {
  if (!remote_) return {};
  // The name is copied because `remote_` is looked at again after the request.
  const std::string name = remote_->name;
  auto answer = post_piece(
      [this](PassWanted wanted) { return pass(wanted == PassWanted::Refresh ? PassKind::Refresh : PassKind::Current); },
      [this](const Request& request) { return http_send(request); }, name, remote_offset, compressed);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!remote_) return {};
  Remote& r = *remote_;

  if (const auto* accepted = answer->get_if<Piece::Accepted>()) {
    last_accepted_ = clock_.system();
    r.stored = accepted->bytes;
    // Prefix sends have no local end, so `next` moves only for log bytes.
    if (local_end) r.next = *local_end;
    // Only whole streams have their stored count written to the names file.
    if (r.whole()) set_stored(accepted->bytes);
  } else if (answer->is<Piece::Differs>()) {
    differs(notices);
  } else if (answer->is<Piece::Finished>()) {
    notices.emplace_back(
        Notice::Info{fmt::format("the processor has {} as finished: skipping the rest of it", r.name)});
    r.skip = true;
  } else if (const auto* behind = answer->get_if<Piece::Behind>()) {
    r.stored = behind->bytes;
    // The reread starts at the local byte the processor's count points at: from 1000, prefix 30
    // and 530 held give 1500. A count inside the prefix gives `from`, and `data_step` then resends
    // the prefix.
    reread(add_sat(r.from, sub_floor(behind->bytes, r.prefix_len)), notices);
  }
  return {};
}

void Uploader::differs(std::vector<Notice>& notices) {
  Remote& r = *remote_;
  const std::string old_name = r.name;
  // A whole stream starts again from byte 0 under the next free generation name, and the names
  // file forgets its count.
  if (r.prefix_len == 0) {
    std::string name = new_generation(r.base_name);
    notices.emplace_back(Notice::Info{
        fmt::format("the processor has a different {}: uploading {} again as {}", old_name, shown(r.path), name)});
    r.name = std::move(name);
    r.stored = 0;
    set_stored(std::nullopt);
    reread(0, notices);
    return;
  }

  // A followed log starts a new remote stream at a line start from here on.
  std::uint64_t start = std::max(r.next, add_sat(r.from, sub_floor(r.stored, r.prefix_len)));
  // Moved to the next line start; if that can't be found, the start stays.
  if (auto line_start = line_start_from(r.path, start)) start = *line_start;
  // The version line before the new start; if none is found, the old prefix is used.
  std::string prefix = version_line_before(r.path, start).value_or(r.prefix);
  std::string name = followed_name(r.base_name, start, prefix.size());
  // An empty prefix can't begin a followed stream, and a name already taken in this session would
  // mix two streams.
  if (prefix.empty() || in_use_.contains(name)) {
    r.skip = true;
    notices.emplace_back(Notice::Info{
        fmt::format("the processor has a different {}, and {} can't be followed afresh from byte {}: skipping the "
                    "rest of it",
                    old_name, shown(r.path), start)});
    return;
  }
  notices.emplace_back(Notice::Info{fmt::format("the processor has a different {}: uploading {} from byte {} as {}",
                                                old_name, shown(r.path), start, name)});
  in_use_.insert(name);
  r.name = std::move(name);
  r.stored = 0;
  r.from = start;
  r.prefix_len = prefix.size();
  r.prefix = std::move(prefix);
  reread(start, notices);
}

std::expected<Pass, std::string> Uploader::pass(PassKind kind) {
  PassResult got = kind == PassKind::Current   ? passes_->current()
                   : kind == PassKind::Refresh ? passes_->refresh()
                                               : passes_->restart();
  if (!got) {
    // The failure is the pass source's: no processor's wish applies.
    retry_after_.reset();
    // Only a signed-out failure stops the uploader; any other failure is retried after the
    // back-off.
    if (got.error().is_signed_out()) stop_ = got.error().text;
    return std::unexpected(got.error().text);
  }
  // Names taken in another session don't apply to this one.
  if (!session_ || *session_ != got->session_id) {
    session_ = got->session_id;
    in_use_.clear();
  }
  return std::move(*got);
}

http::Outcome Uploader::http_send(const Request& request) {
  auto outcome = http_.send(request);
  // Reset for every answer, so only the last answer's retry-after counts; a failed send leaves
  // none.
  retry_after_.reset();
  if (outcome) {
    if (auto after = outcome->header("retry-after")) retry_after_ = api::retry_after_seconds(after);
  }
  return outcome;
}

void Uploader::reread(std::uint64_t local, std::vector<Notice>& notices) {
  if (!remote_) return;
  // `next` is set even when the rewind is refused, because skip then ignores it.
  remote_->next = local;
  // The follower can only go back in the log it follows now; an older log's bytes can't be read
  // again.
  if (remote_->generation == generation_) {
    follower_.read_from(local);
    // Queued bytes would repeat the reread, so they are dropped; queued starts stay.
    std::erase_if(queue_, [](const Work& work) { return work.is<Work::Data>(); });
  } else {
    remote_->skip = true;
    notices.emplace_back(Notice::Info{
        fmt::format("can't go back in {}: a newer log has started; skipping the rest of it", shown(remote_->path))});
  }
}

void Uploader::set_stored(std::optional<std::uint64_t> stored) {
  // Nothing is noted without a session, a file and its key.
  if (!session_ || !remote_ || !remote_->key) return;
  names_.set_stored_of(*session_, *remote_->key, remote_->base_name, stored);
}

std::string Uploader::new_generation(std::string_view base_name) {
  auto [stem, ext] = split_name(base_name);
  // From 2 upward, as `same_stream` expects: with "Log.r2.txt" taken, base "Log.txt" gets
  // "Log.r3.txt". The insert marks the returned name as taken.
  for (std::uint64_t n = 2;; ++n) {
    std::string name = fmt::format("{}.r{}{}", stem, n, ext);
    if (in_use_.insert(name).second) return name;
  }
}

std::expected<void, std::string> Uploader::start_file(const Work::Start& s, std::vector<Notice>& notices) {
  // Picked up in its middle with no version line, while waiting for data:
  // there is nothing to follow it from, and no need to ask anyone.
  if (s.from != 0 && !s.version_line && wait_for_data_) {
    std::string name = remote_name(s.path);
    // Skipped from the outset, with next and from at the start offset and no prefix.
    remote_ = Remote{s.key, s.path, name, name, {}, s.generation, s.from, 0, s.from, 0, true};
    notices.emplace_back(Notice::Info{
        fmt::format("{} has no COMBAT_LOG_VERSION line to follow it from: waiting for a new log", shown(s.path))});
    return {};
  }

  // A long pause: the new log goes into a new session.
  const auto now = clock_.system();
  // A clock that went back counts as no pause.
  const auto paused = now > last_accepted_ ? now - last_accepted_ : clock::System::duration::zero();
  if (paused >= session_gap_) {
    // A restart pass opens a new session, so `pass()` also clears `in_use_`.
    auto fresh = pass(PassKind::Restart);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Reset here so the next log doesn't open yet another session.
    last_accepted_ = now;
    notices.emplace_back(Notice::Info{
        fmt::format("a new log after {} minutes without uploading: session {}",
                    std::chrono::duration_cast<std::chrono::minutes>(session_gap_).count(), fresh->session_id)});
  }

  // The status request asks for the current pass itself (and so makes it the
  // session's): asking twice could cost two refresh requests near its end.
  auto files = ask_status(
      [this](PassWanted wanted) { return pass(wanted == PassWanted::Refresh ? PassKind::Refresh : PassKind::Current); },
      [this](const Request& request) { return http_send(request); });
  if (!files) return std::unexpected(std::move(files.error()));
  // Every name the processor holds is taken, so new generation and followed names can't collide
  // with them.
  for (const FileStatus& f : *files) in_use_.insert(f.name);

  // The base name: the one the log went up under before in this session.
  const std::string local_name = remote_name(s.path);
  std::string base = local_name;
  if (s.key && session_) {
    if (auto known = names_.name_of(*session_, *s.key)) {
      base = *known;
      if (base != local_name) {
        notices.emplace_back(Notice::Info{
            fmt::format("{} went up before as {} (it was renamed since): carrying on as that", shown(s.path), base)});
      }
    }
    names_.note(*session_, *s.key, base, notices);
  }

  // The processor's file of this log: the last one that matches decides.
  const FileStatus* match = nullptr;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> followed;
  // From the end of the list: for each file, a same-stream match is checked before a followed one.
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    if (same_stream(it->name, base)) {
      match = &*it;
      break;
    }
    if (auto f = followed_stream(it->name, base)) {
      match = &*it;
      followed = f;
      break;
    }
  }

  // By default the log goes up whole from byte 0 under its base name.
  Remote r{s.key, s.path, base, base, {}, s.generation, 0, 0, 0, 0, false};
  auto resume = [&](const FileStatus& file) {
    r.name = file.name;
    r.stored = file.bytes;
    // The first request overlaps the last 64 KiB the processor holds, so that
    // it can check the file on disk is the one it has.
    r.next = add_sat(r.from, std::max(sub_floor(file.bytes, resume_overlap), r.prefix_len) - r.prefix_len);
  };

  // A replaced or shortened file forgets its stored count and goes up under a fresh generation
  // name.
  if (s.restarted) {
    if (s.key && session_) names_.set_stored_of(*session_, *s.key, base, std::nullopt);
    r.name = new_generation(base);
    notices.emplace_back(Notice::Info{fmt::format("{} restarted: uploading it again as {}", shown(s.path), r.name)});
  } else if (!match && s.from == 0) {
    in_use_.insert(base);
    notices.emplace_back(Notice::Info{fmt::format("uploading {}", shown(s.path))});
  } else if (!match && !s.version_line) {
    r.skip = true;
    notices.emplace_back(Notice::Info{
        fmt::format("{} has no COMBAT_LOG_VERSION line to follow it from: waiting for a new log", shown(s.path))});
  } else if (!match) {
    r.name = followed_name(base, s.from, s.version_line->size());
    r.from = s.from;
    r.prefix_len = s.version_line->size();
    r.prefix = *s.version_line;
    r.next = s.from;
    in_use_.insert(r.name);
    notices.emplace_back(Notice::Info{fmt::format(
        "uploading {} from byte {}, where it was when uploading started (as {})", shown(s.path), s.from, r.name)});
  } else if (match->finished) {
    r.skip = true;
    notices.emplace_back(
        Notice::Info{fmt::format("{} is already uploaded, and finished: waiting for a new log", shown(s.path))});
  } else if (!followed) {
    resume(*match);
    notices.emplace_back(Notice::Info{fmt::format("uploading {}, resuming at byte {}", shown(s.path), match->bytes)});
  } else {
    auto [start, length] = *followed;
    r.from = start;
    r.prefix_len = length;
    // The start's version line is used only when it is exactly the one the followed name
    // describes; otherwise `data_step` reads it from disk.
    if (s.version_line && s.from == start && s.version_line->size() == length) r.prefix = *s.version_line;
    resume(*match);
    notices.emplace_back(
        Notice::Info{fmt::format("uploading {} (followed from byte {}), resuming at byte {}", shown(s.path), start,
                                 add_sat(start, sub_floor(match->bytes, length)))});
  }

  remote_ = std::move(r);
  if (!remote_->skip) align(notices);
  return {};
}

// Brings the follower and the queue in line with where the new file goes on.
void Uploader::align(std::vector<Notice>& notices) {
  Remote& r = *remote_;
  const follow::Current* open = follower_.current();
  const bool current = r.generation == generation_ && open;
  // The start is still at the front of the queue; its data may follow it.
  const Work::Data* data = queue_.size() > 1 ? queue_[1].get_if<Work::Data>() : nullptr;
  if (data) {
    // The local offset just past what the processor holds.
    const std::uint64_t held_end = add_sat(r.from, sub_floor(r.stored, r.prefix_len));
    // The queued bytes would begin after the overlap starts, so the follower reads again from
    // `next`.
    if (data->offset > r.next && data->offset <= held_end && current) {
      // Going on from the queued bytes would shrink (or drop) the overlap
      // by which the processor tells whether it holds this file: read again
      // from where the overlap begins.
      reread(r.next, notices);
    } else if (data->offset <= held_end) {
      // Queued bytes reach back to `next` or before: go on from the later of the two, and rewind
      // if the follower is behind.
      r.next = std::max(r.next, data->offset);
      if (current && open->offset < r.next) reread(r.next, notices);
    } else {
      // A gap the queued bytes can't fill.
      reread(r.next, notices);
    }
  } else if (current && open->offset != r.next) {
    // With nothing queued, the follower must be reading exactly at `next`.
    reread(r.next, notices);
  }
}

}  // namespace agent::upload

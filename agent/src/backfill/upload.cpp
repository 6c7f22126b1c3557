#include "backfill/upload.h"

#include <algorithm>
#include <array>
#include <future>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "paths.h"
#include "text.h"
#include "upload/protocol.h"

namespace agent::backfill {
namespace {

// New names one log may get in one run; the next need passes it over.
constexpr int max_new_names = 4;

// A piece of a log read and compressed.
struct Piece {
  std::uint64_t at = 0;    // where it begins in the log's text
  std::size_t length = 0;  // 0: the log ends at `at`
  std::string compressed;
  std::optional<ReadError> error;
};

// Reads the piece at the source's position into the buffer and compresses it.
Piece read_piece(Source& source, std::span<char> buffer) {
  Piece piece;
  piece.at = source.pos();
  auto n = source.read_piece(buffer);
  if (!n) {
    piece.error = std::move(n.error());
    return piece;
  }
  piece.length = *n;
  if (*n > 0) piece.compressed = upload::gzip(std::string_view(buffer.data(), *n));
  return piece;
}

// The piece after the one in flight, read and compressed on a helper thread
// meanwhile: the processor answers pieces one at a time, so compressing the
// next one while the current one travels keeps both sides busy. The source
// and the buffer are the helper's until the piece is taken or dropped.
class Ahead {
 public:
  Ahead() = default;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { drop(); }

  void start(Source& source, std::span<char> buffer) {
    drop();
    next_ = std::async(std::launch::async, [&source, buffer] { return read_piece(source, buffer); });
  }

  // The piece read ahead when it begins at `at`; none (and it is dropped)
  // when there is none or it begins elsewhere.
  std::optional<Piece> take(std::uint64_t at) {
    if (!next_.valid()) return std::nullopt;
    Piece piece = next_.get();
    if (piece.at != at) return std::nullopt;
    return piece;
  }

  // Waits for the helper, so that the source and the buffer are free again.
  void drop() {
    if (next_.valid()) next_.wait();
    next_ = {};
  }

 private:
  std::future<Piece> next_;
};

// The log being uploaded.
struct Current {
  Log log;  // under its name in the session
  std::size_t position = 0;
  std::optional<Source> source;
  // Whether this start of the log was told (Uploading).
  bool told = false;
  int new_names = 0;
};

class Run {
 public:
  Run(const std::vector<Log>& logs, const Options& options)
      : logs_(logs), options_(options), state_(options.state), client_(options) {}

  std::expected<Summary, BackfillError> go() {
    state_.planned.clear();
    for (const auto& log : logs_) state_.planned.push_back(log.path);
    state_.planned.insert(state_.planned.end(), options_.later.begin(), options_.later.end());
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    buffer_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(options_.chunk, 1)));

    for (std::size_t i = 0; i < logs_.size(); ++i) {
      if (auto done = one(logs_[i], i + 1); !done) return std::unexpected(done.error());
    }

    state_.finished = options_.later.empty() && !kept_;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    // Best effort: which of this session's files the processor couldn't read.
    if (auto files = client_.status_try()) {
      for (const auto& file : *files) {
        const bool ours = std::any_of(state_.files.begin(), state_.files.end(),
                                      [&](const FileState& f) { return f.name == file.name; });
        if (ours && file.error) summary_.refused.emplace_back(file.name, *file.error);
      }
    }
    return std::move(summary_);
  }

 private:
  using Step = std::expected<void, BackfillError>;

  void tell(Event event) const {
    if (options_.sink) options_.sink(event);
  }
  bool stopped() const { return options_.stop && options_.stop->load(); }

  Step save() {
    if (!options_.state_path) return {};
    auto saved = state_.save(*options_.state_path);
    if (!saved) return std::unexpected(BackfillError::KeepingProgress{*options_.state_path, saved.error().display()});
    return {};
  }

  void pass_over(const Log& log, Why why) {
    tell(Event{Event::Skipped{why, log}});
    summary_.skipped.push_back(Skipped{log.path, std::move(why)});
  }

  // A log that couldn't be opened or read on: kept for later when its folder
  // has gone (a drive pulled), as a carry-on keeps one, else passed over.
  void not_read(const Log& log, Why why) {
    if (!out_of_reach(log.path)) return pass_over(log, std::move(why));
    tell(Event{Event::Later{log}});
    kept_ = true;
  }

  FileState& entry(const Current& c) { return state_.file(c.log, c.log.name); }

  void announce(Current& c, std::uint64_t from) {
    tell(Event{Event::Uploading{c.log, c.position, logs_.size(), from}});
    c.told = true;
  }

  Step one(const Log& log, std::size_t position) {
    if (stopped()) return std::unexpected(BackfillError::Stopped{});
    auto pass = client_.pass(options_.sleeper, options_.sink);
    if (!pass) return std::unexpected(pass.error());
    if (pass->session_id != state_.session) {
      tell(Event{Event::Note{fmt::format("the backfill session {} is gone: carrying on in a new one, {}",
                                         state_.session, pass->session_id)}});
      state_.session = pass->session_id;
      // A carry-on must find the new session where it is.
      state_.processor = pass->processor;
      state_.files.clear();
      auto opened = options_.passes.opened();
      if (opened && opened->session_id == pass->session_id) {
        state_.visibility = opened->visibility;
        state_.dashboard_url = opened->dashboard_url.empty() ? std::nullopt : std::optional(opened->dashboard_url);
      } else {
        state_.dashboard_url.reset();
      }
      if (auto saved = save(); !saved) return saved;
    }

    Current c{log, position};
    for (const auto& f : state_.files) {
      if (!paths::same(f.path, log.path)) continue;
      if (f.done) {
        pass_over(log, Why{Why::InSession{}});
        return {};
      }
      c.log.name = f.name;
      break;
    }

    auto opened = open(c.log);
    if (auto* why = std::get_if<Why>(&opened)) {
      not_read(c.log, std::move(*why));
      return {};
    }
    c.source.emplace(std::get<Source>(std::move(opened)));

    auto files = client_.status(options_.sleeper, options_.sink);
    if (!files) return std::unexpected(files.error());
    auto held = std::find_if(files->begin(), files->end(), [&](const FileStatus& f) { return f.name == c.log.name; });
    std::uint64_t from = 0;
    if (held != files->end() && held->finished) {
      const std::uint64_t bytes = held->bytes;
      if (ends_at(*c.source, bytes)) {
        pass_over(c.log, Why{Why::InSession{}});
        return whole(c, bytes);
      }
      auto renamed = rename(c, fmt::format("the session has {} finished at byte {}, short of (or past) {}'s end: "
                                           "uploading it again, whole,",
                                           c.log.name, bytes, text::path_text(c.log.path)));
      if (!renamed || !*renamed) return renamed ? Step{} : std::unexpected(renamed.error());
      return pieces(c, 0, 0);
    }
    if (held != files->end()) from = held->bytes;

    entry(c).name = c.log.name;
    if (auto saved = save(); !saved) return saved;
    announce(c, from);
    return pieces(c, from > upload::resume_overlap ? from - upload::resume_overlap : 0, from);
  }

  // The log opened where it is, or where another program moved a plain log;
  // else why it is passed over.
  std::variant<Source, Why> open(const Log& log) {
    auto source = Source::open(log.path, log.gz);
    if (source) return std::move(*source);
    if (!source.error().not_found()) return Why{Why::Unreadable{source.error().display()}};
    if (log.gz) return Why{Why::Gone{}};
    for (const auto& copy : moved(log.path, log.size)) {
      auto there = Source::open(copy, false);
      if (!there) continue;
      if (!paths::same(copy, log.path)) {
        tell(Event{Event::Note{
            fmt::format("{} was moved to {} by another program (such as Raider.IO's client): uploading it from there",
                        text::path_text(log.path), text::path_text(copy))}});
      }
      return std::move(*there);
    }
    return Why{Why::Gone{}};
  }

  // Whether the log's text ends exactly at `bytes`.
  static bool ends_at(Source& source, std::uint64_t bytes) {
    auto reached = source.seek_to(bytes);
    if (!reached || !*reached) return false;
    std::array<char, 1> one{};
    auto n = source.read_piece(one);
    return n && *n == 0;
  }

  // A new name for a log whose copy on the processor can't be continued:
  // false when the log was passed over instead.
  std::expected<bool, BackfillError> rename(Current& c, std::string_view reason) {
    if (c.new_names == max_new_names) {
      pass_over(c.log, Why{Why::Refused{fmt::format("renamed {} times in this session", max_new_names)}});
      return false;
    }
    ++c.new_names;
    auto files = client_.status(options_.sleeper, options_.sink);
    if (!files) return std::unexpected(files.error());
    std::unordered_set<std::string> taken;
    for (const auto& f : *files) taken.insert(f.name);
    std::string name = generation(c.log.base, taken);
    tell(Event{Event::Note{fmt::format("{} as {}", reason, name)}});
    c.log.name = std::move(name);
    auto& e = entry(c);
    e.name = c.log.name;
    e.acknowledged = 0;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    if (!c.told) announce(c, 0);
    return true;
  }

  static std::string longer(const Current& c) {
    return fmt::format("the processor has more of {} than {} holds: uploading it", c.log.name,
                       text::path_text(c.log.path));
  }

  // Sends a piece until the processor answers it.
  std::expected<Sent, BackfillError> send(const Current& c, const Piece& piece) {
    return client_.retried([&] { return client_.piece(c.log.name, piece.at, piece.compressed); }, options_.sleeper,
                           options_.sink);
  }

  // The pieces from `at` to the log's end; `count` is the processor's last
  // count of the log.
  Step pieces(Current& c, std::uint64_t at, std::uint64_t count) {
    Source& source = *c.source;
    Ahead ahead;
    for (;;) {
      std::optional<Piece> piece = ahead.take(at);
      if (!piece) {
        auto reached = source.seek_to(at);
        if (!reached) {
          not_read(c.log, Why{Why::Unreadable{reached.error().display()}});
          return {};
        }
        if (!*reached) {
          auto renamed = rename(c, longer(c));
          if (!renamed || !*renamed) return renamed ? Step{} : std::unexpected(renamed.error());
          at = count = 0;
          continue;
        }
        if (stopped()) return std::unexpected(BackfillError::Stopped{});
        piece = read_piece(source, buffer_);
      }
      if (piece->error) {
        not_read(c.log, Why{Why::Unreadable{piece->error->display()}});
        return {};
      }
      if (piece->length == 0) {
        if (count <= at) return finish(c, count);
        // The processor's copy runs on past the log's end: it isn't this log.
        auto renamed = rename(c, longer(c));
        if (!renamed || !*renamed) return renamed ? Step{} : std::unexpected(renamed.error());
        at = count = 0;
        continue;
      }

      ahead.start(source, buffer_);
      auto sent = send(c, *piece);
      if (!sent) return std::unexpected(sent.error());

      std::optional<std::string> reason;
      if (const auto* stored = sent->get_if<Sent::Stored>()) {
        at = piece->at + piece->length;
        count = stored->bytes;
        entry(c).acknowledged = count;
        if (auto saved = save(); !saved) return saved;
        tell(Event{Event::Progress{c.log, count}});
        continue;
      }
      if (const auto* behind = sent->get_if<Sent::Behind>()) {
        at = count = behind->bytes;
        continue;
      }
      if (const auto* refused = sent->get_if<Sent::Refused>()) {
        pass_over(c.log, Why{Why::Refused{refused->text}});
        return {};
      }
      if (sent->is<Sent::Differs>()) {
        reason = fmt::format("the processor has a different {}: uploading {}", c.log.name, text::path_text(c.log.path));
      } else {
        reason = fmt::format("the processor finished {} part way: uploading {} again, whole,", c.log.name,
                             text::path_text(c.log.path));
      }
      // The source goes back to the start: the piece read ahead is of no use.
      ahead.drop();
      auto renamed = rename(c, *reason);
      if (!renamed || !*renamed) return renamed ? Step{} : std::unexpected(renamed.error());
      at = count = 0;
    }
  }

  // The processor holds the whole log: its entry is done, and it goes into
  // the list of logs uploaded whole.
  Step whole(const Current& c, std::uint64_t count) {
    auto& e = entry(c);
    e.name = c.log.name;
    e.done = true;
    e.acknowledged = count;
    if (auto saved = save(); !saved) return saved;
    note_done(options_.done_path, c.log.path, *c.source, state_.user, options_.sink);
    return {};
  }

  Step finish(const Current& c, std::uint64_t count) {
    if (auto done = whole(c, count); !done) return done;
    tell(Event{Event::Done{c.log, count}});
    summary_.sent.emplace_back(c.log.path, count);
    return {};
  }

  const std::vector<Log>& logs_;
  const Options& options_;
  State& state_;
  Client client_;
  // The one read buffer of the upload.
  std::vector<char> buffer_;
  Summary summary_;
  // Whether a log was kept for later.
  bool kept_ = false;
};

// Drops every pass-over of the path.
void drop_skipped(Found& found, const std::filesystem::path& path) {
  std::erase_if(found.skipped, [&](const Skipped& s) { return paths::same(s.path, path); });
}

}  // namespace

std::expected<Summary, BackfillError> upload(const std::vector<Log>& logs, const Options& options) {
  return Run(logs, options).go();
}

void note_done(const std::optional<std::filesystem::path>& done_path, const std::filesystem::path& log,
               const Source& read, const std::optional<std::string>& user, const Sink& sink) {
  if (!done_path) return;
  // The file that was read, though another may lie at its path by now; a
  // plain log as long as it was read to its end, should it have grown since.
  auto file = read.identity();
  if (!file) return;
  if (!read.gz()) file->size = read.pos();
  auto entry = Done::of(read.path(), *file);
  entry.user = user;
  auto note = note_done(*done_path, log, std::move(entry));
  if (note && sink) sink(Event{Event::Note{std::move(*note)}});
}

bool out_of_reach(const std::filesystem::path& log) {
  std::error_code ec;
  return !std::filesystem::is_directory(log.parent_path(), ec);
}

std::vector<std::filesystem::path> carry_on(Found& found, const State& state, std::chrono::seconds window, Time now) {
  std::vector<const FileState*> pending;
  for (const auto& f : state.files) {
    if (!f.done) pending.push_back(&f);
  }
  auto is_pending = [&](const std::filesystem::path& path) {
    return std::any_of(pending.begin(), pending.end(), [&](const FileState* f) { return paths::same(f->path, path); });
  };
  // Left logs whose folder isn't there: neither uploaded nor passed over.
  std::vector<std::filesystem::path> later;
  auto kept_for_later = [&](const std::filesystem::path& path) {
    if (!out_of_reach(path)) return false;
    drop_skipped(found, path);
    later.push_back(path);
    return true;
  };

  // Left logs not begun yet that have gone from their place since.
  bool added = false;
  for (const auto& path : state.left()) {
    if (is_pending(path) || kept_for_later(path)) continue;
    const bool unreadable = std::any_of(found.skipped.begin(), found.skipped.end(), [&](const Skipped& s) {
      return paths::same(s.path, path) && std::holds_alternative<Why::Unreadable>(s.why.kind());
    });
    if (!unreadable || !gone(path)) continue;
    drop_skipped(found, path);
    auto judged = relocated(found, path, std::nullopt, window, now);
    if (auto* log = std::get_if<Log>(&judged)) {
      found.logs.push_back(std::move(*log));
      added = true;
    } else {
      found.skipped.push_back(Skipped{path, std::get<Why>(std::move(judged))});
    }
  }
  if (added) sort_logs(found.logs);

  // The logs begun, in their saved order, ahead of the rest.
  std::vector<Log> taken;
  for (const FileState* f : pending) {
    auto it = std::find_if(found.logs.begin(), found.logs.end(),
                           [&](const Log& log) { return paths::same(log.path, f->path); });
    if (it != found.logs.end()) {
      taken.push_back(std::move(*it));
      found.logs.erase(it);
      continue;
    }
    if (kept_for_later(f->path)) continue;
    auto judged = check(f->path, std::nullopt, {}, window, now);
    if (auto* log = std::get_if<Log>(&judged)) {
      drop_skipped(found, f->path);
      taken.push_back(std::move(*log));
      continue;
    }
    if (!gone(f->path)) continue;
    drop_skipped(found, f->path);
    auto again = relocated(found, f->path, f->size, window, now);
    if (auto* log = std::get_if<Log>(&again)) {
      taken.push_back(std::move(*log));
    } else {
      found.skipped.push_back(Skipped{f->path, std::get<Why>(std::move(again))});
    }
  }
  taken.insert(taken.end(), std::make_move_iterator(found.logs.begin()), std::make_move_iterator(found.logs.end()));
  found.logs = std::move(taken);
  return later;
}

}  // namespace agent::backfill

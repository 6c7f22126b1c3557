/*
 * Finds older combat logs to upload from given files and folders and gives each a remote name.
 * find walks the folders to a limited depth, reaching each folder by device and inode so a link
 * back is looked through again only from a shallower depth, and collects the files that look like
 * logs. check then judges each one by date, by a full earlier upload, by recency and by its first
 * line. The logs left are sorted oldest first, and keep_named settles clashes between their names.
 * Reasons for skipping are gathered along the way, each path told once; relocated looks for a
 * vanished log among its moved copies.
 */
#include "backfill/find.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "errors.h"
#include "follow.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "upload/protocol.h"

namespace agent::backfill {

namespace fs = std::filesystem;

namespace {

// Only this many bytes of a log are read to judge its first line.
constexpr std::size_t first_line_limit = 4096;
constexpr std::string_view version_event = "COMBAT_LOG_VERSION,";
constexpr std::string_view bom = "\xEF\xBB\xBF";

std::mutex& listing_mutex() {
  static std::mutex m;
  return m;
}
// Process-wide map of listing failures set through override_listing_error, guarded by
// listing_mutex.
std::map<fs::path, std::error_code>& listing_errors() {
  static std::map<fs::path, std::error_code> errors;
  return errors;
}

[[nodiscard]] std::optional<std::error_code> overridden_listing_error(const fs::path& folder) {
  std::lock_guard lock(listing_mutex());
  for (const auto& [path, error] : listing_errors()) {
    // Matched with paths::same, so an entry set under another spelling of the folder still
    // applies.
    if (paths::same(path, folder)) return error;
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Two ASCII digits as a number.
std::optional<unsigned> pair(std::string_view text, std::size_t at) {
  // Reads two characters unchecked; stamp has made sure the text is long enough.
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return static_cast<unsigned>((a - '0') * 10 + (b - '0'));
}

// A modification time as seconds since 1970, rounded down.
std::int64_t seconds_of(std::int64_t ns) {
  std::int64_t s = ns / 1'000'000'000;
  // Turns truncation into rounding down: -1 ns gives 0 from the division, then -1.
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

// One text for a path however it is spelt: links, "." and ".." resolved as
// far as it leads through what exists.
std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  // canonical fails on a path that doesn't exist; weakly_canonical then resolves the part that
  // does, and if that fails too the path is used as given.
  auto resolved = fs::canonical(path, ec);
  if (!ec) return resolved.native();
  resolved = fs::weakly_canonical(path, ec);
  return ec ? path.native() : resolved.native();
}

// Keeps the first report of each path: one met again (given twice, given and
// in a given folder, by another spelling) is told once.
void once_each(std::vector<Skipped>& skipped) {
  std::unordered_set<std::string> told;
  std::vector<Skipped> kept;
  for (auto& s : skipped) {
    // The first report of a path is kept and the order of the others stays as it was.
    if (told.insert(canonical_text(s.path)).second) kept.push_back(std::move(s));
  }
  skipped = std::move(kept);
}

}  // namespace

std::expected<std::vector<fs::path>, std::error_code> folder_paths(const fs::path& folder) {
  // A failure set for the folder is returned without touching the disk.
  if (auto error = overridden_listing_error(folder)) return std::unexpected(*error);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::vector<fs::path> out;
  // An entry that can't be read ends the listing; what came before counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  // Sorted so a walk visits entries in the same order whatever order the system lists them in.
  std::sort(out.begin(), out.end(), paths::less);
  return out;
}

void override_listing_error(const fs::path& folder, std::optional<std::error_code> error) {
  std::lock_guard lock(listing_mutex());
  if (error) {
    listing_errors()[folder] = *error;
  } else {
    listing_errors().erase(folder);
  }
}

std::string file_name(const fs::path& path) {
  const auto parts = paths::components(path);
  // A path ending in the root, "." or ".." has no name, and kind gives Other for it.
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") return {};
  return text::lossy_utf8(parts.back());
}

Kind kind(const fs::path& path) {
  const std::string name = text::ascii_lower(file_name(path));
  // Lowercased first, so "WoWCombatLog.TXT" counts as Plain; ".bak" is tested first, so
  // "WoWCombatLog.txt.bak" is Bak.
  if (name.empty() || name.find("wowcombatlog") == std::string::npos) return Kind::Other;
  if (ends_with(name, ".bak")) return Kind::Bak;
  if (ends_with(name, ".txt")) return Kind::Plain;
  if (ends_with(name, ".txt.gz")) return Kind::Gz;
  return Kind::Other;
}

std::optional<std::pair<Date, std::int64_t>> stamp(std::string_view name) {
  constexpr std::string_view prefix = "WoWCombatLog-";
  // Unlike kind, this match is case-sensitive.
  const auto at = name.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view s = name.substr(at + prefix.size());
  // For "WoWCombatLog-081826_203015.txt", s reads month 08, day 18, year 26 (2026), then 20:30:15,
  // giving 2026-08-18 and that day's seconds plus 73815; no time zone is applied.
  if (s.size() < 13 || s[6] != '_') return std::nullopt;
  const auto month = pair(s, 0), day = pair(s, 2), year = pair(s, 4);
  const auto hour = pair(s, 7), minute = pair(s, 9), second = pair(s, 11);
  if (!month || !day || !year || !hour || !minute || !second) return std::nullopt;
  const std::int32_t full_year = 2000 + static_cast<std::int32_t>(*year);
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(full_year, *month)) return std::nullopt;
  if (*hour >= 24 || *minute >= 60 || *second >= 60) return std::nullopt;
  const Date date{full_year, *month, *day};
  return std::pair{date, date.days() * 86400 + *hour * 3600 + *minute * 60 + *second};
}

std::pair<Date, std::int64_t> date_of(std::string_view name, std::int64_t modified_ns) {
  // A name without a valid stamp is dated by its modification time in UTC, with the time clamped
  // to 0 before 1970.
  if (auto stamped = stamp(name)) return *stamped;
  const auto seconds = seconds_of(modified_ns);
  return {Date::from_unix_seconds(seconds), std::max<std::int64_t>(seconds, 0)};
}

std::expected<bool, ReadError> first_line_ok(const fs::path& path, bool gz) {
  auto source = Source::open(path, gz);
  if (!source) return std::unexpected(source.error());
  std::array<char, first_line_limit> buffer;
  // A single read: the line ends at the first newline or at the end of what that read gave.
  auto got = source->read_piece(buffer);
  if (!got) return std::unexpected(got.error());
  std::string_view line(buffer.data(), *got);
  line = line.substr(0, line.find('\n'));
  if (line.starts_with(bom)) line.remove_prefix(bom.size());
  // Whatever comes before the first double space is not checked; the version event must follow it
  // directly.
  const auto spaces = line.find("  ");
  if (spaces == std::string_view::npos) return false;
  return line.substr(spaces + 2).starts_with(version_event);
}

void walk(const fs::path& folder, int depth, std::vector<fs::path>& logs, std::vector<Skipped>& skipped,
          Walked& walked) {
  if (walked.stopped()) return;
  // Links may lead back to a folder met before: it is looked through again
  // only when met shallower, where the depth limit lets more of it be seen.
  bool again = false;
  // A folder whose identity can't be read isn't tracked, so it is walked whenever met.
  if (auto id = platform::identity(folder)) {
    auto [at, first] = walked.folders.try_emplace({id->device, id->inode}, depth);
    if (!first) {
      // Met before at the same or a smaller depth: nothing more to see. Deeper: it is walked again
      // from here, with its reports held back.
      if (at->second <= depth) return;
      at->second = depth;
      again = true;
    }
  }
  // What the folder's own listing passes over was told when it was first
  // walked; its sub-folders tell theirs by the same rule.
  auto pass_over = [&](const fs::path& path, Why why) {
    if (!again) skipped.push_back({path, std::move(why)});
  };
  auto entries = folder_paths(folder);
  if (!entries) {
    const auto text = errors::system_text(entries.error());
    // A given folder that can't be listed is Unreadable; a sub-folder found in the walk is
    // FolderUnreadable.
    pass_over(folder, depth == 0 ? Why{Why::Unreadable{text}} : Why{Why::FolderUnreadable{text}});
    return;
  }
  for (const auto& path : *entries) {
    if (walked.stopped()) return;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // fs::status follows links, so an entry whose target can't be read, such as a broken link, is
    // passed over without a report.
    if (ec) continue;
    if (fs::is_directory(status)) {
      if (text::ascii_iequal(file_name(path), "modified")) {
        pass_over(path, Why{Why::Modified{}});
      } else if (depth < max_depth) {
        // Sub-folders below max_depth are not walked and not reported.
        walk(path, depth + 1, logs, skipped, walked);
      }
      continue;
    }
    switch (kind(path)) {
      case Kind::Plain:
      case Kind::Gz: logs.push_back(path); break;
      case Kind::Bak: pass_over(path, Why{Why::Bak{}}); break;
      // Other files inside folders go unreported, unlike a file given directly, which is reported
      // as NotALog.
      case Kind::Other: break;
    }
  }
}

std::variant<Log, Why> check(const fs::path& path, const std::optional<Date>& before, const Stored& stored,
                             std::chrono::seconds window, Time now) {
  const bool gz = kind(path) == Kind::Gz;
  auto metadata = platform::identity(path);
  if (!metadata) return Why{Why::Unreadable{errors::system_text(metadata.error())}};

  const std::string name = file_name(path);
  // A ".gz" suffix is dropped, so "WoWCombatLog-081826_203015.txt.gz" is dated and named as the
  // plain log it holds.
  const std::string base = gz && name.size() >= 3 ? name.substr(0, name.size() - 3) : name;
  const auto [date, time] = date_of(base, metadata->modified_ns);
  if (before && date < *before) return Why{Why::Before{*before}};

  if (!gz) {
    // Only plain logs are matched against the uploads record: one counts as uploaded only when its
    // file key is stored with exactly its current size, so a log that has grown since is judged
    // again.
    const auto key = follow::file_key_in(path, follow::stable_ids(path.parent_path()));
    if (key && std::any_of(stored.begin(), stored.end(), [&](const upload::KeyStored& entry) {
          return entry.key == *key && entry.stored == metadata->size;
        })) {
      return Why{Why::Uploaded{}};
    }
    const auto age = now - Time(std::chrono::nanoseconds(metadata->modified_ns));
    // A plain log changed within the window, or with a modification time in the future (negative
    // age), is Recent.
    if (age < window) return Why{Why::Recent{}};
  }

  auto good = first_line_ok(path, gz);
  if (!good) return Why{Why::Unreadable{good.error().display()}};
  if (!*good) return Why{Why::FirstLine{}};

  const std::string remote = upload::remote_name(fs::path(base));
  // Name and base start out the same; keep_named may give the log another name later.
  return Log{path, remote, remote, metadata->size, time, date, gz};
}

void sort_logs(std::vector<Log>& logs) {
  std::stable_sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
    // Oldest first; at the same time a plain log comes before a gz one, then path order decides,
    // and the stable sort keeps any remaining ties in order.
    if (a.time != b.time) return a.time < b.time;
    if (a.gz != b.gz) return !a.gz;
    return paths::less(a.path, b.path);
  });
}

Found find(const std::vector<fs::path>& given, const std::optional<Date>& before,
           const std::optional<fs::path>& names_file, std::chrono::seconds window, Time now,
           const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop && stop->load(); };
  Found found;
  std::vector<fs::path> candidates;
  // One walk for all the given folders: a folder given again, or inside
  // another given one, is looked through again only where that shows more.
  Walked walked{.stop = stop};
  for (const auto& path : given) {
    if (stopped()) break;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) {
      // A given path whose status can't be read is reported and the rest go on.
      found.skipped.push_back({path, Why{Why::Unreadable{errors::system_text(ec)}}});
      continue;
    }
    if (fs::is_directory(status)) {
      walk(path, 0, candidates, found.skipped, walked);
      continue;
    }
    switch (kind(path)) {
      case Kind::Plain:
      case Kind::Gz: candidates.push_back(path); break;
      case Kind::Bak: found.skipped.push_back({path, Why{Why::Bak{}}}); break;
      case Kind::Other: found.skipped.push_back({path, Why{Why::NotALog{}}}); break;
    }
  }

  // Without an uploads record nothing counts as uploaded already.
  const Stored stored = names_file ? upload::fully_stored(*names_file) : Stored{};
  std::vector<Log> logs;
  std::unordered_set<std::string> met;
  for (const auto& path : candidates) {
    if (stopped()) break;
    // The same file met under another spelling is judged only once.
    if (!met.insert(canonical_text(path)).second) continue;
    auto judged = check(path, before, stored, window, now);
    if (auto* log = std::get_if<Log>(&judged)) {
      logs.push_back(std::move(*log));
    } else {
      found.skipped.push_back({path, std::get<Why>(judged)});
    }
  }

  // When stopped, no logs are kept, but the skipped reports gathered so far are still
  // deduplicated.
  if (!stopped()) {
    sort_logs(logs);
    keep_named(std::move(logs), found, stop);
  }
  once_each(found.skipped);
  return found;
}

// Logs must come sorted: the earliest log with a name keeps it. A later log with the same name is
// skipped when one is gz and the other plain; otherwise it gets the next free generation, e.g.
// "X.txt", then "X.r2.txt", then "X.r3.txt".
void keep_named(std::vector<Log> sorted, Found& found, const std::atomic<bool>* stop) {
  // Each kept name with the log that holds it, and for each base the next
  // generation to try: names are only ever added, so none before it is free.
  std::unordered_map<std::string, std::size_t> kept;
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::size_t> next;
  for (auto& log : sorted) {
    // Stopping here leaves found.logs holding only the logs kept so far.
    if (stop && stop->load()) return;
    if (auto same = kept.find(log.name); same != kept.end()) {
      const Log& holder = found.logs[same->second];
      if (holder.gz != log.gz) {
        found.skipped.push_back({log.path, Why{Why::SameName{holder.path}}});
        continue;
      }
      auto [n, _] = next.try_emplace(log.base, 2);
      log.name = generation(log.base, names, n->second);
      ++n->second;
    }
    kept.emplace(log.name, found.logs.size());
    names.insert(log.name);
    found.logs.push_back(std::move(log));
  }
}

std::string generation(std::string_view base, const std::unordered_set<std::string>& taken, std::size_t& n) {
  std::string_view stem = base;
  std::string_view ending;
  // "X.txt" gives "X.r2.txt"; a base without ".txt" such as "X" gives "X.r2".
  if (base.size() > 3 && ends_with(base, ".txt")) {
    stem = base.substr(0, base.size() - 4);
    ending = ".txt";
  }
  // Bounded: among the taken names and one more at least one isn't taken.
  for (;; ++n) {
    auto name = fmt::format("{}.r{}{}", stem, n, ending);
    if (!taken.contains(name)) return name;
  }
}

std::string generation(std::string_view base, const std::unordered_set<std::string>& taken) {
  // The first generation tried is 2.
  std::size_t n = 2;
  return generation(base, taken, n);
}

bool gone(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Only a missing path counts as gone; any other failure, such as a denied access, does not.
  return ec == std::errc::no_such_file_or_directory;
}

std::vector<fs::path> moved(const fs::path& path, std::optional<std::uint64_t> size) {
  std::vector<fs::path> out;
  for (auto& copy : follow::moved_copies(path)) {
    // A copy of another size is passed over when the size is known; only a plain copy whose first
    // line is good is kept.
    if (size) {
      auto metadata = platform::identity(copy);
      if (!metadata || metadata->size != *size) continue;
    }
    auto good = first_line_ok(copy, false);
    if (good && *good) out.push_back(std::move(copy));
  }
  return out;
}

std::variant<Log, Why> relocated(Found& found, const fs::path& path, std::optional<std::uint64_t> size,
                                 std::chrono::seconds window, Time now) {
  // Only a plain log that is really missing is looked for among moved copies.
  if (kind(path) != Kind::Plain || !gone(path)) return Why{Why::Gone{}};
  std::optional<Why> first;
  for (const auto& copy : moved(path, size)) {
    // Copies are judged with no date limit and no uploads record; the first copy's reason for
    // refusal is kept in case none qualifies.
    auto judged = check(copy, std::nullopt, {}, window, now);
    if (auto* why = std::get_if<Why>(&judged)) {
      if (!first) first = *why;
      continue;
    }
    const std::string resolved = canonical_text(copy);
    // The copy may already be in the results under its own path; it is dropped from logs and
    // skipped reports so it isn't uploaded or told twice.
    std::erase_if(found.logs, [&](const Log& log) { return canonical_text(log.path) == resolved; });
    std::erase_if(found.skipped, [&](const Skipped& s) { return canonical_text(s.path) == resolved; });
    for (auto& skipped : found.skipped) {
      // SameName reports that pointed at the copy now point at the log's old path.
      if (auto* same = skipped.why.get_if<Why::SameName>(); same && canonical_text(same->instead) == resolved) {
        same->instead = path;
      }
    }
    auto log = std::get<Log>(std::move(judged));
    // The log keeps its old path and takes its name from it rather than from the copy.
    log.path = path;
    log.name = upload::remote_name(path);
    log.base = log.name;
    return log;
  }
  return first ? *first : Why{Why::Gone{}};
}

}  // namespace agent::backfill

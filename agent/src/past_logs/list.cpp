/*
 * Builds the list of older combat logs the window offers and words its reasons. list gathers
 * candidates from the Logs folder, its recognised archive folders and the user's chosen files, and
 * describe gives each one a status from the names-file entries, the done list and the log's age.
 * After that, list marks a tickable .gz log with a listed plain twin as a copy and marks tickable
 * .gz logs in Morvish's own archive as uploaded live. It then sorts everything newest first.
 * why_not and plain_why turn statuses and pass-over reasons into the window's text.
 */
#include "past_logs/list.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "backfill/find.h"
#include "errors.h"
#include "follow.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace agent::past_logs {

namespace fs = std::filesystem;

namespace {

// The archive folders inside a Logs folder, matched ignoring ASCII case.
constexpr std::array<std::pair<std::string_view, Place>, 3> archive_folders{{
    {"RaiderIOLogsArchive", Place::RaiderIo},
    {"warcraftlogsarchive", Place::WarcraftLogs},
    {"Morvish archive", Place::Archive},
}};

// A folder is looked into only when its name equals one of the three archive names ignoring ASCII
// case; for example "RAIDERIOLOGSARCHIVE" gives RaiderIo.
std::optional<Place> archive_place(std::string_view name) {
  for (const auto& [folder, place] : archive_folders) {
    if (text::ascii_iequal(name, folder)) return place;
  }
  return std::nullopt;
}

// Only plain and gzip logs are taken from folders, so .bak and other files found there are never
// listed. A chosen file is added whatever its kind.
bool is_log(backfill::Kind kind) { return kind == backfill::Kind::Plain || kind == backfill::Kind::Gz; }

// When the path can't be resolved (for instance a missing file), its text as given is used
// instead, so such a path is still compared by that text.
std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  return ec ? path.native() : resolved.native();
}

// For example, "WoWCombatLog.txt.gz" gives "WoWCombatLog.txt". The check is case-sensitive, so a
// name ending ".GZ" is kept whole.
std::string_view without_gz(std::string_view name) {
  return name.ends_with(".gz") ? name.substr(0, name.size() - 3) : name;
}

}  // namespace

std::optional<std::string> Status::why_not() const {
  struct Visitor {
    std::optional<std::string> operator()(const Tickable&) const { return std::nullopt; }
    std::optional<std::string> operator()(const UploadedLive&) const { return "Already uploaded"; }
    std::optional<std::string> operator()(const InDoneList&) const { return "Already uploaded"; }
    std::optional<std::string> operator()(const BeingWritten&) const {
      return "The game is writing it (it goes up live)";
    }
    std::optional<std::string> operator()(const Copy&) const { return "A copy of a log listed above"; }
    std::optional<std::string> operator()(const NotALog&) const { return "Not a combat log"; }
    std::optional<std::string> operator()(const Bak&) const { return "A .bak copy"; }
    std::optional<std::string> operator()(const Unreadable&) const { return "Couldn't be read"; }
  };
  return std::visit(Visitor{}, kind());
}

std::vector<std::pair<fs::path, bool>> entries(const fs::path& folder) {
  std::vector<std::pair<fs::path, bool>> out;
  auto paths = backfill::folder_paths(folder);
  // A folder that can't be listed yields an empty result rather than an error.
  if (!paths) return out;
  for (auto& path : *paths) {
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a folder counts as a folder, and an entry
    // whose target can't be read is dropped.
    const auto status = fs::status(path, ec);
    if (ec) continue;
    out.emplace_back(std::move(path), fs::is_directory(status));
  }
  // On equal paths a file (false) sorts before a folder (true); stable_sort keeps the listing
  // order of entries equal on both.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (paths::less(a.first, b.first)) return true;
    if (paths::less(b.first, a.first)) return false;
    return a.second < b.second;
  });
  return out;
}

PastLog describe(const fs::path& path, Place place, const std::vector<upload::KeyStored>& stored,
                 const std::vector<backfill::Done>& done, bool stable, std::chrono::seconds window,
                 std::chrono::system_clock::time_point now) {
  using backfill::Kind;
  PastLog log;
  log.path = path;
  log.name = backfill::file_name(path);
  log.place = place;
  const Kind kind = backfill::kind(path);

  auto metadata = platform::identity(path);
  // Without metadata the modification time is taken as 0. The name is passed without ".gz", so a
  // compressed log is dated by the same name as its plain twin.
  const std::int64_t modified_ns = metadata ? metadata->modified_ns : 0;
  if (metadata) log.size = metadata->size;
  std::tie(log.date, log.time) = backfill::date_of(without_gz(log.name), modified_ns);

  // .bak and other kinds are settled before the metadata check, so they show as such even when
  // they can't be read.
  if (kind == Kind::Bak) {
    log.status = Status::Bak{};
    return log;
  }
  if (kind == Kind::Other) {
    log.status = Status::NotALog{};
    return log;
  }
  if (!metadata) {
    log.status = Status::Unreadable{errors::system_text(metadata.error())};
    return log;
  }

  // A file key exists only when the folder keeps file identity. Without one, the file can't match
  // a names-file entry and is matched in the done list by path.
  const auto key = follow::file_key_in(path, stable);
  // Only a plain log counts as held live, and only when a stored entry has its key and exactly its
  // current size. For example, 1000 bytes stored against a 1200-byte file means it grew since, so
  // it isn't held.
  const bool live_held = kind == Kind::Plain && key && std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
                           return s.key == *key && s.stored == log.size;
                         });
  const bool in_done_list = std::any_of(done.begin(), done.end(), [&](const backfill::Done& d) {
    // A done entry must match the size exactly. It then matches by key text when both sides have a
    // key, else by path.
    if (d.bytes != log.size) return false;
    if (!key || !d.key) return paths::same(d.path, path);
    return *d.key == follow::key_text(*key);
  });

  if (in_done_list) {
    // A log that is both in the done list and held live is shown as uploaded live.
    log.status = live_held ? Status{Status::UploadedLive{}} : Status{Status::InDoneList{}};
  } else if (live_held) {
    log.status = Status::UploadedLive{};
  } else if (kind == Kind::Gz) {
    log.status = Status::Tickable{};
  } else {
    // Age runs from the modification time. With the 300 s window, a log changed 120 s ago is
    // BeingWritten and one changed 301 s ago is Tickable; a modification time in the future gives
    // a negative age, so that log is BeingWritten.
    const auto age = now - std::chrono::system_clock::time_point(std::chrono::nanoseconds(modified_ns));
    log.status = age < window ? Status{Status::BeingWritten{}} : Status{Status::Tickable{}};
  }
  return log;
}

std::vector<PastLog> list(const std::optional<fs::path>& logs_folder, const std::vector<fs::path>& chosen,
                          const std::optional<fs::path>& names_file, const std::vector<backfill::Done>& done,
                          std::chrono::seconds window, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<fs::path, Place>> candidates;
  // Without a Logs folder, only the chosen files are listed.
  if (logs_folder) {
    std::vector<std::pair<fs::path, Place>> archives;
    // Logs lying directly in the Logs folder go into candidates first. Archive folders are only
    // noted here, so their logs follow these, and the archives are searched one level deep with
    // their subfolders ignored.
    for (auto& [path, folder] : entries(*logs_folder)) {
      if (!folder) {
        if (is_log(backfill::kind(path))) candidates.emplace_back(std::move(path), Place::Logs);
      } else if (auto place = archive_place(backfill::file_name(path))) {
        archives.emplace_back(std::move(path), *place);
      }
    }
    for (const auto& [archive, place] : archives) {
      for (auto& [path, folder] : entries(archive)) {
        if (!folder && is_log(backfill::kind(path))) candidates.emplace_back(std::move(path), place);
      }
    }
  }

  std::unordered_set<std::string> noted;
  for (const auto& candidate : candidates) noted.insert(canonical_text(candidate.first));
  // Paths are compared resolved, so a chosen file already found in a folder keeps its folder
  // place, and a file chosen twice is added once.
  for (const auto& path : chosen) {
    if (noted.insert(canonical_text(path)).second) candidates.emplace_back(path, Place::Chosen);
  }

  const auto stored = names_file ? upload::fully_stored(*names_file) : std::vector<upload::KeyStored>{};
  // The done list keeps paths as they are shown; a log without a file key is
  // known by its path, so each is taken where it lies on disk.
  auto located = done;
  for (auto& entry : located) entry.path = backfill::on_disk(entry.path);
  // stable_ids is asked once per parent folder and kept, since many candidates share a folder.
  std::map<fs::path, bool> stable_folders;
  std::vector<PastLog> out;
  out.reserve(candidates.size());
  for (const auto& [path, place] : candidates) {
    const auto folder = path.parent_path();
    auto known = stable_folders.find(folder);
    if (known == stable_folders.end()) known = stable_folders.emplace(folder, follow::stable_ids(folder)).first;
    out.push_back(describe(path, place, stored, located, known->second, window, now));
  }

  // A compressed log whose plain twin is listed too is a copy of it.
  std::vector<std::pair<std::string, fs::path>> plain;
  for (const auto& log : out) {
    // Names are lowercased so that twins match ignoring ASCII case.
    if (backfill::kind(log.path) == backfill::Kind::Plain) plain.emplace_back(text::ascii_lower(log.name), log.path);
  }
  for (auto& log : out) {
    // Only a still-tickable .gz log can become a copy; one already uploaded or being written keeps
    // its status.
    if (!log.tickable() || backfill::kind(log.path) != backfill::Kind::Gz) continue;
    const std::string twin(without_gz(text::ascii_lower(log.name)));
    auto found = std::find_if(plain.begin(), plain.end(), [&](const auto& p) { return p.first == twin; });
    // For example, "Log.TXT.GZ" lowercases to "log.txt.gz", loses ".gz" and matches a listed plain
    // "log.txt". The first such plain log is named as the one it copies.
    if (found != plain.end()) log.status = Status::Copy{found->second};
  }
  // Morvish's own archive holds only logs the live upload had whole before
  // they were archived: never offered again.
  for (auto& log : out) {
    if (log.tickable() && log.place == Place::Archive && backfill::kind(log.path) == backfill::Kind::Gz) {
      log.status = Status::UploadedLive{};
    }
  }

  std::stable_sort(out.begin(), out.end(), [](const PastLog& a, const PastLog& b) {
    // The newest stamp comes first. At an equal time a plain log precedes a .gz one (b_gz is then
    // true), and remaining ties go by path.
    if (a.time != b.time) return a.time > b.time;
    const bool a_gz = backfill::kind(a.path) == backfill::Kind::Gz;
    const bool b_gz = backfill::kind(b.path) == backfill::Kind::Gz;
    if (a_gz != b_gz) return b_gz;
    return paths::less(a.path, b.path);
  });
  return out;
}

std::string plain_why(const backfill::Why& why) {
  using W = backfill::Why;
  struct Visitor {
    std::string operator()(const W::NotALog&) const { return "not a combat log"; }
    std::string operator()(const W::Modified&) const { return "a folder of logs edited by another tool"; }
    std::string operator()(const W::Bak&) const { return "a .bak copy"; }
    std::string operator()(const W::FirstLine&) const {
      return "not a combat log (it doesn't start as the game's logs do)";
    }
    std::string operator()(const W::Unreadable&) const { return "it couldn't be read"; }
    std::string operator()(const W::Gone&) const { return "it was moved or deleted by another program"; }
    std::string operator()(const W::FolderUnreadable&) const { return "a folder that couldn't be looked through"; }
    // Only this reason carries a value: the cut-off date, shown in its display form.
    std::string operator()(const W::Before& b) const { return fmt::format("from before {}", b.cut_off.display()); }
    std::string operator()(const W::Uploaded&) const { return "already uploaded from this computer"; }
    std::string operator()(const W::SameName&) const { return "a copy of another log being uploaded"; }
    std::string operator()(const W::Recent&) const { return "the game is writing it (it goes up live)"; }
    std::string operator()(const W::InSession&) const { return "already uploaded"; }
    std::string operator()(const W::Refused&) const { return "Morvish couldn't take it"; }
  };
  return std::visit(Visitor{}, why.kind());
}

}  // namespace agent::past_logs

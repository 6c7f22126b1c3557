#include "archive/pass.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "text.h"
#include "upload/names.h"

namespace agent::archive {

namespace {

// Whether age (never negative) is at least min, for any min up to the
// largest number of seconds.
bool at_least(clock::System::duration age, std::chrono::seconds min) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  if (whole != min) return whole > min;
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool regular_file_at(const std::filesystem::path& path) {
  auto status = platform::identity(path);
  return status && status->regular;
}

}  // namespace

HeldFolders HELD;

bool HeldFolders::contains(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  return std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return paths::same(f, folder); });
}

void HeldFolders::add(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.push_back(folder);
}

void HeldFolders::remove(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(folders_.begin(), folders_.end(), [&](const auto& f) { return paths::same(f, folder); });
  if (it != folders_.end()) folders_.erase(it);
}

Held::Held(std::filesystem::path folder, platform::FileLock lock) : folder_(std::move(folder)), lock_(std::move(lock)) {
  HELD.add(folder_);
}

Held::~Held() {
  HELD.remove(folder_);
  lock_.release();
}

void Memory::failed(const std::filesystem::path& path, std::string reason) {
  auto& [count, latest] = problems[path];
  if (count < UINT32_MAX) ++count;
  latest = std::move(reason);
}

std::optional<std::string> Memory::problem() const {
  for (const auto& [path, entry] : problems) {
    if (entry.first > 2) {
      // The last component, also after a trailing separator; the whole path
      // when it has none (the root).
      const auto parts = paths::components(path);
      const std::filesystem::path name =
          parts.empty() || parts.back() == "/" ? path : std::filesystem::path(parts.back());
      return fmt::format("couldn't archive {}: {}", text::path_text(name), entry.second);
    }
  }
  return std::nullopt;
}

bool playing(const std::filesystem::path& logs, clock::System::time_point now, std::chrono::seconds window) {
  auto listed = follow::list(logs);
  if (!listed) return false;
  std::optional<clock::System::time_point> latest;
  for (const auto& log : *listed) {
    auto status = platform::identity(log.path);
    if (!status) continue;
    const auto modified = status->modified();
    if (!latest || modified > *latest) latest = modified;
  }
  if (!latest) return false;
  if (*latest > now) return true;
  return !at_least(now - *latest, window);
}

std::expected<std::vector<Candidate>, follow::FollowError> candidates(
    const std::filesystem::path& logs, const std::filesystem::path& names_file, clock::System::time_point now,
    std::chrono::seconds min_age, const std::optional<std::filesystem::path>& current) {
  auto listed = follow::list(logs);
  if (!listed) return std::unexpected(listed.error());

  struct Seen {
    const follow::Listed* listed;
    clock::System::time_point modified;
    std::uint64_t size;
  };
  std::optional<follow::WallTime> newest_listed;
  std::optional<clock::System::time_point> newest_modified;
  std::vector<Seen> seen;
  for (const auto& log : *listed) {
    if (!newest_listed || log.time > *newest_listed) newest_listed = log.time;
    auto status = platform::identity(log.path);
    if (!status) continue;
    seen.push_back({&log, status->modified(), status->size});
    if (!newest_modified || seen.back().modified > *newest_modified) newest_modified = seen.back().modified;
  }

  const auto stored = upload::fully_stored(names_file);
  std::optional<std::filesystem::path> current_name;
  if (current && current->has_filename()) current_name = current->filename();
  const bool stable = follow::stable_ids(logs);

  std::vector<Candidate> out;
  for (const auto& s : seen) {
    const auto& path = s.listed->path;
    const auto name = path.filename();
    // The newest log may still be written to; several sharing the newest
    // time are all the newest.
    if (s.listed->time == newest_listed || s.modified == newest_modified) continue;
    if (text::ascii_iequal(name.native(), "WoWCombatLog.txt")) continue;
    if (s.modified > now || !at_least(now - s.modified, min_age)) continue;
    if (s.size == 0) continue;
    if (current_name && name == *current_name) continue;
    const auto key = follow::file_key_in(path, stable);
    if (!key) continue;
    const bool whole = std::any_of(stored.begin(), stored.end(),
                                   [&](const upload::KeyStored& k) { return k.key == *key && k.stored == s.size; });
    if (!whole) continue;
    out.push_back({path, s.modified, s.size, *key});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return paths::less(a.path, b.path);
  });
  return out;
}

std::vector<std::filesystem::path> clean_partials(const std::filesystem::path& archive_folder,
                                                  clock::System::time_point now) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(archive_folder, error);
  if (error) return removed;
  const auto logs = archive_folder.parent_path();
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    const auto& path = entries->path();
    // Names are taken as bytes: a log's name that isn't UTF-8 still finds
    // its log.
    const std::string name = path.filename().native();
    if (name.size() < 12 || !starts_with(name, "WoWCombatLog")) continue;
    auto status = platform::identity(path, false);
    if (!status) continue;
    const auto modified = status->modified();
    if (modified > now || !at_least(now - modified, stale_after)) continue;

    bool remove = false;
    if (ends_with(name, ".gz.removing")) {
      remove = true;
    } else if (ends_with(name, ".partial")) {
      const auto cut = name.find(".gz.");
      if (cut == std::string::npos) continue;
      // Only while its log or its archive is still there: otherwise it may
      // be the last copy of the log's bytes.
      const std::string log_name = name.substr(0, cut);
      remove = regular_file_at(logs / log_name) || regular_file_at(archive_folder / (log_name + ".gz"));
    }
    if (!remove) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
    step_done("removed a leftover");
  }
  return removed;
}

Report run_pass_with(const std::filesystem::path& logs, const std::filesystem::path& names_file, const Rules& rules,
                     const std::optional<std::filesystem::path>& current, Memory& memory, const std::atomic<bool>& stop,
                     clock::System::time_point now) {
  const auto folder = logs / archive_folder_name;
  Report report;
  if (playing(logs, now, rules.playing_window)) return report;

  auto found = candidates(logs, names_file, now, rules.min_age, current);
  if (!found) {
    std::error_code error;
    if (std::filesystem::is_directory(logs, error)) {
      report.error = found.error().display();
      memory.failed(logs, *report.error);
    }
    return report;
  }

  // What the memory keeps is about the logs that may still be archived, and
  // the Logs folder's own failures.
  auto is_candidate = [&](const std::filesystem::path& path) {
    return std::any_of(found->begin(), found->end(), [&](const Candidate& c) { return paths::same(c.path, path); });
  };
  std::erase_if(memory.problems,
                [&](const auto& entry) { return !paths::same(entry.first, logs) && !is_candidate(entry.first); });
  std::erase_if(memory.verified, [&](const auto& entry) { return !is_candidate(entry.first); });
  // The Logs folder's failures end only once its archive folder is made and
  // locked (by this pass or by another holder), or there is nothing to do: a
  // listing that works between two failures to make the folder doesn't end
  // them, so they can add up to a problem the user sees.
  auto folder_works = [&] {
    std::erase_if(memory.problems, [&](const auto& entry) { return paths::same(entry.first, logs); });
  };

  std::error_code error;
  if (found->empty() && !std::filesystem::is_directory(folder, error)) {
    folder_works();
    return report;
  }

  auto refused = [&](const std::error_code& e) {
    report.error = fmt::format("making or locking {}: {}", text::path_text(folder), errors::system_text(e));
    memory.failed(logs, *report.error);
    return report;
  };
  const bool made = std::filesystem::create_directories(folder, error);
  if (error) return refused(error);
  if (made) {
    step_done("made the archive folder");
    // The new folder's entry reaches the disk before any log is removed.
    sync_dir(logs);
  }
  auto locked = platform::try_lock(folder / lock_file_name, 0666);
  step_done("opened the lock file");
  if (!locked) return refused(locked.error());
  if (!*locked) {
    // Made, and its lock works: it's only another holder's turn.
    folder_works();
    report.busy = HELD.contains(folder);
    return report;
  }
  Held held(folder, std::move(**locked));
  folder_works();

  report.removed = clean_partials(folder, now);

  std::stable_partition(found->begin(), found->end(),
                        [&](const Candidate& c) { return !memory.problems.contains(c.path); });
  std::uint64_t handled = 0;
  for (const auto& log : *found) {
    if (handled == rules.per_pass) break;
    if (stop.load()) break;
    ++handled;
    Outcome outcome = archive(log, folder, memory.verified, stop);
    if (const auto* failed = outcome.get_if<Outcome::Failed>()) {
      memory.failed(log.path, failed->reason);
    } else {
      memory.problems.erase(log.path);
    }
    report.outcomes.push_back(std::move(outcome));
  }
  return report;
}

}  // namespace agent::archive

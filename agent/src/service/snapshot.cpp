/*
 * Implements the snapshot's helpers: the text shown for each signed-out reason, Folder equality
 * that compares paths with paths::same, pointer accessors into a Folder, the progress-blind
 * comparison, sorting a Logs path into Logs or NoLogsYet, and UTC date strings. Only only_progress
 * goes through without_progress, which copies both snapshots and zeroes their progress fields
 * before the whole-value equality.
 */
#include "service/snapshot.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "follow.h"
#include "paths.h"

namespace agent::service {

std::string SignedOutWhy::display() const {
  struct Text {
    std::string operator()(const Denied&) const { return "Sign-in denied"; }
    std::string operator()(const Expired&) const { return "Sign-in expired. Try again"; }
    std::string operator()(const Ended&) const { return "Signed out on the site. Sign in again"; }
    // Only Failed carries text, which is appended after the colon as it stands.
    std::string operator()(const Failed& f) const { return fmt::format("Couldn't sign in: {}", f.text); }
  };
  return std::visit(Text{}, kind());
}

namespace {

bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  // std::ranges::equal is false when the lengths differ, so NotFound lists match only with the
  // same count, order and paths.
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return paths::same(x, y); });
}

}  // namespace

bool Folder::Logs::operator==(const Logs& other) const { return paths::same(path, other.path) && found == other.found; }

bool Folder::NoLogsYet::operator==(const NoLogsYet& other) const {
  return paths::same(path, other.path) && found == other.found;
}

bool Folder::NotFound::operator==(const NotFound& other) const { return same_paths(checked, other.checked); }

// The pointer aims into this Folder and stays valid only while it lives unchanged; NotFound gives
// null.
const std::filesystem::path* Folder::path() const {
  if (const auto* logs = get_if<Logs>()) return &logs->path;
  if (const auto* none = get_if<NoLogsYet>()) return &none->path;
  return nullptr;
}

const std::optional<wow_folder::Source>* Folder::found() const {
  if (const auto* logs = get_if<Logs>()) return &logs->found;
  if (const auto* none = get_if<NoLogsYet>()) return &none->found;
  return nullptr;
}

const std::string& Problem::text() const {
  return std::visit([](const auto& p) -> const std::string& { return p.text; }, kind());
}

namespace {

// The snapshot with every progress count set to zero.
Snapshot without_progress(Snapshot s) {
  // Each snapshot is taken by value, so zeroing these fields leaves the caller's copies untouched;
  // idle is forced to false so that a flip of it alone compares equal.
  if (auto* active = s.upload.get_if<Upload::Active>()) active->bytes = 0;
  if (s.activity) s.activity->idle = false;
  if (s.backfill) {
    for (auto& file : s.backfill->files) file.bytes = 0;
  }
  return s;
}

}  // namespace

bool only_progress(const Snapshot& a, const Snapshot& b) { return without_progress(a) == without_progress(b); }

Folder with_logs(std::filesystem::path path, std::optional<wow_folder::Source> found) {
  auto log = follow::find_log(path);
  // A lookup that fails and one that finds no log both give false here, so a listing error yields
  // NoLogsYet.
  return with_logs(std::move(path), std::move(found), log && *log);
}

Folder with_logs(std::filesystem::path path, std::optional<wow_folder::Source> found, bool any) {
  if (any) return Folder{Folder::Logs{std::move(path), std::move(found)}};
  return Folder{Folder::NoLogsYet{std::move(path), std::move(found)}};
}

std::string date_of(std::int64_t unix_seconds) { return backfill::Date::from_unix_seconds(unix_seconds).display(); }

std::string today(const clock::Clock& clock) {
  auto since = clock.system().time_since_epoch();
  // floor rounds toward negative infinity, so a time half a second before 1970 becomes -1 and
  // yields the date of the day before.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return date_of(seconds);
}

}  // namespace agent::service

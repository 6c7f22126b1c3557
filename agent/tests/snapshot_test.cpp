/*
 * Checks the service snapshot's helpers with table cases and hand-built snapshots. The cases cover
 * sign-out reasons turned into menu text, UTC day strings from raw seconds and from a fake clock,
 * folder values compared by path components, the log-folder check against a temporary directory,
 * the rule that tells mere progress from a real state change, and deep copying. The active helper
 * gives a signed-in, uploading base that the only_progress cases vary one field at a time.
 */
#include "service/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace agent::service {
namespace {

using namespace std::chrono_literals;

// Each reason's display text is the exact menu string, and failed appends the cause it carries
// after a colon.
TEST(Snapshot, SignedOutReasonsSayWhatTheMenuShows) {
  struct Case {
    SignedOutWhy why;
    const char* text;
  };
  const Case cases[] = {
      {SignedOutWhy::denied(), "Sign-in denied"},
      {SignedOutWhy::expired(), "Sign-in expired. Try again"},
      {SignedOutWhy::ended(), "Signed out on the site. Sign in again"},
      {SignedOutWhy::failed("the server said no"), "Couldn't sign in: the server said no"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.why.display(), c.text);
}

TEST(Snapshot, TodayIsTheUtcDate) {
  struct Case {
    std::int64_t seconds;
    const char* date;
  };
  // date_of floors toward the earlier day, so -1 gives the day before the epoch rather than the
  // epoch day. The leap-day case shows it follows the real calendar, not a fixed year length.
  const Case cases[] = {
      {1741391999, "2025-03-07"},  // 23:59:59 on the seventh of March 2025
      {1741392000, "2025-03-08"},  // one second later
      {1767916800, "2026-01-09"}, {0, "1970-01-01"}, {-1, "1969-12-31"}, {951782400, "2000-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_of(c.seconds), c.date) << c.seconds;

  testing_support::FakeClock clock;
  // The clock is set 999 ms before the whole second 1741392000, and today still gives the earlier
  // day. One more millisecond crosses the boundary, so the clock's sub-second part is never
  // rounded up.
  clock.set_system(clock::System::time_point(std::chrono::seconds(1741391999)) + 999ms);
  EXPECT_EQ(today(clock), "2025-03-07");
  clock.advance(1ms);
  EXPECT_EQ(today(clock), "2025-03-08");
}

TEST(Snapshot, FoldersCompareTheirPathsByComponents) {
  // The second path differs only by a doubled separator and a trailing slash, and equality
  // compares components.
  Folder a{Folder::Logs{"/games/wow/_retail_/Logs", std::nullopt}};
  Folder b{Folder::Logs{"/games//wow/_retail_/Logs/", std::nullopt}};
  EXPECT_EQ(a, b);
  Folder found{Folder::Logs{"/games/wow/_retail_/Logs", wow_folder::Source::usual()}};
  EXPECT_NE(a, found) << "the origin counts";
  Folder none{Folder::NoLogsYet{"/games/wow/_retail_/Logs", std::nullopt}};
  EXPECT_NE(a, none) << "the variant counts";
  // path gives the held path for variants that carry one, and a default Folder gives a null
  // pointer.
  EXPECT_EQ(*none.path(), std::filesystem::path("/games/wow/_retail_/Logs"));
  EXPECT_EQ(Folder{}.path(), nullptr);
  EXPECT_EQ((Folder{Folder::NotFound{{"/Applications/World of Warcraft"}}}),
            (Folder{Folder::NotFound{{"/Applications//World of Warcraft/"}}}));
  // NotFound holds a list of candidate paths, so lists of different lengths are unequal.
  EXPECT_NE((Folder{Folder::NotFound{{"/a"}}}), (Folder{Folder::NotFound{{"/a", "/b"}}}));
}

TEST(Snapshot, WithLogsTellsAFolderWithALogFromOneWithout) {
  testing_support::TempDir dir;
  auto logs = dir / "Logs";
  // A missing folder and a folder holding only unrelated files both count as no logs yet. Only a
  // file named like a combat log makes it Logs, and the source passed in is kept as found.
  EXPECT_TRUE(with_logs(logs, std::nullopt).is<Folder::NoLogsYet>()) << "a missing folder";
  std::filesystem::create_directories(logs);
  testing_support::write_file(logs / "notes.txt", "x");
  EXPECT_TRUE(with_logs(logs, std::nullopt).is<Folder::NoLogsYet>());
  testing_support::write_file(logs / "WoWCombatLog-010126_120000.txt", "x");
  auto folder = with_logs(logs, wow_folder::Source::usual());
  ASSERT_TRUE(folder.is<Folder::Logs>());
  EXPECT_EQ(*folder.found(), wow_folder::Source::usual());
}

// Builds a signed-in snapshot uploading one fixed file name with the given byte count.
Snapshot active(std::uint64_t bytes) {
  Snapshot s;
  s.account = Account::SignedIn{"Tester", true};
  s.upload = Upload::Active{"WoWCombatLog.txt", bytes};
  return s;
}

// only_progress is true only when the two snapshots differ at most in byte counts and the idle
// flag. A new file name, a problem, another upload variant, another activity field, activity
// present on one side only, or a past-log file's status all count as real changes.
TEST(Snapshot, OnlyProgressCountsOnlyByteCountsAndTheIdleFlag) {
  EXPECT_TRUE(only_progress(active(10), active(20)));
  EXPECT_TRUE(only_progress(active(10), active(10)));

  Snapshot other_file = active(20);
  other_file.upload = Upload::Active{"WoWCombatLog-2.txt", 20};
  EXPECT_FALSE(only_progress(active(10), other_file));

  Snapshot problem = active(20);
  problem.problem = Problem::offline("no route");
  EXPECT_FALSE(only_progress(active(10), problem));

  Snapshot waiting = active(10);
  waiting.upload = Upload::Waiting{};
  EXPECT_FALSE(only_progress(active(10), waiting));

  Snapshot busy = active(10), idle = active(10);
  busy.activity = Activity{false, false, false, false};
  idle.activity = Activity{false, false, true, false};
  // Only the third Activity field differs between these two, the flag the test's name calls idle.
  EXPECT_TRUE(only_progress(busy, idle));
  Snapshot boss = busy;
  boss.activity->boss = true;
  EXPECT_FALSE(only_progress(busy, boss));
  Snapshot no_activity = active(10);
  EXPECT_FALSE(only_progress(busy, no_activity)) << "a log followed or not is a state";

  Snapshot older = active(10), newer = active(10);
  past_logs::FileProgress file;
  file.path = "/logs/WoWCombatLog-1.txt";
  file.bytes = 5;
  // Past-log files follow the same rule: one file's bytes may grow, but a status change to Done is
  // not progress.
  older.backfill = past_logs::Progress{};
  older.backfill->files.push_back(file);
  newer.backfill = older.backfill;
  newer.backfill->files[0].bytes = 500;
  EXPECT_TRUE(only_progress(older, newer));
  newer.backfill->files[0].status = past_logs::FileStatus::Done{};
  EXPECT_FALSE(only_progress(older, newer));
}

// The copy changes a flag inside its optional past_logs. The original staying false shows the copy
// holds its own PastLogs value.
TEST(Snapshot, CopiesAreDeepAndEqual) {
  Snapshot s = active(7);
  s.past_logs = PastLogs{};
  s.past_logs->season_start = backfill::Date{2025, 8, 12};
  Snapshot copy = s;
  EXPECT_EQ(copy, s);
  copy.past_logs->locked = true;
  EXPECT_NE(copy, s);
  EXPECT_FALSE(s.past_logs->locked);
}

}  // namespace
}  // namespace agent::service

/*
 * Tests the log archiver: its Memory of repeated failures, the lines it makes from a Report, and
 * the timing of the passes it runs on a thread of its own. Memory counts failures per path and
 * turns a path into a problem only from its third failure on. Archiver::lines says some lines only
 * once, until their state changes. poll starts a pass when one is due and hands back its Report on
 * a later call, which also schedules the next pass. The clock is fake, but the pass runs on a real
 * thread, so collect waits with real sleeps.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "archive/archiver.h"
#include "archive/pass.h"
#include "archive_layout.h"
#include "testing/combat_log_writer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

namespace ar = agent::archive;
using namespace std::chrono_literals;
using ar::Outcome;
using ar::Report;

TEST(Archive, RepeatedFailuresBecomeAProblem) {
  ar::Memory memory;
  memory.failed("/logs/WoWCombatLog-b.txt", "first");
  memory.failed("/logs/WoWCombatLog-b.txt", "second");
  memory.failed("/logs/WoWCombatLog-a.txt", "x");
  // Two failures of b and one of a don't count yet; a problem needs a third failure of the same
  // path.
  EXPECT_EQ(memory.problem(), std::nullopt);
  memory.failed("/logs/WoWCombatLog-b.txt", "the disk is full");
  // The third failure of b makes it the problem, worded with the file name alone and the latest
  // reason.
  EXPECT_EQ(memory.problem(), "couldn't archive WoWCombatLog-b.txt: the disk is full");
  memory.failed("/logs/WoWCombatLog-a.txt", "y");
  memory.failed("/logs/WoWCombatLog-a.txt", "z");
  EXPECT_EQ(memory.problem(), "couldn't archive WoWCombatLog-a.txt: z");  // the first by path
  // Per path the map keeps the failure count and the latest reason: a failed three times, last
  // with "z".
  EXPECT_EQ(memory.problems.at("/logs/WoWCombatLog-a.txt"), (std::pair<std::uint32_t, std::string>{3, "z"}));

  ar::Memory root;
  // The root has no last component, so the message keeps the path as given.
  for (int i = 0; i < 3; ++i) root.failed("/", "no");
  EXPECT_EQ(root.problem(), "couldn't archive /: no");

  // A folder is named by its last component, also after a trailing separator.
  ar::Memory folder;
  for (int i = 0; i < 3; ++i) folder.failed("/game/_retail_/Logs/", "no");
  EXPECT_EQ(folder.problem(), "couldn't archive Logs: no");
}

TEST(Archive, LinesOfAReport) {
  testing_support::FakeClock clock;
  ar::Archiver archiver(ar::Rules{}, clock);
  Report report;
  report.removed = {"/l/Morvish archive/a.txt.gz.1-2.partial"};
  report.outcomes = {
      {Outcome::Archived{"/l/a.txt", "/l/Morvish archive/a.txt.gz", 1025, 30}},
      {Outcome::Archived{"/l/b.txt", "/l/Morvish archive/b.txt.gz", 1024, 0}},
      {Outcome::KeptOpen{"/l/c.txt", "/l/Morvish archive/c.txt.gz", "Device or resource busy"}},
      {Outcome::Changed{"/l/d.txt"}},
      {Outcome::Moved{"/l/e.txt", std::nullopt}},
      {Outcome::Moved{"/l/f.txt", "/l/Morvish archive/f.txt.gz"}},
      {Outcome::Claimed{"/l/g.txt"}},
      {Outcome::Failed{"/l/h.txt", "No space left on device"}},
      {Outcome::Quitting{"/l/i.txt"}},
  };
  // One line per removed leftover comes first, then one per outcome. Sizes round up to whole KB:
  // 1025 bytes show as 2 KB and 30 compressed bytes as 1 KB, while 1024 is exactly 1 KB and 0
  // stays 0 KB.
  EXPECT_EQ(archiver.lines(report),
            (std::vector<std::string>{
                "removed /l/Morvish archive/a.txt.gz.1-2.partial, left by archiving that didn't finish",
                "archived /l/a.txt into /l/Morvish archive/a.txt.gz (2 KB, 1 KB compressed)",
                "archived /l/b.txt into /l/Morvish archive/b.txt.gz (1 KB, 0 KB compressed)",
                "archived /l/c.txt into /l/Morvish archive/c.txt.gz, but it can't be removed (Device or resource "
                "busy): another program may have it open; trying again later",
                "/l/d.txt changed while it was being archived: left alone",
                "/l/e.txt was moved out of the logs folder (or deleted) by another program, such as Raider.IO's "
                "client, before it was archived: left to it",
                "/l/f.txt was moved out of the logs folder (or deleted) by another program, such as Raider.IO's "
                "client, while it was being archived: left to it; /l/Morvish archive/f.txt.gz holds a checked copy",
                "another pass is removing /l/g.txt (or one stopped doing so; its marker is cleaned up later): left "
                "alone",
                "couldn't archive /l/h.txt: No space left on device; trying again later",
                "archiving /l/i.txt stopped (quitting): the log is untouched",
            }));
  // The same report again: keyed lines are said once, the others every time.
  auto again = archiver.lines(report);
  // The first call gave ten lines. The kept-open, claimed and failed lines are keyed, so the same
  // report again drops those three and leaves seven.
  EXPECT_EQ(again.size(), 7u);
  for (const auto& line : again) {
    EXPECT_EQ(line.find("can't be removed"), std::string::npos);
    EXPECT_EQ(line.find("another pass"), std::string::npos);
    EXPECT_EQ(line.find("couldn't archive"), std::string::npos);
  }
}

TEST(Archive, RepeatedProblemsAreLoggedOnce) {
  testing_support::FakeClock clock;
  ar::Archiver archiver(ar::Rules{}, clock);
  // Report is built by position: outcomes first, a folder-level error third and a busy flag
  // fourth. False there gives the busy line once; true gives nothing.
  const Report failed{{{Outcome::Failed{"/l/a.txt", "r1"}}}, {}, {}, {}};
  const Report other_reason{{{Outcome::Failed{"/l/a.txt", "r2"}}}, {}, {}, {}};
  const Report busy_elsewhere{{}, {}, {}, false};
  const Report busy_here{{}, {}, {}, true};
  const Report error{{}, {}, "reading the logs folder /l: Permission denied", {}};
  const std::string busy_line = "another Morvish is archiving this logs folder: leaving it to that one";
  const std::string error_line = "couldn't look for logs to archive: reading the logs folder /l: Permission denied";

  // Every step feeds its report to the same archiver, so what it has already said carries over
  // from step to step.
  struct Step {
    Report report;
    std::vector<std::string> lines;
  } steps[] = {
      {failed, {"couldn't archive /l/a.txt: r1; trying again later"}},
      {failed, {}},
      {other_reason, {"couldn't archive /l/a.txt: r2; trying again later"}},
      {Report{}, {}},  // a pass that found the game being played clears what was shown
      {other_reason, {"couldn't archive /l/a.txt: r2; trying again later"}},
      {busy_elsewhere, {busy_line}},
      {busy_elsewhere, {}},
      {busy_here, {}},
      {error, {error_line}},
      {error, {}},
  };
  int n = 0;
  // n labels the failing step in the message.
  for (const auto& step : steps) EXPECT_EQ(archiver.lines(step.report), step.lines) << "step " << n++;
}

// Polls until the running pass is collected, waiting for the real thread.
std::optional<Report> collect(ar::Archiver& archiver, const std::filesystem::path& logs,
                              const std::filesystem::path& names = "/agent/uploads.json") {
  // Up to 5000 polls one millisecond apart, about five seconds, before giving up without a report.
  for (int i = 0; i < 5000; ++i) {
    if (auto report = archiver.poll(logs, names, std::nullopt)) return report;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

TEST(Archive, PassesAreDueAtOnceThenAnIntervalApart) {
  archive_tests::LogsLayout layout;
  // The ages make c the newest log, and c yields no line in the report.
  const auto refused = layout.add_log("WoWCombatLog-a.txt", std::string(3000, 'a'), 3h);
  const auto fine = layout.add_log("WoWCombatLog-b.txt", std::string(2000, 'b'), 2h);
  layout.add_log("WoWCombatLog-c.txt", "the newest\n", 1h);
  std::filesystem::create_directories(layout.folder);
  // A file that isn't a copy of a sits where a's archive goes, so a fails on every pass.
  testing_support::write_file(layout.archive_of(refused), "not a copy of it");
  const std::string failed_line = "couldn't archive " + refused.string() + ": " + layout.archive_of(refused).string() +
                                  " is already there and isn't a copy of it (left alone); trying again later";
  testing_support::FakeClock clock;
  clock.set_system(layout.now);
  ar::Archiver archiver(ar::Rules{2, 3600s, 600s}, clock);
  EXPECT_EQ(archiver.rules(), (ar::Rules{2, 3600s, 600s}));
  // A fresh archiver is due at once.
  EXPECT_EQ(archiver.next_pass(), clock.monotonic());

  // This poll only starts the pass; its report comes from a later poll.
  EXPECT_EQ(archiver.poll(layout.logs, layout.names, std::nullopt), std::nullopt);  // starts the first pass
  EXPECT_TRUE(archiver.pass_running());
  auto report = collect(archiver, layout.logs, layout.names);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(archiver.pass_running());
  // With these rules the next pass is due 300 s after the report is collected. 299 s later a poll
  // starts nothing; one more second and it does.
  EXPECT_EQ(archiver.next_pass(), clock.monotonic() + 300s);
  const auto archive = layout.archive_of(fine);
  EXPECT_EQ(archiver.lines(*report),
            (std::vector<std::string>{
                failed_line, "archived " + fine.string() + " into " + archive.string() + " (2 KB, 1 KB compressed)"}));
  EXPECT_FALSE(std::filesystem::exists(fine));
  EXPECT_EQ(archiver.memory().problem(), std::nullopt);  // not yet: it counts once it repeats

  clock.advance(299s);
  EXPECT_EQ(archiver.poll(layout.logs, layout.names, std::nullopt), std::nullopt);
  EXPECT_FALSE(archiver.pass_running());
  clock.advance(1s);
  EXPECT_EQ(archiver.poll(layout.logs, layout.names, std::nullopt), std::nullopt);
  EXPECT_TRUE(archiver.pass_running());
  auto second = collect(archiver, layout.logs, layout.names);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(archiver.lines(*second).empty());  // the same problem isn't logged again

  // Failing a third time, it's shown as a problem, not only in the log.
  clock.advance(300s);
  // The third pass brings a's third failure, which Memory now reports as a problem naming only the
  // file.
  archiver.poll(layout.logs, layout.names, std::nullopt);
  ASSERT_TRUE(collect(archiver, layout.logs, layout.names).has_value());
  EXPECT_EQ(archiver.memory().problem(), "couldn't archive WoWCombatLog-a.txt: " + layout.archive_of(refused).string() +
                                             " is already there and isn't a copy of it (left alone)");

  // A changed interval shows at once through interval().
  archiver.set_interval(60s);
  EXPECT_EQ(archiver.interval(), 60s);
}

TEST(Archive, APassOverAMissingLogsFolderSaysNothing) {
  testing_support::TempDir dir;
  testing_support::FakeClock clock;
  ar::Archiver archiver(ar::Rules{}, clock);
  // A logs folder that doesn't exist gives an empty report, no lines and an untouched memory.
  archiver.poll(dir / "gone", "/agent/uploads.json", std::nullopt);
  auto report = collect(archiver, dir / "gone");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, Report{});
  EXPECT_TRUE(archiver.lines(*report).empty());
  EXPECT_EQ(archiver.memory(), ar::Memory{});
}

TEST(Archive, DroppingWhileAPassRunsReturnsAndLosesNoLog) {
  archive_tests::LogsLayout layout;
  // A long log keeps the pass busy, so the archiver is likely dropped while it is still
  // compressing.
  const auto log = layout.add_log("WoWCombatLog-a.txt", testing_support::long_combat_log(), 2h);
  const auto original = testing_support::read_file(log);
  layout.add_log("WoWCombatLog-b.txt", "the newest\n", 1h);
  testing_support::FakeClock clock;
  clock.set_system(layout.now);
  const auto started = std::chrono::steady_clock::now();
  {
    ar::Archiver archiver(ar::Rules{2, 60s, 600s}, clock);
    archiver.poll(layout.logs, layout.names, std::nullopt);
    EXPECT_TRUE(archiver.pass_running());
  }
  // Dropping the archiver in the middle of a pass must return within two seconds. The log is then
  // either untouched or its archive gunzips to exactly the original bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  if (std::filesystem::exists(log)) {
    EXPECT_TRUE(testing_support::read_file(log) == original);
  } else {
    EXPECT_TRUE(archive_tests::gunzip(layout.archive_of(log)) == original);
  }
}

}  // namespace

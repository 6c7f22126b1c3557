/*
 * Tests whole archiving passes. ar::candidates lists the logs that are old enough and that the
 * names file says the processor holds whole, oldest first, leaving out the newest. run_pass_with
 * then does the rest of the pass: it does nothing while the game looks in play, makes and locks
 * the archive folder, removes stale leftovers, and archives up to the rule's number of logs, first
 * the ones that did not fail last time. ar::Memory carries failures from pass to pass and reports
 * a problem once the same one repeats. The crash tests kill a forked pass after each step and
 * check that no log is ever lost and that a later pass finishes the job.
 */
#include "archive/pass.h"

#include <atomic>
#include <csignal>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive_layout.h"
#include "testing/combat_log_writer.h"
#include "testing/temp_dir.h"

namespace {

namespace ar = agent::archive;
using ar::Outcome;
using ar::Report;
using archive_tests::LogsLayout;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps only the paths, so the order of candidates can be compared.
std::vector<fs::path> paths_of(const std::vector<ar::Candidate>& candidates) {
  std::vector<fs::path> out;
  for (const auto& c : candidates) out.push_back(c.path);
  return out;
}

// Left out: the game's own file name, an empty log, the followed log, a partly stored log (3 of 16
// bytes), one not uploaded, a .gz file, the newest by modification time and the newest by birth.
// What remains is sorted by modification time, oldest first, and the two with equal times come a
// before b.
TEST(ArchivePass, OnlyOldLogsTheProcessorHoldsWholeAreCandidatesOldestFirst) {
  LogsLayout layout;
  const ar::Rules rules{2, 3600s, 600s};
  auto& l = layout;
  // In creation order: the last one made is the newest by its birth time.
  const auto tied_b = l.add_log("WoWCombatLog-b.txt", "b\n", 5h);
  const auto tied_a = l.add_log("WoWCombatLog-a.txt", "a\n", 5h);
  const auto older = l.add_log("WoWCombatLog-c.txt", "c\n", 6h);
  l.add_log("WoWCombatLog.txt", "the game's own name\n", 5h);
  l.add_log("WoWCombatLog-empty.txt", "", 5h);
  l.add_log("WoWCombatLog-followed.txt", "followed\n", 5h);
  l.add_log("WoWCombatLog-partly.txt", "partly uploaded\n", 5h, true, 3);
  l.add_log("WoWCombatLog-not-uploaded.txt", "not uploaded\n", 5h, false);
  l.add_log("WoWCombatLog-newest-modified.txt", "newest by its time\n", 2h);
  write_file(l.logs / "WoWCombatLog-not-a-log.txt.gz", "x");
  l.add_log("WoWCombatLog-newest-born.txt", "made last\n", 5h);
  auto found = ar::candidates(l.logs, l.names, l.now, rules.min_age, l.logs / "WoWCombatLog-followed.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(paths_of(*found), (std::vector<fs::path>{older, tied_a, tied_b}));
  // A listed candidate matches, field for field, what the layout lists for the same log.
  EXPECT_EQ(found->front(), l.candidate(older));

  // Where the volume keeps no file identity, no log has a key to match.
  agent::platform::override_file_identity(l.dir.path(), false);
  found = ar::candidates(l.logs, l.names, l.now, rules.min_age, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  // A missing Logs folder is an error that reads as not found, not an empty list.
  auto missing = ar::candidates(l.dir / "gone", l.names, l.now, rules.min_age, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

// The boundary is inclusive: 3600s counts as old enough and 3599s does not. Times in the future
// never count, and the -120s log is the newest anyway.
TEST(ArchivePass, ALogIsOldEnoughOnceItsAgeReachesTheMinimum) {
  LogsLayout l;
  const auto old_enough = l.add_log("WoWCombatLog-a.txt", "a\n", 3600s);
  l.add_log("WoWCombatLog-b.txt", "not quite\n", 3599s);
  l.add_log("WoWCombatLog-c.txt", "in the future\n", -60s);
  l.add_log("WoWCombatLog-d.txt", "the newest, further on\n", -120s);
  auto found = ar::candidates(l.logs, l.names, l.now, 3600s, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(paths_of(*found), (std::vector<fs::path>{old_enough}));
  // The largest minimum age is never reached.
  found = ar::candidates(l.logs, l.names, l.now, std::chrono::seconds::max(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(ArchivePass, NothingHappensWhileTheGameIsPlayed) {
  // A newest log 599s old, or one dated a second ahead, means the game is in play: the pass
  // returns an empty report, makes no folder and leaves even an older Logs-folder failure
  // untouched.
  for (auto newest : {599s, -1s}) {
    SCOPED_TRACE(newest.count());
    LogsLayout layout;
    layout.add_log("WoWCombatLog-old.txt", "old\n", 5h);
    layout.add_log("WoWCombatLog-new.txt", "new\n", newest);
    ar::Memory memory;
    memory.failed(layout.logs, "earlier");
    const auto kept = memory;
    std::atomic<bool> stop{false};
    EXPECT_EQ(ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now),
              Report{});
    EXPECT_FALSE(fs::exists(layout.folder)) << "no folder made";
    EXPECT_EQ(memory, kept) << "the memory untouched";
  }
  LogsLayout layout;
  layout.add_log("WoWCombatLog-old.txt", "old\n", 5h);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 600s);
  // At exactly 600s the game no longer counts as played, and a missing folder is never played.
  EXPECT_FALSE(ar::playing(layout.logs, layout.now, 600s));
  EXPECT_FALSE(ar::playing(layout.dir / "gone", layout.now, 600s));
}

// Each pass is 300s later than the one before, so the ages keep moving.
TEST(ArchivePass, TwoLogsAPassThoseThatFailedLast) {
  LogsLayout layout;
  const auto a = layout.add_log("WoWCombatLog-a.txt", std::string(3000, 'a'), 4h);
  const auto b = layout.add_log("WoWCombatLog-b.txt", std::string(3000, 'b'), 3h);
  const auto c = layout.add_log("WoWCombatLog-c.txt", std::string(3000, 'c'), 2h);
  layout.add_log("WoWCombatLog-d.txt", "the newest\n", 1h);
  fs::create_directories(layout.folder);
  write_file(layout.archive_of(a), "not a copy of it");
  const std::string refused = layout.archive_of(a).string() + " is already there and isn't a copy of it (left alone)";
  const ar::Rules rules{2, 3600s, 600s};
  ar::Memory memory;
  std::atomic<bool> stop{false};
  auto pass = [&](int n) {
    return ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now + n * 300s);
  };
  auto archived = [&](const fs::path& log, std::uint64_t bytes) {
    return Outcome{Outcome::Archived{log, layout.archive_of(log), bytes, fs::file_size(layout.archive_of(log))}};
  };

  // The oldest, a, is refused because of the file at its archive name. b takes the second place,
  // and c waits for the next pass.
  auto first = pass(0);
  ASSERT_EQ(first.outcomes.size(), 2u);
  EXPECT_EQ(first.outcomes[0], (Outcome{Outcome::Failed{a, refused}}));
  EXPECT_EQ(first.outcomes[1], archived(b, 3000));
  EXPECT_TRUE(fs::exists(c)) << "the third waits";
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(first.busy);

  auto second = pass(1);
  ASSERT_EQ(second.outcomes.size(), 2u);
  // a failed last time, so c goes before it. After two failures memory still shows no problem.
  EXPECT_EQ(second.outcomes[0], archived(c, 3000)) << "a log without problems first";
  EXPECT_EQ(second.outcomes[1], (Outcome{Outcome::Failed{a, refused}}));
  EXPECT_EQ(memory.problem(), std::nullopt);

  auto third = pass(2);
  EXPECT_EQ(third.outcomes, (std::vector<Outcome>{{Outcome::Failed{a, refused}}}));
  // The third failure in a row becomes the problem memory reports, with the log's file name in
  // front.
  EXPECT_EQ(memory.problem(), "couldn't archive WoWCombatLog-a.txt: " + refused);

  // Once the log is no candidate any more, its problem is forgotten.
  fs::remove(a);
  EXPECT_EQ(pass(3), Report{});
  EXPECT_EQ(memory, ar::Memory{});
  EXPECT_EQ(layout.archive_folder_names(), (std::vector<std::string>{"WoWCombatLog-a.txt.gz", "WoWCombatLog-b.txt.gz",
                                                                     "WoWCombatLog-c.txt.gz", "archiving.lock"}));
  // umask can only be read by setting it, so it is set to zero and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat lock {};
  ASSERT_EQ(stat((layout.folder / "archiving.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0666 & ~mask) << "any user's copy may lock it";
}

// Leftovers older than 600s are removed when their log or their archive is still there, so they
// can't hold the only copy. The lost log's partial might be that copy, so it stays at any age.
// Markers of logs that are gone are judged by age alone. Future times, younger entries and names
// not starting like the game's logs are kept.
TEST(ArchivePass, StaleLeftoversAreRemovedFirstUnlessTheyMayHoldTheLastCopy) {
  LogsLayout layout;
  const auto now = layout.now;
  layout.add_log("WoWCombatLog-kept.txt", "its log is here\n", 5h, false);
  layout.add_log("WoWCombatLog-newest.txt", "newest\n", 1h, false);
  fs::create_directories(layout.folder);
  write_file(layout.folder / "WoWCombatLog-archived.txt.gz", "its archive is here");
  struct Leftover {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } leftovers[] = {
      {"WoWCombatLog-kept.txt.gz.removing", 600s, true},
      {"WoWCombatLog-young.txt.gz.removing", 599s, false},
      {"WoWCombatLog-kept.txt.gz.77-1.partial", 600s, true},
      {"WoWCombatLog-kept.txt.gz.77-2.partial", 599s, false},
      {"WoWCombatLog-archived.txt.gz.77-3.partial", 700s, true},
      {"WoWCombatLog-lost.txt.gz.77-4.partial", 3600s, false},  // the log's last copy, maybe
      {"WoWCombatLog-future.txt.gz.removing", -60s, false},
      {"Other.txt.gz.removing", 3600s, false},
  };
  std::vector<fs::path> expected;
  for (const auto& l : leftovers) {
    write_file(layout.folder / l.name, "x");
    archive_tests::set_modified(layout.folder / l.name, now - l.age);
    if (l.removed) expected.push_back(layout.folder / l.name);
  }
  // A link is judged by its own time, not its target's.
  fs::create_symlink("nowhere", layout.folder / "WoWCombatLog-link.txt.gz.removing");
  // set_modified doesn't follow links, so the link's own time is an hour old while it points
  // nowhere.
  archive_tests::set_modified(layout.folder / "WoWCombatLog-link.txt.gz.removing", now - 1h);
  expected.push_back(layout.folder / "WoWCombatLog-link.txt.gz.removing");

  ar::Memory memory;
  std::atomic<bool> stop{false};
  // Both logs are left out of the candidates, yet the folder exists, so the pass still removes the
  // stale entries.
  auto report = ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, now);
  std::sort(report.removed.begin(), report.removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(report.removed, expected) << "no candidates, but the folder is there: it is tidied";
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(layout.folder / l.name), !l.removed) << l.name;
}

TEST(ArchivePass, WithoutCandidatesNoArchiveFolderIsMade) {
  LogsLayout layout;
  layout.add_log("WoWCombatLog-old.txt", "old\n", 5h, false);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
  ar::Memory memory;
  std::atomic<bool> stop{false};
  EXPECT_EQ(ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now),
            Report{});
  EXPECT_FALSE(fs::exists(layout.folder));

  // A missing Logs folder is no error for a pass: it gives an empty report and leaves memory
  // empty.
  EXPECT_EQ(
      ar::run_pass_with(layout.dir / "gone", layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now),
      Report{});
  EXPECT_EQ(memory, ar::Memory{});
}

TEST(ArchivePass, AFolderThatCantBeMadeOrLockedIsReportedAndCountedAgainstTheLogsFolder) {
  LogsLayout layout;
  const auto log = layout.add_log("WoWCombatLog-old.txt", "old\n", 5h);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
  // A file stands where the folder should be, so making it fails with the message for a path whose
  // parent isn't a directory.
  write_file(layout.folder, "a file in the folder's place");
  ar::Memory memory;
  std::atomic<bool> stop{false};
  for (int n = 1; n <= 3; ++n) {
    auto report = ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now);
    EXPECT_EQ(report.error, "making or locking " + layout.folder.string() + ": Not a directory");
    EXPECT_TRUE(report.outcomes.empty());
  }
  // Counted under the Logs folder, the listings that work in between
  // notwithstanding: three in a row are the problem shown.
  EXPECT_EQ(memory.problems.at(layout.logs).first, 3u);
  EXPECT_EQ(memory.problem(), "couldn't archive " + layout.logs.filename().string() + ": making or locking " +
                                  layout.folder.string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(log));

  // The lock file can't be opened: a folder in its place. The count goes on.
  fs::remove(layout.folder);
  // Now the folder can be made but the lock file can't be opened; this is still counted under the
  // Logs folder, which makes four.
  fs::create_directories(layout.folder / "archiving.lock");
  auto report = ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now);
  EXPECT_EQ(report.error, "making or locking " + layout.folder.string() + ": Is a directory");
  EXPECT_EQ(memory.problems.at(layout.logs).first, 4u);
  EXPECT_TRUE(fs::exists(log));

  // Made and locked: the Logs folder's failures are over.
  fs::remove(layout.folder / "archiving.lock");
  // Once the folder is made and locked, the Logs folder's entry is cleared from memory.
  report = ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now);
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_FALSE(memory.problems.contains(layout.logs));
  EXPECT_EQ(memory.problem(), std::nullopt);
}

TEST(ArchivePass, TheLogsFolderFailuresEndWhenThereIsNothingToDo) {
  LogsLayout layout;
  layout.add_log("WoWCombatLog-old.txt", "old\n", 5h, false);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
  ar::Memory memory;
  memory.failed(layout.logs, "making or locking somewhere: Not a directory");
  std::atomic<bool> stop{false};
  // With no candidates there is nothing to fail at, so the earlier Logs-folder failure is
  // forgotten.
  EXPECT_EQ(ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now),
            Report{});
  EXPECT_EQ(memory, ar::Memory{});
}

// Holds a file's lock in another process, with the real flock(1), until it
// goes. flock runs the command in its own process, so the lock is free once
// that process has been waited for.
class FlockHolder {
 public:
  // The child's output goes into a pipe. flock -n fails at once if the lock is busy, and prints
  // "held" only after it took the lock; an exec that fails exits with 127. The parent waits for
  // those four bytes, so the constructor returns only once the lock is held. Closing the parent's
  // write end lets the read end at end of file if the child dies early.
  explicit FlockHolder(const fs::path& file) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("flock", "flock", "--no-fork", "-n", file.c_str(), "sh", "-c", "echo held; exec sleep 60",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[5] = {};
    EXPECT_EQ(read(out[0], line, 4), 4);
    EXPECT_EQ(std::string(line), "held");
    close(out[0]);
  }
  ~FlockHolder() {
    // SIGKILL followed by waitpid means the lock is free and the child reaped by the time the
    // destructor returns.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ArchivePass, AFolderLockedElsewhereIsLeftToItsHolder) {
  LogsLayout layout;
  const auto log = layout.add_log("WoWCombatLog-old.txt", "old\n", 5h);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
  fs::create_directories(layout.folder);
  const auto lock = layout.folder / "archiving.lock";
  write_file(lock, "");
  ar::Memory memory;
  std::atomic<bool> stop{false};
  const ar::Rules rules{2, 60s, 600s};
  {
    FlockHolder other_process(lock);
    auto report = ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now);
    // Held by another process, the pass does nothing and reports no errors; the last field stays
    // false.
    EXPECT_EQ(report, (Report{{}, {}, {}, false}));
  }
  {
    // A pass of this process, say of an archiver being replaced.
    auto taken = agent::platform::try_lock(lock);
    ASSERT_TRUE(taken && *taken);
    ar::Held held(layout.folder, std::move(**taken));
    auto report = ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now);
    // Held by this process, the pass again leaves the logs, but the report's last field is true.
    EXPECT_EQ(report, (Report{{}, {}, {}, true}));
  }
  EXPECT_FALSE(ar::HELD.contains(layout.folder)) << "the guard took its entry with it";
  EXPECT_TRUE(fs::exists(log));

  // Free again, the log is archived.
  auto report = ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now);
  ASSERT_EQ(report.outcomes.size(), 1u);
  EXPECT_TRUE(report.outcomes[0].is<Outcome::Archived>());
}

// The folder mended after three failures to make it, and its lock busy: the
// folder works, so its old problem is over, whoever holds the lock.
TEST(ArchivePass, ABusyLockEndsTheLogsFolderFailures) {
  // Runs once with the lock held by another process and once by this one; the folder's failures
  // end either way.
  for (const bool this_process : {false, true}) {
    SCOPED_TRACE(this_process);
    LogsLayout layout;
    layout.add_log("WoWCombatLog-old.txt", "old\n", 5h);
    layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
    write_file(layout.folder, "a file in the folder's place");
    ar::Memory memory;
    std::atomic<bool> stop{false};
    const ar::Rules rules{2, 60s, 600s};
    for (int n = 1; n <= 3; ++n)
      (void)ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now);
    // Three failed passes in a row, so memory now shows the folder problem.
    ASSERT_TRUE(memory.problem());

    fs::remove(layout.folder);
    fs::create_directories(layout.folder);
    const auto lock = layout.folder / "archiving.lock";
    write_file(lock, "");
    std::optional<FlockHolder> other_process;
    std::optional<ar::Held> held;
    if (this_process) {
      auto taken = agent::platform::try_lock(lock);
      ASSERT_TRUE(taken && *taken);
      held.emplace(layout.folder, std::move(**taken));
    } else {
      other_process.emplace(lock);
    }
    auto report = ar::run_pass_with(layout.logs, layout.names, rules, std::nullopt, memory, stop, layout.now);
    EXPECT_EQ(report, (Report{{}, {}, {}, this_process}));
    EXPECT_EQ(memory.problem(), std::nullopt);
    EXPECT_FALSE(memory.problems.contains(layout.logs));
  }
}

TEST(ArchivePass, AStopBeforeALogLeavesItAndTheRest) {
  LogsLayout layout;
  const auto a = layout.add_log("WoWCombatLog-a.txt", "a\n", 5h);
  const auto b = layout.add_log("WoWCombatLog-b.txt", "b\n", 4h);
  layout.add_log("WoWCombatLog-new.txt", "new\n", 1h);
  ar::Memory memory;
  std::atomic<bool> stop{true};
  // A stop asked before the first log ends the pass with an empty report and every log left in
  // place.
  auto report = ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now);
  EXPECT_EQ(report, Report{});
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// ---- Crashes ----------------------------------------------------------------

// A pass in a child process that is killed after its nth step changing a
// folder; the child ends by itself when the pass has fewer steps.
std::atomic<int> steps_left{0};
// Counts down once per step and kills the process when the count reaches zero; a count of n kills
// it right after the nth step.
void kill_when_due(const char*) {
  if (--steps_left == 0) raise(SIGKILL);
}

// True when the pass was killed, false when it ran to its end.
bool pass_killed_at(int step, const LogsLayout& layout, agent::clock::System::time_point now) {
  // The child sets the count before the hook, so no step runs uncounted. _exit leaves without
  // running the parent's test teardown in the child.
  const pid_t child = fork();
  if (child == 0) {
    steps_left = step;
    ar::set_step_hook(&kill_when_due);
    ar::Memory memory;
    std::atomic<bool> stop{false};
    (void)ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, now);
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  // A child that ends by signal was killed by the hook; any other end has to be a clean exit with
  // status 0.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

// Holds up to two logs, short then long, aged 4h and 3h, plus a newer log that is never archived,
// and keeps the original bytes of each one for comparison.
struct Crashing : LogsLayout {
  std::map<fs::path, std::string> originals;

  explicit Crashing(int logs) {
    const std::string* texts[] = {&testing_support::short_combat_log(), &testing_support::long_combat_log()};
    for (int i = 0; i < logs; ++i) {
      auto path = add_log("WoWCombatLog-12010" + std::to_string(i) + "_200000.txt", *texts[i], 4h - i * 1h);
      originals[path] = read_file(path);
    }
    add_log("WoWCombatLog-120301_200000.txt", "the newest log\n", 1h);
  }

  // Each log is still there whole, or its archive holds all of it.
  void expect_no_log_lost(const std::string& when) const {
    // A log still present has to be unchanged. A missing one needs an archive that gzip accepts
    // whole and that decodes to its bytes.
    for (const auto& [log, bytes] : originals) {
      if (fs::exists(log)) {
        EXPECT_TRUE(read_file(log) == bytes) << when << ": " << log << " was changed";
        continue;
      }
      const auto archive = archive_of(log);
      ASSERT_TRUE(fs::exists(archive)) << when << ": " << log << " is lost";
      EXPECT_TRUE(archive_tests::gzip_tests_whole(archive)) << when;
      EXPECT_TRUE(archive_tests::gunzip(archive) == bytes) << when << ": " << archive << " doesn't hold the log";
    }
  }
  void expect_all_archived(const std::string& when) const {
    expect_no_log_lost(when);
    // After a full archive the folder holds only the lock and one archive per log, with no
    // partials or markers left.
    std::vector<std::string> names{"archiving.lock"};
    for (const auto& [log, bytes] : originals) {
      EXPECT_FALSE(fs::exists(log)) << when;
      names.push_back(archive_of(log).filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(archive_folder_names(), names) << when << ": leftovers remain";
  }
};

TEST(ArchiveCrash, APassKilledAtAnyStepLosesNoLogAndTheNextFinishes) {
  // Tries killing after step 1, 2 and so on, until a pass finishes without reaching the count; 100
  // bounds the loop.
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 100) << "the pass should have ended by itself";
    Crashing layout(2);
    const bool killed = pass_killed_at(step, layout, layout.now);
    const std::string when = "killed at step " + std::to_string(step);
    layout.expect_no_log_lost(when);

    // Ten minutes later the leftovers are stale: the next pass clears them
    // and finishes the job.
    ar::Memory memory;
    std::atomic<bool> stop{false};
    // 700s later the earlier pass's leftovers are past the 600s age seen in the leftovers test, so
    // this pass can clear them.
    auto report =
        ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop, layout.now + 700s);
    for (const auto& outcome : report.outcomes) {
      EXPECT_TRUE(outcome.is<Outcome::Archived>()) << when;
    }
    layout.expect_all_archived(when);
    if (!killed) break;
  }
}

// Kills a pass at one step, then a second pass 700s later at another, then lets a third pass 1400s
// in finish. Every pair of steps is tried until the passes end by themselves.
TEST(ArchiveCrash, NoSequenceOfKillsLosesALog) {
  for (int first = 1;; ++first) {
    ASSERT_LT(first, 100);
    bool first_killed = true;
    for (int second = 1;; ++second) {
      ASSERT_LT(second, 100);
      Crashing layout(1);
      const std::string when = "killed at steps " + std::to_string(first) + " and " + std::to_string(second);
      first_killed = pass_killed_at(first, layout, layout.now);
      layout.expect_no_log_lost(when);
      const bool second_killed = pass_killed_at(second, layout, layout.now + 700s);
      layout.expect_no_log_lost(when);
      ar::Memory memory;
      std::atomic<bool> stop{false};
      (void)ar::run_pass_with(layout.logs, layout.names, {2, 60s, 600s}, std::nullopt, memory, stop,
                              layout.now + 1400s);
      layout.expect_all_archived(when);
      // The inner loop ends when either pass ran to its end; the outer loop ends once the first
      // pass was never killed.
      if (!second_killed || !first_killed) break;
    }
    if (!first_killed) break;
  }
}

}  // namespace

// The older-log job on its own thread, against the stand-in service and its
// processor: the lock, the finding, the session, the upload, stopping and
// carrying on.
#include "past_logs/job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api.h"
#include "backfill/state.h"
#include "testing/combat_log_writer.h"
#include "testing/fake_clock.h"
#include "testing/laid_out.h"
#include "testing/processor_stand_in.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "text.h"
#include "upload/protocol.h"

namespace agent::past_logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::combat_log;
using testing_support::lay_out;
using testing_support::ProcessorStandIn;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::StandIn;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;
using testing_support::zcat;
using Fault = ProcessorStandIn::Fault;

// Wraps a path in single quotes so that the shell commands built below receive it as one word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Yields the outcome only once the job's stage is Ended, and null while it still runs, so every
// test asserts it is non-null before dereferencing it.
const Outcome* outcome_of(const Progress& progress) {
  const auto* ended = progress.stage.get_if<Stage::Ended>();
  return ended ? &ended->outcome : nullptr;
}

// The stand-in service with its processor on the same server, the agent
// folder, and a clock whose waits take no time.
struct Bench {
  // Declared first, so the folder is built before the servers that write under it and destroyed
  // after them.
  TempDir dir;
  // Declared before stand_in, so this pointer is already initialised when stand_in is built with
  // options(). If it were declared after, its own initialisation would run later and could clear a
  // processor made by mount.
  std::unique_ptr<ProcessorStandIn> processor;
  StandIn stand_in{options()};
  // Needs stand_in to be constructed already, which the declaration order guarantees; the spec
  // sends this token with each job.
  std::string token = stand_in.add_token();
  fs::path agent = dir / "agent";
  fs::path logs = dir / "Logs";
  testing_support::QuickClock clock;

  // The callback captures this and the StandIn it is given. The processor stores its pieces under
  // dir/processor and admits a pass only when the API maps it to a session.
  StandIn::Options options() {
    StandIn::Options o;
    o.mount = [this](StandIn& api) {
      processor = std::make_unique<ProcessorStandIn>(dir / "processor");
      processor->mount(api.server());
      processor->admit_with([&api](const std::string& pass) { return api.session_of_pass(pass); });
    };
    return o;
  }

  // Each job is built from the same server, token, agent folder and user "42". Pieces are 64 KiB,
  // which the tests use to derive acknowledged byte counts. The clock is the bench's quick clock,
  // so retries and lock waits cost no real time and can be inspected afterwards.
  Spec spec(Request request) {
    return Spec{
        .server = api::Server(stand_in.url(), http::Client::Tray),
        .token = token,
        .dir = agent,
        .user = "42",
        .request = std::move(request),
        .chunk = 64 * 1024,
        .clock = &clock,
    };
  }

  // Writes the bytes as a log under the bench's Logs folder and returns the full path, ready to
  // tick in a Request.
  fs::path put(const std::string& name, std::string_view bytes) {
    const auto path = logs / name;
    lay_out(path, bytes);
    return path;
  }

  // A backfill.json of this server and user, stopped before its one log.
  void stopped_before(const fs::path& log) {
    auto state = backfill::State::make(stand_in.url(), "s1", stand_in.url(), "party", std::nullopt);
    state.user = "42";
    state.planned = {log};
    // Checked with EXPECT rather than ASSERT because a fatal assertion can't be used in a helper
    // that returns a value. A failure here is still reported against the calling test.
    EXPECT_TRUE(state.save(agent / "backfill.json"));
    EXPECT_TRUE(Stopped::of(state, stand_in.url(), "42"));
  }

  // The same with the log gone since: the log's path.
  fs::path stopped_before_a_gone_log() {
    // The log is written and recorded as planned, then removed, so the stored state points at a
    // file whose folder still exists.
    const auto log = put("WoWCombatLog-010124_100000.txt", combat_log("a\n"));
    stopped_before(log);
    fs::remove(log);
    return log;
  }

  // Runs a job to its end; its lines and progress.
  std::pair<std::vector<std::string>, Progress> run(Request request) {
    // Waits up to 60 s for the job's thread to end, then takes both the lines and the final
    // progress, so callers only ever see a finished job.
    auto job = Job::start(spec(std::move(request)));
    EXPECT_TRUE(wait_until([&] { return job.thread_ended(); }, 60s));
    return {job.take_lines(), job.progress()};
  }

  // Each test opens at most one session. This expects exactly one and returns an empty id when
  // there is none, so the test can go on and report more failures.
  std::string session() const {
    auto sessions = stand_in.sessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? "" : sessions.front().id;
  }
};

// A night of keystone runs, of the project's own writer.
const std::string& encounters() { return testing_support::long_combat_log(); }

TEST(BackfillJob, UploadsTheTickedLogsIntoANewSessionThroughFaults) {
  // The ticked files include a gzipped log, a non-log and a duplicate of plain. Three different
  // faults are queued on pieces, yet the job must still finish with both logs stored intact.
  Bench b;
  const auto plain = b.put("WoWCombatLog-010124_100000.txt", encounters());
  const auto gz = b.logs / "WoWCombatLog-010224_100000.txt.gz";
  testing_support::lay_out_gzipped(gz, encounters());
  const auto notes = b.put("notes.txt", "not a log");
  // The three faults are queued for successive pieces: an error status, an answer lost after the
  // piece arrives, and a dropped connection.
  b.processor->fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500, .error = "down"});
  b.processor->fail(Fault{.kind = Fault::Kind::LoseAnswer, .on = Fault::On::Piece});
  b.processor->fail(Fault{.kind = Fault::Kind::Drop, .on = Fault::On::Piece});

  // Ticked in the order gz, plain, notes, plain. The expected lines show the duplicate counted
  // once and not passed over, notes passed over, and plain uploaded before gz, so the list is
  // reordered rather than taken as given.
  auto [lines, progress] = b.run(Request{{gz, plain, notes, plain}, false, Visibility::Private});

  ASSERT_TRUE(outcome_of(progress)) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Done{}}) << fmt::format("{}", fmt::join(lines, "\n"));
  const auto session = b.session();
  EXPECT_TRUE(b.processor->held(session, "WoWCombatLog-010124_100000.txt") == encounters());
  // The gzipped log is stored under its name without .gz, and its content is the decompressed
  // bytes.
  EXPECT_TRUE(b.processor->held(session, "WoWCombatLog-010224_100000.txt") == zcat(gz));

  // The lines, the retries aside.
  std::vector<std::string> expected{
      "uploading older logs: 2 to go, 1 passed over",
      fmt::format("  passed over {}: not a combat log (WoWCombatLog*.txt or .txt.gz)", notes.string()),
      fmt::format("uploading older logs into a new session {} (private)", session),
      fmt::format("[1/2] uploading {}", plain.string()),
      fmt::format("  done: WoWCombatLog-010124_100000.txt ({} bytes)", encounters().size()),
      fmt::format("[2/2] uploading {}", gz.string()),
      fmt::format("  done: WoWCombatLog-010224_100000.txt ({} bytes)", zcat(gz).size()),
      fmt::format("uploaded 2 older log(s) into session {}", session),
  };
  // Retry lines end in "; retrying" and their number depends on how each fault is met, so they are
  // dropped before the exact comparison. The count of "recovered" lines is checked on its own just
  // after.
  std::vector<std::string> without_retries;
  for (const auto& line : lines) {
    if (!line.ends_with("; retrying") && line != "recovered") without_retries.push_back(line);
  }
  EXPECT_EQ(without_retries, expected);
  // Exactly one "recovered" line is expected, even though three faults were injected.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "recovered"), 1);

  EXPECT_EQ(progress.visibility, "private");
  EXPECT_EQ(progress.dashboard_url, fmt::format("{}/uploads/{}", b.stand_in.url(), session));
  EXPECT_FALSE(progress.retrying);
  EXPECT_FALSE(progress.cancelling);
  ASSERT_EQ(progress.files.size(), 2u);
  // For the plain log both sizes are the file's length. For the gzipped one the first size is its
  // size on disk and the second its decompressed length, and the final flag is true.
  EXPECT_EQ(progress.files[0], (FileProgress{plain, "WoWCombatLog-010124_100000.txt", FileStatus{FileStatus::Done{}},
                                             encounters().size(), encounters().size(), false}));
  EXPECT_EQ(progress.files[1], (FileProgress{gz, "WoWCombatLog-010224_100000.txt.gz", FileStatus{FileStatus::Done{}},
                                             fs::file_size(gz), zcat(gz).size(), true}));
  EXPECT_EQ(progress.passed_over,
            (std::vector<std::pair<fs::path, backfill::Why>>{{notes, backfill::Why{backfill::Why::NotALog{}}}}));

  // A successful run leaves the progress file marked finished, with the session, server, user and
  // visibility it used.
  const auto state = backfill::State::load(b.agent / "backfill.json");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->finished);
  EXPECT_EQ(state->session, session);
  EXPECT_EQ(state->server, b.stand_in.url());
  EXPECT_EQ(state->user, "42");
  EXPECT_EQ(state->visibility, "private");
  // Both logs are added to backfilled.json in upload order, each with the user that uploaded it.
  auto done = backfill::backfilled(b.agent / "backfilled.json");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ((*done)[0].path, plain);
  EXPECT_EQ((*done)[1].path, gz);
  EXPECT_EQ((*done)[1].user, "42");
  // Passes if the lock file is gone or if it exists but is no longer held.
  EXPECT_FALSE(fs::exists(b.agent / "backfill.lock") && backfill::locked(b.agent)) << "the lock is let go";
}

TEST(BackfillJob, AStoppedUploadCarriesOnInItsSessionFromTheProcessorsCount) {
  Bench b;
  const auto first = b.put("WoWCombatLog-010124_100000.txt", encounters());
  const auto second = b.put("WoWCombatLog-010224_100000.txt", combat_log("second\n"));
  const auto state_path = b.agent / "backfill.json";

  // Someone reads backfill.json over and over while the job rewrites it:
  // every reading is a whole file.
  const std::string reader = fmt::format(
      "python3 -c 'import json, os, sys\n"
      "p = sys.argv[1]; n = 0\n"
      "while not os.path.exists(sys.argv[2]) and n < 100000:\n"
      "    try:\n"
      "        s = json.load(open(p))\n"
      "        assert s[\"session\"]\n"
      "        n += 1\n"
      "    except FileNotFoundError:\n"
      "        pass\n"
      "print(\"read\", n)' {} {}",
      quoted(state_path), quoted(b.dir / "enough"));
  std::string read_out;
  int read_status = -1;
  // Runs the reader on its own thread so the job can run at the same time. The status is checked
  // only after the thread is joined.
  std::thread reading([&] { read_out = run_shell(reader + " 2>&1", &read_status); });

  // The seventh piece is slow; the job is cancelled while it travels.
  for (int i = 0; i < 6; ++i) b.processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece});
  // The first six pieces carry the Slow fault with no delay given; the seventh is held for 500 ms
  // so the cancel lands while it travels.
  b.processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .delay = 500ms});
  auto job = Job::start(b.spec(Request{{first, second}, false, Visibility::Party}));
  // The cancel is sent once seven pieces have reached the processor, that is, while the 500 ms
  // piece is in flight.
  ASSERT_TRUE(wait_until([&] { return b.processor->pieces_arrived() == 7; }));
  job.cancel(StopReason::Cancelled);
  EXPECT_TRUE(job.progress().cancelling);
  ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }));
  // Created only after the job has ended, so the reader has covered every rewrite the job made.
  write_file(b.dir / "enough", "");
  reading.join();
  EXPECT_EQ(read_status, 0) << read_out;
  EXPECT_TRUE(read_out.starts_with("read ")) << read_out;

  auto lines = job.take_lines();
  ASSERT_TRUE(outcome_of(job.progress()));
  EXPECT_EQ(*outcome_of(job.progress()), Outcome{Outcome::Stopped{StopReason::Cancelled}});
  EXPECT_EQ(lines.back(), "the upload of older logs was stopped: it can be carried on");
  const auto session = b.session();

  // What Python's json makes of the state between the two jobs.
  int status = -1;
  // Python's json reads the state in a process of its own, so the file must be plain JSON. Python
  // prints booleans as True and False, which is why the expected text reads "False".
  const auto seen = run_shell(
      fmt::format("python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); "
                  "print(s[\"session\"], s[\"finished\"], s[\"files\"][0][\"acknowledged\"], len(s[\"planned\"]))' {}",
                  quoted(state_path)),
      &status);
  ASSERT_EQ(status, 0) << seen;
  // Seven 64 KiB pieces, 458752 bytes: the test expects the slow piece's acknowledgement to be
  // kept even though the cancel came while it travelled.
  const std::uint64_t held = 7 * 64 * 1024;
  EXPECT_EQ(seen, fmt::format("{} False {} 2\n", session, held)) << "the slow piece was stored and kept";
  const auto stopped = backfill::State::load(state_path);
  ASSERT_TRUE(stopped);
  // Expected as Stopped{"party", 0, 2}. Across these tests the two counts follow logs finished and
  // logs still to go; here the first log is only part way and the second has not begun.
  EXPECT_EQ(Stopped::of(*stopped, b.stand_in.url(), "42"), (Stopped{"party", 0, 2}));

  // Carried on by a new job, with a third log ticked now.
  const auto third = b.put("WoWCombatLog-010324_100000.txt", combat_log("third\n"));
  // Everything the processor saw before this point belongs to the first job; the search below
  // looks only past it.
  const auto posted_before = b.processor->seen().size();
  // The carry-on asks for public visibility and ticks first again along with a new third log. The
  // expected lines show first counted once, the stored session reused, and visibility kept as
  // party.
  auto [more, progress] = b.run(Request{{third, first}, true, Visibility::Public});
  ASSERT_TRUE(outcome_of(progress));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Done{}}) << fmt::format("{}", fmt::join(more, "\n"));
  EXPECT_TRUE(progress.carry_on);
  EXPECT_EQ(b.session(), session) << "no new session";
  EXPECT_EQ(more, (std::vector<std::string>{
                      "uploading older logs: 3 to go, 0 passed over",
                      fmt::format("carrying on the upload that stopped part way: session {} (party)", session),
                      fmt::format("[1/3] uploading {}, carrying on from byte {}", first.string(), held),
                      fmt::format("  done: WoWCombatLog-010124_100000.txt ({} bytes)", encounters().size()),
                      fmt::format("[2/3] uploading {}", second.string()),
                      fmt::format("  done: WoWCombatLog-010224_100000.txt ({} bytes)", combat_log("second\n").size()),
                      fmt::format("[3/3] uploading {}", third.string()),
                      fmt::format("  done: WoWCombatLog-010324_100000.txt ({} bytes)", combat_log("third\n").size()),
                      fmt::format("uploaded 3 older log(s) into session {}", session),
                  }));
  const auto seen_after = b.processor->seen();
  // Finds the first POST the carry-on sent. Its offset is expected to be one chunk below the
  // acknowledged count: 458752 − 65536 = 393216.
  auto first_post = std::find_if(seen_after.begin() + static_cast<std::ptrdiff_t>(posted_before), seen_after.end(),
                                 [](const auto& s) { return s.method == "POST"; });
  ASSERT_NE(first_post, seen_after.end());
  EXPECT_TRUE(first_post->target.ends_with(fmt::format("?offset={}", held - 64 * 1024))) << first_post->target;
  EXPECT_TRUE(b.processor->held(session, "WoWCombatLog-010124_100000.txt") == encounters());
  EXPECT_TRUE(b.processor->held(session, "WoWCombatLog-010324_100000.txt") == combat_log("third\n"));
  EXPECT_EQ(progress.visibility, "party") << "the stored session's own";
}

// A log whose path isn't UTF-8 goes up like any other, and a carry-on finds
// it again from the progress file, which keeps the path as it is shown.
TEST(BackfillJob, ALogWhosePathIsntUtf8IsCarriedOn) {
  Bench b;
  // The filename holds a byte that is not valid UTF-8. The expected lines show it stored by the
  // processor under name, with that byte shown as "_".
  const auto odd = b.put("WoWCombatLog-010124_100000-\xff.txt", encounters());
  const auto good = b.put("WoWCombatLog-010224_100000.txt", combat_log("good\n"));
  const auto name = "WoWCombatLog-010124_100000-_.txt";
  // Cancelled while the second piece travels.
  b.processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece});
  // The first piece is slow with no delay given and the second takes 500 ms, giving a window in
  // which to cancel mid-file.
  b.processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .delay = 500ms});
  auto job = Job::start(b.spec(Request{{odd, good}, false, Visibility::Party}));
  // Also stops waiting if the thread has already ended, so a job that finishes early fails the
  // outcome check below instead of timing out here.
  ASSERT_TRUE(wait_until([&] { return b.processor->pieces_arrived() == 2 || job.thread_ended(); }));
  job.cancel(StopReason::Cancelled);
  ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }));
  const auto first = job.take_lines();
  ASSERT_TRUE(outcome_of(job.progress()));
  EXPECT_EQ(*outcome_of(job.progress()), Outcome{Outcome::Stopped{StopReason::Cancelled}})
      << fmt::format("{}", fmt::join(first, "\n"));
  const auto stopped = backfill::State::load(b.agent / "backfill.json");
  ASSERT_TRUE(stopped);
  // The progress file keeps the odd log under text::path_text(odd), the shown form of its path,
  // while the good log is kept as it is.
  EXPECT_EQ(stopped->planned, (std::vector<fs::path>{text::path_text(odd), good}));

  // A carry-on with no ticked files works only from backfill.json, so it must map the stored shown
  // path back to the real file.
  auto [lines, progress] = b.run(Request{{}, true, Visibility::Party});
  ASSERT_TRUE(outcome_of(progress));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Done{}}) << fmt::format("{}", fmt::join(lines, "\n"));
  const auto session = b.session();
  // Two 64 KiB pieces acknowledged before the cancel: 131072 bytes.
  const std::uint64_t held = 2 * 64 * 1024;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "uploading older logs: 2 to go, 0 passed over",
                       fmt::format("carrying on the upload that stopped part way: session {} (party)", session),
                       fmt::format("[1/2] uploading {}, carrying on from byte {}", text::path_text(odd), held),
                       fmt::format("  done: {} ({} bytes)", name, encounters().size()),
                       fmt::format("[2/2] uploading {}", good.string()),
                       fmt::format("  done: WoWCombatLog-010224_100000.txt ({} bytes)", combat_log("good\n").size()),
                       fmt::format("uploaded 2 older log(s) into session {}", session),
                   }));
  EXPECT_TRUE(b.processor->held(session, name) == encounters());
  // The progress entry is looked up by the real path, not by the shown text kept in the progress
  // file.
  EXPECT_TRUE(progress.file(odd)) << "shown under its own path";
}

// A carry-on whose logs have all gone finds nothing left to upload: the
// stopped upload is over and isn't offered again.
TEST(BackfillJob, ACarryOnThatFindsNothingLeftIsFinished) {
  Bench b;
  const auto log = b.stopped_before_a_gone_log();
  const auto state_path = b.agent / "backfill.json";

  // The only planned log is gone, so it is passed over as gone and nothing is uploaded. The stored
  // upload is marked finished, and no session is opened.
  auto [lines, progress] = b.run(Request{{}, true, Visibility::Party});
  ASSERT_TRUE(outcome_of(progress));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::NothingToUpload{}});
  EXPECT_EQ(lines, (std::vector<std::string>{"uploading older logs: 0 to go, 1 passed over",
                                             fmt::format("  passed over {}: {}", log.string(),
                                                         backfill::Why{backfill::Why::Gone{}}.display())}));
  const auto after = backfill::State::load(state_path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->finished);
  EXPECT_EQ(Stopped::of(*after, b.stand_in.url(), "42"), std::nullopt);
  EXPECT_TRUE(b.stand_in.sessions().empty());

  // Once finished, the same state is no longer offered: a second carry-on finds nothing to carry
  // on.
  auto again = b.run(Request{{}, true, Visibility::Party});
  ASSERT_TRUE(outcome_of(again.second));
  EXPECT_EQ(*outcome_of(again.second), Outcome{Outcome::NothingToCarryOn{}});
}

// A carry-on whose logs' folder isn't there (a drive not mounted, a Wine
// prefix on removable media) can't tell whether the logs are still to come:
// the stopped upload is kept, offered still, and the log says why.
TEST(BackfillJob, ACarryOnWhoseLogsAreOutOfReachIsKept) {
  // Each case removes a folder above the log: either its own folder, or a higher one standing for
  // the drive it lies on.
  struct Case {
    const char* what;
    const char* log;      // under the test's folder
    const char* removed;  // under the test's folder
  } cases[] = {
      {"the log's folder", "Logs/WoWCombatLog-010124_100000.txt", "Logs"},
      {"the drive it lies on", "drive/Games/Logs/WoWCombatLog-010124_100000.txt", "drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto log = b.dir / c.log;
    lay_out(log, combat_log("a\n"));
    b.stopped_before(log);
    // Removes the whole folder, not only the log. That is what makes the log "out of reach" rather
    // than "gone".
    fs::remove_all(b.dir / c.removed);

    auto [lines, progress] = b.run(Request{{}, true, Visibility::Party});
    ASSERT_TRUE(outcome_of(progress));
    // Nothing is uploaded, yet the state stays unfinished and Stopped::of still reports one log
    // left. The expected line names the log's folder.
    EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::NothingToUpload{}});
    const auto said = fmt::format(
        "uploading older logs: can't reach the logs left in {} now (the folder isn't there): the upload can be "
        "carried on later",
        log.parent_path().string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
    const auto after = backfill::State::load(b.agent / "backfill.json");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->finished);
    EXPECT_EQ(Stopped::of(*after, b.stand_in.url(), "42"), (Stopped{"party", 0, 1}));
    EXPECT_TRUE(b.stand_in.sessions().empty());
  }
}

// A carry-on uploads the logs it can reach and keeps those left in a folder
// that isn't there for later: once the folder is back, carrying on uploads
// them and finishes. A log whose folder is there but which is gone stays gone.
TEST(BackfillJob, LogsLeftOutOfReachWaitWhileTheOthersGoUp) {
  // The cases move aside the begun log's folder, the drive holding the other log, or the other
  // log's file alone. Only the first two make a log wait; the third makes it gone.
  struct Case {
    const char* what;
    const char* away;  // put aside during the first carry-on, under the test's folder
    bool begun;        // whether the log under it is the begun one, else the other
    bool waits;        // whether that log waits for it
  } cases[] = {
      {"the begun log's folder", "A", true, true},
      {"the drive the other log lies on", "drive", false, true},
      {"the other log itself, its folder there", "drive/B/WoWCombatLog-010324_100000.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto state_path = b.agent / "backfill.json";
    // An upload of three logs, stopped after the first: the second begun, in
    // the first's folder; the third in a folder of its own, on a drive.
    const auto first = b.dir / "A" / "WoWCombatLog-010124_100000.txt";
    const auto begun = b.dir / "A" / "WoWCombatLog-010224_100000.txt";
    const auto other = b.dir / "drive" / "B" / "WoWCombatLog-010324_100000.txt";
    for (const auto& log : {first, begun, other}) lay_out(log, combat_log(log.filename().string() + "\n"));
    // A real upload of first alone opens the session and stores its state. The state is then
    // edited into a three-log upload stopped after first, with second begun.
    auto opened = b.run(Request{{first}, false, Visibility::Party});
    ASSERT_TRUE(outcome_of(opened.second));
    ASSERT_EQ(*outcome_of(opened.second), Outcome{Outcome::Done{}});
    const auto session = b.session();
    auto stopped = backfill::State::load(state_path);
    ASSERT_TRUE(stopped);
    stopped->finished = false;
    stopped->planned = {first, begun, other};
    // Adds a begun record for the second log, holding its name and its size on disk, so
    // Stopped::of counts one log done and two to go.
    stopped->files.push_back(backfill::FileState{begun, begun.filename().string(), 0, false, fs::file_size(begun)});
    ASSERT_TRUE(stopped->save(state_path));
    ASSERT_EQ(Stopped::of(*stopped, b.stand_in.url(), "42"), (Stopped{"party", 1, 2}));

    const auto& away_log = c.begun ? begun : other;
    const auto& reached = c.begun ? other : begun;
    const auto away = b.dir / c.away;
    // Moved aside only for this run and put back straight after, so the second carry-on finds it
    // in place.
    fs::rename(away, b.dir / "aside");
    auto [lines, progress] = b.run(Request{{}, true, Visibility::Party});
    fs::rename(b.dir / "aside", away);

    const auto all = fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_TRUE(outcome_of(progress));
    EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Done{}}) << all;
    // The log still in reach is uploaded in this run, whichever case is being tried.
    EXPECT_TRUE(b.processor->held(session, reached.filename().string()) == read_file(reached));
    const auto out_of_reach = fmt::format(
        "uploading older logs: can't reach the logs left in {} now (the folder isn't there): the upload can be "
        "carried on later",
        away_log.parent_path().string());
    const auto gone =
        fmt::format("  passed over {}: {}", away_log.string(), backfill::Why{backfill::Why::Gone{}}.display());
    // A waiting log gives one out-of-reach line and is not passed over. A gone log gives one
    // passed-over line and no out-of-reach line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), out_of_reach), c.waits ? 1 : 0) << all;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), c.waits ? 0 : 1) << all;
    EXPECT_EQ(progress.all_passed_over().size(), c.waits ? 0u : 1u);
    auto after = backfill::State::load(state_path);
    ASSERT_TRUE(after);
    // The state stays unfinished exactly when a log waits: two done, one left. A gone log finishes
    // it, so Stopped::of reports nothing.
    EXPECT_EQ(after->finished, !c.waits);
    EXPECT_EQ(Stopped::of(*after, b.stand_in.url(), "42"),
              c.waits ? std::optional(Stopped{"party", 2, 1}) : std::nullopt);

    // The folder is back.
    auto again = b.run(Request{{}, true, Visibility::Party});
    ASSERT_TRUE(outcome_of(again.second));
    // After a gone log the upload is finished, so the next carry-on has nothing to carry on and
    // the case ends here.
    if (!c.waits) {
      EXPECT_EQ(*outcome_of(again.second), Outcome{Outcome::NothingToCarryOn{}});
      continue;
    }
    // With the folder back, the waiting log goes up into the same session and the state is
    // finished.
    EXPECT_EQ(*outcome_of(again.second), Outcome{Outcome::Done{}}) << fmt::format("{}", fmt::join(again.first, "\n"));
    EXPECT_EQ(b.session(), session);
    EXPECT_TRUE(b.processor->held(session, away_log.filename().string()) == read_file(away_log));
    after = backfill::State::load(state_path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->finished);
    EXPECT_EQ(Stopped::of(*after, b.stand_in.url(), "42"), std::nullopt);
  }
}

// A drive pulled during the upload: the logs on it wait for a carry-on, as
// those out of reach when a carry-on starts do, and go up once it is back.
TEST(BackfillJob, LogsWhoseDriveWentDuringTheUploadWaitForACarryOn) {
  Bench b;
  const auto state_path = b.agent / "backfill.json";
  const auto first = b.dir / "A" / "WoWCombatLog-010124_100000.txt";
  const auto other = b.dir / "drive" / "B" / "WoWCombatLog-010224_100000.txt";
  for (const auto& log : {first, other}) lay_out(log, combat_log(log.filename().string() + "\n"));
  // The first log's piece waits until the drive has gone.
  b.processor->fail(Fault{.kind = Fault::Kind::Hold, .on = Fault::On::Piece});
  auto job = Job::start(b.spec(Request{{first, other}, false, Visibility::Party}));
  // The wait also ends if the thread ends, so a job that never sends the piece fails the checks
  // below instead of hanging.
  ASSERT_TRUE(wait_until([&] { return b.processor->holding() == 1 || job.thread_ended(); }, 60s));
  // The drive is moved away while the first piece is held, then the piece is released so the job
  // reaches the second log with its drive gone.
  fs::rename(b.dir / "drive", b.dir / "aside");
  b.processor->release();
  ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }, 60s));
  fs::rename(b.dir / "aside", b.dir / "drive");
  const auto lines = job.take_lines();
  const auto progress = job.progress();

  const auto all = fmt::format("{}", fmt::join(lines, "\n"));
  ASSERT_TRUE(outcome_of(progress));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Done{}}) << all;
  const auto session = b.session();
  EXPECT_TRUE(b.processor->held(session, first.filename().string()) == read_file(first));
  const auto out_of_reach = fmt::format(
      "uploading older logs: can't reach the logs left in {} now (the folder isn't there): the upload can be "
      "carried on later",
      other.parent_path().string());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), out_of_reach), 1) << all;
  // The log on the pulled drive must not be reported as passed over. It shows in progress with the
  // Waiting status instead.
  EXPECT_EQ(all.find("passed over " + other.string()), std::string::npos) << all;
  EXPECT_TRUE(progress.all_passed_over().empty());
  const auto* waiting = progress.file(other);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, FileStatus{FileStatus::Waiting{}});
  auto after = backfill::State::load(state_path);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->finished);
  // One log done and one left, so a later carry-on is still offered.
  EXPECT_EQ(Stopped::of(*after, b.stand_in.url(), "42"), (Stopped{"party", 1, 1}));

  // The drive is back.
  auto again = b.run(Request{{}, true, Visibility::Party});
  ASSERT_TRUE(outcome_of(again.second));
  EXPECT_EQ(*outcome_of(again.second), Outcome{Outcome::Done{}}) << fmt::format("{}", fmt::join(again.first, "\n"));
  EXPECT_EQ(b.session(), session);
  EXPECT_TRUE(b.processor->held(session, other.filename().string()) == read_file(other));
  after = backfill::State::load(state_path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->finished);
}

// A cancel while the logs are found ends the job stopped, before anything is
// judged from a finding cut short: a carry-on stays to be carried on.
TEST(BackfillJob, ACancelWhileFindingLeavesTheUploadToCarryOn) {
  Bench b;
  b.stopped_before_a_gone_log();
  const auto state_path = b.agent / "backfill.json";
  const auto before = read_file(state_path);

  // The job waits for the lock this test holds, and gets it once cancelled.
  auto held = backfill::lock(b.agent);
  ASSERT_TRUE(held && *held);
  std::atomic<bool> cancelled{false};
  // Each wait the job makes on the quick clock blocks until the cancel has been sent, then drops
  // the test's lock. The job therefore gets the lock with a cancel already pending.
  b.clock.on_wait = [&] {
    EXPECT_TRUE(wait_until([&] { return cancelled.load(); }));
    held->reset();
  };
  auto job = Job::start(b.spec(Request{{}, true, Visibility::Party}));
  // The cancel is sent before cancelled is set, so the wait hook cannot release the lock before
  // the job has been told to stop.
  job.cancel(StopReason::Cancelled);
  cancelled = true;
  ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }));
  ASSERT_TRUE(outcome_of(job.progress()));
  EXPECT_EQ(*outcome_of(job.progress()), Outcome{Outcome::Stopped{StopReason::Cancelled}});
  EXPECT_TRUE(job.take_lines().empty());
  // No lines are written and the stored state is byte for byte unchanged, so the stopped upload
  // can still be carried on.
  EXPECT_EQ(read_file(state_path), before);
}

TEST(BackfillJob, AnotherProgramHoldingTheLockMakesItBusy) {
  Bench b;
  const auto log = b.put("WoWCombatLog-010124_100000.txt", combat_log("a\n"));
  fs::create_directories(b.agent);
  const auto lock = b.agent / "backfill.lock";
  // flock(1) holds the lock until the test lets it go.
  const auto go = b.dir / "go";
  // flock(1) runs in the background and holds the lock file until the "go" file exists, polling
  // every 10 ms; its output is discarded.
  run_shell(fmt::format("flock {} sh -c 'while [ ! -e {} ]; do sleep 0.01; done' >/dev/null 2>&1 &", quoted(lock),
                        quoted(go)));
  // The job starts only once the other program is seen holding the lock.
  ASSERT_TRUE(wait_until([&] { return backfill::locked(b.agent); }));

  auto [lines, progress] = b.run(Request{{log}, false, Visibility::Party});
  // Lets the other program exit after the job has ended, and waits for the lock to be free so no
  // background process outlives the bench.
  write_file(go, "");
  EXPECT_TRUE(wait_until([&] { return !backfill::locked(b.agent); }));

  ASSERT_TRUE(outcome_of(progress));
  EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Busy{}});
  EXPECT_EQ(lines,
            std::vector<std::string>{"uploading older logs: another upload is running (morvish-agent backfill)"});
  // Two 100 ms waits on the quick clock mean three tries at the lock before giving up as busy.
  EXPECT_EQ(b.clock.waits(), (std::vector<clock::Monotonic::duration>{100ms, 100ms})) << "three tries, 100 ms apart";
  EXPECT_TRUE(b.stand_in.sessions().empty());
  // A busy job touches nothing: no session is opened and no progress file is written.
  EXPECT_FALSE(fs::exists(b.agent / "backfill.json"));
}

TEST(BackfillJob, ACancelWhileAPieceTravelsEndsWithTheReasonGiven) {
  // Two stop reasons arrive back to back. In each pair the first reason given must be the one the
  // job ends with, and the second is ignored.
  for (auto [first, then] : {std::pair{StopReason::Cancelled, StopReason::SignedOut},
                             std::pair{StopReason::SignedOut, StopReason::Cancelled},
                             std::pair{StopReason::Dropped, StopReason::Cancelled}}) {
    SCOPED_TRACE(static_cast<int>(first));
    Bench b;
    const auto log = b.put("WoWCombatLog-010124_100000.txt", encounters());
    // A 300 ms piece keeps the job mid-upload while both cancels are sent.
    b.processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .delay = 300ms});
    auto job = Job::start(b.spec(Request{{log}, false, Visibility::Party}));
    ASSERT_TRUE(wait_until([&] { return b.processor->pieces_arrived() == 1; }));
    job.cancel(first);
    job.cancel(then);
    EXPECT_TRUE(job.progress().cancelling);
    ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }));
    const auto progress = job.progress();
    ASSERT_TRUE(outcome_of(progress));
    EXPECT_EQ(*outcome_of(progress), Outcome{Outcome::Stopped{first}});
    EXPECT_FALSE(progress.cancelling);
    EXPECT_EQ(job.take_lines().back(), "the upload of older logs was stopped: it can be carried on");
    // Only the piece already travelling reached the processor; no further piece went out after the
    // stop.
    EXPECT_EQ(b.processor->pieces_arrived(), 1u) << "nothing sent after the stop";
    // A cancel after the end changes nothing.
    job.cancel(StopReason::Cancelled);
    EXPECT_FALSE(job.progress().cancelling);
  }
}

TEST(BackfillJob, OpeningTheSession) {
  struct Case {
    const char* what;
    int status;
    int times;
    Outcome outcome;
    // The expected lines are format strings filled with the address at check time, which is why
    // "{{}}" is escaped in those built with fmt::format above.
    std::vector<std::string> lines;  // "{}" stands for the address
  };
  const std::string detail = "the stand-in was told to fail";
  // 429, 403 and 401 each fail once and end the job with their own outcome. 503 fails five times
  // and is retried until the session opens.
  const Case cases[] = {
      {"too many uploads",
       429,
       1,
       Outcome{Outcome::TooManyUploads{}},
       {fmt::format("couldn't start the upload: {{}}: 429 {}", detail)}},
      {"refused",
       403,
       1,
       Outcome{Outcome::Refused{detail}},
       {fmt::format("couldn't start the upload: {{}}: 403 {}", detail)}},
      {"signed out",
       401,
       1,
       Outcome{Outcome::SignedOut{}},
       {"couldn't start the upload: not signed in to {}: run morvish-agent login"}},
      {"down five times, then open", 503, 5, Outcome{Outcome::Done{}}, {fmt::format("{{}}: 503 {}; retrying", detail)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto log = b.put("WoWCombatLog-010124_100000.txt", combat_log("a\n"));
    testing_support::Failure failure;
    failure.status = c.status;
    failure.times = c.times;
    // The failure is set on the session-opening endpoint only, so uploads after it are unaffected.
    b.stand_in.fail("POST", "/v1/agent/backfill", failure);
    auto [lines, progress] = b.run(Request{{log}, false, Visibility::Party});
    ASSERT_TRUE(outcome_of(progress));
    EXPECT_EQ(*outcome_of(progress), c.outcome);
    EXPECT_FALSE(progress.retrying);
    ASSERT_GE(lines.size(), 1 + c.lines.size());
    // The signed-out message names the server's base URL; the other messages name the full
    // endpoint.
    const std::string address = c.status == 401 ? b.stand_in.url() : b.stand_in.url() + "/v1/agent/backfill";
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(lines[1 + i], fmt::format(fmt::runtime(c.lines[i]), address));
    }
    if (c.times == 5) {
      // Five retries move the new-session line down to index 2, after the single retry line that
      // the case lists.
      EXPECT_EQ(lines[2], fmt::format("uploading older logs into a new session {} (party)", b.session()));
      // Waited 1, 2, 4, 8 and 16 s, in slices of at most 50 ms.
      const auto waits = b.clock.waits();
      // Backoff of 1 + 2 + 4 + 8 + 16 = 31 s in total, cut into clock waits of at most 50 ms each,
      // so a cancel is noticed quickly.
      EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), clock::Monotonic::duration{}), 31s);
      EXPECT_LE(*std::max_element(waits.begin(), waits.end()), 50ms);
    } else {
      // A session that never opens leaves no progress file behind.
      EXPECT_FALSE(fs::exists(b.agent / "backfill.json"));
    }
  }
}

TEST(BackfillJob, ACancelBeforeTheSessionOpensLeavesTheProgressFileAlone) {
  Bench b;
  const auto log = b.put("WoWCombatLog-010124_100000.txt", combat_log("a\n"));
  fs::create_directories(b.agent);
  const std::string before = R"({"not": "touched"})";
  // A progress file that is not a job's state, used to show that a job which never opened a
  // session does not overwrite it.
  write_file(b.agent / "backfill.json", before);
  testing_support::Failure down;
  down.status = 503;
  // With times set to 0 the test still expects the job to be seen retrying, and only the cancel
  // ends it.
  down.times = 0;
  b.stand_in.fail("POST", "/v1/agent/backfill", down);
  auto job = Job::start(b.spec(Request{{log}, false, Visibility::Party}));
  ASSERT_TRUE(wait_until([&] { return job.progress().retrying; }));
  // The cancel is sent while the job is still in the Opening stage.
  EXPECT_TRUE(job.progress().stage.is<Stage::Opening>());
  job.cancel(StopReason::Cancelled);
  ASSERT_TRUE(wait_until([&] { return job.thread_ended(); }));
  ASSERT_TRUE(outcome_of(job.progress()));
  EXPECT_EQ(*outcome_of(job.progress()), Outcome{Outcome::Stopped{StopReason::Cancelled}});
  EXPECT_EQ(read_file(b.agent / "backfill.json"), before);
}

TEST(BackfillJob, EndsEarlyWhenThereIsNothingToDo) {
  // arrange sets up the case before the job runs. For a fresh upload the request's files are
  // replaced by the bench's log; a carry-on keeps the case's own request.
  struct Case {
    const char* what;
    std::function<void(Bench&, const fs::path& log)> arrange;
    Request request;
    Outcome outcome;
    std::vector<std::string> lines;  // "{}" stands for the log's path, "{lock}" for the lock file's
  };
  auto stored = [](std::string server, std::optional<std::string> user, bool finished) {
    return [=](Bench& b, const fs::path& log) {
      auto state = backfill::State::make(server.empty() ? b.stand_in.url() : server, "s1", b.stand_in.url(), "party",
                                         std::nullopt);
      state.user = user;
      state.finished = finished;
      state.planned = {log};
      ASSERT_TRUE(state.save(b.agent / "backfill.json"));
    };
  };
  const std::vector<std::string> nothing_to_carry_on{"uploading older logs: nothing to carry on"};
  // The first five cases are carry-ons that find no matching unfinished state. The last three are
  // fresh uploads that stop early: every log rejected, a lock path that is a directory, and a
  // progress file that can't be replaced because a non-empty directory stands in its place.
  const Case cases[] = {
      {"no progress file", [](Bench&, const fs::path&) {}, Request{{}, true, {}}, Outcome{Outcome::NothingToCarryOn{}},
       nothing_to_carry_on},
      {"another server's", stored("https://other.test", "42", false), Request{{}, true, {}},
       Outcome{Outcome::NothingToCarryOn{}}, nothing_to_carry_on},
      {"another user's", stored("", "7", false), Request{{}, true, {}}, Outcome{Outcome::NothingToCarryOn{}},
       nothing_to_carry_on},
      {"no user's", stored("", std::nullopt, false), Request{{}, true, {}}, Outcome{Outcome::NothingToCarryOn{}},
       nothing_to_carry_on},
      {"finished", stored("", "42", true), Request{{}, true, {}}, Outcome{Outcome::NothingToCarryOn{}},
       nothing_to_carry_on},
      {"every log passed over",
       [](Bench&, const fs::path& log) { lay_out(log, "no first line\n"); },
       Request{{}, false, {}},
       Outcome{Outcome::NothingToUpload{}},
       {"uploading older logs: 0 to go, 1 passed over", "  passed over {}: its first line isn't COMBAT_LOG_VERSION"}},
      {"a lock that can't be taken",
       [](Bench& b, const fs::path&) { fs::create_directories(b.agent / "backfill.lock"); },
       Request{{}, false, {}},
       Outcome{Outcome::Failed{"taking {lock}: Is a directory"}},
       {"couldn't start the upload: taking {lock}: Is a directory"}},
      {"a progress file that can't be written",
       [](Bench& b, const fs::path&) { fs::create_directories(b.agent / "backfill.json" / "in the way"); },
       Request{{}, false, {}},
       Outcome{Outcome::Failed{"keeping the upload's progress in {state}: Is a directory"}},
       {"uploading older logs: 1 to go, 0 passed over", "uploading older logs into a new session {session} (party)",
        "couldn't start the upload: keeping the upload's progress in {state}: Is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto log = b.put("WoWCombatLog-010124_100000.txt", combat_log("a\n"));
    fs::create_directories(b.agent);
    c.arrange(b, log);
    Request request = c.request;
    // A carry-on takes its logs from the stored state, so only a fresh upload needs the log
    // ticked.
    if (!request.carry_on) request.files = {log};
    auto [lines, progress] = b.run(request);
    // Fills {} with the log's path, and the named fields with the lock file, the progress file and
    // the one session opened, which is empty when none was opened.
    auto fill = [&](const std::string& text) {
      const auto sessions = b.stand_in.sessions();
      return fmt::format(fmt::runtime(text), log.string(), fmt::arg("lock", (b.agent / "backfill.lock").string()),
                         fmt::arg("state", (b.agent / "backfill.json").string()),
                         fmt::arg("session", sessions.empty() ? "" : sessions.front().id));
    };
    ASSERT_TRUE(outcome_of(progress));
    Outcome expected = c.outcome;
    // A Failed outcome's text holds placeholders too, so it is filled in before the comparison.
    if (auto* failed = expected.get_if<Outcome::Failed>()) failed->text = fill(failed->text);
    EXPECT_EQ(*outcome_of(progress), expected);
    std::vector<std::string> want;
    for (const auto& line : c.lines) want.push_back(fill(line));
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace agent::past_logs

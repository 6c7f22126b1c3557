#include "upload/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "api.h"
#include "platform.h"
#include "testing/combat_log_writer.h"
#include "testing/env_var.h"
#include "testing/fake_clock.h"
#include "testing/processor_stand_in.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "upload/session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::upload::CurrentFile;
using agent::upload::FolderHealth;
using agent::upload::Notice;
using agent::upload::Options;
using agent::upload::Pass;
using agent::upload::PassError;
using agent::upload::PassResult;
using agent::upload::StartMode;
using agent::upload::Step;
using agent::upload::Uploader;
using agent::upload::Work;
using testing_support::FakeClock;
using testing_support::ProcessorStandIn;
using testing_support::TempDir;
using Fault = ProcessorStandIn::Fault;

// Logs of the project's own writer: a night of keystone runs, and the start of
// another night.
const std::string& night() { return testing_support::long_combat_log(); }
const std::string& short_log() { return testing_support::short_combat_log(); }

// The upload sessions the tests hand out: one at a time, each pass a token
// the processor stand-in admits.
struct Passes {
  ProcessorStandIn* processor = nullptr;
  std::string url;
  // Session number for the next issue(). Tests bump it before issuing, so each case gets a session
  // with no files left over from earlier cases.
  int session = 1;
  int tokens = 0;
  // Each counter counts calls to one PassSource method, whether the call failed or not. Tests use
  // them to check that a pass was refreshed once, that a session was restarted once, or that a
  // stopped uploader asked no more.
  int currents = 0;
  int refreshes = 0;
  int restarts = 0;
  // Every request for a pass fails with this while it is set.
  std::optional<PassError> failure;
  Pass pass;

  void issue() {
    pass.session_id = fmt::format("s{}", session);
    pass.processor = url;
    pass.token = fmt::format("t{}", ++tokens);
    processor->admit(pass.session_id, pass.token);
  }
};

// current() hands back the last issued pass unchanged, refresh() issues a new token in the same
// session, and restart() moves to the next session number first. While failure is set, each
// returns the error before issuing, so no new token reaches the processor.
class TestPasses final : public agent::upload::PassSource {
 public:
  explicit TestPasses(std::shared_ptr<Passes> passes) : p_(std::move(passes)) {}
  std::string debug() const override { return "test passes"; }
  PassResult current() override {
    ++p_->currents;
    if (p_->failure) return std::unexpected(*p_->failure);
    return p_->pass;
  }
  PassResult refresh() override {
    ++p_->refreshes;
    if (p_->failure) return std::unexpected(*p_->failure);
    p_->issue();
    return p_->pass;
  }
  PassResult restart() override {
    ++p_->restarts;
    if (p_->failure) return std::unexpected(*p_->failure);
    ++p_->session;
    p_->issue();
    return p_->pass;
  }
  std::optional<agent::upload::Opened> opened() const override { return std::nullopt; }

 private:
  // Shared with the fixture, so tests can still read the counters and change failure after the
  // uploader has taken ownership of this source.
  std::shared_ptr<Passes> p_;
};

// A chunk of log the processor received: where it went and what it held.
struct Posted {
  std::string name;
  std::uint64_t offset = 0;
  std::string bytes;
  std::string raw;
};

std::vector<Posted> posted(const ProcessorStandIn& processor) {
  std::vector<Posted> out;
  for (const auto& seen : processor.seen()) {
    if (seen.method != "POST") continue;
    auto files = seen.target.find("/files/");
    auto query = seen.target.find("?offset=");
    if (files == std::string::npos || query == std::string::npos) continue;
    Posted chunk;
    // 7 and 8 are the lengths of "/files/" and "?offset=", so the name is everything between the
    // two markers and the offset is everything after the second.
    chunk.name = seen.target.substr(files + 7, query - files - 7);
    chunk.offset = std::stoull(seen.target.substr(query + 8));
    chunk.bytes = seen.body;
    chunk.raw = seen.raw;
    out.push_back(std::move(chunk));
  }
  return out;
}

std::vector<std::string> infos(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    // Keeps only the texts of Info notices, in order, so tests can look for one message or compare
    // the whole list.
    if (const auto* info = n.get_if<Notice::Info>()) out.push_back(info->text);
  }
  return out;
}

std::vector<std::string> failures(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) {
    if (const auto* f = n.get_if<Notice::Failed>()) out.push_back(f->text);
  }
  return out;
}

// Counts Recovered notices. Tests expect exactly one after a run of failures, however many
// failures came before it.
int recovered(const std::vector<Notice>& notices) {
  return static_cast<int>(
      std::count_if(notices.begin(), notices.end(), [](const Notice& n) { return n.is<Notice::Recovered>(); }));
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The requests here go straight to 127.0.0.1, whatever the machine's proxy.
struct NoProxy {
  testing_support::EnvVar vars[6] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr},
                                     {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},  {"ALL_PROXY", nullptr}};
};

class LiveUpload : public ::testing::Test {
 protected:
  // processor is built from dir here. This works only because dir is declared before processor,
  // and members are constructed in declaration order.
  LiveUpload() : processor(dir / "processor") {
    fs::create_directories(logs);
    // The override set here for dir is cleared with std::nullopt in the destructor. Tests that
    // make their own TempDir do the same pair for their folder.
    agent::platform::override_file_identity(dir.path(), true);
    // Files written now count as written now.
    clock.set_system(std::chrono::system_clock::now());
    passes->processor = &processor;
    passes->url = processor.start();
    passes->issue();
  }
  ~LiveUpload() override { agent::platform::override_file_identity(dir.path(), std::nullopt); }

  // The defaults shared by most tests: the fixture's folder and names file, a 10 s timeout, and
  // the fixture's tracker. Tests then change chunk or read sizes, or drop the names file to keep
  // cases apart.
  Options options(StartMode start = StartMode::Newest) {
    Options o;
    o.logs_folder = logs;
    o.names_file = names_file;
    o.timeout = 10s;
    o.tracker = tracker;
    o.start = start;
    return o;
  }

  std::unique_ptr<Uploader> make(Options o) {
    return std::make_unique<Uploader>(std::move(o), std::make_unique<TestPasses>(passes), clock);
  }

  // Passes from the agent API's stand-in, signed in with a new token (put in
  // `token`), which the processor admits for the API's sessions.
  std::unique_ptr<agent::upload::ServerPasses> api_passes(testing_support::StandIn& api, std::string& token) {
    api.set_processor_url(passes->url);
    processor.admit_with([&api](const std::string& pass) { return api.session_of_pass(pass); });
    token = api.add_token();
    return std::make_unique<agent::upload::ServerPasses>(
        agent::api::Server::with_timeout(api.url(), 5s, agent::http::Client::Tray), token, std::nullopt, std::nullopt,
        clock);
  }

  // Steps until the uploader is idle, moving the clock by each wait.
  std::vector<Step> settle(Uploader& uploader, int max_steps = 3000) {
    std::vector<Step> steps;
    for (int i = 0; i < max_steps; ++i) {
      steps.push_back(uploader.step(notices));
      const Step& step = steps.back();
      if (step.idle() || step.stopped()) return steps;
      if (const auto* wait = step.wait()) clock.advance(wait->after);
    }
    // Hitting max_steps (3000 by default) means the uploader never got quiet. The test fails here
    // instead of looping forever.
    ADD_FAILURE() << "the uploader never became idle";
    return steps;
  }

  // "<nothing>" takes the place of a missing file, so a failed EXPECT_EQ shows a readable value
  // instead of an empty optional.
  std::string held(const std::string& name, const std::string& session = "s1") {
    return processor.held(session, name).value_or("<nothing>");
  }

  NoProxy no_proxy;
  TempDir dir;
  fs::path logs = dir / "Logs";
  fs::path names_file = dir / "agent" / "uploads.json";
  FakeClock clock;
  ProcessorStandIn processor;
  // Shared with every TestPasses the fixture makes, so a test can change the pass between
  // uploaders.
  std::shared_ptr<Passes> passes = std::make_shared<Passes>();
  // The uploader reads log lines into this tracker through Options, and the first test locks it to
  // check the zone and run state left after the whole log.
  agent::activity::Shared tracker = agent::activity::shared();
  std::vector<Notice> notices;
};

std::string path_text(const fs::path& p) { return p.string(); }

// The last whole line ending by `end` that holds the version marker.
std::string last_version_line(const std::string& log, std::size_t end) {
  // Scans whole lines from the start. The first line to cross end stops the scan, and the last
  // line seen holding the marker wins. Example: with end inside the third line, only the first two
  // lines can match.
  std::string found;
  for (std::size_t start = 0; start < end;) {
    std::size_t lf = log.find('\n', start);
    if (lf == std::string::npos || lf + 1 > end) break;
    std::string line = log.substr(start, lf + 1 - start);
    if (line.find("  COMBAT_LOG_VERSION") != std::string::npos) found = line;
    start = lf + 1;
  }
  return found;
}

// ---- End to end --------------------------------------------------------------

TEST_F(LiveUpload, LogWrittenInBurstsEndsUpOnTheProcessorByteForByte) {
  // The log is fed in random bursts of 1 to 600,000 bytes, cut anywhere inside lines. After each
  // burst the processor must hold exactly the prefix written so far, never more or less.
  const std::string log = night();
  const fs::path path = logs / "WoWCombatLog-121226_150000.txt";
  testing_support::write_file(path, "");
  auto uploader = make(options(StartMode::Newest));

  // Bursts of any size, cutting lines anywhere, as the game flushes them.
  std::mt19937 random(11);
  std::size_t at = 0;
  int bursts = 0;
  while (at < log.size()) {
    // random() % 600000 + 1 keeps every burst at least one byte, so the loop always makes
    // progress. The seed 11 makes the cuts the same on every run.
    std::size_t n = std::min<std::size_t>(log.size() - at, 1 + random() % 600000);
    testing_support::append_file(path, log.substr(at, n));
    at += n;
    ++bursts;
    settle(*uploader);
    EXPECT_TRUE(uploader->is_idle());
    EXPECT_EQ(held("WoWCombatLog-121226_150000.txt"), log.substr(0, at)) << "after burst " << bursts;
  }
  EXPECT_TRUE(has(infos(notices), "uploading " + path_text(path)));
  EXPECT_TRUE(failures(notices).empty());
  // The last field is the skipped flag. The log went up whole, so nothing in it was skipped.
  EXPECT_EQ(uploader->current_file(), (CurrentFile{path, "WoWCombatLog-121226_150000.txt", log.size(), false}));
  EXPECT_EQ(uploader->health(), agent::upload::Health{});

  // Every chunk is at most 1 MiB, holds the log's bytes at its offset, and
  // is a gzip member the gzip command reads back.
  auto sent = posted(processor);
  ASSERT_FALSE(sent.empty());
  int checked = 0;
  for (const auto& chunk : sent) {
    EXPECT_LE(chunk.bytes.size(), 1024u * 1024u);
    EXPECT_EQ(chunk.bytes, log.substr(chunk.offset, chunk.bytes.size()));
    // Only the first four pieces are piped through the gzip command, which keeps the number of
    // shell runs small. Every piece still gets the offset check above.
    if (checked++ < 4) {
      testing_support::write_file(dir / "chunk.gz", chunk.raw);
      int status = -1;
      EXPECT_EQ(testing_support::run_shell("gzip -dc '" + (dir / "chunk.gz").string() + "'", &status), chunk.bytes);
      EXPECT_EQ(status, 0);
    }
  }

  // The tracker saw every line, in order.
  auto held_tracker = tracker->lock();
  EXPECT_TRUE(held_tracker->last_data.has_value());
  // The log ends in town, after its last run: the last zone change's zone.
  const auto town = log.rfind("  ZONE_CHANGE,") + 14;
  EXPECT_EQ(held_tracker->zone, log.substr(town, log.find(',', town) - town));
  EXPECT_EQ(held_tracker->ended, std::nullopt);
  EXPECT_EQ(held_tracker->run, std::nullopt);
  EXPECT_TRUE(held_tracker->line.empty());
}

TEST_F(LiveUpload, FailuresOnTheWayLoseRepeatAndCorruptNothing) {
  // A short timeout and small pieces (64 KiB, read in 200,000-byte steps) mean many requests, so
  // every third one can fail in a different way. The processor must still end up holding the whole
  // file, with no piece ever carrying wrong bytes.
  const std::string log = night();
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, "");
  Options o = options(StartMode::Newest);
  o.chunk_bytes = 64 * 1024;
  o.read_bytes = 200 * 1000;
  o.timeout = 500ms;
  auto uploader = make(std::move(o));

  // The first status request fails too.
  processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Status, .status = 503});

  // A connection that dies before its answer is retried once by the HTTP
  // client itself when it was a reused one: the second fault reaches the
  // uploader.
  struct Injected {
    Fault fault;
    int times = 1;
  };
  const Injected faults[] = {
      {{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500}},
      {{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 429, .retry_after = "3"}},
      {{.kind = Fault::Kind::Drop, .on = Fault::On::Piece}, 2},
      {{.kind = Fault::Kind::LoseAnswer, .on = Fault::On::Piece}, 2},
      {{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .delay = 50ms}},
      {{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 502, .body = "<html>bad gateway</html>"}},
  };
  std::mt19937 random(5);
  std::size_t at = 0;
  int step_count = 0, injected = 0;
  bool saw_retry_after = false;
  while (at < log.size()) {
    std::size_t n = std::min<std::size_t>(log.size() - at, 1 + random() % 400000);
    testing_support::append_file(path, log.substr(at, n));
    at += n;
    for (int i = 0; i < 3000; ++i) {
      // Every third request or so fails in one of the ways above.
      if (++step_count % 3 == 0) {
        // The six kinds are used in turn, so with at least ten injections each kind is hit at
        // least once.
        const Injected& next = faults[injected++ % std::size(faults)];
        processor.fail(next.fault, next.times);
      }
      Step step = uploader->step(notices);
      if (step.idle()) break;
      if (const auto* wait = step.wait()) {
        // Only the 429 with retry-after 3 (or back-off grown past it) yields a wait of 3 s or
        // more. This flag shows the processor's wait was honoured at least once.
        if (wait->after >= 3s) saw_retry_after = true;
        clock.advance(wait->after);
      }
    }
    // Faults still queued are dropped before settling, so every burst ends with the processor
    // holding the file so far.
    processor.clear_faults();
    settle(*uploader);
  }
  // A slow answer past the time limit: the processor keeps the bytes after
  // the agent gave up on it.
  processor.fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .delay = 800ms});
  testing_support::append_file(path, "5/20/2026 21:03:11.793-7  ENCOUNTER_START,1,\"Boss\",8,5,2000\n");
  settle(*uploader);
  const std::string whole = testing_support::read_file(path);

  EXPECT_GE(injected, 10);
  // Connections that died without an answer reached the uploader too.
  auto texts = failures(notices);
  // Failures reported with the "uploading to " or "asking " prefixes come from answers. The rest
  // come from connections that died. At least three must have reached the uploader despite the
  // client's own retry.
  EXPECT_GE(
      std::count_if(texts.begin(), texts.end(),
                    [](const std::string& t) { return !t.starts_with("uploading to ") && !t.starts_with("asking "); }),
      3);
  EXPECT_EQ(held("WoWCombatLog.txt"), whole);
  EXPECT_TRUE(saw_retry_after);
  EXPECT_FALSE(failures(notices).empty());
  EXPECT_GE(recovered(notices), 1);
  // A recovery clears the last failure, so health shows nothing after the run ends in success.
  EXPECT_EQ(uploader->health().last_failure, std::nullopt);
  // Nothing sent ever carried a byte other than the log's at its offset.
  for (const auto& chunk : posted(processor)) {
    EXPECT_EQ(chunk.bytes, whole.substr(chunk.offset, chunk.bytes.size())) << chunk.offset;
  }
}

TEST_F(LiveUpload, BackOffDoublesToThirtySecondsHonoursRetryAfterAndResetsOnSuccess) {
  // About 60,000 bytes of short lines, sent in 1000-byte pieces, leave enough pieces for every
  // failure below to hit a real request.
  std::string log;
  for (int i = 0; log.size() < 60000; ++i) log += fmt::format("5/20/2026 21:03:11.793-7  SPELL_DAMAGE,{}\n", i);
  testing_support::write_file(logs / "WoWCombatLog.txt", log);
  Options o = options(StartMode::Newest);
  o.chunk_bytes = 1000;
  auto uploader = make(std::move(o));
  // The first step starts the file, so the seven failures after it all land on piece uploads.
  ASSERT_TRUE(uploader->step(notices).busy());  // the start

  // Seven failures in a row. The back-off doubles from 1 s and is capped at 30 s: 1, 2, 4, 8, 16,
  // then 32 is cut to 30, and 30 again.
  processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500, .error = "down"}, 7);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 7; ++i) {
    Step step = uploader->step(notices);
    ASSERT_TRUE(step.wait()) << i;
    waits.push_back(step.wait()->after);
    clock.advance(step.wait()->after);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  const std::string text =
      fmt::format("uploading to {}/v1/sessions/s1/files/WoWCombatLog.txt?offset=0: 500 down", passes->url);
  // Seven failures with the same text give one Failed notice. A repeat is not announced again, but
  // health still holds it as the last failure.
  EXPECT_EQ(failures(notices), std::vector<std::string>{text});
  EXPECT_EQ(uploader->health().last_failure, text);

  // The first success after the run reports Recovered once, clears the last failure, and resets
  // the back-off to 1 s.
  EXPECT_TRUE(uploader->step(notices).busy());
  EXPECT_EQ(recovered(notices), 1);
  EXPECT_EQ(uploader->health().last_failure, std::nullopt);

  // Retry-after counts within the 30-s cap; the wait never goes below the
  // back-off.
  struct Case {
    std::optional<std::string> retry_after;
    std::chrono::seconds wait;
  };
  // Each case follows a success, so the back-off stands at 1 s. "20" waits 20 s. "100" is cut to
  // the 30 s cap. "0" is raised to the 1 s back-off. No header gives the back-off. The unparsable
  // "soon" gives 30 s.
  const Case cases[] = {{"20", 20s}, {"100", 30s}, {"0", 1s}, {std::nullopt, 1s}, {"soon", 30s}};
  for (const Case& c : cases) {
    processor.fail(
        Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 429, .retry_after = c.retry_after});
    Step step = uploader->step(notices);
    ASSERT_TRUE(step.wait());
    EXPECT_EQ(step.wait()->after, c.wait) << c.retry_after.value_or("none");
    clock.advance(step.wait()->after);
    EXPECT_TRUE(uploader->step(notices).busy());
  }

  // A retry-after sets its own wait only: the failures after it go on from
  // the doubling, not from the processor's wish.
  struct Failing {
    int status;
    std::optional<std::string> retry_after;
  };
  const Failing in_a_row[] = {{500, {}}, {500, {}}, {429, "20"}, {500, {}}, {500, {}}, {503, "3"}, {500, {}}};
  waits.clear();
  for (const Failing& f : in_a_row) {
    processor.fail(
        Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = f.status, .retry_after = f.retry_after});
    Step step = uploader->step(notices);
    ASSERT_TRUE(step.wait());
    waits.push_back(step.wait()->after);
    clock.advance(step.wait()->after);
  }
  // Worked through: 500 gives 1 s, 500 gives 2 s. Then 429 with "20" gives 20 s, above the 4 s
  // back-off. The next 500 gives 8 s, as if 4 had been used, then 16 s. Then 503 with "3" gives 30
  // s: 32 is capped, and that is above 3. The last 500 gives 30 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 20s, 8s, 16s, 30s, 30s}));
  settle(*uploader);
  EXPECT_EQ(held("WoWCombatLog.txt"), log);
}

TEST_F(LiveUpload, RefusedPassIsRefreshedOnceAndTheFreshOneKept) {
  // After the start, the processor refuses the token. The uploader must refresh exactly once,
  // carry on with the new token, and report no failure.
  testing_support::write_file(logs / "WoWCombatLog.txt", short_log());
  auto uploader = make(options());
  ASSERT_TRUE(uploader->step(notices).busy());
  processor.expire(passes->pass.token);
  settle(*uploader);
  EXPECT_EQ(passes->refreshes, 1);
  EXPECT_EQ(held("WoWCombatLog.txt"), short_log());
  EXPECT_TRUE(failures(notices).empty());
}

// ---- Resuming -----------------------------------------------------------------

TEST_F(LiveUpload, NewUploaderAfterACrashResumesSixtyFourKiBBeforeTheProcessorsEnd) {
  // The first uploader is stopped somewhere between 300,000 and 500,000 stored bytes. The second
  // uploader must pick up from what the processor reports, not from the names file, which still
  // holds what it had after the start.
  const std::string log = short_log();
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, log.substr(0, 500000));
  Options o = options(StartMode::RecentOrEnd);
  o.chunk_bytes = 64 * 1024;

  std::string names_after_start;
  {
    clock.set_system(std::chrono::system_clock::now());
    auto first = make(o);
    ASSERT_TRUE(first->step(notices).busy());  // the start notes the log's name
    names_after_start = testing_support::read_file(names_file);
    // Stops stepping once 300,000 bytes are stored, or after 100 steps, so the file is left
    // part-way up.
    for (int i = 0; i < 100 && first->current_file()->stored < 300000; ++i) first->step(notices);
  }
  // A crash leaves the names file as it was last written.
  testing_support::write_file(names_file, names_after_start);
  const std::uint64_t stored = processor.files("s1").at(0).bytes;
  ASSERT_GE(stored, 300000u);
  ASSERT_LT(stored, 500000u);
  const std::size_t before = posted(processor).size();

  testing_support::append_file(path, log.substr(500000));
  notices.clear();
  clock.set_system(std::chrono::system_clock::now());
  auto second = make(o);
  settle(*second);
  EXPECT_TRUE(has(infos(notices), fmt::format("uploading {}, resuming at byte {}", path_text(path), stored)));
  auto sent = posted(processor);
  ASSERT_GT(sent.size(), before);
  // The resume point is the processor's count minus 64 KiB. For example, 320,000 stored would give
  // a first piece at 320,000 − 65,536 = 254,464. That overlap lets the processor compare the bytes
  // it already holds.
  EXPECT_EQ(sent[before].offset, stored - 65536);
  EXPECT_EQ(held("WoWCombatLog.txt"), log);
  for (std::size_t i = before + 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].offset, sent[i - 1].offset + sent[i - 1].bytes.size());

  // Dropping the uploader keeps how much the processor holds.
  second.reset();
  // fully_stored reads the names file that the dropped uploader left behind. It must list this
  // log's key with the whole log's size.
  auto key = agent::follow::file_key(path);
  ASSERT_TRUE(key);
  auto whole = agent::upload::fully_stored(names_file);
  EXPECT_EQ(whole, (std::vector<agent::upload::KeyStored>{{*key, log.size()}}));
}

// Exactly `size` bytes of whole log lines, the first a version line; `tag`
// tells the lines of one file from another's.
std::string lines_of(std::string_view tag, std::size_t size) {
  // The version line carries the tag, so two files made with different tags differ from their
  // first line on.
  std::string text = fmt::format("1/2 00:00:00.000  COMBAT_LOG_VERSION,20,{}\n", tag);
  for (int i = 0; text.size() < size; ++i) text += fmt::format("1/2 00:00:00.000  SPELL_DAMAGE,{},{}\n", tag, i);
  // The resize cuts the last line wherever size falls. Overwriting the final byte with '\n' still
  // ends the text on a line feed, so it is exactly size bytes of whole lines.
  text.resize(size);
  text.back() = '\n';
  return text;
}

TEST_F(LiveUpload, ResumingFromTheEndStillLetsTheProcessorCheckWhatItHolds) {
  // The log was last written twenty minutes ago and ends in a partial line:
  // it is followed from the end of its last whole line, which is where the
  // processor's file of that name ends. The first piece must still overlap
  // what the processor holds, so that a different file under the name shows.
  const std::string log = lines_of("this", 5000);
  const std::string partial = "1/2 00:00:01.000  SPELL_DA";
  std::string rest = "MAGE,this,end\n";
  for (int i = 0; i < 50; ++i) rest += fmt::format("1/2 00:00:02.000  SPELL_DAMAGE,this,{}\n", 1000 + i);
  struct Case {
    std::string what;
    std::string held;  // what the processor holds under WoWCombatLog.txt
    std::string name;  // where the log ends up whole
    bool differs;
  };
  const Case cases[] = {
      {"another file under the name", lines_of("other", 5000), "WoWCombatLog.r2.txt", true},
      {"this log's start", log, "WoWCombatLog.txt", false},
  };
  // A new session for each case, starting at s201, so one case's held file can't be seen by the
  // other.
  int session = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    agent::platform::override_file_identity(folder.path(), true);
    const fs::path path = folder / "WoWCombatLog.txt";
    testing_support::write_file(path, log + partial);
    passes->session = ++session;
    passes->issue();
    const std::string sid = passes->pass.session_id;
    processor.hold(sid, "WoWCombatLog.txt", c.held);
    Options o = options(StartMode::RecentOrEnd);
    o.logs_folder = folder.path();
    o.names_file.reset();
    // Twenty minutes of age puts the log outside the recent window but within the one where
    // RecentOrEnd follows from the end at once, so waits_for_data is false.
    clock.set_system(std::chrono::system_clock::now() + 20min);
    notices.clear();
    auto uploader = make(o);
    EXPECT_FALSE(uploader->waits_for_data());
    settle(*uploader);
    testing_support::append_file(path, rest);
    settle(*uploader);

    // Compared whole, without printing kilobytes of log.
    EXPECT_TRUE(processor.held(sid, c.name) == log + partial + rest);
    if (c.differs) {
      EXPECT_TRUE(processor.held(sid, "WoWCombatLog.txt") == c.held);
    }
    EXPECT_EQ(has(infos(notices), fmt::format("the processor has a different WoWCombatLog.txt: uploading {} again as "
                                              "WoWCombatLog.r2.txt",
                                              path_text(path))),
              c.differs);
    agent::platform::override_file_identity(folder.path(), std::nullopt);
  }
}

TEST_F(LiveUpload, RenamedLogCarriesOnUnderTheNameItWentUpWith) {
  // The first uploader records the log under its original name in the names file. The second
  // uploader meets the same file under a new name and must find it by its key, carrying on under
  // the old remote name.
  const std::string log = short_log();
  const fs::path first_path = logs / "WoWCombatLog-121226_150000.txt";
  testing_support::write_file(first_path, log.substr(0, 300000));
  Options o = options(StartMode::Newest);
  o.chunk_bytes = 100000;
  {
    auto first = make(o);
    settle(*first);
  }
  const fs::path renamed = logs / "WoWCombatLog-renamed.txt";
  // The rename happens while no uploader runs, so only the names file can link the two names.
  fs::rename(first_path, renamed);
  testing_support::append_file(renamed, log.substr(300000));

  notices.clear();
  auto second = make(o);
  settle(*second);
  EXPECT_TRUE(has(infos(notices), fmt::format("{} went up before as WoWCombatLog-121226_150000.txt (it was renamed "
                                              "since): carrying on as that",
                                              path_text(renamed))));
  EXPECT_EQ(held("WoWCombatLog-121226_150000.txt"), log);
  EXPECT_EQ(held("WoWCombatLog-renamed.txt"), "<nothing>");
}

TEST_F(LiveUpload, ProcessorHoldingAnotherFileGetsTheLogUnderANewGeneration) {
  // The processor holds 100,000 foreign bytes under the log's name. The uploader first resumes at
  // byte 100,000, as any resume would. The 64 KiB overlap then shows the bytes differ, so the log
  // goes up whole as r2 and the foreign file is left as it was.
  const std::string log = short_log();
  const std::string other = night().substr(0, 100000);
  processor.hold("s1", "WoWCombatLog.txt", other);
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, log);

  auto uploader = make(options());
  settle(*uploader);
  EXPECT_TRUE(has(infos(notices), fmt::format("uploading {}, resuming at byte 100000", path_text(path))));
  EXPECT_TRUE(has(infos(notices), fmt::format("the processor has a different WoWCombatLog.txt: uploading {} again as "
                                              "WoWCombatLog.r2.txt",
                                              path_text(path))));
  EXPECT_EQ(held("WoWCombatLog.txt"), other);
  EXPECT_EQ(held("WoWCombatLog.r2.txt"), log);
  EXPECT_EQ(uploader->current_file()->name, "WoWCombatLog.r2.txt");
}

TEST_F(LiveUpload, RestartedLogGoesUpWholeAsTheNextGeneration) {
  // Writing a shorter file over the uploaded one counts as a restart. The new content goes up
  // whole under r2, while the first generation stays complete under the plain name.
  const fs::path path = logs / "WoWCombatLog.txt";
  const std::string first = short_log();
  testing_support::write_file(path, first);
  auto uploader = make(options());
  settle(*uploader);
  ASSERT_EQ(held("WoWCombatLog.txt"), first);

  // The game cuts the log short and writes it anew.
  const std::string second = night().substr(0, 200000);
  testing_support::write_file(path, second);
  settle(*uploader);
  EXPECT_TRUE(
      has(infos(notices), fmt::format("{} restarted: uploading it again as WoWCombatLog.r2.txt", path_text(path))));
  EXPECT_EQ(held("WoWCombatLog.txt"), first);
  EXPECT_EQ(held("WoWCombatLog.r2.txt"), second);
}

TEST_F(LiveUpload, StaleLogIsFollowedFromItsEndOnlyOnceTheGameWritesAgain) {
  // An evening's run, and the night the game logged into the same file later,
  // beginning with a version line of its own.
  const std::string log =
      testing_support::written_combat_log(1, 1) + testing_support::written_combat_log(721, 1'300'000);
  // rfind from 1,500,000 finds the last '\n' at or before it, and +1 moves past it, so cut is a
  // line start.
  const std::size_t cut = log.rfind('\n', 1500000) + 1;
  const fs::path path = logs / "WoWCombatLog-121226_150000.txt";
  testing_support::write_file(path, log.substr(0, cut));
  const std::string version_line = last_version_line(log, cut);
  ASSERT_FALSE(version_line.empty());
  // Checks the cut falls after the second log's version line, so the test can tell the later line
  // from the first.
  ASSERT_NE(version_line, log.substr(0, log.find('\n') + 1));  // a later one than the first

  // Two hours later: not written within the stale window.
  clock.advance(2h);
  auto uploader = make(options(StartMode::RecentOrEnd));
  EXPECT_TRUE(uploader->waits_for_data());
  EXPECT_TRUE(settle(*uploader).back().idle());
  settle(*uploader);
  // Until the game writes again, the uploader does not even ask the processor for the session's
  // status.
  EXPECT_TRUE(processor.seen().empty());  // not even the session's status
  EXPECT_EQ(uploader->current_file(), std::nullopt);

  testing_support::append_file(path, log.substr(cut, 300000));
  settle(*uploader);
  // A followed name inserts ".f", the start byte, "-" and the version line's length before ".txt".
  // The stream on the processor is the version line followed by the log's bytes from cut on.
  const std::string name = fmt::format("WoWCombatLog-121226_150000.f{}-{}.txt", cut, version_line.size());
  EXPECT_TRUE(has(infos(notices), fmt::format("uploading {} from byte {}, where it was when uploading started (as {})",
                                              path_text(path), cut, name)));
  EXPECT_EQ(held(name), version_line + log.substr(cut, 300000));

  // After a restart of the agent (twenty minutes on: followed from the end,
  // without waiting) the followed stream is continued, not begun again.
  uploader.reset();
  testing_support::append_file(path, log.substr(cut + 300000, 200000));
  clock.set_system(std::chrono::system_clock::now() + 20min);
  notices.clear();
  auto again = make(options(StartMode::RecentOrEnd));
  EXPECT_FALSE(again->waits_for_data());
  settle(*again);
  // Only printed on failure. It is the followed stream's length so far: the version line plus the
  // 300,000 bytes sent.
  const std::uint64_t stream = version_line.size() + 300000;
  EXPECT_TRUE(has(infos(notices), fmt::format("uploading {} (followed from byte {}), resuming at byte {}",
                                              path_text(path), cut, cut + 300000)))
      << stream;
  testing_support::append_file(path, log.substr(cut + 500000, 100000));
  settle(*again);
  EXPECT_EQ(held(name), version_line + log.substr(cut, 600000));
}

TEST_F(LiveUpload, HeldStartFollowsARename) {
  // The log is two hours old, so following waits for data. The rename happens while it waits, and
  // the followed name must use the new stem, with start byte 5000 (the whole file) and the first
  // line as version line.
  const std::string log = lines_of("held", 5000);
  const fs::path path = logs / "WoWCombatLog-121226_150000.txt";
  testing_support::write_file(path, log);
  clock.advance(2h);
  auto uploader = make(options(StartMode::RecentOrEnd));
  settle(*uploader);
  ASSERT_EQ(uploader->current_file(), std::nullopt);

  const fs::path renamed = logs / "WoWCombatLog-renamed.txt";
  fs::rename(path, renamed);
  settle(*uploader);
  EXPECT_TRUE(has(infos(notices),
                  fmt::format("{} was renamed to {}: still uploading it", path_text(path), path_text(renamed))));
  EXPECT_TRUE(processor.seen().empty());

  const std::string more = "1/2 00:00:09.000  SPELL_DAMAGE,held,more\n";
  testing_support::append_file(renamed, more);
  settle(*uploader);
  const std::string version_line = log.substr(0, log.find('\n') + 1);
  const std::string name = fmt::format("WoWCombatLog-renamed.f5000-{}.txt", version_line.size());
  EXPECT_TRUE(
      has(infos(notices), fmt::format("uploading {} from byte 5000, where it was when uploading started (as {})",
                                      path_text(renamed), name)));
  EXPECT_EQ(uploader->current_file()->path, renamed);
  EXPECT_EQ(held(name), version_line + more);
}

TEST_F(LiveUpload, StartModesChooseWhereFollowingBegins) {
  // Each case gives the log an age and a mode, appends 1000 bytes, and checks what the processor
  // holds. Newest sends the whole log even at 120 minutes. NewOnly sends nothing. The Recent modes
  // send the whole log at 1 minute. At 20 minutes, RecentOrNew sends nothing and RecentOrEnd
  // follows from cut.
  const std::string log = short_log();
  struct Case {
    StartMode mode;
    std::chrono::minutes age;
    std::string expect;  // what the processor holds before a new log appears
  };
  // cut is the last line start at or before byte 100,000. The followed name's line length is the
  // first line's, because the only version line is the first.
  const std::size_t cut = log.rfind('\n', 100000) + 1;
  const std::string followed = fmt::format("WoWCombatLog.f{}-{}.txt", cut, log.find('\n') + 1);
  const Case cases[] = {
      {StartMode::Newest, 120min, "WoWCombatLog.txt"},    {StartMode::NewOnly, 1min, ""},
      {StartMode::RecentOrNew, 1min, "WoWCombatLog.txt"}, {StartMode::RecentOrNew, 20min, ""},
      {StartMode::RecentOrEnd, 1min, "WoWCombatLog.txt"}, {StartMode::RecentOrEnd, 20min, followed},
  };
  int session = 10;
  for (const Case& c : cases) {
    // The mode is printed as its number, since the enum has no text form here.
    SCOPED_TRACE(fmt::format("mode {} age {}", static_cast<int>(c.mode), c.age.count()));
    TempDir folder;
    agent::platform::override_file_identity(folder.path(), true);
    Options o = options(c.mode);
    o.logs_folder = folder.path();
    o.names_file.reset();
    testing_support::write_file(folder / "WoWCombatLog.txt", log.substr(0, cut));
    passes->session = ++session;
    passes->issue();
    const std::string sid = passes->pass.session_id;
    // The fake clock moves forward by the age, so the log's write time looks that old.
    clock.set_system(std::chrono::system_clock::now() + c.age);
    auto uploader = make(o);
    settle(*uploader);
    testing_support::append_file(folder / "WoWCombatLog.txt", log.substr(cut, 1000));
    settle(*uploader);
    auto files = processor.files(sid);
    if (c.expect.empty()) {
      EXPECT_TRUE(files.empty());
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].name, c.expect);
    }
    // A new log always goes up whole.
    testing_support::write_file(folder / "WoWCombatLog-zz.txt", "new\n");
    settle(*uploader);
    EXPECT_EQ(processor.held(sid, "WoWCombatLog-zz.txt"), "new\n");
    agent::platform::override_file_identity(folder.path(), std::nullopt);
  }
}

TEST_F(LiveUpload, LongPauseStartsANewSessionOnce) {
  // After an hour without uploading, a new log restarts the session. This happens exactly once,
  // even though the first status request fails. A log 3599 s after that stays in the same session.
  testing_support::write_file(logs / "WoWCombatLog-1.txt", "first\n");
  auto uploader = make(options());
  settle(*uploader);
  ASSERT_EQ(held("WoWCombatLog-1.txt"), "first\n");

  clock.advance(3600s);
  // The first status request after the pause fails. The restart must still happen only once, and
  // the notice must appear once.
  processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Status, .status = 500});
  testing_support::write_file(logs / "WoWCombatLog-2.txt", "second\n");
  settle(*uploader);
  EXPECT_EQ(passes->restarts, 1);
  auto texts = infos(notices);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "a new log after 60 minutes without uploading: session s2"), 1);
  EXPECT_EQ(held("WoWCombatLog-2.txt", "s2"), "second\n");

  // Less than an hour: the same session.
  clock.advance(3599s);
  testing_support::write_file(logs / "WoWCombatLog-3.txt", "third\n");
  settle(*uploader);
  // The restart count stays at 1, so less than an hour's pause does not start a session.
  EXPECT_EQ(passes->restarts, 1);
  EXPECT_EQ(held("WoWCombatLog-3.txt", "s2"), "third\n");
}

// ---- Events of the log ----------------------------------------------------------

TEST_F(LiveUpload, RenameWhileUploadingKeepsTheRemoteName) {
  // The file is renamed between settles while its upload is under way. The uploader keeps reading
  // it through the new path and sends the rest under the name it started with.
  const std::string log = short_log();
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, log.substr(0, 200000));
  auto uploader = make(options());
  settle(*uploader);
  const fs::path moved = logs / "WoWCombatLog-archived.txt";
  fs::rename(path, moved);
  testing_support::append_file(moved, log.substr(200000));
  settle(*uploader);
  EXPECT_TRUE(
      has(infos(notices), fmt::format("{} was renamed to {}: still uploading it", path_text(path), path_text(moved))));
  // The path follows the rename, while the remote name stays the first one.
  EXPECT_EQ(uploader->current_file(), (CurrentFile{moved, "WoWCombatLog.txt", log.size(), false}));
  EXPECT_EQ(held("WoWCombatLog.txt"), log);
}

TEST_F(LiveUpload, ProcessorAheadOrBehindIsFollowedByAReRead) {
  const std::string log = short_log();
  testing_support::write_file(logs / "WoWCombatLog.txt", log);
  Options o = options();
  o.chunk_bytes = 100000;
  auto uploader = make(std::move(o));
  ASSERT_TRUE(uploader->step(notices).busy());  // the start
  processor.fail(
      Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = R"({"bytes":5000})"});
  settle(*uploader);
  auto sent = posted(processor);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].offset, 0u);
  EXPECT_EQ(sent[1].offset, 5000u);  // where the processor said it was
  EXPECT_EQ(sent[2].offset, 0u);     // where it really is
  EXPECT_EQ(held("WoWCombatLog.txt"), log);
}

TEST_F(LiveUpload, ByteCountsBeyondSixtyFourBitsSaturate) {
  // The 20-digit count is past the largest 64-bit value, so it saturates. Any count larger than
  // the file on disk means the processor holds something else, so the log restarts as r2.
  const std::string log = short_log();
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, log);
  auto uploader = make(options());
  ASSERT_TRUE(uploader->step(notices).busy());  // the start
  // The processor claims more than the log could hold: the file on disk
  // can't be it, so the log is read afresh and goes up as a new generation.
  processor.fail(Fault{
      .kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = R"({"bytes":99999999999999999999})"});
  settle(*uploader);
  EXPECT_TRUE(
      has(infos(notices), fmt::format("{} restarted: uploading it again as WoWCombatLog.r2.txt", path_text(path))));
  EXPECT_EQ(held("WoWCombatLog.r2.txt"), log);
}

TEST_F(LiveUpload, NoGoingBackInALogOnceANewerOneStarted) {
  // After a's first line is up, a gets a second line and a newer log b appears. The step that
  // sends a's new bytes is told the processor holds none. The uploader must not go back in a,
  // because b has started: it skips the rest of a.
  const fs::path a = logs / "WoWCombatLog-a.txt";
  testing_support::write_file(a, "one\n");
  auto uploader = make(options());
  settle(*uploader);
  testing_support::append_file(a, "two\n");
  testing_support::write_file(logs / "WoWCombatLog-b.txt", "new log\n");
  // One poll reads the rest of a, switches to b and reads it; the same step
  // sends a's new bytes, which the processor answers as if it held none.
  processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = R"({"bytes":0})"});
  ASSERT_TRUE(uploader->step(notices).busy());
  // One step queues more than one piece of work. The count of three is what the uploader leaves
  // after reading a's rest and b.
  ASSERT_EQ(uploader->queue().size(), 3u);
  EXPECT_TRUE(uploader->current_file()->skipped);
  settle(*uploader);
  EXPECT_TRUE(has(infos(notices),
                  fmt::format("can't go back in {}: a newer log has started; skipping the rest of it", path_text(a))));
  EXPECT_EQ(held("WoWCombatLog-a.txt"), "one\n");
  EXPECT_EQ(held("WoWCombatLog-b.txt"), "new log\n");
}

TEST_F(LiveUpload, FailedPollAnswersIdleEvenWithANewerLogWaiting) {
  // read_bytes 100 means a's 2000 new bytes need many reads, so b waits as the follower's next log
  // while the folder disappears.
  const fs::path a = logs / "WoWCombatLog-a.txt";
  testing_support::write_file(a, std::string(1000, 'a'));
  Options o = options();
  o.read_bytes = 100;
  auto uploader = make(std::move(o));
  settle(*uploader);
  // New bytes and a newer log at once: the newer one waits until a's read.
  testing_support::append_file(a, std::string(2000, 'b'));
  testing_support::write_file(logs / "WoWCombatLog-b.txt", "b\n");
  ASSERT_TRUE(uploader->step(notices).busy());
  // b is queued as the next log only after a's reading is done.
  ASSERT_NE(uploader->follower().next(), nullptr);

  fs::remove_all(logs);
  auto steps = settle(*uploader, 200);
  ASSERT_TRUE(steps.back().idle());
  EXPECT_TRUE(uploader->is_idle());
  // The newer log is still queued while the folder is gone. Every step still answers idle, not a
  // wait.
  EXPECT_NE(uploader->follower().next(), nullptr);
  // Still idle, step after step, while the folder is gone.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(uploader->step(notices).idle());
  EXPECT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Missing{}});
  // The expected text is built the same way the uploader reports a missing folder, so only its
  // prefix is checked against the path.
  const std::string text =
      agent::follow::FollowError(
          agent::follow::FollowError::List{logs, std::make_error_code(std::errc::no_such_file_or_directory)})
          .display();
  ASSERT_TRUE(text.starts_with("reading the logs folder " + path_text(logs) + ": ")) << text;
  EXPECT_EQ(failures(notices), std::vector<std::string>{text});
  // What was read through the open file went up whole.
  EXPECT_EQ(held("WoWCombatLog-a.txt"), std::string(1000, 'a') + std::string(2000, 'b'));

  fs::create_directories(logs);
  settle(*uploader);
  EXPECT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Fine{}});
  EXPECT_EQ(recovered(notices), 1);
}

TEST_F(LiveUpload, FollowFailuresShowInTheFolderStateAndAreLoggedOnce) {
  // Each case breaks following in a different way and mends it. While broken, three steps are
  // idle, one Failed notice appears, and the folder state shows the failure. After the mend, one
  // Recovered notice appears.
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> fail;
    std::function<void(const fs::path& folder)> mend;
    // The folder state while failing; "" for a missing folder (no text).
    std::string text;
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path& f) { fs::remove_all(f); },
       [](const fs::path& f) { fs::create_directories(f); }, ""},
      {"a file in the folder's place",
       [](const fs::path& f) {
         fs::remove_all(f);
         testing_support::write_file(f, "not a folder");
       },
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f);
       },
       "reading the logs folder {}: Not a directory"},
      {"a new log refused",
       [](const fs::path& f) {
         agent::follow::override_open_error(f / "WoWCombatLog-b.txt",
                                            std::make_error_code(std::errc::permission_denied));
         testing_support::write_file(f / "WoWCombatLog-b.txt", "b\n");
       },
       [](const fs::path& f) { agent::follow::override_open_error(f / "WoWCombatLog-b.txt", std::nullopt); },
       "reading {}/WoWCombatLog-b.txt: Permission denied"},
  };
  int session = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    agent::platform::override_file_identity(top.path(), true);
    const fs::path folder = top / "Logs";
    fs::create_directories(folder);
    testing_support::write_file(folder / "WoWCombatLog-a.txt", "a\n");
    passes->session = ++session;
    passes->issue();
    Options o = options();
    o.logs_folder = folder;
    o.names_file.reset();
    notices.clear();
    auto uploader = make(o);
    settle(*uploader);
    ASSERT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Fine{}});

    c.fail(folder);
    // Three steps while broken, to show a lasting fault is reported once and not on every poll.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(uploader->step(notices).idle()) << i;
    // fmt::runtime is needed because the format text comes from the table at run time. The empty
    // text of the missing case formats to "".
    const std::string text = fmt::format(fmt::runtime(c.text), path_text(folder));
    if (c.text.empty()) {
      EXPECT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Missing{}});
      ASSERT_EQ(failures(notices).size(), 1u);
      EXPECT_TRUE(failures(notices)[0].starts_with("reading the logs folder " + path_text(folder) + ": "));
    } else {
      EXPECT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Failed{text}});
      EXPECT_EQ(failures(notices), std::vector<std::string>{text});
    }
    EXPECT_EQ(uploader->health().last_failure, std::nullopt);  // no upload failed

    c.mend(folder);
    settle(*uploader);
    EXPECT_EQ(uploader->health().folder, FolderHealth{FolderHealth::Fine{}});
    EXPECT_EQ(recovered(notices), 1);
    agent::platform::override_file_identity(top.path(), std::nullopt);
  }
}

TEST_F(LiveUpload, RefusedSignInStopsForGood) {
  // An ordinary failure to get a pass leads to a wait and a retry. A signed-out answer stops the
  // uploader for good: later steps return the same Stopped, ask for no pass, and send nothing.
  testing_support::write_file(logs / "WoWCombatLog.txt", "x\n");
  passes->failure = PassError::failed("can't reach Morvish");
  auto uploader = make(options());
  Step first = uploader->step(notices);
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(failures(notices), std::vector<std::string>{"can't reach Morvish"});

  passes->failure = PassError::signed_out("signed out");
  clock.advance(first.wait()->after);
  // The signed-out error's text becomes the reason in Stopped.
  EXPECT_EQ(uploader->step(notices), Step(Step::Stopped{"signed out"}));
  const int asked = passes->currents;
  testing_support::append_file(logs / "WoWCombatLog.txt", "y\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uploader->step(notices), Step(Step::Stopped{"signed out"}));
  // currents is unchanged after three more steps and new data, so the stopped uploader no longer
  // asks for a pass.
  EXPECT_EQ(passes->currents, asked);
  EXPECT_TRUE(processor.seen().empty());
}

TEST_F(LiveUpload, FollowedStreamTheProcessorHoldsOtherwiseStartsAfreshAtALineStart) {
  // The processor holds the followed name with the right version line, followed by 2000 foreign
  // bytes. The uploader resumes at cut + 2000. Once new data shows the mismatch, it starts a fresh
  // followed name at the next line start at or after that byte, keeping the same version line.
  const std::string log = short_log();
  const std::string version_line = log.substr(0, log.find('\n') + 1);
  const std::size_t cut = log.rfind('\n', 100000) + 1;
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, log.substr(0, cut));
  const std::string name = fmt::format("WoWCombatLog.f{}-{}.txt", cut, version_line.size());
  const std::string other = version_line + std::string(2000, 'o');
  processor.hold("s1", name, other);

  // Twenty minutes old: followed from its end at once.
  clock.set_system(std::chrono::system_clock::now() + 20min);
  auto uploader = make(options(StartMode::RecentOrEnd));
  settle(*uploader);
  EXPECT_TRUE(has(infos(notices), fmt::format("uploading {} (followed from byte {}), resuming at byte {}",
                                              path_text(path), cut, cut + 2000)));
  testing_support::append_file(path, log.substr(cut, 50000));
  settle(*uploader);

  // Searching from cut + 1999 means that if byte cut + 1999 is itself '\n', the fresh start is cut
  // + 2000 exactly. Otherwise it is the byte after the next line feed.
  const std::uint64_t start = log.find('\n', cut + 2000 - 1) + 1;
  const std::string fresh = fmt::format("WoWCombatLog.f{}-{}.txt", start, version_line.size());
  EXPECT_TRUE(has(infos(notices), fmt::format("the processor has a different {}: uploading {} from byte {} as {}", name,
                                              path_text(path), start, fresh)));
  EXPECT_EQ(held(name), other);
  EXPECT_EQ(held(fresh), version_line + log.substr(start, cut + 50000 - start));
}

TEST_F(LiveUpload, FollowedStreamShortOfItsFirstLineGetsItFromTheLogOrIsSkipped) {
  // The processor holds only 20 of the version line's 39 bytes under f5000-39. If those 39 bytes
  // sit just before byte 5000 in the log, the agent finishes the line from the log and sends the
  // tail. If not, it skips the rest of the stream.
  const std::string version_line = "1/2 00:00:00.000  COMBAT_LOG_VERSION,9\n";
  std::string lines;
  for (int i = 0; lines.size() < 5000; ++i) lines += fmt::format("1/2 00:00:00.000  SPELL_CAST,{}\n", i);
  // Trimmed so the lines plus the 39-byte line end exactly at byte 5000. The last byte is made a
  // line feed, as in lines_of.
  lines.resize(5000 - version_line.size());
  lines.back() = '\n';
  const std::string tail = "1/2 00:00:01.000  SPELL_CAST,tail\n";
  const std::string name = fmt::format("WoWCombatLog.f5000-{}.txt", version_line.size());
  for (bool has_line : {true, false}) {
    SCOPED_TRACE(has_line);
    TempDir folder;
    agent::platform::override_file_identity(folder.path(), true);
    // The version line just before byte 5000, or a line of another length.
    const std::string before =
        has_line ? lines + version_line : lines + std::string(version_line.size() - 1, 'x') + "\n";
    ASSERT_EQ(before.size(), 5000u);
    testing_support::write_file(folder / "WoWCombatLog.txt", before + tail);
    passes->session = has_line ? 51 : 52;
    passes->issue();
    const std::string sid = passes->pass.session_id;
    // 20 bytes is less than the 39-byte prefix, so the stream is missing part of its first line.
    processor.hold(sid, name, version_line.substr(0, 20));
    Options o = options();
    o.logs_folder = folder.path();
    o.names_file.reset();
    notices.clear();
    auto uploader = make(o);
    settle(*uploader);
    if (has_line) {
      EXPECT_EQ(processor.held(sid, name), version_line + tail);
    } else {
      EXPECT_TRUE(has(infos(notices), fmt::format("the processor's {} is missing its first line, which this agent no "
                                                  "longer has: skipping the rest of it",
                                                  name)));
      EXPECT_EQ(processor.held(sid, name), version_line.substr(0, 20));
      EXPECT_TRUE(uploader->current_file()->skipped);
    }
    agent::platform::override_file_identity(folder.path(), std::nullopt);
  }
}

TEST_F(LiveUpload, PassesFromTheAgentApiCarryTheUploadUntilTheSignInIsRefused) {
  testing_support::StandIn api;
  std::string token;
  auto from_api = api_passes(api, token);

  const std::string log = short_log();
  testing_support::write_file(logs / "WoWCombatLog.txt", log.substr(0, 300000));
  Uploader uploader(options(), std::move(from_api), clock);
  settle(uploader);
  ASSERT_EQ(api.sessions().size(), 1u);
  const std::string session = api.sessions()[0].id;
  EXPECT_EQ(uploader.session_id(), session);
  EXPECT_EQ(processor.held(session, "WoWCombatLog.txt"), log.substr(0, 300000));

  // A pass that ran out is refreshed and the upload goes on.
  api.expire_passes();
  testing_support::append_file(logs / "WoWCombatLog.txt", log.substr(300000, 100000));
  settle(uploader);
  EXPECT_EQ(processor.held(session, "WoWCombatLog.txt"), log.substr(0, 400000));
  EXPECT_TRUE(failures(notices).empty());

  // Signed out elsewhere: the next refused pass stops the uploader.
  api.expire_passes();
  api.revoke(token);
  testing_support::append_file(logs / "WoWCombatLog.txt", log.substr(400000));
  auto steps = settle(uploader);
  ASSERT_TRUE(steps.back().stopped());
  // A stopped uploader keeps returning the same Stopped step.
  EXPECT_EQ(uploader.step(notices), steps.back());
  EXPECT_EQ(processor.held(session, "WoWCombatLog.txt"), log.substr(0, 400000));
  // Clears the hook that holds api by reference before api is destroyed at the end of the test.
  processor.admit_with(nullptr);
}

// ---- Starting a file on the processor ---------------------------------------------

TEST_F(LiveUpload, StartingALogNearThePassesEndAsksTheAgentApiOnceAtMost) {
  // After the clock moves into the pass's renewal margin, with the API failing every session POST,
  // starting a new log still uses the old pass. It asks the API for a new one only once.
  testing_support::StandIn api;
  std::string token;
  auto from_api = api_passes(api, token);
  const std::string log = short_log();
  testing_support::write_file(logs / "WoWCombatLog-1.txt", log.substr(0, 100000));
  Uploader uploader(options(), std::move(from_api), clock);
  settle(uploader);
  ASSERT_EQ(api.sessions().size(), 1u);
  const std::string pass_path = "/v1/agent/sessions/" + api.sessions()[0].id + "/pass";

  // In the pass's last minutes, with the agent API down: the old pass still
  // serves, and one start asks for a new one once.
  clock.advance(std::chrono::seconds(3600 - agent::upload::renew_margin_seconds + 60));
  api.fail("POST", "/v1/agent/sessions/*", testing_support::Failure{.status = 503, .times = 0});
  testing_support::write_file(logs / "WoWCombatLog-2.txt", log.substr(0, 1000));
  api.clear_requests();
  ASSERT_TRUE(uploader.step(notices).busy());
  ASSERT_TRUE(has(infos(notices), fmt::format("uploading {}", path_text(logs / "WoWCombatLog-2.txt"))));
  // Exactly one request to the pass path: the start tried to renew once and then went on with the
  // pass it had.
  EXPECT_EQ(api.requests_to(pass_path).size(), 1u);
  processor.admit_with(nullptr);
}

TEST_F(LiveUpload, StartPicksTheRemoteNameAndTheByteToGoOnFrom) {
  // The processor's files for one case: their name, their length in filler bytes, and whether they
  // were marked finished.
  struct Held {
    std::string name;
    std::uint64_t bytes;
    bool finished = false;
  };
  struct Case {
    // from is the byte that following starts at, or 0 for a whole log. next is the first byte to
    // send. stored is what the processor reports for the chosen name. skip means no byte of this
    // file will be sent.
    std::string what;
    std::vector<Held> held;
    std::uint64_t from = 0;
    std::optional<std::string> version_line;
    bool restarted = false;
    std::string name;
    std::uint64_t next = 0;
    std::uint64_t stored = 0;
    bool skip = false;
    std::string notice;  // "{}" is the log's path
  };
  const std::string v31 = "1/2 00:00:00.000  COMBAT_LOG_VERSION,9\n";
  // Every followed name and offset below depends on this line being 39 bytes.
  ASSERT_EQ(v31.size(), 39u);
  // Worked resumes: 1,000,000 stored gives next 1,000,000 − 65,536 = 934,464. 40,000 stored is
  // under 64 KiB, so next is 0. A followed stream of 100,039 bytes holds the 39-byte line plus
  // 100,000 log bytes, so next is 5000 + 100,039 − 65,536 − 39 = 39,464, and the notice says byte
  // 105,000. A followed stream of 20 bytes, shorter than its line, resumes at byte 5000.
  const Case cases[] = {
      {"new whole", {}, 0, {}, false, "WoWCombatLog.txt", 0, 0, false, "uploading {}"},
      {"resumed",
       {{"WoWCombatLog.txt", 1000000}},
       0,
       {},
       false,
       "WoWCombatLog.txt",
       1000000 - 65536,
       1000000,
       false,
       "uploading {}, resuming at byte 1000000"},
      {"the later file decides",
       {{"WoWCombatLog.txt", 500, true}, {"WoWCombatLog.r2.txt", 100000}},
       0,
       {},
       false,
       "WoWCombatLog.r2.txt",
       100000 - 65536,
       100000,
       false,
       "uploading {}, resuming at byte 100000"},
      {"r1 is no generation",
       {{"WoWCombatLog.r1.txt", 5000}},
       0,
       {},
       false,
       "WoWCombatLog.txt",
       0,
       0,
       false,
       "uploading {}"},
      {"small file sent again from its start",
       {{"WoWCombatLog.txt", 40000}},
       0,
       {},
       false,
       "WoWCombatLog.txt",
       0,
       40000,
       false,
       "uploading {}, resuming at byte 40000"},
      {"finished",
       {{"WoWCombatLog.txt", 700, true}},
       0,
       {},
       false,
       "WoWCombatLog.txt",
       0,
       0,
       true,
       "{} is already uploaded, and finished: waiting for a new log"},
      {"restarted",
       {{"WoWCombatLog.txt", 700}, {"WoWCombatLog.r2.txt", 70}},
       0,
       {},
       true,
       "WoWCombatLog.r3.txt",
       0,
       0,
       false,
       "{} restarted: uploading it again as WoWCombatLog.r3.txt"},
      {"followed anew",
       {},
       5000,
       v31,
       false,
       "WoWCombatLog.f5000-39.txt",
       5000,
       0,
       false,
       "uploading {} from byte 5000, where it was when uploading started (as WoWCombatLog.f5000-39.txt)"},
      {"no version line",
       {},
       5000,
       {},
       false,
       "WoWCombatLog.txt",
       0,
       0,
       true,
       "{} has no COMBAT_LOG_VERSION line to follow it from: waiting for a new log"},
      {"followed resumed",
       {{"WoWCombatLog.f5000-39.txt", 100039}},
       9000,
       v31,
       false,
       "WoWCombatLog.f5000-39.txt",
       5000 + 100039 - 65536 - 39,
       100039,
       false,
       "uploading {} (followed from byte 5000), resuming at byte 105000"},
      {"followed stream short of its line",
       {{"WoWCombatLog.f5000-39.txt", 20}},
       0,
       {},
       false,
       "WoWCombatLog.f5000-39.txt",
       5000,
       20,
       false,
       "uploading {} (followed from byte 5000), resuming at byte 5000"},
  };
  int session = 100;
  const fs::path path = logs / "WoWCombatLog.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    passes->session = ++session;
    passes->issue();
    for (const Held& h : c.held) {
      // A held file of h.bytes copies of 'x'. Only its length and finished flag matter to the
      // start.
      processor.hold(passes->pass.session_id, h.name, std::string(h.bytes, 'x'));
      if (h.finished) processor.finish(passes->pass.session_id, h.name);
    }
    Options o = options();
    o.names_file.reset();
    auto uploader = make(o);
    notices.clear();
    // Calls start_file directly, without stepping, so only the choice of name and offsets is
    // checked. c.from and c.restarted come from the table.
    auto started =
        uploader->start_file(Work::Start{std::nullopt, path, c.version_line, 1, c.from, c.restarted}, notices);
    ASSERT_TRUE(started) << started.error();
    const auto& r = *uploader->remote();
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.base_name, "WoWCombatLog.txt");
    EXPECT_EQ(r.next, c.next);
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_EQ(r.skip, c.skip);
    EXPECT_EQ(infos(notices), std::vector<std::string>{fmt::format(fmt::runtime(c.notice), path_text(path))});
  }
}

TEST_F(LiveUpload, ProcessorFilesThatContinueTheLogAreTheBaseNameItsGenerationsAndItsFollowedNames) {
  // Each case holds one 100-byte file. The start takes it as this log's file only if it continues
  // WoWCombatLog.txt. A continuing name is resumed with 100 stored bytes. Any other name leaves
  // the plain name with nothing stored.
  struct Case {
    std::string held;
    bool continues;
  };
  const std::string long_base = std::string(116, 'a') + ".txt";
  // Generation numbers run from 2 to the largest 32-bit value. A followed name needs a start no
  // larger than the accepted maximum, and a line length from 1 to 4096. A followed name built on a
  // generation name does not continue the base.
  const Case cases[] = {
      {"WoWCombatLog.txt", true},
      {"WoWCombatLog.r2.txt", true},
      {"WoWCombatLog.r4294967295.txt", true},
      {"WoWCombatLog.r4294967296.txt", false},  // past 32 bits
      {"WoWCombatLog.r1.txt", false},
      {"WoWCombatLog.r.txt", false},
      {"WoWCombatLog.r-2.txt", false},
      {"WoWCombatLog.r2", false},  // without the extension
      {"WoWCombatLogs.r2.txt", false},
      {"WoWCombatLog.f5000-39.txt", true},
      {"WoWCombatLog.f1099511627776-4096.txt", true},  // the largest start and line
      {"WoWCombatLog.f1099511627777-40.txt", false},
      {"WoWCombatLog.f5000-4097.txt", false},
      {"WoWCombatLog.f5000-0.txt", false},
      {"WoWCombatLog.f5000.txt", false},
      {"WoWCombatLog.f-39.txt", false},
      {"WoWCombatLog.r2.f5000-39.txt", false},  // a followed name of another base
      {"Other.f5000-39.txt", false},
  };
  const fs::path path = logs / "WoWCombatLog.txt";
  int session = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    passes->session = ++session;
    passes->issue();
    processor.hold(passes->pass.session_id, c.held, std::string(100, 'x'));
    Options o = options();
    o.names_file.reset();
    auto uploader = make(o);
    notices.clear();
    ASSERT_TRUE(uploader->start_file(Work::Start{std::nullopt, path, std::nullopt, 1, 0, false}, notices));
    EXPECT_EQ(uploader->remote()->name, c.continues ? c.held : "WoWCombatLog.txt");
    EXPECT_EQ(uploader->remote()->stored, c.continues ? 100u : 0u);
  }
  // A long base name's followed names have a cut stem.
  passes->session = ++session;
  passes->issue();
  // 116 + 4 bytes of base plus the 18-byte suffix would make 138 bytes, so the stem is cut until
  // the name is exactly 128 bytes.
  const std::string followed = agent::upload::followed_name(long_base, 123456789, 40);
  ASSERT_EQ(followed.size(), 128u);
  processor.hold(passes->pass.session_id, followed, std::string(100, 'x'));
  Options o = options();
  o.names_file.reset();
  auto uploader = make(o);
  ASSERT_TRUE(uploader->start_file(Work::Start{std::nullopt, logs / long_base, std::nullopt, 1, 0, false}, notices));
  EXPECT_EQ(uploader->remote()->name, followed);
  // The start parses the start byte and line length back out of the cut name, so the cut does not
  // lose them.
  EXPECT_EQ(uploader->remote()->from, 123456789u);
  EXPECT_EQ(uploader->remote()->prefix_len, 40u);
}

TEST_F(LiveUpload, NamesInUseBelongToOneSession) {
  // With the plain name and r2 held, a restarted log takes r3. When the pass moves to s2, the
  // names in use are cleared, so the next restart takes r2 again in the new session.
  const fs::path path = logs / "WoWCombatLog.txt";
  processor.hold("s1", "WoWCombatLog.txt", "x");
  processor.hold("s1", "WoWCombatLog.r2.txt", "x");
  Options o = options();
  o.names_file.reset();
  auto uploader = make(o);
  ASSERT_TRUE(uploader->start_file(Work::Start{std::nullopt, path, std::nullopt, 1, 0, true}, notices));
  EXPECT_EQ(uploader->remote()->name, "WoWCombatLog.r3.txt");
  EXPECT_EQ(uploader->names_in_use(),
            (std::set<std::string>{"WoWCombatLog.txt", "WoWCombatLog.r2.txt", "WoWCombatLog.r3.txt"}));

  // The pass now names another session: its names start afresh.
  passes->session = 2;
  passes->issue();
  ASSERT_TRUE(uploader->start_file(Work::Start{std::nullopt, path, std::nullopt, 2, 0, true}, notices));
  EXPECT_EQ(uploader->session_id(), "s2");
  // r2, because the new session holds nothing and a restart takes the first generation number.
  EXPECT_EQ(uploader->remote()->name, "WoWCombatLog.r2.txt");
  EXPECT_EQ(uploader->names_in_use(), (std::set<std::string>{"WoWCombatLog.r2.txt"}));
}

TEST_F(LiveUpload, StartNotesTheLogInTheNamesFileBeforeAnyByteGoesUp) {
  // After only the start step, the names file records the log under session s1, its key text and
  // the remote name. No POST has reached the processor yet.
  const fs::path path = logs / "WoWCombatLog.txt";
  testing_support::write_file(path, "line\n");
  auto uploader = make(options());
  ASSERT_TRUE(uploader->step(notices).busy());
  auto key = agent::follow::file_key(path);
  ASSERT_TRUE(key);
  auto names = agent::upload::read_names(names_file);
  ASSERT_EQ(names.uploads.size(), 1u);
  EXPECT_EQ(names.uploads[0], (agent::upload::Named{"s1", agent::upload::key_text(*key), "WoWCombatLog.txt", {}}));
  EXPECT_TRUE(posted(processor).empty());
}

TEST_F(LiveUpload, NewGenerationsTakeTheFirstFreeNumber) {
  // The numbers count up from 2 and skip those already used by this uploader. The generation goes
  // before a ".txt" ending, and otherwise at the end. "a.TXT" shows the ending is matched case for
  // case.
  Options o = options();
  auto uploader = make(o);
  EXPECT_EQ(uploader->new_generation("Log"), "Log.r2");
  EXPECT_EQ(uploader->new_generation("Log"), "Log.r3");
  EXPECT_EQ(uploader->new_generation("WoWCombatLog.txt"), "WoWCombatLog.r2.txt");
  EXPECT_EQ(uploader->new_generation("a.TXT"), "a.TXT.r2");
}

// ---- Helpers ------------------------------------------------------------------------

TEST(FollowedName, CutsTheStemToFitOneHundredTwentyEightBytes) {
  // Without an extension, the ".f" part goes at the end. With ".txt", it goes before the
  // extension.
  EXPECT_EQ(agent::upload::followed_name("Log", 5000, 31), "Log.f5000-31");
  EXPECT_EQ(agent::upload::followed_name("WoWCombatLog.txt", 0, 40), "WoWCombatLog.f0-40.txt");
  const std::string base = std::string(116, 'a') + ".txt";
  std::string name = agent::upload::followed_name(base, 123456789, 40);
  // 128 bytes minus the 18 of ".f123456789-40.txt" leaves 110 bytes of stem.
  EXPECT_EQ(name, std::string(110, 'a') + ".f123456789-40.txt");
  EXPECT_EQ(name.size(), 128u);
  // Never inside a character.
  const std::string wide = std::string(109, 'a') + "\xC3\xA9" + "bbbb.txt";
  // Cutting at 110 bytes would split the two-byte character at bytes 109 and 110, so the stem
  // drops back to 109 bytes.
  EXPECT_EQ(agent::upload::followed_name(wide, 123456789, 40), std::string(109, 'a') + ".f123456789-40.txt");
  // 20 digits and 4096 make a 27-byte suffix with no extension, leaving 101 bytes of stem.
  EXPECT_EQ(agent::upload::followed_name(std::string(200, 'a'), UINT64_MAX, 4096),
            std::string(128 - 27, 'a') + ".f18446744073709551615-4096");
}

// The file "ab\ncd" has line starts at 0 and 3, and it ends at 5 without a line feed. A byte that
// is already a line start is returned as it is. Otherwise the result is the byte after the next
// line feed, or the file's end when there is none.
TEST(LineStartFrom, GivesTheStartOfTheNextLine) {
  TempDir dir;
  testing_support::write_file(dir / "f", "ab\ncd");
  struct Case {
    std::uint64_t n;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 3}, {4, 5}, {5, 5}, {9, 8}};
  for (const Case& c : cases) EXPECT_EQ(agent::upload::line_start_from(dir / "f", c.n), c.start) << c.n;
  EXPECT_EQ(agent::upload::line_start_from(dir / "missing", 3), std::nullopt);
  // A line feed found after several blocks.
  testing_support::write_file(dir / "long", std::string(20000, 'x') + "\nz");
  // The line feed lies at byte 20,000, well past the first block read, so the search must go on
  // across blocks. The result is 20,001.
  EXPECT_EQ(agent::upload::line_start_from(dir / "long", 10), 20001u);
}

// Only whole lines count: a line must end with a line feed at or before the limit, and it must
// hold the marker with two spaces in front. Lines read backwards across an 8-KiB block must still
// match.
TEST(VersionLineBefore, LastWholeMarkedLineEndingByTheLimit) {
  TempDir dir;
  const std::string first = "1  COMBAT_LOG_VERSION,4\n";
  const std::string filler = std::string(9000, 'x') + "\n";
  // The marker straddles the 8-KiB read boundary.
  const std::string straddling =
      std::string(8192 - first.size() - filler.size() % 8192 - 5, 'y') + "  COMBAT_LOG_VERSION,9\n";
  const std::string single = "1 COMBAT_LOG_VERSION,5\n";
  // first is 24 bytes and filler 9001, so 9001 % 8192 = 809, and straddling gets 8192 − 24 − 809 −
  // 5 = 7354 'y's. It starts at 9025, so its marker begins 5 bytes before 16,384. single has one
  // space before the marker, so it does not count. The tail has no line feed.
  const std::string text = first + filler + straddling + single + "tail without line feed  COMBAT_LOG_VERSION";
  testing_support::write_file(dir / "log", text);
  const std::uint64_t straddling_end = first.size() + filler.size() + straddling.size();
  struct Case {
    std::uint64_t limit;
    std::optional<std::string> line;
  };
  // A limit one byte short of a line's end leaves that line out. A limit far past the file still
  // finds straddling, because single and the tail don't qualify.
  const Case cases[] = {
      {0, std::nullopt},
      {first.size() - 1, std::nullopt},  // the limit falls inside the line
      {first.size(), first},
      {straddling_end - 1, first},
      {straddling_end, straddling},
      {text.size() + 100, straddling},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::upload::version_line_before(dir / "log", c.limit), c.line) << c.limit;
  EXPECT_EQ(agent::upload::version_line_before(dir / "missing", 100), std::nullopt);
}

TEST(WrittenWithin, TheNewestLogsTimeAgainstTheWindow) {
  // Only files named as logs count. other.txt is written too but changes nothing. A log written 5
  // minutes ago is within 600 s, and one written 11 minutes ago is not. A missing folder or one
  // without logs gives false.
  TempDir dir;
  FakeClock clock;
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(agent::upload::written_within(dir / "missing", 600s, clock));
  clock.set_system(now);
  EXPECT_FALSE(agent::upload::written_within(dir.path(), 600s, clock));  // no logs
  testing_support::write_file(dir / "WoWCombatLog.txt", "x\n");
  testing_support::write_file(dir / "other.txt", "x\n");
  clock.set_system(now + 5min);
  EXPECT_TRUE(agent::upload::written_within(dir.path(), 600s, clock));
  clock.set_system(now + 11min);
  EXPECT_FALSE(agent::upload::written_within(dir.path(), 600s, clock));
  clock.set_system(now - 1h);  // written in the future
  EXPECT_FALSE(agent::upload::written_within(dir.path(), 600s, clock));
}

}  // namespace

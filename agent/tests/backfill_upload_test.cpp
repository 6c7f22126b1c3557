/*
 * Runs backfill's upload() against ProcessorStandIn, a local processor with scripted faults, and
 * checks the results where they land. It looks at the bytes the processor holds under each name,
 * the progress file, the list of logs uploaded whole, the events sent to the sink and the waits
 * asked of the sleeper. Bench builds one run's surroundings, Passes stands in for the session's
 * pass source and can play queued answers, and tests queue faults on the processor before running.
 * A last group drives carry_on, which puts a resumed backfill's logs in order after find has
 * judged them.
 */
#include "backfill/upload.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "follow.h"
#include "json_io.h"
#include "platform.h"
#include "testing/combat_log_writer.h"
#include "testing/laid_out.h"
#include "testing/processor_stand_in.h"
#include "testing/temp_dir.h"
#include "text.h"
#include "upload/protocol.h"

namespace agent::backfill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::combat_log;
using testing_support::lay_out;
using testing_support::ProcessorStandIn;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Fault = ProcessorStandIn::Fault;

// The window given to check and find; a log written to within it is judged recent instead of being
// uploaded.
constexpr std::chrono::seconds recent_window = 300s;

// The text of a log as the game wrote it: zcat's reading of a compressed one.
std::string text_of(const fs::path& path) {
  // Compressed logs are compared by their text, which is what the processor holds and what sent
  // and acknowledged count.
  return path.extension() == ".gz" ? testing_support::zcat(path) : read_file(path);
}

// Passes of one session, admitted by the processor; a queue of answers to
// play first.
class Passes final : public upload::PassSource {
 public:
  // pass_ is the answer given whenever nothing is queued.
  explicit Passes(upload::Pass pass) : pass_(std::move(pass)) {}

  std::string debug() const override { return "test passes"; }
  // Queued answers go out first, one per call. A queued pass also becomes the standing pass, which
  // lets a test switch sessions; a queued error leaves the standing pass as it was.
  upload::PassResult current() override {
    ++currents;
    if (!queued.empty()) {
      auto next = queued.front();
      queued.pop_front();
      if (next) pass_ = *next;
      return next;
    }
    return pass_;
  }
  // Counts refreshes so a test can check how often a fresh pass was asked for; the pass itself
  // stays the same.
  upload::PassResult refresh() override {
    ++refreshes;
    return pass_;
  }
  upload::PassResult restart() override { return pass_; }
  // opened_ is empty unless a test sets it, as the new-session test does.
  std::optional<upload::Opened> opened() const override { return opened_; }

  std::deque<upload::PassResult> queued;
  std::optional<upload::Opened> opened_;
  int currents = 0;
  int refreshes = 0;

 private:
  upload::Pass pass_;
};

// Keeps the events whose kind is the variant alternative at index, in order.
std::vector<Event> of_kind(const std::vector<Event>& events, std::size_t index) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.kind().index() == index) out.push_back(e);
  }
  return out;
}

// The texts of the Note events, in the order told; retrying does the same for Retrying events.
std::vector<std::string> notes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* n = e.get_if<Event::Note>()) out.push_back(n->text);
  }
  return out;
}

std::vector<std::string> retrying(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* r = e.get_if<Event::Retrying>()) out.push_back(r->text);
  }
  return out;
}

// One upload's surroundings: the processor, the session's passes and state,
// the events told and the waits asked for (none of them waited).
struct Bench {
  // Members are initialised in declaration order, and the next few each use one declared above:
  // the processor lives in dir, url comes from starting it, and the first pass and the state both
  // point at url.
  TempDir dir;
  ProcessorStandIn processor{dir / "processor"};
  std::string url = processor.start();
  Passes passes{upload::Pass{"s1", url, "t1"}};
  State state = State::make("http://server.test", "s1", url, "party", std::nullopt);
  fs::path agent = dir / "agent";
  fs::path state_path = agent / "backfill.json";
  fs::path done_path = agent / "backfilled.json";
  fs::path logs = dir / "Logs";
  std::vector<Event> events;
  std::vector<std::chrono::milliseconds> waits;
  // Set by a test to end the upload; options passes upload its address.
  std::atomic<bool> stop{false};
  // Called with each wait asked for, after it is noted.
  std::function<void()> on_wait;
  // The piece size. Successive POST offsets step by it: 65536 by default.
  std::uint64_t chunk = 64 * 1024;

  // Admits s1 with t1, the pass Passes gives out. u1 is the user that the tests expect in each
  // done-list entry.
  Bench() {
    processor.admit("s1", "t1");
    state.user = "u1";
  }

  // The sleeper records each wait and calls on_wait instead of sleeping, so backoffs are checked
  // without time passing; the sink collects every event.
  Options options() {
    return Options{
        .timeout = 10s,
        .passes = passes,
        .state = state,
        .sleeper =
            [this](std::chrono::milliseconds d) {
              waits.push_back(d);
              if (on_wait) on_wait();
            },
        .sink = [this](const Event& e) { events.push_back(e); },
        .state_path = state_path,
        .done_path = done_path,
        .chunk = chunk,
        .stop = &stop,
    };
  }

  std::expected<Summary, BackfillError> run(const std::vector<Log>& list) { return upload(list, options()); }

  // A log laid out a day old and judged as the job judges it.
  Log log(const std::string& name, std::string_view bytes) {
    const auto path = logs / name;
    lay_out(path, bytes);
    return judged(path);
  }
  // Judges the path with the shared recent window and the present time, as find does. A log judged
  // as a Why fails the test and shows its reason.
  Log judged(const fs::path& path) {
    auto judged = check(path, std::nullopt, {}, recent_window, std::chrono::system_clock::now());
    EXPECT_TRUE(std::holds_alternative<Log>(judged)) << path << ": " << std::get<Why>(judged).display();
    return std::get<Log>(judged);
  }

  // Where the POSTs went: (name, offset), in order.
  std::vector<std::pair<std::string, std::uint64_t>> posted() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& seen : processor.seen()) {
      if (seen.method != "POST") continue;
      const auto files = seen.target.find("/files/");
      const auto query = seen.target.find("?offset=");
      // For a target ending ".../files/NAME?offset=N", files + 7 skips "/files/" and query + 8
      // skips "?offset=", so the name is the text between them and the offset is what follows.
      out.emplace_back(seen.target.substr(files + 7, query - files - 7), std::stoull(seen.target.substr(query + 8)));
    }
    return out;
  }

  // The paths backfilled.json holds, with their byte counts and users.
  std::vector<std::tuple<fs::path, std::uint64_t, std::optional<std::string>>> done_list() const {
    auto list = backfilled(done_path);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::tuple<fs::path, std::uint64_t, std::optional<std::string>>> out;
    // If the list can't be read, the check above fails and the result is empty.
    for (const auto& d : list.value_or(std::vector<Done>{})) out.emplace_back(d.path, d.bytes, d.user);
    return out;
  }
};

// The logs' texts: the project's own, a night of keystone runs and the start
// of another night.
const std::string& encounters() { return testing_support::long_combat_log(); }
const std::string& small() { return testing_support::short_combat_log(); }

TEST(BackfillUpload, EveryLogEndsOnTheProcessorByteForByteThroughFaults) {
  Bench b;
  // Pieces of 256 KiB here, four times the default.
  b.chunk = 256 * 1024;
  std::vector<Log> list;
  list.push_back(b.log("WoWCombatLog-010124_100000.txt", encounters()));
  // A .txt.gz as the game's logs are kept compressed (CRLF lines, gzip -9
  // with a file name in it).
  const auto gz = b.logs / "WoWCombatLog-010224_100000.txt.gz";
  testing_support::lay_out_gzipped(gz, encounters());
  list.push_back(b.judged(gz));
  // Several members, as another tool appends them.
  const auto joined = b.logs / "WoWCombatLog-010324_100000.txt.gz";
  // Three gzip members back to back, with the text split at 1000 and 301000 bytes; the whole text
  // only arrives if reading goes on past each member's end.
  write_file(joined, upload::gzip(small().substr(0, 1000)) + upload::gzip(small().substr(1000, 300000)) +
                         upload::gzip(small().substr(301000)));
  list.push_back(b.judged(joined));
  // The processor holds another file under this one's name.
  list.push_back(b.log("WoWCombatLog-010424_100000.txt", small()));
  // The processor already holds a different text under this log's name in s1, so the log has to go
  // up under another name.
  b.processor.hold("s1", list.back().name, "1/4 10:00:00.000  COMBAT_LOG_VERSION,9 but another log\n");

  // The first status asked for fails; then, on the first piece, in order: a
  // server error, a dropped connection, an answer lost after the piece was
  // stored, a pass refused twice, the file finished part way.
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Status, .status = 500});
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500});
  b.processor.fail(Fault{.kind = Fault::Kind::Drop, .on = Fault::On::Piece});
  b.processor.fail(Fault{.kind = Fault::Kind::LoseAnswer, .on = Fault::On::Piece});
  b.processor.fail(Fault{.kind = Fault::Kind::Status,
                         .on = Fault::On::Piece,
                         .status = 401,
                         .body = R"({"error":"no","pass":"expired"})"},
                   2);
  // A 409 that reports the file finished at byte 1 makes the first log go up again, whole, under
  // an .r2 name.
  b.processor.fail(Fault{
      .kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = R"({"finished":true,"bytes":1})"});
  auto summary = b.run(list);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(summary->skipped.empty());
  EXPECT_TRUE(summary->refused.empty());
  // Every log was sent, with none skipped and none refused despite the faults.
  ASSERT_EQ(summary->sent.size(), list.size());

  // Each log is on the processor under the name the state records, whole.
  const auto state = State::load(b.state_path);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->finished);
  ASSERT_EQ(state->files.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = state->files[i];
    const auto text = text_of(list[i].path);
    EXPECT_EQ(entry.path, list[i].path);
    EXPECT_TRUE(entry.done);
    EXPECT_EQ(entry.acknowledged, text.size());
    EXPECT_TRUE(b.processor.held("s1", entry.name) == text) << entry.name << " isn't " << list[i].path;
    EXPECT_EQ(summary->sent[i], (std::pair<fs::path, std::uint64_t>{list[i].path, text.size()}));
  }
  EXPECT_EQ(state->files[0].name, "WoWCombatLog-010124_100000.r2.txt") << "finished part way: a new name";
  EXPECT_EQ(state->files[3].name, "WoWCombatLog-010424_100000.r2.txt") << "another file: a new name";
  // The two 401s in a row lead to a single refresh; the second is told as the pass being refused.
  EXPECT_EQ(b.passes.refreshes, 1) << "a 401 asks for a fresh pass, once a request";

  const auto told = notes(b.events);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], fmt::format("the processor finished WoWCombatLog-010124_100000.txt part way: uploading {} again, "
                                 "whole, as WoWCombatLog-010124_100000.r2.txt",
                                 list[0].path.string()));
  EXPECT_EQ(told[1], fmt::format("the processor has a different WoWCombatLog-010424_100000.txt: uploading {} as "
                                 "WoWCombatLog-010424_100000.r2.txt",
                                 list[3].path.string()));
  // The first log's first piece, at offset 0, as the retry texts name it.
  const std::string first_piece = fmt::format("{}/v1/sessions/s1/files/WoWCombatLog-010124_100000.txt?offset=0", b.url);
  const auto told_retrying = retrying(b.events);
  // The drop and the lost answer are told once each, or once when they read
  // alike (the connection shut before or after the whole piece was sent).
  ASSERT_GE(told_retrying.size(), 4u);
  ASSERT_LE(told_retrying.size(), 5u);
  EXPECT_EQ(told_retrying[0], fmt::format("asking {}/v1/sessions/s1: 500 the stand-in failed on purpose", b.url));
  EXPECT_EQ(told_retrying[1], fmt::format("uploading to {}: 500 the stand-in failed on purpose", first_piece));
  // Those in between, from the drop and the lost answer, are only checked for the piece's URL,
  // since their wording depends on when the connection shut.
  for (std::size_t i = 2; i + 1 < told_retrying.size(); ++i) {
    EXPECT_TRUE(told_retrying[i].starts_with(first_piece + ": ")) << told_retrying[i];
  }
  EXPECT_EQ(told_retrying.back(), fmt::format("{}: the processor refused the upload pass (expired)", first_piece));
  EXPECT_EQ(of_kind(b.events, 6).size(), 2u) << "recovered after the status, and once the piece was answered";

  // The list of logs uploaded whole holds each of them, for the state's user.
  std::vector<std::tuple<fs::path, std::uint64_t, std::optional<std::string>>> expected;
  // Each entry carries the log's size as judged, which for a compressed log is its file's length,
  // while sent counts its text.
  for (const auto& log : list) expected.emplace_back(log.path, log.size, "u1");
  EXPECT_EQ(b.done_list(), expected);
}

TEST(BackfillUpload, ResumesAndRenamesAsTheProcessorsCopyAllows) {
  const std::string& text = small();
  const std::string name = "WoWCombatLog-050524_100000.txt";
  const std::string r2 = "WoWCombatLog-050524_100000.r2.txt";
  using Posts = std::vector<std::pair<std::string, std::uint64_t>>;
  // A fault for the next piece: this status with this body.
  auto piece_fault = [](int status, const char* body) {
    return Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = status, .body = body};
  };
  // The note for a finished copy of the wrong length. "{{}}" comes out as "{}", which the loop
  // below fills with the log's path.
  auto finished_at = [&](std::size_t bytes) {
    return fmt::format(
        "the session has {} finished at byte {}, short of (or past) {{}}'s end: uploading it again, "
        "whole, as {}",
        name, bytes, r2);
  };
  struct Case {
    const char* what;
    std::function<void(Bench&)> arrange;
    // The first pieces' names and offsets.
    Posts first;
    // The name the log ends under; none: passed over with the reason.
    std::optional<std::string> ends_as;
    std::optional<Why> passed_over;
    // In the list of logs uploaded whole.
    bool noted = true;
    // The notes told, "{}" standing for the log's path.
    std::vector<std::string> told;
  };
  // Offsets move in 64 KiB pieces. With 100,000 bytes held, the upload resumes at 100000 - 65536 =
  // 34464, sending the last piece's worth again. 30,000 held is less than a piece, so it starts at
  // 0. 70,000 held under kept.txt resumes at 4464.
  const Case cases[] = {
      {"nothing held: from the start", [](Bench&) {}, {{name, 0}, {name, 65536}}, name},
      {"100,000 bytes held: from 64 KiB before them",
       [&](Bench& b) { b.processor.hold("s1", name, text.substr(0, 100000)); },
       {{name, 34464}, {name, 100000}},
       name},
      {"30,000 bytes held: from the start",
       [&](Bench& b) { b.processor.hold("s1", name, text.substr(0, 30000)); },
       {{name, 0}},
       name},
      {"finished where the log ends: already in the session, and noted",
       [&](Bench& b) {
         b.processor.hold("s1", name, text);
         b.processor.finish("s1", name);
       },
       {},
       {},
       Why{Why::InSession{}}},
      {"finished a byte short: again, whole, under a new name",
       [&](Bench& b) {
         b.processor.hold("s1", name, text.substr(0, text.size() - 1));
         b.processor.finish("s1", name);
       },
       {{r2, 0}},
       r2,
       {},
       true,
       {finished_at(text.size() - 1)}},
      {"finished a byte past: again, whole, under a new name",
       [&](Bench& b) {
         b.processor.hold("s1", name, text + "x");
         b.processor.finish("s1", name);
       },
       {{r2, 0}},
       r2,
       {},
       true,
       {finished_at(text.size() + 1)}},
      {"more held than the log has, by more than 64 KiB: a new name",
       [&](Bench& b) { b.processor.hold("s1", name, text + std::string(70000, 'x')); },
       {{r2, 0}},
       r2,
       {},
       true,
       {fmt::format("the processor has more of {} than {{}} holds: uploading it as {}", name, r2)}},
      {"more held than the log has, by less: a new name once the log's end is reached",
       [&](Bench& b) { b.processor.hold("s1", name, text + "more"); },
       {{name, text.size() + 4 - 65536}, {r2, 0}},
       r2,
       {},
       true,
       {fmt::format("the processor has more of {} than {{}} holds: uploading it as {}", name, r2)}},
      {"409 differs with bytes: a new name, not a resume at them",
       [&](Bench& b) { b.processor.fail(piece_fault(409, R"({"differs":true,"finished":true,"bytes":5000})")); },
       {{name, 0}, {r2, 0}},
       r2,
       {},
       true,
       {fmt::format("the processor has a different {}: uploading {{}} as {}", name, r2)}},
      {"409 finished: a new name",
       [&](Bench& b) { b.processor.fail(piece_fault(409, R"({"finished":true,"bytes":5000})")); },
       {{name, 0}, {r2, 0}},
       r2,
       {},
       true,
       {fmt::format("the processor finished {} part way: uploading {{}} again, whole, as {}", name, r2)}},
      {"409 with bytes alone: on from there, without the 64 KiB again",
       [&](Bench& b) {
         b.processor.hold("s1", name, text.substr(0, 100000));
         b.processor.fail(piece_fault(409, R"({"bytes":100000})"));
       },
       {{name, 34464}, {name, 100000}, {name, 165536}},
       name},
      {"a name the session's entry records is kept",
       [&](Bench& b) {
         b.state.files.push_back(FileState{b.logs / name, "kept.txt", 0, false, text.size()});
         b.processor.hold("s1", "kept.txt", text.substr(0, 70000));
       },
       {{"kept.txt", 4464}},
       "kept.txt"},
      {"done in the session already: passed over unasked",
       [&](Bench& b) {
         b.state.files.push_back(FileState{b.logs / name, name, text.size(), true, text.size()});
       },
       {},
       {},
       Why{Why::InSession{}},
       false},
      {"a fifth new name: refused",
       [&](Bench& b) {
         for (int i = 0; i < 5; ++i) b.processor.fail(piece_fault(409, R"({"differs":true})"));
       },
       {{name, 0}, {r2, 0}, {r2, 0}, {r2, 0}, {r2, 0}},
       {},
       Why{Why::Refused{"renamed 4 times in this session"}},
       false,
       {fmt::format("the processor has a different {}: uploading {{}} as {}", name, r2),
        fmt::format("the processor has a different {}: uploading {{}} as {}", r2, r2),
        fmt::format("the processor has a different {}: uploading {{}} as {}", r2, r2),
        fmt::format("the processor has a different {}: uploading {{}} as {}", r2, r2)}},
      {"400: refused with the status and the processor's words",
       [&](Bench& b) { b.processor.fail(piece_fault(400, R"({"error":"not a log"})")); },
       {{name, 0}},
       {},
       Why{Why::Refused{"400 not a log"}},
       false},
      {"413: refused",
       [&](Bench& b) { b.processor.fail(piece_fault(413, R"({"error":"too big"})")); },
       {{name, 0}},
       {},
       Why{Why::Refused{"413 too big"}},
       false},
      {"415 without words: the status and a blank",
       [&](Bench& b) { b.processor.fail(piece_fault(415, "{}")); },
       {{name, 0}},
       {},
       Why{Why::Refused{"415 "}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto log = b.log(name, text);
    // A second log goes on after the first, whatever became of it.
    const auto next = b.log("WoWCombatLog-050624_100000.txt", combat_log("next\n"));
    c.arrange(b);
    auto summary = b.run({log, next});
    ASSERT_TRUE(summary) << summary.error().display();

    auto posted = b.posted();
    Posts first;
    // Keeps the first log's POSTs, as many as the case lists, leaving out the second log's.
    for (const auto& p : posted) {
      if (p.first != next.name && first.size() < c.first.size()) first.push_back(p);
    }
    EXPECT_EQ(first, c.first);
    // The second log's single POST always comes last, at offset 0.
    EXPECT_EQ(posted.back(), (std::pair<std::string, std::uint64_t>{next.name, 0}));

    const auto state = State::load(b.state_path);
    ASSERT_TRUE(state);
    ASSERT_FALSE(state->files.empty());
    const auto& entry = state->files.front();
    if (c.ends_as) {
      EXPECT_EQ(entry.name, *c.ends_as);
      EXPECT_TRUE(entry.done);
      EXPECT_EQ(entry.acknowledged, text.size());
      EXPECT_TRUE(b.processor.held("s1", *c.ends_as) == text);
      ASSERT_EQ(summary->sent.size(), 2u);
      EXPECT_EQ(summary->sent[0], (std::pair<fs::path, std::uint64_t>{log.path, text.size()}));
      EXPECT_TRUE(summary->skipped.empty());
    } else {
      ASSERT_TRUE(c.passed_over);
      ASSERT_EQ(summary->skipped.size(), 1u);
      EXPECT_EQ(summary->skipped[0], (Skipped{log.path, *c.passed_over}));
      EXPECT_EQ(summary->sent.size(), 1u);
      // A log passed over as already in the session is done there; a refused one is not.
      EXPECT_EQ(entry.done, *c.passed_over == Why{Why::InSession{}});
    }
    auto done = b.done_list();
    // When the first log is noted, it joins the second in the done list; otherwise only the second
    // is there.
    EXPECT_EQ(done.size(), c.noted ? 2u : 1u);
    if (c.noted && !done.empty()) {
      EXPECT_EQ(std::get<0>(done.front()), log.path);
    }
    std::vector<std::string> told;
    // fmt::runtime because the text is only known at run time; its "{}" becomes the log's path.
    for (const auto& t : c.told) told.push_back(fmt::format(fmt::runtime(t), log.path.string()));
    EXPECT_EQ(notes(b.events), told);
  }
}

TEST(BackfillUpload, TransientFailuresAreToldOnceAndWaitedOutWithTheSharedBackoff) {
  Bench b;
  const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
  // A fault that lets the piece go through. It ends the run of failures before it, as the reset of
  // the waits shows.
  const Fault through{.kind = Fault::Kind::Slow, .on = Fault::On::Piece};
  // Seven 500s, then a 503 with a new text.
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500, .error = "down"}, 7);
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 503, .error = "busy"});
  b.processor.fail(through);
  // A 200 without a count and a 409 without any of its keys are failures too.
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 200, .body = "{}"});
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = "{}"});
  b.processor.fail(through);
  // The processor's own wish is honoured, up to 30 s.
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 503, .retry_after = "20"});
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 503, .retry_after = "99"});
  // The status request fails alike.
  b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Status, .status = 502, .error = "gateway"});
  // Passes: a plain failure twice, then a pass.
  b.passes.queued = {std::unexpected(upload::PassError::failed("no pass")),
                     std::unexpected(upload::PassError::failed("no pass"))};

  auto summary = b.run({log});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(b.processor.held("s1", log.name) == small());

  // Within a run of failures the wait starts at 1 s and doubles, capped at 30 s: 1, 2, 4, 8, 16,
  // then 30 for the rest. A success starts the next run at 1 s again. A Retry-After is used as
  // given up to the cap, so 99 becomes 30.
  const std::vector<std::chrono::milliseconds> expected{
      1s,  2s,                               // the pass
      1s,                                    // the status
      1s,  2s,  4s, 8s, 16s, 30s, 30s, 30s,  // seven 500s and a 503 on the first piece
      1s,  2s,                               // the second piece: afresh after a success
      20s, 30s,                              // the third: as asked, up to 30 s
  };
  EXPECT_EQ(b.waits, expected);
  auto piece_url = [&](int n) {
    return fmt::format("{}/v1/sessions/s1/files/{}?offset={}", b.url, log.name, n * 65536);
  };
  EXPECT_EQ(retrying(b.events), (std::vector<std::string>{
                                    "no pass",
                                    fmt::format("asking {}/v1/sessions/s1: 502 gateway", b.url),
                                    fmt::format("uploading to {}: 500 down", piece_url(0)),
                                    fmt::format("uploading to {}: 503 busy", piece_url(0)),
                                    fmt::format("uploading to {}: 200 ", piece_url(1)),
                                    fmt::format("uploading to {}: 409 ", piece_url(1)),
                                    fmt::format("uploading to {}: 503 the stand-in failed on purpose", piece_url(2)),
                                }));
  EXPECT_EQ(of_kind(b.events, 6).size(), 5u) << "one recovery after each run of failures";
}

TEST(BackfillUpload, EndsOnASignOutAStopOrAProgressFileThatCantBeKept) {
  {
    SCOPED_TRACE("signed out");
    Bench b;
    const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
    // The plain failure is waited out, and the signed-out answer then ends the upload with its
    // message as the error.
    b.passes.queued = {std::unexpected(upload::PassError::failed("offline")),
                       std::unexpected(upload::PassError::signed_out("not signed in to x: run morvish-agent login"))};
    auto summary = b.run({log});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), BackfillError{BackfillError::SignedOut{"not signed in to x: run morvish-agent login"}});
    EXPECT_EQ(summary.error().display(), "not signed in to x: run morvish-agent login");
  }
  {
    SCOPED_TRACE("stopped while waiting after a failure");
    Bench b;
    const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
    // Three 500s, with a fourth queued below; the second wait sets stop.
    b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500}, 3);
    int waits = 0;
    b.on_wait = [&] {
      if (++waits == 2) b.stop = true;
    };
    b.processor.fail(Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500});
    auto summary = b.run({log});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), BackfillError{BackfillError::Stopped{}});
    EXPECT_EQ(summary.error().display(), "stopped");
    EXPECT_EQ(b.posted().size(), 2u) << "nothing sent once the flag is set";
    const auto state = State::load(b.state_path);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->finished);
    // The stopped upload leaves its progress unfinished with the log still planned, so it can be
    // carried on later.
    EXPECT_EQ(state->planned, std::vector<fs::path>{log.path});
  }
  {
    SCOPED_TRACE("stopped between pieces");
    Bench b;
    const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
    // The sink is wrapped so that the first Progress event, which comes once a piece is
    // acknowledged, sets stop.
    const auto sink = b.options().sink;
    Options options = b.options();
    options.sink = [&](const Event& e) {
      sink(e);
      if (e.is<Event::Progress>()) b.stop = true;
    };
    auto summary = upload({log}, options);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), BackfillError{BackfillError::Stopped{}});
    const auto state = State::load(b.state_path);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->files.size(), 1u);
    EXPECT_EQ(state->files[0].acknowledged, 65536u) << "what the processor acknowledged is kept";
    EXPECT_FALSE(state->files[0].done);
  }
  {
    SCOPED_TRACE("a progress file that can't be written");
    Bench b;
    const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
    // A folder made inside state_path leaves a directory where the progress file goes, so the
    // first save fails before any piece is sent.
    fs::create_directories(b.state_path / "in the way");
    auto summary = b.run({log});
    ASSERT_FALSE(summary);
    ASSERT_TRUE(summary.error().is<BackfillError::KeepingProgress>());
    EXPECT_EQ(summary.error().display(),
              fmt::format("keeping the backfill's progress in {}: Is a directory", b.state_path.string()));
    EXPECT_TRUE(b.posted().empty());
  }
}

TEST(BackfillUpload, ANewSessionUploadsTheLogsOfTheOldOneAgain) {
  Bench b;
  const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
  // The log is already done in s1.
  b.state.files.push_back(FileState{log.path, log.name, small().size(), true, small().size()});
  b.state.dashboard_url = "https://morvish.test/uploads/s1";
  b.processor.admit("s2", "t2");
  // The next pass names s2, so s1 is gone. opened_ gives the new session's visibility and
  // dashboard, which the state takes over.
  b.passes.queued = {upload::Pass{"s2", b.url, "t2"}};
  b.passes.opened_ = upload::Opened{"s2", "private", "https://morvish.test/uploads/s2"};
  auto summary = b.run({log});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(notes(b.events), std::vector<std::string>{"the backfill session s1 is gone: carrying on in a new one, s2"});
  // The log went up again into s2 even though it was done in s1.
  EXPECT_TRUE(b.processor.held("s2", log.name) == small());
  const auto state = State::load(b.state_path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session, "s2");
  EXPECT_EQ(state->visibility, "private");
  EXPECT_EQ(state->dashboard_url, "https://morvish.test/uploads/s2");
  ASSERT_EQ(state->files.size(), 1u);
  EXPECT_TRUE(state->files[0].done);
}

TEST(BackfillUpload, AMovedLogGoesUpFromItsCopyUnderItsOwnName) {
  Bench b;
  // File identity is on, so file keys exist and the done entry carries one.
  platform::override_file_identity(b.dir.path(), true);
  const auto log = b.log("WoWCombatLog-050524_100000.txt", small());
  const auto copy = b.logs / "RaiderIOLogsArchive" / "WoWCombatLog-050524_100000.txt";
  fs::create_directories(copy.parent_path());
  // The log was judged first and is moved into an archive folder beside it afterwards.
  fs::rename(log.path, copy);
  // Gone without a copy: passed over.
  const auto gone = b.log("WoWCombatLog-050624_100000.txt", combat_log("gone\n"));
  fs::remove(gone.path);
  // A compressed log is never looked for elsewhere.
  const auto gz = b.logs / "WoWCombatLog-050724_100000.txt.gz";
  write_file(gz, upload::gzip(combat_log("gz\n")));
  auto gz_log = b.judged(gz);
  fs::create_directories(b.logs / "warcraftlogsarchive");
  fs::rename(gz, b.logs / "warcraftlogsarchive" / gz.filename());

  auto summary = b.run({log, gone, gz_log});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(b.processor.held("s1", log.name) == small());
  // sent keeps the log's original path, while the note and the done list name the copy.
  EXPECT_EQ(summary->sent, (std::vector<std::pair<fs::path, std::uint64_t>>{{log.path, small().size()}}));
  EXPECT_EQ(summary->skipped, (std::vector<Skipped>{{gone.path, Why{Why::Gone{}}}, {gz_log.path, Why{Why::Gone{}}}}));
  EXPECT_EQ(notes(b.events), std::vector<std::string>{fmt::format(
                                 "{} was moved to {} by another program (such as Raider.IO's client): uploading it "
                                 "from there",
                                 log.path.string(), copy.string())});
  auto list = backfilled(b.done_path);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path, copy) << "the file it was read from";
  EXPECT_TRUE(list->front().key);
  platform::override_file_identity(b.dir.path(), std::nullopt);
}

TEST(BackfillUpload, TheSummaryNamesTheSessionsFilesTheProcessorCouldntRead) {
  Bench b;
  const auto log = b.log("WoWCombatLog-050524_100000.txt", combat_log("a\n"));
  b.processor.set_error("s1", log.name, "line 2 isn't an event");
  // An error on a name this run didn't upload is left out of the summary.
  b.processor.set_error("s1", "someone-elses.txt", "not ours");
  auto summary = b.run({log});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->refused, (std::vector<std::pair<std::string, std::string>>{{log.name, "line 2 isn't an event"}}));
}

TEST(BackfillUpload, ADoneListThatCantBeKeptIsOnlyANote) {
  Bench b;
  const auto first = b.log("WoWCombatLog-050524_100000.txt", combat_log("a\n"));
  const auto second = b.log("WoWCombatLog-050624_100000.txt", combat_log("b\n"));
  fs::create_directories(b.agent);
  // A list with no files key: the first note_done says it started afresh and writes a new list.
  write_file(b.done_path, "{}");
  Options options = b.options();
  auto sink = options.sink;
  options.sink = [&](const Event& e) {
    sink(e);
    // Once the first log is noted, the list's place is taken by a folder.
    if (e.is<Event::Done>() && fs::is_regular_file(b.done_path)) {
      fs::remove(b.done_path);
      fs::create_directories(b.done_path / "in the way");
    }
  };
  auto summary = upload({first, second}, options);
  // Both logs count as sent: failures of the done list are told as notes, not returned as errors.
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->sent.size(), 2u);
  EXPECT_EQ(
      notes(b.events),
      (std::vector<std::string>{
          fmt::format("{} couldn't be read (missing \"files\"): started afresh", b.done_path.string()),
          fmt::format("couldn't note {} as uploaded in {}: Is a directory", second.path.string(), b.done_path.string()),
      }));
}

// A log whose path isn't UTF-8 goes up with the rest; the progress file
// keeps its path as it is shown.
TEST(BackfillUpload, ALogWhosePathIsntUtf8GoesUpWithTheRest) {
  Bench b;
  const auto odd = b.log("WoWCombatLog-050524_100000-\xff.txt", combat_log("odd\n"));
  const auto good = b.log("WoWCombatLog-050624_100000.txt", combat_log("good\n"));
  auto summary = b.run({odd, good});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->sent.size(), 2u);
  EXPECT_TRUE(b.processor.held("s1", odd.name) == combat_log("odd\n"));
  EXPECT_TRUE(b.processor.held("s1", good.name) == combat_log("good\n"));
  const auto saved = State::load(b.state_path);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->finished);
  // The progress file holds the shown form that path_text gives, not the raw bytes.
  EXPECT_EQ(saved->files[0].path, text::path_text(odd.path));
  EXPECT_EQ(b.done_list().size(), 2u);
}

// A log replaced by another file while it goes up: the processor gets the
// file that was opened, and the list of logs uploaded whole records that
// file (its key and length), not what lies at its path at the end.
TEST(BackfillUpload, TheDoneListRecordsTheFileThatWasRead) {
  // Runs once for a plain log and once for a compressed one.
  for (const bool gz : {false, true}) {
    SCOPED_TRACE(gz);
    Bench b;
    platform::override_file_identity(b.dir.path(), true);
    const auto path = b.logs / (gz ? "WoWCombatLog-050524_100000.txt.gz" : "WoWCombatLog-050524_100000.txt");
    if (gz) {
      testing_support::lay_out_gzipped(path, encounters());
    } else {
      lay_out(path, encounters());
    }
    const auto log = b.judged(path);
    const auto text = text_of(path);
    // The key and length of the file as laid out, taken before it is replaced.
    const auto key = follow::file_key(path);
    ASSERT_TRUE(key);
    const auto size = fs::file_size(path);

    Options options = b.options();
    auto sink = options.sink;
    bool replaced = false;
    options.sink = [&](const Event& e) {
      sink(e);
      // After the first piece, a new file takes the log's name.
      if (e.is<Event::Progress>() && !replaced) {
        replaced = true;
        write_file(b.logs / "new", std::string(132, 'x'));
        // rename swaps a new 132-byte file in at the path. The upload keeps the original file
        // open, so it goes on sending the original's text.
        fs::rename(b.logs / "new", path);
      }
    };
    auto summary = upload({log}, options);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(b.processor.held("s1", log.name) == text);
    auto list = backfilled(b.done_path);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // The entry has the original's key and length, not the replacement's.
    EXPECT_EQ(list->front().key, follow::key_text(*key));
    EXPECT_EQ(list->front().bytes, size);
    platform::override_file_identity(b.dir.path(), std::nullopt);
  }
}

// A log whose folder has gone (a drive pulled) when it is opened, or when
// its reading fails, may be back with the drive: it stays planned, is told as
// kept for later, and the upload isn't finished, so that it can be carried
// on. A log gone from a folder that is there, or whose reading fails while
// its folder is there, is passed over.
TEST(BackfillUpload, ALogWhoseFolderWentDuringTheUploadIsKeptForLater) {
  enum class When { Opened, ReadOn, ReadAgain };
  struct Case {
    const char* what;
    When when;
    bool drive_goes;                    // else the log itself goes, or its text is cut short
    const char* passed_over = nullptr;  // the start of the reason; none: kept for later
  } cases[] = {
      {"opened after its drive went", When::Opened, true},
      {"read on after its drive went", When::ReadOn, true},
      {"read again from its start after its drive went", When::ReadAgain, true},
      {"opened after it went from its folder", When::Opened, false, "isn't there any more"},
      {"read on with its folder there", When::ReadOn, false, "couldn't be read ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const auto first = b.dir / "A" / "WoWCombatLog-010124_100000.txt";
    lay_out(first, combat_log("a\n"));
    const auto first_log = b.judged(first);
    const auto drive = b.dir / "drive";
    // The second log is a .gz except in the Opened cases. The compressed long log is larger than
    // one piece, so it is read across several.
    const auto second =
        drive / "B" / (c.when == When::Opened ? "WoWCombatLog-010224_100000.txt" : "WoWCombatLog-010224_100000.txt.gz");
    if (c.when == When::Opened) {
      lay_out(second, combat_log("b\n"));
    } else {
      // Longer than a piece; when read on, cut short after its first pieces.
      const std::string whole = upload::gzip(encounters());
      // For ReadOn the gzip is cut in half, so reading fails part way whatever else happens.
      lay_out(second, c.when == When::ReadOn ? std::string_view(whole).substr(0, whole.size() / 2) : whole);
    }
    const auto second_log = b.judged(second);

    Options options = b.options();
    const auto sink = options.sink;
    bool went = false;
    options.sink = [&](const Event& e) {
      sink(e);
      if (went) return;
      const auto* progress = e.get_if<Event::Progress>();
      // Opened acts once the first log is done, before the second is opened; the other cases act
      // on the second log's first Progress.
      const bool now = c.when == When::Opened ? e.is<Event::Done>() : progress && progress->log.path == second;
      if (!now) return;
      went = true;
      if (c.drive_goes) {
        // Renaming the drive folder away makes the log's folder vanish, as a pulled drive would.
        fs::rename(drive, b.dir / "aside");
      } else if (c.when == When::Opened) {
        fs::remove(second);
      }
      // The processor wants the log from its start again.
      if (c.when == When::ReadAgain) {
        b.processor.fail(
            Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 409, .body = R"({"bytes":0})"});
      }
    };
    auto summary = upload({first_log, second_log}, options);
    ASSERT_TRUE(went);
    ASSERT_TRUE(summary) << summary.error().display();
    // Only the first log is sent in every case.
    EXPECT_EQ(summary->sent, (std::vector<std::pair<fs::path, std::uint64_t>>{{first, fs::file_size(first)}}));
    const auto state = State::load(b.state_path);
    ASSERT_TRUE(state);
    // planned keeps both logs, whether the second was kept for later or passed over.
    EXPECT_EQ(state->planned, (std::vector<fs::path>{first, second}));
    std::vector<fs::path> kept;
    for (const auto& e : b.events) {
      if (const auto* later = e.get_if<Event::Later>()) kept.push_back(later->log.path);
    }
    // When passed over, the log has a skip with its reason, there is no Later event, and the
    // upload is finished. When kept, there is no skip but one Later event, the upload isn't
    // finished and the second log is still left.
    if (c.passed_over) {
      ASSERT_EQ(summary->skipped.size(), 1u);
      EXPECT_EQ(summary->skipped[0].path, second);
      EXPECT_TRUE(summary->skipped[0].why.display().starts_with(c.passed_over)) << summary->skipped[0].why.display();
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(state->finished);
    } else {
      EXPECT_TRUE(summary->skipped.empty()) << summary->skipped[0].why.display();
      EXPECT_EQ(kept, std::vector<fs::path>{second});
      EXPECT_FALSE(state->finished);
      EXPECT_EQ(state->left(), std::vector<fs::path>{second});
    }
  }
}

// ---- Carrying on ---------------------------------------------------------------

class BackfillCarryOn : public ::testing::Test {
 protected:
  Time now() const { return std::chrono::system_clock::now(); }
  // Lays out a combat log with rest as its body under Logs.
  fs::path put(const std::string& name, std::string_view rest = "x\n") {
    const auto path = logs / name;
    lay_out(path, combat_log(rest));
    return path;
  }
  // names, when given, is a list of uploads that find checks logs against, as the second test
  // shows.
  Found found_of(const std::vector<fs::path>& paths, const std::optional<fs::path>& names = std::nullopt) {
    return find(paths, std::nullopt, names, recent_window, now());
  }
  static std::vector<fs::path> paths_of(const Found& found) {
    std::vector<fs::path> out;
    for (const auto& log : found.logs) out.push_back(log.path);
    return out;
  }

  TempDir dir;
  fs::path logs = dir / "Logs";
};

TEST_F(BackfillCarryOn, BegunLogsComeFirstInTheirSavedOrder) {
  const auto a = put("WoWCombatLog-010124_100000.txt");
  const auto b = put("WoWCombatLog-010224_100000.txt");
  const auto c = put("WoWCombatLog-010324_100000.txt");
  const auto d = put("WoWCombatLog-010424_100000.txt");
  const auto e = put("WoWCombatLog-010524_100000.txt");
  State state;
  state.planned = {a, b, c, d};
  // d and c were begun, b is done, a was planned but not begun, and e was never planned.
  state.files = {FileState{d, "d", 10, false, {}}, FileState{b, "b", 0, true, {}}, FileState{c, "c", 5, false, {}}};
  // The left paths, then a newly ticked one.
  auto found = found_of({a, c, d, e});
  carry_on(found, state, recent_window, now());
  EXPECT_EQ(paths_of(found), (std::vector<fs::path>{d, c, a, e}));
  EXPECT_TRUE(found.skipped.empty());
}

TEST_F(BackfillCarryOn, LogsPassedOverOrMovedSinceAreJudgedAgain) {
  platform::override_file_identity(dir.path(), true);
  const auto begun = put("WoWCombatLog-010124_100000.txt");
  const auto moved_begun = put("WoWCombatLog-010224_100000.txt", "moved begun\n");
  const auto moved_left = put("WoWCombatLog-010324_100000.txt", "moved left\n");
  const auto lost = put("WoWCombatLog-010424_100000.txt");
  const auto other = put("WoWCombatLog-010524_100000.txt");
  const auto archive = logs / "RaiderIOLogsArchive";
  fs::create_directories(archive);
  const auto size_of_moved_begun = fs::file_size(moved_begun);
  // One begun log moves into the archive under its own name, and one planned log moves there under
  // an added prefix; lost is deleted.
  fs::rename(moved_begun, archive / moved_begun.filename());
  fs::rename(moved_left, archive / ("Archive-" + moved_left.filename().string()));
  fs::remove(lost);

  // The live upload holds the begun log whole: the finding passes it over,
  // while the upload that began it must finish it.
  const auto key = follow::file_key(begun);
  ASSERT_TRUE(key);
  // An uploads list saying a live session holds the begun log whole: its file key and stored size
  // match the log's.
  json_io::Json names = {{"uploads", json_io::Json::array({{{"session", "live"},
                                                            {"file", follow::key_text(*key)},
                                                            {"name", "x.txt"},
                                                            {"stored", fs::file_size(begun)}}})}};
  write_file(dir / "uploads.json", names.dump(2));

  State state;
  state.planned = {begun, moved_begun, moved_left, lost, other};
  state.files = {FileState{begun, "a", 1, false, {}}, FileState{moved_begun, "b", 1, false, size_of_moved_begun},
                 FileState{lost, "d", 1, false, 99}};
  auto found = found_of(state.left(), dir / "uploads.json");
  // find keeps only other: begun is held by the live upload, and the rest aren't at their paths.
  ASSERT_EQ(found.logs.size(), 1u);
  carry_on(found, state, recent_window, now());

  // carry_on judges again the planned logs that find passed over. begun and the two moved logs
  // come back, in the order of files and then of planned, and found.skipped ends up holding lost
  // alone.
  EXPECT_EQ(paths_of(found), (std::vector<fs::path>{begun, moved_begun, moved_left, other}));
  EXPECT_EQ(found.skipped, (std::vector<Skipped>{{lost, Why{Why::Gone{}}}}));
  // A moved log keeps its old path and its own name.
  EXPECT_EQ(found.logs[1].name, "WoWCombatLog-010224_100000.txt");
  EXPECT_EQ(found.logs[2].name, "WoWCombatLog-010324_100000.txt");
  platform::override_file_identity(dir.path(), std::nullopt);
}

}  // namespace
}  // namespace agent::backfill

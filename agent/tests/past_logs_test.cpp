#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backfill/state.h"
#include "past_logs/job.h"
#include "past_logs/list.h"
#include "past_logs/visibility.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pl = agent::past_logs;
using agent::backfill::Why;

TEST(PastLogs, WindowWordingOfReasons) {
  struct Case {
    Why why;
    const char* text;
  } cases[] = {
      {{Why::NotALog{}}, "not a combat log"},
      {{Why::Modified{}}, "a folder of logs edited by another tool"},
      {{Why::Bak{}}, "a .bak copy"},
      {{Why::FirstLine{}}, "not a combat log (it doesn't start as the game's logs do)"},
      {{Why::Unreadable{"Permission denied"}}, "it couldn't be read"},
      {{Why::Gone{}}, "it was moved or deleted by another program"},
      {{Why::FolderUnreadable{"x"}}, "a folder that couldn't be looked through"},
      {{Why::Before{{2025, 8, 12}}}, "from before 2025-08-12"},
      {{Why::Uploaded{}}, "already uploaded from this computer"},
      {{Why::SameName{"/l/a.txt"}}, "a copy of another log being uploaded"},
      {{Why::Recent{}}, "the game is writing it (it goes up live)"},
      {{Why::InSession{}}, "already uploaded"},
      {{Why::Refused{"nope"}}, "Morvish couldn't take it"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::plain_why(c.why), c.text);
}

TEST(PastLogs, StatusShortReasons) {
  using S = pl::Status;
  struct Case {
    S status;
    std::optional<std::string> why_not;
  } cases[] = {
      {{S::Tickable{}}, {}},
      {{S::UploadedLive{}}, "Already uploaded"},
      {{S::InDoneList{}}, "Already uploaded"},
      {{S::BeingWritten{}}, "The game is writing it (it goes up live)"},
      {{S::Copy{"/l/a.txt"}}, "A copy of a log listed above"},
      {{S::NotALog{}}, "Not a combat log"},
      {{S::Bak{}}, "A .bak copy"},
      {{S::Unreadable{"gone"}}, "Couldn't be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.why_not(), c.why_not);
    pl::PastLog log{c.status, "/l/a.txt", "a.txt", 1, 2, {}, pl::Place::Logs};
    EXPECT_EQ(log.tickable(), !c.why_not.has_value());
  }
}

TEST(PastLogs, Visibility) {
  EXPECT_EQ(pl::Visibility::parse("party"), pl::Visibility::Party);
  EXPECT_EQ(pl::Visibility::parse("private"), pl::Visibility::Private);
  EXPECT_EQ(pl::Visibility::parse("public"), pl::Visibility::Public);
  for (const char* text : {"Party", " public", "private ", "", "PUBLIC"}) {
    EXPECT_EQ(pl::Visibility::parse(text), std::nullopt) << text;
  }
  EXPECT_EQ(pl::Visibility(pl::Visibility::Private).text(), "private");
  EXPECT_LT(pl::Visibility::Party, pl::Visibility::Public);
}

TEST(PastLogs, StoppedUploadThatCanBeCarriedOn) {
  agent::backfill::State state;
  state.server = "https://m.example";
  state.user = "u1";
  state.visibility = "public";
  state.files = {{"/l/a.txt", "a.txt", 10, true, 10}, {"/l/b.txt", "b.txt", 3, false, 9}};
  state.planned = {"/l/a.txt", "/l/b.txt", "/l/c.txt"};

  EXPECT_EQ(pl::Stopped::of(state, "https://m.example", "u1"), (pl::Stopped{"public", 1, 2}));
  EXPECT_EQ(pl::Stopped::of(state, "https://other.example", "u1"), std::nullopt);
  EXPECT_EQ(pl::Stopped::of(state, "https://m.example", "u2"), std::nullopt);

  auto no_user = state;
  no_user.user.reset();
  EXPECT_EQ(pl::Stopped::of(no_user, "https://m.example", "u1"), std::nullopt);

  auto finished = state;
  finished.finished = true;
  EXPECT_EQ(pl::Stopped::of(finished, "https://m.example", "u1"), std::nullopt);

  // Without planned paths the files not done are what's left.
  auto unplanned = state;
  unplanned.planned.clear();
  EXPECT_EQ(pl::Stopped::of(unplanned, "https://m.example", "u1"), (pl::Stopped{"public", 1, 1}));
  unplanned.files[1].done = true;
  EXPECT_EQ(pl::Stopped::of(unplanned, "https://m.example", "u1"), std::nullopt);
}

TEST(PastLogs, ProgressHelpers) {
  pl::Progress p;
  p.files = {
      {"/l/a.txt", "a.txt", {pl::FileStatus::Done{}}, 10, 100, false},
      {"/l/b.txt", "b.txt", {Why{Why::Refused{"x"}}}, 5, 0, false},
      {"/l/c.txt.gz", "c.txt.gz", {pl::FileStatus::Done{}}, 3, 50, true},
      {"/l/d.txt", "d.txt", {pl::FileStatus::Waiting{}}, 1, 0, false},
  };
  p.passed_over = {{"/l/e.bak", Why{Why::Bak{}}}};
  EXPECT_EQ(p.uploaded(), (std::pair<std::size_t, std::uint64_t>{2, 150}));
  ASSERT_NE(p.file("/l//b.txt"), nullptr);
  EXPECT_EQ(p.file("/l//b.txt")->name, "b.txt");
  EXPECT_EQ(p.file("/l/z.txt"), nullptr);
  auto all = p.all_passed_over();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "/l/e.bak");
  EXPECT_EQ(all[1], (std::pair<fs::path, Why>{"/l/b.txt", Why{Why::Refused{"x"}}}));

  // Only bytes changed: the progress differs.
  auto q = p;
  q.files[0].bytes = 101;
  EXPECT_NE(p, q);
}

TEST(PastLogs, JobEndsSayingUploadsAreNotAvailable) {
  testing_support::TempDir dir;
  pl::Spec spec{
      .server = agent::api::Server("http://127.0.0.1:9", agent::http::Client::Tray),
      .token = "token",
      .dir = dir.path(),
      .user = "u1",
      .request = {{dir / "WoWCombatLog-010124_120000.txt"}, false, pl::Visibility::Private},
  };
  auto job = pl::Job::start(spec);
  EXPECT_TRUE(job.has_thread());
  for (int i = 0; i < 2000 && !job.thread_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(job.thread_ended());

  auto progress = job.progress();
  ASSERT_TRUE(progress.stage.ended());
  const auto& ended = std::get<pl::Stage::Ended>(progress.stage.value);
  EXPECT_EQ(ended.outcome, (pl::Outcome{pl::Outcome::Failed{
                               "uploading older logs isn't available in this version of Morvish yet"}}));
  EXPECT_EQ(job.take_lines(), (std::vector<std::string>{
                                  "couldn't start the upload: uploading older logs isn't available in "
                                  "this version of Morvish yet"}));
  EXPECT_TRUE(job.take_lines().empty());

  // Cancelling an ended job doesn't mark it cancelling.
  job.cancel(pl::StopReason::Cancelled);
  EXPECT_FALSE(job.progress().cancelling);
  EXPECT_FALSE(fs::exists(dir / "backfill.json"));
}

}  // namespace

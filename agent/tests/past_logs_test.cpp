/*
 * Tests how past combat logs are found and described for a manual upload. The cases cover the
 * wording of skip reasons and statuses, visibility parsing, and listing the Logs folder with its
 * archive folders and any files the user chose. They also cover matching logs to earlier uploads
 * by file key or by path, the entries of a folder, a stopped upload that can be carried on, and
 * progress totals. list takes the Logs folder, the chosen paths, a names file, the done list, a
 * 300 s duration and the current time. It returns rows in a fixed order, each with a status and a
 * place.
 */
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backfill/state.h"
#include "follow.h"
#include "json_io.h"
#include "past_logs/job.h"
#include "past_logs/list.h"
#include "past_logs/visibility.h"
#include "platform.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"
#include "upload/protocol.h"

namespace {

namespace fs = std::filesystem;
namespace pl = agent::past_logs;
using agent::backfill::Why;
using namespace std::chrono_literals;
using testing_support::combat_log;
using testing_support::lay_out;

// plain_why gives the long wording of every skip reason; Before names its cut-off date as
// year-month-day.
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

// why_not is empty only for Tickable, and a log is tickable exactly when it has no why_not. Both
// kinds of earlier upload read "Already uploaded".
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
    // The other fields are arbitrary here; only the status is meant to decide tickable().
    pl::PastLog log{c.status, "/l/a.txt", "a.txt", 1, 2, {}, pl::Place::Logs};
    EXPECT_EQ(log.tickable(), !c.why_not.has_value());
  }
}

// parse accepts only the three exact lowercase words and rejects any change of case or stray
// blank. Party orders before Public.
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

// A Logs folder on the real disk whose files have file keys.
class PastLogList : public ::testing::Test {
 protected:
  // Forces file keys on for paths under the temp folder so list can match logs by key; TearDown
  // clears the override again.
  void SetUp() override { agent::platform::override_file_identity(dir.path(), true); }
  void TearDown() override { agent::platform::override_file_identity(dir.path(), std::nullopt); }

  // value() needs the file to exist and have a key, which SetUp arranges.
  std::string key_of(const fs::path& path) { return agent::follow::key_text(agent::follow::file_key(path).value()); }

  // A names file that holds these logs whole.
  fs::path names_file(const std::vector<fs::path>& held) {
    auto uploads = agent::json_io::Json::array();
    for (const auto& path : held) {
      // Each entry records the log as uploaded in session s1, keyed by its file key, with its
      // current size as the stored size.
      uploads.push_back({{"session", "s1"}, {"file", key_of(path)}, {"name", "n"}, {"stored", fs::file_size(path)}});
    }
    const auto path = dir / "uploads.json";
    testing_support::write_file(path, agent::json_io::Json{{"uploads", uploads}}.dump(2));
    return path;
  }

  testing_support::TempDir dir;
  fs::path logs = dir / "Logs";
};

TEST_F(PastLogList, ListsTheLogsFolderItsArchivesAndChosenFiles) {
  using S = pl::Status;
  const auto uploaded = logs / "WoWCombatLog-073124_235959.txt";
  const auto copy = logs / "Morvish archive" / "WoWCombatLog-073124_235959.txt.gz";
  const auto in_done_list = logs / "WoWCombatLog-080124_120000.txt";
  const auto raider = logs / "raiderIOlogsarchive" / "WoWCombatLog-060124_120000.txt";
  const auto raider_done = logs / "raiderIOlogsarchive" / "WoWCombatLog-060224_120000.txt";
  const auto wcl = logs / "WARCRAFTLOGSARCHIVE" / "WoWCombatLog-050124_120000.txt.gz";
  const auto writing = logs / "WoWCombatLog.txt";
  const auto writing_gz = logs / "WoWCombatLog-now.txt.gz";
  const auto grown = logs / "WoWCombatLog-grown.txt";
  const auto picked = dir / "picked" / "WoWCombatLog-p.txt";
  const auto readme = dir / "picked" / "readme.txt";
  const auto deleted = dir / "picked" / "WoWCombatLog-deleted.txt";
  const auto bak = dir / "picked" / "WoWCombatLog-x.txt.bak";

  // Every kind of file list meets is laid out here, and then the order, status and place of each
  // row is checked.
  lay_out(uploaded, combat_log("a\n"));
  lay_out(copy, agent::upload::gzip(combat_log("a\n")));
  lay_out(in_done_list, combat_log("b\n"));
  lay_out(raider, combat_log("c\n"));
  lay_out(raider_done, combat_log("cc\n"));
  lay_out(wcl, agent::upload::gzip(combat_log()));
  // A log in a subfolder of an archive folder isn't listed.
  lay_out(logs / "WARCRAFTLOGSARCHIVE" / "sub" / "WoWCombatLog-040124_120000.txt", combat_log());
  // The last argument is how long ago the file was written, as the ordering test below relies on.
  lay_out(writing, combat_log(), 10s);
  lay_out(writing_gz, agent::upload::gzip(combat_log()), 20s);
  lay_out(grown, combat_log("ddd\n"), 48h);
  // None of these appear in the list: a .bak in Logs, a file not named as a log, the Modified
  // folder, and the archive's lock and partial files.
  lay_out(logs / "WoWCombatLog-010224_201500.txt.bak", "x");
  lay_out(logs / "notes.txt", "x");
  lay_out(logs / "Modified" / "WoWCombatLog-m.txt", combat_log());
  lay_out(logs / "Morvish archive" / "archiving.lock", "");
  lay_out(logs / "Morvish archive" / "WoWCombatLog-090124_000000.txt.gz.partial", "x");
  lay_out(picked, combat_log(), 72h);
  lay_out(readme, "x", 1h);
  lay_out(bak, "x", 2h);

  // Done entries match by file key even under another path, and by path when they carry no key. A
  // recorded size smaller than the file means it grew, and the log is offered again.
  const std::vector<agent::backfill::Done> done{
      {"/elsewhere/WoWCombatLog-080124_120000.txt", fs::file_size(in_done_list), key_of(in_done_list), "u1"},
      {uploaded, fs::file_size(uploaded), key_of(uploaded), "u1"},
      {grown, fs::file_size(grown) - 1, key_of(grown), "u1"},         // it grew since
      {raider_done, fs::file_size(raider_done), std::nullopt, "u1"},  // no key: by path
  };
  // The chosen paths repeat picked and include a Logs file. Each shows only once, the Logs one
  // keeping its Logs place, and the deleted path still gets a row.
  const auto listed = pl::list(logs, {uploaded, picked, picked, readme, deleted, bak}, names_file({uploaded}), done,
                               300s, std::chrono::system_clock::now());

  struct Row {
    fs::path path;
    S status;
    pl::Place place;
  };
  // Undated rows come first, newest modification first. Rows with a name stamp follow, newest
  // stamp first, and the unreadable chosen file comes last. A stamp like 073124 reads as
  // 2024-07-31.
  const std::vector<Row> expected{
      {writing, {S::BeingWritten{}}, pl::Place::Logs},
      {writing_gz, {S::Tickable{}}, pl::Place::Logs},
      {readme, {S::NotALog{}}, pl::Place::Chosen},
      {bak, {S::Bak{}}, pl::Place::Chosen},
      {grown, {S::Tickable{}}, pl::Place::Logs},
      {picked, {S::Tickable{}}, pl::Place::Chosen},
      {in_done_list, {S::InDoneList{}}, pl::Place::Logs},
      {uploaded, {S::UploadedLive{}}, pl::Place::Logs},
      {copy, {S::Copy{uploaded}}, pl::Place::Archive},
      {raider_done, {S::InDoneList{}}, pl::Place::RaiderIo},
      {raider, {S::Tickable{}}, pl::Place::RaiderIo},
      {wcl, {S::Tickable{}}, pl::Place::WarcraftLogs},
      {deleted, {S::Unreadable{"No such file or directory"}}, pl::Place::Chosen},
  };
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i].path, expected[i].path) << i;
    EXPECT_EQ(listed[i].status, expected[i].status) << listed[i].path;
    EXPECT_EQ(listed[i].place, expected[i].place) << listed[i].path;
  }

  // Row 8 is the gzip archive copy of uploaded. Its time is its name stamp, 2024-07-31 23:59:59
  // read as UTC in Unix seconds, and it is marked a copy of the Logs log with the same stamp.
  const auto& copy_row = listed[8];
  EXPECT_EQ(copy_row.name, "WoWCombatLog-073124_235959.txt.gz");
  EXPECT_EQ(copy_row.size, fs::file_size(copy));
  EXPECT_EQ(copy_row.time, 1722470399);
  EXPECT_EQ(copy_row.date, (agent::backfill::Date{2024, 7, 31}));
  EXPECT_EQ(copy_row.status.why_not(), "A copy of a log listed above");
  // The deleted file has no size or time, and both read as zero.
  EXPECT_EQ(listed[12].size, 0u);
  EXPECT_EQ(listed[12].time, 0);
  EXPECT_EQ(listed[0].status.why_not(), "The game is writing it (it goes up live)");
}

// Morvish's own archive holds logs the live upload had whole: already
// uploaded, never ticked, while other tools' archives are offered.
TEST_F(PastLogList, LogsInMorvishsOwnArchiveAreAlreadyUploaded) {
  using S = pl::Status;
  // Archive folder names match in any letter case.
  const auto archived = logs / "Morvish archive" / "WoWCombatLog-073124_235959.txt.gz";
  const auto archived_too = logs / "MORVISH ARCHIVE" / "WoWCombatLog-080124_120000.txt.gz";
  const auto raider = logs / "RaiderIOLogsArchive" / "WoWCombatLog-060124_120000.txt.gz";
  const auto chosen = dir / "picked" / "WoWCombatLog-050124_120000.txt.gz";
  for (const auto& path : {archived, archived_too, raider, chosen}) {
    lay_out(path, agent::upload::gzip(combat_log(path.filename().string())));
  }
  // A chosen file inside the archive keeps the Archive place and reads as uploaded, while logs in
  // other tools' archives are tickable.
  const auto listed = pl::list(logs, {archived, chosen}, {}, {}, 300s, std::chrono::system_clock::now());
  const std::vector<std::tuple<fs::path, S, pl::Place>> expected{
      {archived_too, {S::UploadedLive{}}, pl::Place::Archive},
      {archived, {S::UploadedLive{}}, pl::Place::Archive},
      {raider, {S::Tickable{}}, pl::Place::RaiderIo},
      {chosen, {S::Tickable{}}, pl::Place::Chosen},
  };
  std::vector<std::tuple<fs::path, S, pl::Place>> got;
  for (const auto& log : listed) got.emplace_back(log.path, log.status, log.place);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(listed[0].status.why_not(), "Already uploaded");
}

// Name stamps outrank modification times: set_modified makes older look written in 2023, yet it
// still sorts by its 2024 stamp.
TEST_F(PastLogList, StampsOrderLogsWhateverTheirModificationTimes) {
  const auto older = logs / "WoWCombatLog-010124_000000.txt";
  const auto newer = logs / "WoWCombatLog-020124_000000.txt";
  const auto plain_old = logs / "WoWCombatLog-a.txt";
  const auto plain_new = logs / "WoWCombatLog-b.txt";
  lay_out(older, combat_log(), 1h);  // written last
  lay_out(newer, combat_log(), 48h);
  lay_out(plain_old, combat_log(), 72h);
  lay_out(plain_new, combat_log(), 24h);
  testing_support::set_modified(older, std::chrono::sys_days{std::chrono::year{2023} / 1 / 1});
  auto listed = pl::list(logs, {}, {}, {}, 300s, std::chrono::system_clock::now());
  std::vector<fs::path> order;
  for (const auto& l : listed) order.push_back(l.path);
  // The stamps (2024) put those two after the undated ones written lately.
  EXPECT_EQ(order, (std::vector<fs::path>{plain_new, plain_old, newer, older}));

  // Without a Logs folder only the chosen files are listed; a folder that
  // can't be read lists nothing.
  EXPECT_EQ(pl::list(std::nullopt, {plain_new}, dir / "none.json", {}, 300s, std::chrono::system_clock::now()).size(),
            1u);
  EXPECT_TRUE(pl::list(dir / "missing", {}, {}, {}, 300s, std::chrono::system_clock::now()).empty());
}

// On a volume without file keys (FAT, exFAT, FUSE) a log uploaded whole is
// known by its path, which backfilled.json keeps as it is shown: a path that
// isn't UTF-8 is matched to the log on disk all the same.
TEST(PastLogs, ALogUploadedWholeIsKnownByItsPathWithoutFileKeys) {
  for (const char* folder : {"Cafe", "Caf\xe9"}) {
    SCOPED_TRACE(folder);
    testing_support::TempDir dir;
    // File keys are turned off for this folder, so note_done stores the log with no key.
    agent::platform::override_file_identity(dir.path(), false);
    const auto logs = dir / folder;
    const auto log = logs / "WoWCombatLog-010124_100000.txt";
    lay_out(log, combat_log("a\n"));
    const auto done_file = dir / "agent" / "backfilled.json";
    // nullopt means note_done reported no error.
    EXPECT_EQ(agent::backfill::note_done(done_file, log, log, "u1"), std::nullopt);
    const auto done = agent::backfill::backfilled(done_file);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ(done->front().key, std::nullopt);

    const auto listed = pl::list(logs, {}, {}, *done, 300s, std::chrono::system_clock::now());
    // The override is cleared before asserting, so a failed ASSERT that returns early doesn't
    // leave it in place for later tests.
    agent::platform::override_file_identity(dir.path(), std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, pl::Status{pl::Status::InDoneList{}});
    EXPECT_EQ(listed[0].status.why_not(), "Already uploaded");
  }
}

// entries lists only a folder's direct entries, sorted by path, each with whether it is a folder.
// A link to a folder counts as a folder and a dangling link is left out. A missing path or a plain
// file gives nothing.
TEST_F(PastLogList, EntriesOfAFolder) {
  lay_out(logs / "b.txt", "x");
  lay_out(logs / "a" / "x.txt", "x");
  lay_out(logs / "c.txt", "x");
  fs::create_symlink(logs / "nowhere", logs / "dangling");
  fs::create_symlink(logs / "a", logs / "link-to-a");
  const std::vector<std::pair<fs::path, bool>> expected{
      {logs / "a", true}, {logs / "b.txt", false}, {logs / "c.txt", false}, {logs / "link-to-a", true}};
  EXPECT_EQ(pl::entries(logs), expected);
  EXPECT_TRUE(pl::entries(dir / "missing").empty());
  EXPECT_TRUE(pl::entries(logs / "b.txt").empty());
}

// Stopped::of reports a stopped upload only for the same server and user, with a user set, and
// when the upload isn't finished. It gives the visibility, the files done and the files left.
TEST(PastLogs, StoppedUploadThatCanBeCarriedOn) {
  agent::backfill::State state;
  state.server = "https://m.example";
  state.user = "u1";
  state.visibility = "public";
  state.files = {{"/l/a.txt", "a.txt", 10, true, 10}, {"/l/b.txt", "b.txt", 3, false, 9}};
  // Three planned paths with one done leave two, and c.txt counts even though it has no file
  // entry.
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
  // Once every file is done there is nothing left to carry on.
  EXPECT_EQ(pl::Stopped::of(unplanned, "https://m.example", "u1"), std::nullopt);
}

// uploaded() counts the Done files and sums their bytes, so 100 + 50 gives {2, 150}. file() finds
// a path despite a doubled slash. all_passed_over puts passed_over first, then files refused
// during the upload.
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

}  // namespace

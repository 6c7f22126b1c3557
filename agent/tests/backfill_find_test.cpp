/*
 * Tests how backfill finds combat logs to upload: sorting names into kinds, reading stamps and
 * first lines, making fresh names, judging single files, walking folders and finding logs another
 * program moved. check judges one file on disk into either a Log or a Why it was passed over. find
 * walks the given paths and folders into a Found that holds the logs kept and the paths skipped,
 * each told once, with no two kept logs sharing a name. The Laid fixture works in a temporary
 * folder whose files get file keys, and the names file written by names_file_holding refers to
 * those keys. override_listing_error makes a folder fail to list, and each test clears it after
 * the find it affects.
 */
#include "backfill/find.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "follow.h"
#include "json_io.h"
#include "platform.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"
#include "upload/protocol.h"

namespace agent::backfill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::combat_log;
using testing_support::lay_out;
using testing_support::TempDir;
using testing_support::testdata;
using testing_support::write_file;

// Files changed within this many seconds of now are Recent: 299 s old is recent, 301 s old isn't.
constexpr std::chrono::seconds window = 300s;

Time now() { return std::chrono::system_clock::now(); }

// A folder on the real disk whose files have file keys.
class Laid : public ::testing::Test {
 protected:
  // Files under the temporary folder get file keys for this test only; TearDown removes the
  // override so it can't leak into other tests.
  void SetUp() override { platform::override_file_identity(dir.path(), true); }
  void TearDown() override { platform::override_file_identity(dir.path(), std::nullopt); }

  // The names file holding the log whole, as the live upload leaves it.
  fs::path names_file_holding(const fs::path& log) {
    // The entry records the log's key and its size at this moment, so the log counts as held whole
    // only while it keeps that size.
    const auto key = follow::file_key(log);
    EXPECT_TRUE(key) << log;
    json_io::Json entry = {{"session", "s1"},
                           {"file", follow::key_text(key.value_or(0))},
                           {"name", "x.txt"},
                           {"stored", fs::file_size(log)}};
    json_io::Json names = {{"uploads", json_io::Json::array({entry})}};
    // Every call overwrites the same uploads.json, so only the latest log passed in is held.
    const auto path = dir / "uploads.json";
    write_file(path, names.dump(2));
    return path;
  }

  TempDir dir;
  fs::path logs = dir / "Logs";
};

std::string gz(std::string_view text) { return upload::gzip(text); }

TEST(BackfillFind, KindsOfFileNames) {
  struct Case {
    const char* path;
    Kind kind;
  } cases[] = {
      {"/l/WoWCombatLog-010224_201500.txt", Kind::Plain},
      {"/l/Archive-WoWCombatLog-010224_201500.txt", Kind::Plain},
      {"/l/WOWCOMBATLOG.TXT.GZ", Kind::Gz},
      {"/l/WoWCombatLog.txt.bak", Kind::Bak},
      {"/l/WoWCombatLog.txt.gz.bak", Kind::Bak},
      {"/l/CombatLog.txt", Kind::Other},
      {"/l/WoWCombatLog.txt.partial", Kind::Other},
      {"/l/WoWCombatLog.gz", Kind::Other},
      {"/l/WoWCombatLog.txt/", Kind::Plain},
      {"/", Kind::Other},
      {"", Kind::Other},
  };
  // Names match in any case, and an Archive- prefix still counts as plain. Any .bak ending is Bak.
  // A .partial ending or a .gz without .txt is Other, as are the root and an empty path, while a
  // trailing separator still gives Plain.
  for (const auto& c : cases) EXPECT_EQ(kind(c.path), c.kind) << c.path;
}

TEST(BackfillFind, StampsInNames) {
  struct Case {
    const char* name;
    std::optional<Date> date;
    std::int64_t time = 0;
  } cases[] = {
      {"WoWCombatLog-073124_235959.txt", Date{2024, 7, 31}, 1722470399},
      {"Archive-WoWCombatLog-010224_201500.txt", Date{2024, 1, 2}, 1704226500},
      {"WoWCombatLog-022924_120000.txt", Date{2024, 2, 29}, 1709208000},
      {"WoWCombatLog-073124_235959", Date{2024, 7, 31}, 1722470399},
      {"WoWCombatLog-022923_120000.txt", {}},  // 2023 has no 29 February
      {"WoWCombatLog-13012_120000.txt", {}},
      {"WoWCombatLog-133124_120000.txt", {}},
      {"WoWCombatLog-073124_240000.txt", {}},
      {"WoWCombatLog-073124_236000.txt", {}},
      {"WoWCombatLog-073124-235959.txt", {}},
      {"wowcombatlog-073124_235959.txt", {}},
      {"WoWCombatLog.txt", {}},
      {"WoWCombatLog-07312", {}},
  };
  // The stamp reads MMDDYY_HHMMSS after the prefix as a UTC time in 20YY. 073124_235959 is
  // 2024-07-31 23:59:59, one second before the 1722470400 of 1 August. Impossible dates or times,
  // a hyphen separator, a lowercase prefix or too few digits give nothing, and the .txt ending is
  // optional.
  for (const auto& c : cases) {
    auto got = stamp(c.name);
    ASSERT_EQ(got.has_value(), c.date.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->first, *c.date) << c.name;
      EXPECT_EQ(got->second, c.time) << c.name;
    }
  }
}

TEST(BackfillFind, FirstLines) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"the game's", combat_log("next\n"), true},
      {"with a byte-order mark", "\xEF\xBB\xBF" + combat_log(), true},
      {"CRLF", "1/2 20:15:00.000  COMBAT_LOG_VERSION,4,ADVANCED_LOG_ENABLED,1\r\n", true},
      {"no line feed at all", "1/2 20:15:00.000  COMBAT_LOG_VERSION,4", true},
      {"one space", "1/2 20:15:00.000 COMBAT_LOG_VERSION,4\n", false},
      {"no comma after it", "1/2 20:15:00.000  COMBAT_LOG_VERSION\n", false},
      {"another event first", "1/2 20:15:00.000  ZONE_CHANGE,1  COMBAT_LOG_VERSION,4\n", false},
      {"on the second line", "hello\n1/2 20:15:00.000  COMBAT_LOG_VERSION,4\n", false},
      {"empty", "", false},
      {"a mark alone", "\xEF\xBB\xBF", false},
  };
  // Each case is checked both as a plain file and gzipped, and the two must agree. The first line
  // passes only when COMBAT_LOG_VERSION follows the time stamp after exactly two spaces, comes
  // first and is followed by a comma. A CRLF ending or no line feed at all still passes.
  for (const auto& c : cases) {
    const auto path = dir / "WoWCombatLog.txt";
    write_file(path, c.bytes);
    auto plain = first_line_ok(path, false);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(*plain, c.ok) << c.name;
    write_file(dir / "WoWCombatLog.txt.gz", gz(c.bytes));
    auto packed = first_line_ok(dir / "WoWCombatLog.txt.gz", true);
    ASSERT_TRUE(packed) << c.name;
    EXPECT_EQ(*packed, c.ok) << c.name << " (gzip)";
  }
  // A missing file is an error carrying not_found, not a false verdict.
  auto missing = first_line_ok(dir / "none.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(BackfillFind, FirstLinesTheGameWrote) {
  // Skipped unless the test data holding the game's own logs is present.
  MORVISH_NEEDS_TESTDATA("the first lines of logs the game itself wrote, in its older time stamp's form");
  EXPECT_EQ(first_line_ok(testdata("combat-logs/WoWCombatLog-encounters.txt.gz"), true), true);
  EXPECT_EQ(first_line_ok(testdata("combat-logs/WoWCombatLog.txt"), false), true);
}

TEST(BackfillFind, NewNames) {
  struct Case {
    const char* base;
    std::unordered_set<std::string> taken;
    const char* name;
  } cases[] = {
      {"WoWCombatLog-010224_201500.txt", {}, "WoWCombatLog-010224_201500.r2.txt"},
      {"WoWCombatLog-010224_201500.txt",
       {"WoWCombatLog-010224_201500.txt", "WoWCombatLog-010224_201500.r2.txt"},
       "WoWCombatLog-010224_201500.r3.txt"},
      {"notes", {}, "notes.r2"},
      {".txt", {}, ".r2.txt"},
      {"a.txt", {"a.r2.txt", "a.r3.txt"}, "a.r4.txt"},
  };
  // generation adds .rN before the last extension, starting at r2 and skipping taken names, even
  // when the base itself is free. A name with no extension gets it at the end, and a name made
  // only of a leading dot and an extension gets it in front.
  for (const auto& c : cases) EXPECT_EQ(generation(c.base, c.taken), c.name) << c.base;
}

// Many logs of one name (the game's unstamped WoWCombatLog.txt kept in many
// folders) each get a name of their own, the first free one in turn; a stop
// ends the naming, keeping nothing more. What the naming costs as their
// number grows is bench/naming_bench's to show.
TEST(BackfillFind, ManyLogsOfOneNameAreKeptUnderNamesOfTheirOwn) {
  constexpr std::size_t count = 500;
  std::vector<Log> sorted;
  auto add = [&](const std::string& folder, const std::string& name, bool gz) {
    // Each log sits in a folder of its own, with the same name and base, size 10, time 0 and no
    // date; gz marks the compressed one.
    sorted.push_back(Log{fs::path("/logs") / folder / name, name, name, 10, 0, {}, gz});
  };
  add("own", "WoWCombatLog.r3.txt", false);
  for (std::size_t i = 0; i < count; ++i) add(std::to_string(i), "WoWCombatLog.txt", false);
  add("gz", "WoWCombatLog.txt", true);

  Found found;
  // Names are given in order. The r3 log keeps its name and the first plain log keeps
  // WoWCombatLog.txt. The next takes r2; r3 is taken, so the one after takes r4, and so on, so 500
  // plain logs end at r501. The gzip log, whose name is already kept, is skipped, pointing at the
  // log that first held it.
  keep_named(sorted, found);
  ASSERT_EQ(found.logs.size(), count + 1);
  std::vector<std::string> names;
  for (const auto& log : found.logs) names.push_back(log.name);
  const std::vector<std::string> first{"WoWCombatLog.r3.txt", "WoWCombatLog.txt", "WoWCombatLog.r2.txt",
                                       "WoWCombatLog.r4.txt"};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), names.begin()));
  EXPECT_EQ(names.back(), fmt::format("WoWCombatLog.r{}.txt", count + 1));
  // No two kept logs share a name.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(found.skipped,
            (std::vector<Skipped>{{"/logs/gz/WoWCombatLog.txt", Why{Why::SameName{"/logs/0/WoWCombatLog.txt"}}}}));

  std::atomic<bool> stop{true};
  Found stopped;
  // A stop that is already set when the call begins keeps nothing and skips nothing.
  keep_named(sorted, stopped, &stop);
  EXPECT_EQ(stopped, Found{});
}

// One file judged alone: its name, content and age, the cut-off, whether the
// live upload holds it whole, and the verdict.
TEST_F(Laid, JudgingOneFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::seconds age;
    std::optional<Date> before;
    bool held_live;
    std::optional<Why> why;  // none: a log
  };
  const std::string log = combat_log("line\n");
  // By row: a stamp dated before the cut-off is Before, one dated on it isn't. A plain log held
  // whole is Uploaded. Under the window, or with a time in the future, a file is Recent, but gzip
  // copies face no window. A bad first line or an empty file is FirstLine. A .gz that isn't gzip
  // is Unreadable, with the decoder's message.
  const Case cases[] = {
      {"WoWCombatLog-073124_235959.txt", log, 24h, Date{2024, 8, 1}, false, Why{Why::Before{{2024, 8, 1}}}},
      {"WoWCombatLog-073124_235959.txt", log, 24h, Date{2024, 7, 31}, false, {}},
      {"WoWCombatLog-a.txt", log, 24h, {}, true, Why{Why::Uploaded{}}},
      {"WoWCombatLog-a.txt", log, 299s, {}, false, Why{Why::Recent{}}},
      {"WoWCombatLog-a.txt", log, 301s, {}, false, {}},
      {"WoWCombatLog-a.txt", log, -60s, {}, false, Why{Why::Recent{}}},
      {"WoWCombatLog-a.txt.gz", gz(log), 1s, {}, false, {}},
      {"WoWCombatLog-a.txt.gz", gz(log), 24h, {}, true, {}},  // a names-file entry only counts for plain logs
      {"WoWCombatLog-a.txt", "\xEF\xBB\xBF" + log, 24h, {}, false, {}},
      {"WoWCombatLog-a.txt", "1/2 20:15:00.000 COMBAT_LOG_VERSION,4\n", 24h, {}, false, Why{Why::FirstLine{}}},
      {"WoWCombatLog-a.txt", "", 24h, {}, false, Why{Why::FirstLine{}}},
      {"WoWCombatLog-a.txt.gz", log, 24h, {}, false, Why{Why::Unreadable{"incorrect header check"}}},
  };
  for (const auto& c : cases) {
    const auto path = logs / c.name;
    lay_out(path, c.bytes, c.age);
    Stored stored;
    // Only rows held live write a names file; the others are judged against an empty Stored.
    if (c.held_live) stored = upload::fully_stored(names_file_holding(path));
    auto judged = check(path, c.before, stored, window, now());
    if (c.why) {
      ASSERT_TRUE(std::holds_alternative<Why>(judged)) << c.name;
      EXPECT_EQ(std::get<Why>(judged), *c.why) << c.name << ": " << std::get<Why>(judged).display();
    } else {
      ASSERT_TRUE(std::holds_alternative<Log>(judged)) << c.name << ": " << std::get<Why>(judged).display();
    }
    // The file is removed so the next case starts from a folder without it.
    fs::remove(path);
  }

  // A log uploaded whole is a log again once it has grown by a byte.
  const auto grown = logs / "WoWCombatLog-b.txt";
  lay_out(grown, log);
  const auto stored = upload::fully_stored(names_file_holding(grown));
  EXPECT_EQ(std::get<Why>(check(grown, {}, stored, window, now())), Why{Why::Uploaded{}});
  // Appending refreshes the modification time, which alone would make the log Recent, so the time
  // is set back a day.
  testing_support::append_file(grown, "x");
  testing_support::set_modified(grown, std::chrono::system_clock::now() - 24h);
  EXPECT_TRUE(std::holds_alternative<Log>(check(grown, {}, stored, window, now())));

  // A path that doesn't exist is Unreadable, with the system's message.
  auto missing = check(logs / "WoWCombatLog-gone.txt", {}, {}, window, now());
  EXPECT_EQ(std::get<Why>(missing), Why{Why::Unreadable{"No such file or directory"}});
}

TEST_F(Laid, ALogsNameDateAndSize) {
  const auto gz_path = logs / "WoWCombatLog-073124_235959 (copy).txt.gz";
  const std::string packed = gz(combat_log());
  lay_out(gz_path, packed);
  // The kept name drops .gz and turns the space and parentheses into underscores. The size is that
  // of the compressed file, and the date and time come from the stamp.
  auto judged = check(gz_path, {}, {}, window, now());
  ASSERT_TRUE(std::holds_alternative<Log>(judged));
  EXPECT_EQ(std::get<Log>(judged),
            (Log{gz_path, "WoWCombatLog-073124_235959__copy_.txt", "WoWCombatLog-073124_235959__copy_.txt",
                 packed.size(), 1722470399, Date{2024, 7, 31}, true}));

  // Without a stamp: the modification time, as UTC.
  const auto plain = logs / "WoWCombatLog-022923_120000.txt";
  lay_out(plain, combat_log());
  // 022923 is no valid stamp, so noon of 2023-03-01 UTC is used: 1677672000.
  testing_support::set_modified(plain, std::chrono::sys_days{std::chrono::year{2023} / 3 / 1} + 12h);
  judged = check(plain, {}, {}, window, now());
  ASSERT_TRUE(std::holds_alternative<Log>(judged));
  EXPECT_EQ(std::get<Log>(judged).date, (Date{2023, 3, 1}));
  EXPECT_EQ(std::get<Log>(judged).time, 1677672000);
  EXPECT_FALSE(std::get<Log>(judged).gz);

  // Before 1970: dated so, its time 0.
  testing_support::set_modified(plain, std::chrono::sys_days{std::chrono::year{1969} / 12 / 31});
  judged = check(plain, {}, {}, window, now());
  EXPECT_EQ(std::get<Log>(judged).date, (Date{1969, 12, 31}));
  EXPECT_EQ(std::get<Log>(judged).time, 0);
}

// A Logs folder with other tools' archive folders, copies, .bak files, a
// Modified folder and logs that don't pass, given as one folder.
TEST_F(Laid, FindingAFolder) {
  // stamped, unstamped and deep all hold the contents a, yet each is kept: the same contents under
  // different paths aren't merged.
  const std::string a = combat_log("a\n"), b = combat_log("b\n"), c = combat_log("c\n");
  const auto stamped = logs / "WoWCombatLog-073124_235959.txt";
  const auto raider = logs / "RaiderIOLogsArchive" / "WoWCombatLog-073124_235959.txt";
  const auto wcl = logs / "warcraftlogsarchive" / "WoWCombatLog-073124_235959.txt";
  const auto copy = logs / "WoWCombatLog-073124_235959.txt.gz";
  const auto unstamped = logs / "WoWCombatLog-022923_120000.txt";
  const auto later_gz = logs / "WoWCombatLog-080124_000000.txt.gz";
  const auto uploaded = logs / "WoWCombatLog-060124_100000.txt";
  const auto deep = logs / "d1/d2/d3/d4/d5/d6/d7/d8/WoWCombatLog-deep.txt";
  lay_out(stamped, a);
  lay_out(raider, b);
  lay_out(wcl, c);
  lay_out(copy, gz(a));
  lay_out(unstamped, a);
  testing_support::set_modified(unstamped, std::chrono::sys_days{std::chrono::year{2023} / 3 / 1});
  // Only a second old, but gzip copies face no window, so it is kept.
  lay_out(later_gz, gz(b), 1s);
  lay_out(uploaded, c);
  // A file eight folders below logs is found; one folder deeper is neither found nor reported.
  lay_out(deep, a);
  lay_out(logs / "d1/d2/d3/d4/d5/d6/d7/d8/d9/WoWCombatLog-deeper.txt", a);
  lay_out(logs / "WoWCombatLog-010224_201500.txt.bak", a);
  // notes.txt met inside a folder is neither kept nor reported.
  lay_out(logs / "notes.txt", "notes");
  // A folder named modified in lower case is still skipped as Modified, its contents unread.
  lay_out(logs / "modified" / "WoWCombatLog-edited.txt", a);
  lay_out(logs / "WoWCombatLog-first.txt", "hello\n");
  lay_out(logs / "WoWCombatLog-recent.txt", a, 299s);

  // Only uploaded is held whole in the names file.
  auto found = find({logs}, {}, names_file_holding(uploaded), window, now());

  std::vector<std::pair<fs::path, std::string>> got;
  for (const auto& log : found.logs) got.emplace_back(log.path, log.name);
  // Logs run in time order. The three 073124 logs tie and go by path, so the archive-folder copy
  // keeps the plain name and the others get r2 and r3.
  const std::vector<std::pair<fs::path, std::string>> expected{
      {unstamped, "WoWCombatLog-022923_120000.txt"},
      // Equal times: by path, so the archive folder's copy comes first.
      {raider, "WoWCombatLog-073124_235959.txt"},
      {stamped, "WoWCombatLog-073124_235959.r2.txt"},
      {wcl, "WoWCombatLog-073124_235959.r3.txt"},
      {later_gz, "WoWCombatLog-080124_000000.txt"},
      {deep, "WoWCombatLog-deep.txt"},
  };
  EXPECT_EQ(got, expected);
  // base keeps the original name while name carries the added .r2.
  EXPECT_EQ(found.logs[2].base, "WoWCombatLog-073124_235959.txt");

  // The gzip copy is passed over in favour of the kept log whose name it shares, here raider.
  const std::vector<Skipped> skipped{
      {logs / "WoWCombatLog-010224_201500.txt.bak", Why{Why::Bak{}}},
      {logs / "modified", Why{Why::Modified{}}},
      {uploaded, Why{Why::Uploaded{}}},
      {logs / "WoWCombatLog-first.txt", Why{Why::FirstLine{}}},
      {logs / "WoWCombatLog-recent.txt", Why{Why::Recent{}}},
      {copy, Why{Why::SameName{raider}}},
  };
  EXPECT_EQ(found.skipped, skipped);
}

TEST_F(Laid, APlainLogBeatsItsGzipCopy) {
  const auto plain = logs / "WoWCombatLog-073124_235959.txt";
  const auto copy = dir / "elsewhere" / "WoWCombatLog-073124_235959.txt.gz";
  lay_out(plain, combat_log());
  lay_out(copy, gz(combat_log()));
  // Given in either order, the plain one goes up.
  for (const auto& given : {std::vector<fs::path>{copy, plain}, std::vector<fs::path>{plain, copy}}) {
    auto found = find(given, {}, {}, window, now());
    ASSERT_EQ(found.logs.size(), 1u);
    EXPECT_EQ(found.logs[0].path, plain);
    ASSERT_EQ(found.skipped.size(), 1u);
    EXPECT_EQ(found.skipped[0], (Skipped{copy, Why{Why::SameName{plain}}}));
    EXPECT_EQ(found.skipped[0].why.display(), "the same name as " + plain.string() + " (uploaded instead)");
  }
}

TEST_F(Laid, GivenPaths) {
  const auto log = logs / "WoWCombatLog-a.txt";
  lay_out(log, combat_log());
  fs::create_directories(dir / "links");
  // A link to the log, inside a folder that is given by its own path.
  fs::create_symlink(log, dir / "links" / "WoWCombatLog-link.txt");
  lay_out(dir / "notes.txt", "notes");
  lay_out(dir / "WoWCombatLog-a.txt.bak", "x");
  lay_out(dir / "Modified" / "WoWCombatLog-b.txt", combat_log());

  // The same log by any road is judged once.
  auto found =
      find({logs, logs, log, logs / ".." / "Logs" / "WoWCombatLog-a.txt", dir / "links"}, {}, {}, window, now());
  // The one log is kept under the path held in log.
  ASSERT_EQ(found.logs.size(), 1u);
  EXPECT_EQ(found.logs[0].path, log);
  EXPECT_TRUE(found.skipped.empty());

  // A Modified folder given by itself is looked through.
  const auto unreadable_folder = dir / "locked";
  fs::create_directories(unreadable_folder / "sub");
  lay_out(unreadable_folder / "WoWCombatLog-c.txt", combat_log());
  // The error holds only until it is cleared below, so later finds list this folder normally.
  override_listing_error(unreadable_folder, std::make_error_code(std::errc::permission_denied));
  // Given paths that aren't logs are reported, unlike such files met in a folder. A plain file is
  // NotALog and a .bak is Bak. A missing path, or one running through a file, is Unreadable. A
  // given folder that can't be listed is Unreadable too, not FolderUnreadable.
  found = find({dir / "notes.txt", dir / "WoWCombatLog-a.txt.bak", dir / "Modified", dir / "missing.txt",
                dir / "notes.txt" / "x", unreadable_folder},
               {}, {}, window, now());
  override_listing_error(unreadable_folder, std::nullopt);
  ASSERT_EQ(found.logs.size(), 1u);
  EXPECT_EQ(found.logs[0].path, dir / "Modified" / "WoWCombatLog-b.txt");
  const std::vector<Skipped> skipped{
      {dir / "notes.txt", Why{Why::NotALog{}}},
      {dir / "WoWCombatLog-a.txt.bak", Why{Why::Bak{}}},
      {dir / "missing.txt", Why{Why::Unreadable{"No such file or directory"}}},
      {dir / "notes.txt" / "x", Why{Why::Unreadable{"Not a directory"}}},
      {unreadable_folder, Why{Why::Unreadable{"Permission denied"}}},
  };
  EXPECT_EQ(found.skipped, skipped);

  // A sub-folder that can't be listed is a folder that couldn't be looked
  // through; what else is there still counts.
  override_listing_error(unreadable_folder / "sub", std::make_error_code(std::errc::io_error));
  found = find({unreadable_folder}, {}, {}, window, now());
  override_listing_error(unreadable_folder / "sub", std::nullopt);
  ASSERT_EQ(found.logs.size(), 1u);
  EXPECT_EQ(found.skipped,
            (std::vector<Skipped>{{unreadable_folder / "sub", Why{Why::FolderUnreadable{"Input/output error"}}}}));
  EXPECT_EQ(found.skipped[0].why.display(), "a folder that couldn't be looked through (Input/output error)");
}

// Links that lead back up: each folder is looked through once, so the walk
// ends at once and meets every file once; a stop ends it.
TEST_F(Laid, AFolderIsWalkedOnceHoweverManyLinksLeadBackToIt) {
  const auto top = logs / "WoWCombatLog-a.txt";
  const auto below = logs / "sub" / "WoWCombatLog-b.txt";
  lay_out(top, combat_log("a\n"));
  lay_out(below, combat_log("b\n"), 23h);
  lay_out(logs / "WoWCombatLog-a.txt.bak", "x");
  lay_out(logs / "sub" / "Modified" / "WoWCombatLog-c.txt", combat_log());
  // Two links back to logs and one from sub up to logs make loops.
  for (const char* name : {"self", "self too"}) fs::create_directory_symlink(".", logs / name);
  fs::create_directory_symlink("..", logs / "sub" / "up");

  auto found = find({logs}, {}, {}, window, now());
  std::vector<fs::path> got;
  for (const auto& log : found.logs) got.push_back(log.path);
  EXPECT_EQ(got, (std::vector<fs::path>{top, below}));
  // The .bak and the Modified folder are told once each, whatever the loops.
  EXPECT_EQ(found.skipped, (std::vector<Skipped>{{logs / "WoWCombatLog-a.txt.bak", Why{Why::Bak{}}},
                                                 {logs / "sub" / "Modified", Why{Why::Modified{}}}}));

  std::atomic<bool> stop{true};
  // A stop set beforehand ends the walk with nothing kept or skipped.
  EXPECT_EQ(find({logs, top}, {}, {}, window, now(), &stop), Found{});
}

// A link deep in the tree reaching a folder before its own shallow place
// doesn't hide what lies below it: the folder is walked again from there.
TEST_F(Laid, AFolderFirstReachedDeepIsWalkedAgainWhenMetShallower) {
  const auto log = dir / "zz" / "s" / "WoWCombatLog-a.txt";
  lay_out(log, combat_log(), 72h);
  const auto deep = dir / "a1/a2/a3/a4/a5/a6/a7";
  fs::create_directories(deep);
  // The link in a7 reaches zz at depth eight, which puts s nine folders down, deeper than the walk
  // goes. Met again at its own shallow place, zz is walked anew and the log is found under its
  // real path.
  fs::create_directory_symlink("../../../../../../../zz", deep / "L");

  auto found = find({dir.path()}, {}, {}, window, now());
  std::vector<fs::path> got;
  for (const auto& l : found.logs) got.push_back(l.path);
  EXPECT_EQ(got, std::vector<fs::path>{log});
  EXPECT_TRUE(found.skipped.empty());
}

// A folder walked again, because a link reached it deeper first or because
// it was given again, reports what it passes over once, under the path it was
// first met by, as its logs are.
TEST_F(Laid, WhatAFolderWalkedAgainPassesOverIsReportedOnce) {
  const auto b = dir / "b";
  lay_out(b / "WoWCombatLog-a.txt", combat_log(), 72h);
  lay_out(b / "WoWCombatLog-a.txt.bak", "x");
  lay_out(b / "Modified" / "WoWCombatLog-c.txt", combat_log());
  fs::create_directories(b / "locked");
  fs::create_directories(dir / "a");
  // b can be reached directly or through a/link; the three cases differ in which road meets it
  // first.
  fs::create_directory_symlink("../b", dir / "a" / "link");
  const auto through_link = dir / "a" / "link";
  struct Case {
    const char* what;
    std::vector<fs::path> given;
    fs::path met_as;  // the path b is first met by
  } cases[] = {
      {"a sibling link reaches it first", {dir.path()}, through_link},
      {"given, then inside another given folder", {b, dir.path()}, b},
      {"inside a given folder, then given", {dir.path(), b}, through_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sub-folder can't be listed by either road.
    for (const auto& at : {b, through_link}) {
      override_listing_error(at / "locked", std::make_error_code(std::errc::permission_denied));
    }
    auto found = find(c.given, {}, {}, window, now());
    for (const auto& at : {b, through_link}) override_listing_error(at / "locked", std::nullopt);

    std::vector<fs::path> got;
    for (const auto& log : found.logs) got.push_back(log.path);
    // The log appears once, under the path b was first met by.
    EXPECT_EQ(got, std::vector<fs::path>{c.met_as / "WoWCombatLog-a.txt"});
    // As the player reads them.
    auto told = [](const fs::path& path, const Why& why) { return path.string() + ": " + why.display(); };
    std::vector<std::string> passed_over;
    for (const auto& s : found.skipped) passed_over.push_back(told(s.path, s.why));
    // Each passed-over path is told once, in this order, under that same path.
    EXPECT_EQ(passed_over, (std::vector<std::string>{
                               told(c.met_as / "Modified", Why{Why::Modified{}}),
                               told(c.met_as / "WoWCombatLog-a.txt.bak", Why{Why::Bak{}}),
                               told(c.met_as / "locked", Why{Why::FolderUnreadable{"Permission denied"}}),
                           }));
  }
}

// A path passed over is told once however it came: given twice, given and
// met in a given folder, or by two spellings; under the path it was first
// met by.
TEST_F(Laid, APathPassedOverIsReportedOnceHoweverItCame) {
  const auto folder = dir / "F";
  const auto bak = folder / "WoWCombatLog-a.txt.bak";
  lay_out(bak, "x");
  const auto notes = dir / "notes.txt";
  lay_out(notes, "notes");
  fs::create_directories(dir / "sub");
  const auto missing = dir / "missing.txt";
  const Why unreadable{Why::Unreadable{"No such file or directory"}};
  struct Case {
    const char* what;
    std::vector<fs::path> given;
    Skipped told;
  } cases[] = {
      {"a folder, then a .bak in it", {folder, bak}, {bak, Why{Why::Bak{}}}},
      {"a .bak, then its folder", {bak, folder}, {bak, Why{Why::Bak{}}}},
      {"a .bak by two spellings", {bak, folder / "." / bak.filename()}, {bak, Why{Why::Bak{}}}},
      {"a missing path twice", {missing, missing}, {missing, unreadable}},
      {"a missing path by two spellings", {missing, dir / "sub" / ".." / "missing.txt"}, {missing, unreadable}},
      {"a file that isn't a log twice", {notes, notes}, {notes, Why{Why::NotALog{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case brings the same path twice: given directly, met through its folder, or spelled
    // another way. It must be told once, under the first form met.
    auto found = find(c.given, {}, {}, window, now());
    EXPECT_TRUE(found.logs.empty());
    EXPECT_EQ(found.skipped, std::vector<Skipped>{c.told});
  }
}

TEST_F(Laid, AMovedLogIsFoundAgain) {
  const auto log = logs / "WoWCombatLog-a.txt";
  const auto raider = logs / "RaiderIOLogsArchive" / "WoWCombatLog-a.txt";
  const auto wcl = logs / "WARCRAFTLOGSARCHIVE" / "Archive-WoWCombatLog-a.txt";
  const std::string text = combat_log("line\n");
  lay_out(raider, text);
  lay_out(wcl, text);
  lay_out(logs / "warcraftlogsarchive2" / "WoWCombatLog-a.txt", text);

  // gone is true only when the path isn't found. A path running through a file fails in another
  // way and isn't gone.
  EXPECT_TRUE(gone(log));
  EXPECT_FALSE(gone(raider));
  EXPECT_FALSE(gone(raider / "x")) << "another error isn't gone";

  // Copies are sought in the archive folders beside the log, under its own name or with the
  // Archive- prefix, with folder names matched in any case. A folder whose name only starts like
  // one isn't searched. With a size given, only copies of that length count.
  EXPECT_EQ(moved(log, {}), (std::vector<fs::path>{raider, wcl}));
  EXPECT_EQ(moved(log, text.size()), (std::vector<fs::path>{raider, wcl}));
  EXPECT_TRUE(moved(log, text.size() + 1).empty());

  // The upload's finding held the copy too (its archive folder was ticked),
  // and passed a gzip twin over in its favour.
  Found found;
  // found mimics an earlier finding that kept the raider copy, also holds a Recent skip for it,
  // and passed a gzip twin over in its favour.
  found.logs.push_back(std::get<Log>(check(raider, {}, {}, window, now())));
  found.skipped.push_back({raider, Why{Why::Recent{}}});
  found.skipped.push_back({logs / "WoWCombatLog-a.txt.gz", Why{Why::SameName{raider}}});
  // relocated turns the kept copy into a Log under the original path, name and base, removes the
  // copy's entries from found, and points the twin's SameName at the log.
  auto again = relocated(found, log, text.size(), window, now());
  ASSERT_TRUE(std::holds_alternative<Log>(again));
  const auto& relog = std::get<Log>(again);
  EXPECT_EQ(relog.path, log);
  EXPECT_EQ(relog.name, "WoWCombatLog-a.txt");
  EXPECT_EQ(relog.base, "WoWCombatLog-a.txt");
  EXPECT_EQ(relog.size, text.size());
  EXPECT_TRUE(found.logs.empty());
  EXPECT_EQ(found.skipped, (std::vector<Skipped>{{logs / "WoWCombatLog-a.txt.gz", Why{Why::SameName{log}}}}));

  // The first copy that fails gives its reason when none passes.
  testing_support::set_modified(raider, std::chrono::system_clock::now());
  testing_support::set_modified(wcl, std::chrono::system_clock::now());
  Found none;
  EXPECT_EQ(std::get<Why>(relocated(none, log, {}, window, now())), Why{Why::Recent{}});
  // A copy of another length isn't it.
  EXPECT_EQ(std::get<Why>(relocated(none, log, text.size() + 1, window, now())), Why{Why::Gone{}});

  // Still in place, or compressed: gone, no copy looked at.
  lay_out(log, text);
  EXPECT_EQ(std::get<Why>(relocated(none, log, {}, window, now())), Why{Why::Gone{}});
  EXPECT_EQ(std::get<Why>(relocated(none, logs / "WoWCombatLog-b.txt.gz", {}, window, now())), Why{Why::Gone{}});
}

}  // namespace
}  // namespace agent::backfill

/*
 * Checks the backfill's small value types and readers, with no upload involved. It covers Date
 * parsing, writing and day counting; the sentence for each Why reason; the keys State::load
 * requires or allows; the reader of the list of logs uploaded whole; Done::same; and the lock
 * query that asks without holding. Each test is either a table of inputs with expected results, or
 * a file written into a TempDir and read back.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backfill/date.h"
#include "backfill/state.h"
#include "backfill/why.h"
#include "platform.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent::backfill::Date;
using agent::backfill::Done;
using agent::backfill::State;
using agent::backfill::Why;
using testing_support::TempDir;
using testing_support::write_file;

TEST(BackfillDate, ReadsDates) {
  struct Case {
    const char* text;
    std::optional<Date> date;
  } cases[] = {
      {"2026-08-18", Date{2026, 8, 18}},
      {" 2024-02-29\n", Date{2024, 2, 29}},
      {"+999-01-01", Date{999, 1, 1}},
      {"2000-02-29", Date{2000, 2, 29}},
      {"2026-+8-18", Date{2026, 8, 18}},
      {"2026-02-29", {}},
      {"1900-02-29", {}},
      {"2026-8-18", {}},
      {"-999-01-01", {}},
      {"2026-13-01", {}},
      {"2026-00-10", {}},
      {"2026-04-31", {}},
      {"2026-04-00", {}},
      {"2026/04/01", {}},
      {"20260-4-01", {}},
      {"2026-04-01x", {}},
      {"", {}},
  };
  // Whitespace around the text is trimmed. Month and day must be two characters each, and a
  // leading '+' counts as one of them, so "+8" passes and "8" fails. The year may carry '+' but
  // not '-'. Leap days follow the Gregorian rule: 2000 has one, 1900 doesn't.
  for (const auto& c : cases) {
    auto got = Date::from_str(c.text);
    if (c.date) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.date) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(BackfillDate, RefusalQuotesTheTextAsGiven) {
  // The refusal quotes the text with its newline, quote, backslash and control byte escaped, so
  // odd input shows as it was typed.
  EXPECT_EQ(Date::from_str(" 2026-8-18\n").error(), "\" 2026-8-18\\n\" isn't a date like 2026-08-18");
  EXPECT_EQ(Date::from_str("a\"b\\c\x01").error(), "\"a\\\"b\\\\c\\u{1}\" isn't a date like 2026-08-18");
}

TEST(BackfillDate, WrittenAndCounted) {
  EXPECT_EQ((Date{2026, 8, 18}).display(), "2026-08-18");
  // Years under four digits are zero-padded to four; wider years are written in full.
  EXPECT_EQ((Date{999, 1, 1}).display(), "0999-01-01");
  EXPECT_EQ((Date{12345, 12, 31}).display(), "12345-12-31");
  // days() counts days from the Unix epoch and is negative before it.
  EXPECT_EQ((Date{1970, 1, 1}).days(), 0);
  EXPECT_EQ((Date{1969, 12, 31}).days(), -1);
  // The last second of a day is days() * 86400 + 86399, and from_unix_seconds maps it back to that
  // same day.
  EXPECT_EQ((Date{2024, 7, 31}).days() * 86400 + 23 * 3600 + 59 * 60 + 59, 1722470399);
  EXPECT_EQ(Date::from_unix_seconds(1722470399), (Date{2024, 7, 31}));
  // -1 second falls on the day before the epoch, so the conversion rounds down rather than toward
  // zero.
  EXPECT_EQ(Date::from_unix_seconds(-1), (Date{1969, 12, 31}));
  // 2025-03-07 23:59:59 UTC, then one second later.
  EXPECT_EQ(Date::from_unix_seconds(1741391999), (Date{2025, 3, 7}));
  EXPECT_EQ(Date::from_unix_seconds(1741392000), (Date{2025, 3, 8}));
  // from_days and days() undo each other across these counts, from far before the epoch to far
  // after it.
  for (std::int64_t d : {-800000, -1, 0, 59, 60, 11016, 20000, 2932896}) {
    EXPECT_EQ(Date::from_days(d).days(), d) << d;
  }
  // Dates order by year, then month, then day.
  EXPECT_LT((Date{2025, 12, 31}), (Date{2026, 1, 1}));
  EXPECT_LT((Date{2026, 1, 31}), (Date{2026, 2, 1}));
}

TEST(BackfillWhy, Messages) {
  struct Case {
    Why why;
    const char* text;
  } cases[] = {
      {{Why::NotALog{}}, "not a combat log (WoWCombatLog*.txt or .txt.gz)"},
      {{Why::Modified{}}, "a Modified folder (logs edited by another tool)"},
      {{Why::Bak{}}, "a .bak copy"},
      {{Why::FirstLine{}}, "its first line isn't COMBAT_LOG_VERSION"},
      {{Why::Unreadable{"Permission denied"}}, "couldn't be read (Permission denied)"},
      {{Why::Gone{}},
       "isn't there any more (moved or deleted by another program, and not found in the archive "
       "folders beside it)"},
      {{Why::FolderUnreadable{"Input/output error"}}, "a folder that couldn't be looked through (Input/output error)"},
      {{Why::Before{Date{2025, 8, 12}}}, "from before 2025-08-12"},
      {{Why::Uploaded{}}, "already uploaded whole from this computer"},
      {{Why::SameName{"/logs/WoWCombatLog-073124_235959.txt"}},
       "the same name as /logs/WoWCombatLog-073124_235959.txt (uploaded instead)"},
      {{Why::Recent{}}, "written to in the last few minutes (the game's current log: the live upload covers it)"},
      {{Why::InSession{}}, "already in this backfill session"},
      {{Why::Refused{"bad header"}}, "refused by the processor (bad header)"},
  };
  // display gives each reason's sentence, with the carried text or date placed inside it.
  for (const auto& c : cases) EXPECT_EQ(c.why.display(), c.text);
  EXPECT_EQ((Why{Why::Unreadable{"a"}}), (Why{Why::Unreadable{"a"}}));
  EXPECT_NE((Why{Why::Unreadable{"a"}}), (Why{Why::Unreadable{"b"}}));
  // Equality compares the alternative as well as its text: the same text under another reason is
  // unequal.
  EXPECT_NE((Why{Why::Unreadable{"a"}}), (Why{Why::FolderUnreadable{"a"}}));
}

TEST(BackfillState, Loads) {
  TempDir dir;
  const auto path = dir / "backfill.json";
  write_file(path, R"({
  "server": "https://morvish.example",
  "session": "s1",
  "processor": "https://p.example",
  "visibility": "private",
  "dashboard_url": "https://morvish.example/s/1",
  "finished": false,
  "files": [
    {"path": "/l/a.txt", "name": "a.txt", "acknowledged": 10, "done": true, "size": 10},
    {"path": "/l/b.txt", "name": "b.txt", "acknowledged": 0, "done": false}
  ],
  "planned": ["/l/a.txt", "/l/b.txt", "/l/c.txt"],
  "user": "u1",
  "unknown": 3
}
)");
  // The unknown key is ignored, and the second file has no size, so it loads with size unset.
  auto state = State::load(path);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->server, "https://morvish.example");
  EXPECT_EQ(state->visibility, "private");
  EXPECT_EQ(state->dashboard_url, "https://morvish.example/s/1");
  EXPECT_EQ(state->user, "u1");
  ASSERT_EQ(state->files.size(), 2u);
  EXPECT_EQ(state->files[0].size, 10u);
  EXPECT_EQ(state->files[1].size, std::nullopt);
  // left() is the planned list less the done a, in planned order.
  EXPECT_EQ(state->left(), (std::vector<fs::path>{"/l/b.txt", "/l/c.txt"}));
}

TEST(BackfillState, OptionalKeysAndRefusals) {
  TempDir dir;
  const auto path = dir / "backfill.json";
  const std::string head = R"("server": "s", "session": "x", "processor": "p", "visibility": "party")";
  struct Case {
    std::string body;
    bool loads;
  } cases[] = {
      {"{" + head + R"(, "finished": true, "files": []})", true},
      {"{" + head + R"(, "finished": true, "files": [], "dashboard_url": null, "user": null})", true},
      {"{" + head + R"(, "files": []})", false},
      {"{" + head + R"(, "finished": true})", false},
      {"{" + head + R"(, "finished": true, "files": [], "planned": null})", false},
      {"{" + head + R"(, "finished": true, "files": [{"path": "a", "name": "a", "done": true}]})", false},
      {"{" + head + R"(, "finished": "no", "files": []})", false},
      {"{" + head + R"(, "finished": true, "files": []} x)", false},
      {"{" + head + R"(, "finished": true, "finished": true, "files": []})", false},
      {"not json", false},
  };
  // server, session, processor, visibility, finished (a bool) and files are required.
  // dashboard_url and user may be null or absent, while planned may be absent but not null. A file
  // entry without acknowledged, trailing text, a repeated key and text that isn't JSON are all
  // refused.
  for (const auto& c : cases) {
    write_file(path, c.body);
    auto state = State::load(path);
    EXPECT_EQ(state.has_value(), c.loads) << c.body;
    if (state) {
      // An absent or null optional key loads as empty or unset.
      EXPECT_TRUE(state->planned.empty());
      EXPECT_EQ(state->dashboard_url, std::nullopt);
      EXPECT_EQ(state->user, std::nullopt);
    }
  }
  // A file that doesn't exist is refused too.
  EXPECT_FALSE(State::load(dir / "missing.json").has_value());
}

TEST(BackfillState, DoneList) {
  TempDir dir;
  const auto path = dir / "backfilled.json";
  // An absent list reads as an empty list, not an error, so the first run starts from nothing.
  auto missing = agent::backfill::backfilled(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  write_file(path, R"({"files": [{"path": "/l/a.txt", "bytes": 5, "key": "00000000000000ff", "user": "u1"},
                                 {"path": "/l/b.txt", "bytes": 7, "key": null}]})");
  auto list = agent::backfill::backfilled(path);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // A null key reads as unset, and so does an absent user.
  EXPECT_EQ((*list)[0], (Done{"/l/a.txt", 5, "00000000000000ff", "u1"}));
  EXPECT_EQ((*list)[1], (Done{"/l/b.txt", 7, std::nullopt, std::nullopt}));

  // Text without files, text cut short, and a folder in the list's place are all errors, each with
  // a message.
  write_file(path, "{}");
  auto empty_object = agent::backfill::backfilled(path);
  ASSERT_FALSE(empty_object.has_value());
  EXPECT_FALSE(empty_object.error().empty());

  write_file(path, "{\"files\": [");
  EXPECT_FALSE(agent::backfill::backfilled(path).has_value());

  fs::remove(path);
  fs::create_directory(path);  // a folder in the way can't be read
  auto folder = agent::backfill::backfilled(path);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().empty());
}

TEST(BackfillState, SameLog) {
  struct Case {
    Done a, b;
    bool same;
  } cases[] = {
      {{"/a", 5, {}, {}}, {"/a", 5, {}, {}}, true},    {{"/a", 5, {}, {}}, {"/a", 6, {}, {}}, false},
      {{"/a", 5, {}, {}}, {"/b", 5, {}, {}}, false},   {{"/a", 5, "k", {}}, {"/b", 5, "k", {}}, true},
      {{"/a", 5, "k", {}}, {"/a", 5, "j", {}}, false}, {{"/a", 5, "k", {}}, {"/a", 5, {}, {}}, true},
  };
  // Lengths must always be equal. With keys on both sides, the keys decide even when the paths
  // differ; with a key on one side only, the paths decide.
  for (const auto& c : cases) EXPECT_EQ(Done::same(c.a, c.b), c.same) << c.a.path << " " << c.b.path;
}

TEST(BackfillState, LockHeldElsewhere) {
  TempDir dir;
  // locked only asks: with no lock file it reports false and creates none.
  EXPECT_FALSE(agent::backfill::locked(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "backfill.lock"));  // asking creates nothing

  auto held = agent::platform::try_lock(dir / "backfill.lock");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_TRUE(agent::backfill::locked(dir.path()));
  held->reset();

  // After the release, asking leaves the lock free, so the next try_lock still succeeds.
  EXPECT_FALSE(agent::backfill::locked(dir.path()));
  // Asking leaves the lock free.
  auto again = agent::platform::try_lock(dir / "backfill.lock");
  ASSERT_TRUE(again && again->has_value());
}

}  // namespace

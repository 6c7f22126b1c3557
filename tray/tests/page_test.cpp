// The Settings window's own state: which older logs count as ticked, picked
// files, the listed log's id, the note about a picked folder, and resetting.
#include "window/page.h"

#include <gtest/gtest.h>

namespace tray::window {
namespace {

namespace fs = std::filesystem;
using agent::backfill::Date;
using agent::past_logs::PastLog;
using agent::past_logs::Place;
using agent::past_logs::Status;

// Builds a listed log with the filename as its shown name and fixed size numbers, because only the
// path, date, place and status vary in these tests; by default it is tickable and lies in the logs
// folder.
PastLog listed(const fs::path& path, Date date, Place place = Place::Logs, Status status = {Status::Tickable{}}) {
  return PastLog{status, path, path.filename().string(), 1000, 0, date, place};
}

// Every field is moved off its default first, so reset() has to put each one back for the page to
// equal Page{}; the later checks pin down what those defaults are: visibility Party, no tick
// overrides and no folder note.
TEST(Page, ResetPutsEveryFieldBack) {
  Page page;
  page.chosen = {"/l/a.txt"};
  page.ticks = {{"/l/a.txt", false}};
  page.afresh = true;
  page.visibility = Who::Public;
  page.folder_note = FolderNote{Line{"x", Tone::Warn}, fs::path("/l")};
  page.scroll = Scroll{"upload", 3};
  page.welcome = true;
  page.service_stopped = true;
  page.reset();
  EXPECT_EQ(page, Page{});
  EXPECT_EQ(page.visibility, Who::Party);
  EXPECT_TRUE(page.ticks.empty());
  EXPECT_EQ(page.folder_note, std::nullopt);
}

// Each case expects 16 lowercase hex digits. The empty path still gets an id, and a byte that
// isn't valid UTF-8 is hashed as the raw byte it is.
TEST(Page, LogIdIsFnv1aOfThePathsBytes) {
  struct Case {
    std::string path;
    const char* id;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"/l/165.txt", "0006ef412f71ded1"},   // leading zeros kept
      {"/l/\xff.txt", "27825a1aafd695fa"},  // bytes, not text
  };
  // The path is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(log_id(c.path), c.id) << c.path;
}

// A log in the logs folder is ticked by default only from the season start on, with dates compared
// by year, then month, then day: 2025-01-30 is before 2025-02-25 even though 30 is greater than
// 25. A hand-picked log is ticked whatever its date, and a stored override beats both. A status
// that isn't tickable leaves the log unticked even when it is ticked or picked.
TEST(Page, WhichLogsCountAsTicked) {
  const Date season{2025, 2, 25};
  const fs::path path = "/l/WoWCombatLog-030125_200000.txt";
  struct Case {
    const char* name;
    PastLog log;
    std::optional<bool> override_;  // stored under an equal path written otherwise
    std::optional<Date> season_start;
    bool ticked;
  } cases[] = {
      {"on the season's first day", listed(path, {2025, 2, 25}), std::nullopt, season, true},
      {"after the season start", listed(path, {2025, 3, 1}), std::nullopt, season, true},
      {"the day before it", listed(path, {2025, 2, 24}), std::nullopt, season, false},
      {"an earlier month, later day", listed(path, {2025, 1, 30}), std::nullopt, season, false},
      {"an earlier year, later month", listed(path, {2024, 12, 31}), std::nullopt, season, false},
      {"no season start", listed(path, {2025, 3, 1}), std::nullopt, std::nullopt, false},
      {"picked by hand, no season start", listed(path, {2020, 1, 1}, Place::Chosen), std::nullopt, std::nullopt, true},
      {"picked by hand, before the season", listed(path, {2020, 1, 1}, Place::Chosen), std::nullopt, season, true},
      {"ticked by the user before the season", listed(path, {2020, 1, 1}), true, season, true},
      {"unticked by the user in the season", listed(path, {2025, 3, 1}), false, season, false},
      {"picked by hand and unticked", listed(path, {2025, 3, 1}, Place::Chosen), false, season, false},
      {"not tickable though ticked", listed(path, {2025, 3, 1}, Place::Logs, {Status::UploadedLive{}}), true, season,
       false},
      {"not tickable though picked", listed(path, {2025, 3, 1}, Place::Chosen, {Status::BeingWritten{}}), std::nullopt,
       season, false},
  };
  for (const auto& c : cases) {
    Page page;
    // The override is stored under a path with a doubled slash, so every override case also checks
    // that lookup matches the listed path by its components, not by its text.
    if (c.override_) page.ticks.emplace("/l//WoWCombatLog-030125_200000.txt", *c.override_);
    EXPECT_EQ(ticked(page, c.log, c.season_start), c.ticked) << c.name;
  }
}

// With the season starting on 2025-02-25, d is ticked by its date, c is not tickable, b falls
// before the season and the hand-picked a is ticked anyway, giving d, a in list order. After the
// overrides, d is off, b is on and c stays out, giving b, a.
TEST(Page, TickedPathsInListOrder) {
  agent::service::PastLogs list;
  list.season_start = Date{2025, 2, 25};
  list.logs = {
      listed("/l/d.txt", {2025, 3, 4}),
      listed("/l/c.txt", {2025, 3, 3}, Place::Logs, {Status::InDoneList{}}),
      listed("/l/b.txt", {2025, 1, 2}),
      listed("/x/a.txt", {2019, 1, 1}, Place::Chosen),
  };
  Page page;
  EXPECT_EQ(ticked_paths(list, page), (std::vector<fs::path>{"/l/d.txt", "/x/a.txt"}));
  page.ticks = {{"/l/d.txt", false}, {"/l/b.txt", true}, {"/l/c.txt", true}};
  EXPECT_EQ(ticked_paths(list, page), (std::vector<fs::path>{"/l/b.txt", "/x/a.txt"}));
  // An empty list yields nothing, even with overrides stored for its paths.
  EXPECT_TRUE(ticked_paths(agent::service::PastLogs{}, page).empty());
}

// choose adds a path only when no equal path is already there, and "/l//b.txt" matches "/l/b.txt".
// Picking also stores a true override, which replaces b's earlier false, so three files leave
// three overrides.
TEST(Page, PickedFilesJoinOnceAndAreTicked) {
  Page page;
  page.ticks.emplace("/l/b.txt", false);  // unticked by the user
  choose(page, {"/l/a.txt", "/l/b.txt", "/l/a.txt"});
  choose(page, {"/l//b.txt", "/l/c.txt"});
  EXPECT_EQ(page.chosen, (std::vector<fs::path>{"/l/a.txt", "/l/b.txt", "/l/c.txt"}));
  EXPECT_EQ(page.ticks.size(), 3u);
  const auto b = listed("/l/b.txt", {2020, 1, 1}, Place::Chosen);
  EXPECT_TRUE(ticked(page, b, std::nullopt));

  // Unticked again and picked again: ticked again.
  page.ticks.insert_or_assign("/l/b.txt", false);
  EXPECT_FALSE(ticked(page, b, std::nullopt));
  // Written with a trailing slash, the path is still taken as b: it re-ticks b and adds no fourth
  // file.
  choose(page, {"/l/b.txt/"});
  EXPECT_TRUE(ticked(page, b, std::nullopt));
  EXPECT_EQ(page.chosen.size(), 3u);
}

// Four inserts make three keys, because "/l//b.txt/" lands on "/l/b.txt" and its false replaces
// the true. Iteration runs in sorted path order, so /k comes before /l.
TEST(Page, TickOverridesAreKeyedByPathComponents) {
  Page page;
  page.ticks.insert_or_assign("/l/b.txt", true);
  page.ticks.insert_or_assign("/l//b.txt/", false);
  page.ticks.insert_or_assign("/l/a.txt", true);
  page.ticks.insert_or_assign("/k/z.txt", true);
  ASSERT_EQ(page.ticks.size(), 3u);
  std::vector<std::pair<std::string, bool>> in_order;
  for (const auto& [path, on] : page.ticks) in_order.emplace_back(path.string(), on);
  EXPECT_EQ(in_order,
            (std::vector<std::pair<std::string, bool>>{{"/k/z.txt", true}, {"/l/a.txt", true}, {"/l/b.txt", false}}));
}

// A cancelled pick gives no note. A saved folder gets a note only when it carries one, and the
// note is about the saved folder whatever is on show. A refusal gives a Bad line built from the
// reason and is about the folder on show, which may be none.
TEST(Page, TheNoteAboutAPickedFolder) {
  using agent::wow_folder::Note;
  using agent::wow_folder::ToSave;
  const fs::path on_show = "/g/_retail_/Logs";
  const fs::path saved = "/h/Logs";
  const Line refused{"That folder can't be used: it isn't a folder", Tone::Bad};
  const Line no_log{
      "Morvish will read /h/Logs. There's no combat log in it yet: in the game, turn on Advanced "
      "Combat Logging (Options > System > Network), then type /combatlog in chat before your key.",
      Tone::Warn};
  struct Case {
    const char* name;
    std::optional<Picked> picked;
    std::optional<fs::path> on_show;
    std::optional<FolderNote> note;
  } cases[] = {
      {"cancelled", std::nullopt, on_show, std::nullopt},
      {"saved, nothing to note", Picked{ToSave{saved, std::nullopt}}, on_show, std::nullopt},
      {"saved with a note: about the saved folder", Picked{ToSave{saved, Note::NoCombatLogYet}}, on_show,
       FolderNote{no_log, saved}},
      {"saved with a note, nothing on show", Picked{ToSave{saved, Note::NoCombatLogYet}}, std::nullopt,
       FolderNote{no_log, saved}},
      {"refused: about the folder on show", Picked{NotUsed{"it isn't a folder"}}, on_show,
       FolderNote{refused, on_show}},
      {"refused while no folder is on show", Picked{NotUsed{"it isn't a folder"}}, std::nullopt,
       FolderNote{refused, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(picked_note(c.picked, c.on_show), c.note) << c.name;
}

}  // namespace
}  // namespace tray::window

// The view the Settings page gets: each record's JSON byte for byte, texts
// made valid UTF-8, and the example views the page's own tests load, kept in
// tray/page/fixtures (MORVISH_UPDATE_FIXTURES=1 writes them afresh).
#include "window/view.h"

#include <gtest/gtest.h>

#include "testing/fixture_file.h"
#include "testing/temp_dir.h"
#include "text.h"
#include "view_files.h"
#include "window/page.h"

namespace tray::window {
namespace {

namespace fs = std::filesystem;
using agent::json_io::Json;
using Kind = Message::Kind;
using test_views::file_text;
using test_views::fixtures_dir;
using test_views::python_check;
using testing_support::TempDir;
using testing_support::write_file;

// Dumps a record's JSON without spacing, so the cases below can compare it with their expected
// strings byte for byte.
std::string compact(const Json& json) { return agent::json_io::dump_compact(json); }

// Builds the ToggleLog message for a log, with its id taken from log_id of the full path. The
// false field is not written for this kind: the check item case shows a toggleLog message holding
// only kind and id.
Message toggle(const fs::path& log) { return Message{Kind::ToggleLog, false, log_id(log)}; }

// Each record type, once turned into Json, must give exactly these keys in exactly this order. An
// absent optional value is written as null, and a message writes only the fields its kind uses.
// For example, the setVisibility option has an empty id, and its message shows only kind and
// visibility.
TEST(ViewJson, RecordsAreWrittenByteForByte) {
  // The json member is initialised straight from each record, so every case goes through that
  // record type's own conversion to Json.
  struct Case {
    const char* name;
    Json json;
    std::string want;
  } cases[] = {
      {"line", Line{"say \"hi\"\\\n", Tone::Warn, true}, R"({"text":"say \"hi\"\\\n","tone":"warn","mono":true})"},
      {"plain line", Line::plain("a"), R"({"text":"a","tone":"plain","mono":false})"},
      {"muted line", Line::muted("b"), R"({"text":"b","tone":"muted","mono":false})"},
      {"primary button", Button::primary("Install", {Kind::InstallAddon}),
       R"({"label":"Install","message":{"kind":"installAddon"},"primary":true,"enabled":true})"},
      {"disabled button with a field", Button{"Turn off", {Kind::SetArchiving, false}, false, false},
       R"({"label":"Turn off","message":{"kind":"setArchiving","on":false},"primary":false,"enabled":false})"},
      {"check item",
       CheckItem{"WoWCombatLog.txt", "7 Mar 2025", true, true, {Kind::ToggleLog, false, "0123456789abcdef"}},
       R"({"label":"WoWCombatLog.txt","detail":"7 Mar 2025","checked":true,"enabled":true,)"
       R"("message":{"kind":"toggleLog","id":"0123456789abcdef"}})"},
      {"choice option", ChoiceOption{"Only me", false, true, {Kind::SetVisibility, false, "", Who::Private}},
       R"({"label":"Only me","selected":false,"enabled":true,"message":{"kind":"setVisibility","visibility":"private"}})"},
      {"row with a bar", ProgressRow{"a.txt", "1.0 MB of 2.0 MB", 500, Tone::Plain},
       R"({"label":"a.txt","detail":"1.0 MB of 2.0 MB","permille":500,"tone":"plain"})"},
      {"row without a bar", ProgressRow{"b.txt", "", std::nullopt, Tone::Muted},
       R"({"label":"b.txt","detail":"","permille":null,"tone":"muted"})"},
      {"lines block", Block{Block::Lines{{Line::plain("x")}}},
       R"({"type":"lines","lines":[{"text":"x","tone":"plain","mono":false}]})"},
      {"status block", Block{Block::Status{{}}}, R"({"type":"status","lines":[]})"},
      {"buttons block", Block{Block::Buttons{{Button::plain("Cancel", {Kind::CancelUpload})}}},
       R"({"type":"buttons","buttons":[{"label":"Cancel","message":{"kind":"cancelUpload"},"primary":false,)"
       R"("enabled":true}]})"},
      {"checklist with its empty line", Block{Block::Checklist{{}, "None here."}},
       R"({"type":"checklist","items":[],"empty":"None here."})"},
      {"checklist without an empty line", Block{Block::Checklist{{}, std::nullopt}},
       R"({"type":"checklist","items":[],"empty":null})"},
      {"choice block", Block{Block::Choice{"Who", {}}}, R"({"type":"choice","label":"Who","options":[]})"},
      {"progress block", Block{Block::Progress{{}}}, R"({"type":"progress","rows":[]})"},
      {"section without blocks", Section{"login", "Start Morvish at login", {}, {}, {}},
       R"({"id":"login","title":"Start Morvish at login","lines":[],"buttons":[]})"},
      {"section with a block", Section{"upload", "Up", {}, {Block{Block::Progress{{}}}}, {}},
       R"({"id":"upload","title":"Up","lines":[],"blocks":[{"type":"progress","rows":[]}],"buttons":[]})"},
      {"scroll", Scroll{"upload", 4294967295u}, R"({"section":"upload","n":4294967295})"},
  };
  // The case name is printed with a failure, so a mismatch names the record that broke.
  for (const auto& c : cases) EXPECT_EQ(compact(c.json), c.want) << c.name;
}

// Whole views go through json_text, which must give the same compact form. intro and sections
// appear even when empty, and notice appears as null. scrollTo is left out entirely when there is
// no scroll request, and it comes last when there is one.
TEST(ViewJson, ViewsAreWrittenByteForByte) {
  // The fields in order are title, intro, notice, sections, done, footer and the scroll request.
  // The last is empty here, so no scrollTo key is written.
  View bare{"Morvish settings", {},          std::nullopt, {}, Button::primary("Done", {Kind::Close}),
            "Morvish 0.10.0",   std::nullopt};
  // full starts as a copy of bare, so the two expected strings differ only in the fields set
  // below.
  View full = bare;
  full.intro = {"One.", "Two."};
  full.notice = Line{"Starting…", Tone::Muted};
  full.sections = {Section{"account", "Account", {}, {}, {}}};
  full.scroll_to = Scroll{"upload", 2};
  // Each case holds a reference to a view. bare and full outlive the loop, so the references stay
  // valid.
  struct Case {
    const char* name;
    const View& view;
    std::string want;
  } cases[] = {
      {"no sections, no notice, no scroll request", bare,
       R"({"title":"Morvish settings","intro":[],"notice":null,"sections":[],)"
       R"("done":{"label":"Done","message":{"kind":"close"},"primary":true,"enabled":true},)"
       R"("footer":"Morvish 0.10.0"})"},
      {"every key", full,
       R"({"title":"Morvish settings","intro":["One.","Two."],)"
       R"("notice":{"text":"Starting…","tone":"muted","mono":false},)"
       R"("sections":[{"id":"account","title":"Account","lines":[],"buttons":[]}],)"
       R"("done":{"label":"Done","message":{"kind":"close"},"primary":true,"enabled":true},)"
       R"("footer":"Morvish 0.10.0","scrollTo":{"section":"upload","n":2}})"},
  };
  // A failing case is reported by its name.
  for (const auto& c : cases) EXPECT_EQ(json_text(c.view), c.want) << c.name;
}

// Texts from paths or names can hold bytes that aren't UTF-8. Each such text must come out as
// valid UTF-8 JSON that still parses, with the bad bytes replaced by U+FFFD.
TEST(ViewJson, TextsOfAnyBytesAreWrittenAsUtf8) {
  // 0xff and 0xfe can never appear in UTF-8. Each becomes its own replacement character, so two
  // bad bytes turn into two copies of EF BF BD.
  const std::string bad_path =
      "/home/u/Logs/WoW\xff\xfe"
      "CombatLog.txt";
  const std::string replaced =
      "/home/u/Logs/WoW\xEF\xBF\xBD\xEF\xBF\xBD"
      "CombatLog.txt";
  // This puts bad bytes in several places. The title ends on a lone lead byte, the intro holds a
  // lone continuation byte, and the scroll section name ends on a three-byte sequence cut short.
  // Only the title's result is checked exactly below.
  View view{
      "t\xc3", {"intro \x80"},        Line{bad_path, Tone::Plain, true}, {}, Button::primary("Done", {Kind::Close}),
      "f",     Scroll{"s\xe2\x82", 1}};
  view.sections.push_back(
      Section{"upload", "T", {}, {Block{Block::Checklist{{CheckItem{bad_path, bad_path}}, bad_path}}}, {}});
  // First the whole text must be valid UTF-8. Then it is parsed, so the replaced texts can be
  // checked field by field: the notice, the checklist item's label and the checklist's empty line.
  const std::string text = json_text(view);
  EXPECT_TRUE(agent::text::is_valid_utf8(text)) << text;
  auto parsed = agent::json_io::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->value["notice"]["text"], replaced);
  EXPECT_EQ(parsed->value["sections"][0]["blocks"][0]["items"][0]["label"], replaced);
  EXPECT_EQ(parsed->value["sections"][0]["blocks"][0]["empty"], replaced);
  // The dangling 0xC3 after "t" becomes a single replacement character. The title is three
  // characters, not one byte dropped.
  EXPECT_EQ(parsed->value["title"], "t\xEF\xBF\xBD");
}

// ---- The example views -------------------------------------------------------

const Button done = Button::primary("Done", {Kind::Close});
// The footer and the Done button are shared by every example view, just as a real page shows them
// on every screen.
const std::string footer = "Morvish 0.10.0";
// Several upload sections share this intro, so its text is checked in more than one of the files.
constexpr const char* upload_intro =
    "Upload the logs you played before Morvish, so your history starts full. They go up into an upload of their "
    "own, never your live session, and a key Morvish has already counts once.";

// Gives the three visibility options in a fixed order: Party, Private, Public. All of them are
// enabled, and only the option equal to chosen is selected. Each message carries its Who in the
// visibility field and an empty id.
std::vector<ChoiceOption> visibility_options(Who chosen) {
  std::vector<ChoiceOption> out;
  const std::pair<const char*, Who> labels[] = {
      {"The players in each key", Who::Party}, {"Only me", Who::Private}, {"Anyone signed in to Morvish", Who::Public}};
  // The structured binding gives each label with its Who, so the selected flag and the message are
  // built from the same value.
  for (const auto& [label, who] : labels)
    out.push_back(ChoiceOption{label, who == chosen, true, {Kind::SetVisibility, false, "", who}});
  return out;
}

// Pairs a file name under fixtures_dir with the view that file must hold.
struct Fixture {
  std::string file;
  View view;
};

// Builds every example view afresh on each call. The order matters, because
// ThePythonCheckFindsFaults takes index 3, which is older-logs.json.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;

  // The first-run welcome before the first snapshot: a notice, no sections.
  out.push_back({"starting.json",
                 View{"Welcome to Morvish",
                      {"Morvish uploads your World of Warcraft combat log while you play, so your group's live session "
                       "shows, between pulls, who kicked, who used their cooldowns, and what went wrong.",
                       "Sign in, check the game's folder, and you're set. Everything here stays in Settings… in "
                       "Morvish's menu."},
                      Line::muted("Starting…"),
                      {},
                      done,
                      footer,
                      std::nullopt}});

  // The service is gone: a bad notice and nothing else.
  out.push_back({"stopped.json", View{"Morvish settings",
                                      {},
                                      Line{"Something went wrong. Quit and reopen Morvish", Tone::Bad},
                                      {},
                                      done,
                                      footer,
                                      std::nullopt}});

  // Signed out: no notice, sections of lines and buttons only (no blocks),
  // a mono code and path, a section without buttons.
  {
    // There is no notice and no scroll request, so notice is written as null and scrollTo is left
    // out.
    View v{"Morvish settings", {}, std::nullopt, {}, done, footer, std::nullopt};
    // The account section has lines and a single primary button, and no blocks, so its JSON has no
    // blocks key.
    v.sections.push_back(Section{"account",
                                 "Account",
                                 {Line{"Sign-in expired. Try again", Tone::Warn},
                                  Line::muted("Signing in links this computer to your Battle.net account, so your "
                                              "keys go to your live session. The approval page opens in your "
                                              "browser.")},
                                 {},
                                 {Button::primary("Sign in…", {Kind::SignIn})}});
    // The mono line holds the folder path. Its "true" is the third Line field, which is written as
    // "mono".
    v.sections.push_back(Section{
        "folder",
        "Your World of Warcraft folder",
        {Line::plain("The folder you chose:"),
         Line{"/home/player/Games/World of Warcraft/_retail_/Logs", Tone::Plain, true},
         Line{"No combat log in it yet: in the game, turn on Advanced Combat Logging (Options > System > Network), "
              "then type /combatlog in chat before your key.",
              Tone::Warn},
         Line::muted("Not the right one? Choose the World of Warcraft folder, its _retail_, or its Logs.")},
        {},
        {Button::plain("Change folder…", {Kind::ChangeFolder}),
         Button::plain("Find it automatically", {Kind::FindAutomatically})}});
    // This section has neither blocks nor buttons, so it is written with "buttons":[] and no
    // blocks key.
    v.sections.push_back(
        Section{"upload",
                "Upload older logs",
                {Line::plain(upload_intro),
                 Line{"Sign in first (in Account, above): your older logs go to your account.", Tone::Warn}},
                {},
                {}});
    // SetStartAtLogin with true is written as a message whose "on" field is true.
    v.sections.push_back(Section{"login",
                                 "Start Morvish at login",
                                 {Line::plain("Morvish doesn't start at login: open it before you play."),
                                  Line{"Problem: can't write the login item", Tone::Bad}},
                                 {},
                                 {Button::plain("Turn on", {Kind::SetStartAtLogin, true})}});
    // v is not used again, so it is moved into the list.
    out.push_back({"signed-out.json", std::move(v)});
  }

  // Choosing older logs: a notice with sections, every control block, a
  // disabled item and a scroll request.
  {
    // The four full paths feed toggle, so each item's id comes from its path. The item labels
    // below repeat only the file name.
    const fs::path first = "/home/player/Games/World of Warcraft/_retail_/Logs/WoWCombatLog-030725_201500.txt";
    const fs::path second = "/home/player/Games/World of Warcraft/_retail_/Logs/WoWCombatLog-022825_190000.txt";
    const fs::path old = "/home/player/Games/World of Warcraft/_retail_/Logs/WoWCombatLog-120124_180000.txt";
    const fs::path live = "/home/player/Games/World of Warcraft/_retail_/Logs/WoWCombatLog-030825_210000.txt";
    // Scroll{"upload", 3} is written as "scrollTo":{"section":"upload","n":3}. The null scroll
    // request fault case looks for that exact text.
    View v{"Morvish settings", {}, Line{"Can't reach Morvish. Retrying", Tone::Warn}, {}, done, footer,
           Scroll{"upload", 3}};
    // This section has no blocks, so its lines array is followed directly by "buttons" starting
    // with "Open my live session". The fault case that inserts an empty blocks list depends on
    // that sequence.
    v.sections.push_back(Section{
        "account",
        "Account",
        {Line{"Signed in as Player#1234", Tone::Good}},
        {},
        {Button::plain("Open my live session", {Kind::OpenLiveSession}), Button::plain("Sign out", {Kind::SignOut})}});
    // The upload section uses buttons, checklist, lines, choice and buttons blocks in one list.
    // Only the first item is checked, which matches the one log on the upload button. The last
    // item is disabled, since its detail says the game is still writing it.
    v.sections.push_back(Section{
        "upload",
        "Upload older logs",
        {Line::plain(upload_intro),
         Line::muted("Morvish lists the combat logs in your Logs folder, in Raider.IO's and Warcraft Logs' archive "
                     "folders there, and in its own archive (their names, dates, and sizes, without reading them), "
                     "and reads only the logs you upload.")},
        {Block{Block::Buttons{{Button::plain("Choose logs…", {Kind::ChooseLogs})}}},
         Block{Block::Checklist{
             {CheckItem{"WoWCombatLog-030725_201500.txt", "7 Mar 2025 · 412.6 MB", true, true, toggle(first)},
              CheckItem{"WoWCombatLog-022825_190000.txt", "28 Feb 2025 · 1.2 GB · chosen", false, true, toggle(second)},
              CheckItem{"WoWCombatLog-120124_180000.txt", "1 Dec 2024 · 98.0 MB", false, true, toggle(old)},
              CheckItem{"WoWCombatLog-030825_210000.txt",
                        "8 Mar 2025 · 3.4 MB · The game is writing it (it goes up live)", false, false, toggle(live)}},
             "No older combat logs found here. Choose logs… to pick some from anywhere."}},
         Block{Block::Lines{{Line::muted("Logs from this season (since 25 Feb 2025) start ticked.")}}},
         Block{Block::Buttons{
             {Button::plain("Tick all", {Kind::TickAll}), Button::plain("Untick all", {Kind::TickNone})}}},
         Block{Block::Choice{"Who can see their keys", visibility_options(Who::Party)}},
         Block{Block::Buttons{{Button::primary("Upload 1 log (412.6 MB)", {Kind::UploadLogs})}}}},
        {}});
    // The SetAutoUpdate message here is written as {"kind":"setAutoUpdate","on":true}. The fault
    // case that puts the field first rewrites exactly that text.
    v.sections.push_back(Section{"updates",
                                 "Updates",
                                 {Line::plain("Morvish 0.10.0 is up to date (checked 3 hours ago)."),
                                  Line::plain("Morvish looks for a new version when it starts and every 6 hours, and "
                                              "tells you when one is ready: it installs only when you say.")},
                                 {},
                                 {Button::plain("Install updates automatically", {Kind::SetAutoUpdate, true}),
                                  Button::plain("Check now", {Kind::CheckForUpdates})}});
    // older-logs.json is the fourth view pushed, so it sits at index 3.
    out.push_back({"older-logs.json", std::move(v)});
  }

  // Nothing to list: checklists without items, with and without their empty
  // line; a disabled upload button.
  {
    // There is no notice and no scroll request, so only the upload section below carries content.
    View v{"Morvish settings", {}, std::nullopt, {}, done, footer, std::nullopt};
    v.sections.push_back(Section{
        "upload",
        "Upload older logs",
        {Line::plain(upload_intro)},
        {Block{Block::Checklist{{}, "No older combat logs found here. Choose logs… to pick some from anywhere."}},
         Block{Block::Checklist{{}, std::nullopt}},
         Block{Block::Choice{"Who can see their keys", visibility_options(Who::Public)}},
         Block{Block::Buttons{{Button{"Upload", {Kind::UploadLogs}, true, false}}}}},
        {}});
    // empty-lists.json is the fifth view pushed, so it sits at index 4.
    out.push_back({"empty-lists.json", std::move(v)});
  }

  // An upload under way: status lines and a row of every kind, with and
  // without a bar.
  {
    // The upload under way has no notice and no scroll request, so its only content is the section
    // below.
    View v{"Morvish settings", {}, std::nullopt, {}, done, footer, std::nullopt};
    // The progress rows cover a full bar (1000 per mille), a partial bar (412), and rows with no
    // bar at all, which are written as "permille":null. Their tones vary from Good to Plain to
    // Muted.
    v.sections.push_back(
        Section{"upload",
                "Upload older logs",
                {Line::plain(upload_intro)},
                {Block{Block::Status{{Line::plain("Uploading log 2 of 5…"),
                                      Line{"Can't reach Morvish right now. Retrying…", Tone::Warn}}}},
                 Block{Block::Progress{{
                     ProgressRow{"WoWCombatLog-030125_200000.txt", "Uploaded (250.0 MB)", 1000, Tone::Good},
                     ProgressRow{"WoWCombatLog-030225_200000.txt", "103.2 MB of 250.0 MB", 412, Tone::Plain},
                     ProgressRow{"WoWCombatLog-030325_200000.txt.gz", "12.0 MB so far", std::nullopt, Tone::Plain},
                     ProgressRow{"WoWCombatLog-030425_200000.txt", "Waiting (1.5 GB)", std::nullopt, Tone::Muted},
                     ProgressRow{"notes.txt", "Passed over: not a combat log", std::nullopt, Tone::Muted},
                 }}},
                 Block{Block::Buttons{{Button::plain("Cancel", {Kind::CancelUpload})}}}},
                {}});
    // uploading.json is the sixth view pushed, so it sits at index 5.
    out.push_back({"uploading.json", std::move(v)});
  }

  // Texts the page must show as text: markup, quotes, control characters and
  // a path whose bytes aren't UTF-8.
  {
    // This path's bytes are not UTF-8, so in the file its text and id source appear with
    // replacement characters, as checked in TextsOfAnyBytesAreWrittenAsUtf8.
    const std::string odd_path = "/home/player/Logs/WoWCombatLog-\xff\xfe.txt";
    // The intro holds markup, quotes, a backslash and a tab. The JSON must escape the quote, the
    // backslash and the tab, and the page must show the rest as plain text.
    View v{"Morvish settings", {"<b>not bold</b> & \"quoted\" \\ back\tslash"}, std::nullopt, {}, done, footer,
           std::nullopt};
    // The title, the item detail and the button label hold markup, which stays as plain text in
    // the JSON. One line holds a newline, a 0x01 control byte and a U+2028 line separator, all of
    // which the JSON writer has to carry through escaped or intact.
    v.sections.push_back(Section{
        "folder",
        "<script>alert(1)</script>",
        {Line{odd_path, Tone::Plain, true}, Line::plain("line\nbreak \x01 \u2028 end")},
        {Block{Block::Checklist{
            {CheckItem{"WoWCombatLog-\xff\xfe.txt", "<img src=x onerror=alert(1)>", false, true, toggle(odd_path)}},
            std::nullopt}}},
        {Button::plain("<i>Change</i>", {Kind::ChangeFolder})}});
    // awkward-texts.json is the seventh and last view pushed, so it sits at index 6.
    out.push_back({"awkward-texts.json", std::move(v)});
  }
  // The list is returned by value, so each test that calls fixtures() gets its own views.
  return out;
}

// Each committed file must equal the view's JSON plus its final line break. A failure here means
// the code's output and the committed file have drifted apart.
TEST(ViewFixtures, CommittedFilesAreWhatTheCodeWrites) {
  for (const auto& f : fixtures())
    EXPECT_TRUE(testing_support::matches_fixture(fixtures_dir / f.file, file_text(f.view)));
}

// Fresh copies are written into a temporary folder instead of reading the committed files, so this
// checks what the code writes right now.
TEST(ViewFixtures, PythonReadsThemWithTheirKeysInOrder) {
  // TempDir removes nothing the test still needs before the check runs, since dir lives to the end
  // of the test.
  TempDir dir;
  std::vector<fs::path> files;
  for (const auto& f : fixtures()) {
    write_file(dir / f.file, file_text(f.view));
    files.push_back(dir / f.file);
  }
  // The command merges stderr into stdout with 2>&1, so any complaint from the script lands in
  // out.
  std::string out;
  EXPECT_EQ(python_check(files, &out), 0) << out;
  // Passing means exit status 0 and nothing printed at all.
  EXPECT_EQ(out, "");
}

TEST(ViewFixtures, ThePythonCheckFindsFaults) {
  // The check itself: each of these breaks the view's shape once.
  const std::string good = json_text(fixtures()[3].view);
  // from is replaced only at its first occurrence, and to may be empty, which deletes from
  // outright.
  struct Case {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"keys out of order", R"("primary":false,"enabled":true)", R"("enabled":true,"primary":false)"},
      {"an empty blocks list", R"(],"buttons":[{"label":"Open my live session")",
       R"(],"blocks":[],"buttons":[{"label":"Open my live session")"},
      {"a missing notice", R"("notice":{"text":"Can't reach Morvish. Retrying","tone":"warn","mono":false},)", ""},
      {"a null scroll request", R"("scrollTo":{"section":"upload","n":3})", R"("scrollTo":null)"},
      {"an unknown tone", R"("tone":"warn")", R"("tone":"orange")"},
      {"a message with its field first", R"({"kind":"setAutoUpdate","on":true})",
       R"({"on":true,"kind":"setAutoUpdate"})"},
      {"bytes that aren't UTF-8", "Untick all", "Untick \xff"},
  };
  // Each case starts again from the unbroken text, so exactly one fault is present per run.
  for (const auto& c : cases) {
    std::string text = good;
    auto at = text.find(c.from);
    // If a from string no longer appears, the fixture's text has changed. The case then stops here
    // instead of checking an unbroken file.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    // Each case gets its own temporary folder and file, so an earlier case's file can't be checked
    // by mistake.
    TempDir dir;
    write_file(dir / "view.json", text);
    std::string out;
    // The script must exit with exactly 1, not merely a nonzero status. Its output is shown when
    // it doesn't.
    EXPECT_EQ(python_check({dir / "view.json"}, &out), 1) << c.name << "\n" << out;
  }
}

}  // namespace
}  // namespace tray::window

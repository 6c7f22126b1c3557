// The Settings window's wording shared with the application's dialogs, its
// page state and the first-run test.
#include "window/message.h"
#include "window/page.h"

#include <gtest/gtest.h>

#include "testing/log_collector.h"
#include "testing/temp_dir.h"

namespace tray::window {
namespace {

namespace fs = std::filesystem;
using agent::wow_folder::Note;
using agent::wow_folder::ToSave;
using testing_support::TempDir;
using testing_support::write_file;

// The instruction spliced between ": " and "." in both Warn lines for a logs folder that holds no
// combat log yet, so the two expected texts share one wording.
constexpr const char* turn_on =
    "in the game, turn on Advanced Combat Logging (Options > System > Network), then type /combatlog in chat "
    "before your key";

// picked_line maps each Picked to at most one Line. NotUsed gives a Bad line that appends its
// reason. A ToSave with a Note gives a Warn line naming the path. A ToSave with no note gives no
// line at all.
TEST(Window, PickedLines) {
  const fs::path logs = "/g/World of Warcraft/_retail_/Logs";
  struct Case {
    const char* name;
    Picked picked;
    std::optional<Line> line;
  } cases[] = {
      {"can't be used", NotUsed{"it isn't a folder"}, Line{"That folder can't be used: it isn't a folder", Tone::Bad}},
      {"doesn't exist yet", ToSave{logs, Note::NotYetMade},
       Line{"Morvish will read " + logs.string() + ". It doesn't exist yet: " + turn_on + ".", Tone::Warn}},
      {"no combat log yet", ToSave{logs, Note::NoCombatLogYet},
       Line{"Morvish will read " + logs.string() + ". There's no combat log in it yet: " + turn_on + ".", Tone::Warn}},
      {"not named Logs", ToSave{"/g/elsewhere", Note::NotNamedLogs},
       Line{"Morvish will read /g/elsewhere, but it isn't named Logs and has no combat log in it: is it the right "
            "folder? The game writes its logs in World of Warcraft/_retail_/Logs.",
            Tone::Warn}},
      {"nothing to note", ToSave{logs, std::nullopt}, std::nullopt},
  };
  // Each expectation carries c.name, so a failure names its case rather than an index.
  for (const auto& c : cases) {
    auto line = picked_line(c.picked);
    EXPECT_EQ(line, c.line) << c.name;
    // Every line these cases produce must have mono false, so none of them is shown in the
    // monospaced style.
    if (line) {
      EXPECT_FALSE(line->mono) << c.name;
    }
  }
}

// welcome_due is true when there is no settings file, or when the file lacks the welcomed mark. It
// is false once welcomed is true. Settings that can't be parsed also give false, and log exactly
// one line instead of opening the welcome.
TEST(Window, WelcomeIsDueUntilTheSettingsRecordIt) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no settings file
    bool due;
    bool logged;
  } cases[] = {
      {"no settings yet", std::nullopt, true, false},
      {"settings without the mark", "{\n  \"setup_check\": true\n}\n", true, false},
      {"welcomed", "{\n  \"welcomed\": true\n}\n", false, false},
      {"unreadable settings", "{ not json", false, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh TempDir, so a settings file written for one case never leaks into the
    // next.
    TempDir dir;
    // The first case writes no file at all, which differs from writing an empty file; the settings
    // field is empty only for that case.
    if (c.settings) write_file(dir / "settings.json", *c.settings);
    testing_support::LogCollector log;
    EXPECT_EQ(welcome_due(dir.path(), log.sink()), c.due) << c.name;
    const auto lines = log.lines();
    // This is an ASSERT rather than an EXPECT, so lines[0] is never read when the count is wrong.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      // rfind(prefix, 0) == 0 tests for a prefix. Together with the ends_with check below, it pins
      // both ends of the log line and leaves the text inside the parentheses unchecked.
      EXPECT_EQ(lines[0].rfind("can't read the settings (", 0), 0u) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("): the welcome doesn't open")) << lines[0];
    }
  }
}

// The third argument selects the wording: false gives the text for sharing character data, true
// the text for sharing turned off. Both wordings have three paragraphs, for the verb Install and
// for Update.
TEST(Window, AddonParagraphs) {
  const fs::path addons = "/g/_retail_/Interface/AddOns";
  for (std::string verb : {"Install", "Update"}) {
    auto sharing = addon_paragraphs(addons, verb, false);
    auto not_sharing = addon_paragraphs(addons, verb, true);
    ASSERT_EQ(sharing.size(), 3u);
    ASSERT_EQ(not_sharing.size(), 3u);
    // Only the paragraph on what is shared differs.
    EXPECT_EQ(sharing[0], not_sharing[0]);
    EXPECT_EQ(sharing[2], not_sharing[2]);
    // When sharing, the second paragraph opens with the upload sentence. The variant below opens
    // with the stays-on-this-computer sentence instead.
    EXPECT_EQ(sharing[1].rfind("Morvish uploads that record to your Morvish account when the game saves it.", 0), 0u);
    EXPECT_EQ(not_sharing[1].rfind("You've turned sharing your character data off, so that record stays on this "
                                   "computer;",
                                   0),
              0u);
    // Whichever way sharing is set, the second paragraph closes with the same sentences on what
    // the addon never records or does.
    for (const auto& p : {sharing[1], not_sharing[1]}) {
      EXPECT_TRUE(
          p.ends_with(" It never records your account name or BattleTag. The addon reads no combat events, "
                      "shows nothing in combat, talks to nothing, and never turns logging off."))
          << p;
    }
    // The third paragraph opens with the verb, followed by the AddOns folder joined with Morvish.
    // For Update it reads "Update puts it in /g/_retail_/Interface/AddOns/Morvish, …".
    EXPECT_EQ(sharing[2].rfind(verb + " puts it in /g/_retail_/Interface/AddOns/Morvish, and Morvish keeps it up to "
                                      "date from then on",
                               0),
              0u)
        << sharing[2];
  }
}

// archive_paragraphs builds its text from the logs folder it is given. The archive is the "Morvish
// archive" folder inside it. Only the first two of the three paragraphs are checked.
TEST(Window, ArchiveParagraphs) {
  auto paragraphs = archive_paragraphs("/g/_retail_/Logs");
  ASSERT_EQ(paragraphs.size(), 3u);
  EXPECT_EQ(paragraphs[0],
            "Combat logs take a lot of space. Morvish can compress old ones (to about a tenth of their size) into "
            "/g/_retail_/Logs/Morvish archive, and remove them from the Logs folder.");
  // find rather than a prefix check, so only the 12-hour rule is pinned and the rest of the second
  // paragraph can change.
  EXPECT_NE(paragraphs[1].find("the game hasn't written to it for 12 hours, and never while you're playing."),
            std::string::npos);
}

// read_message accepts one JSON object with surrounding whitespace, keys in any order and unknown
// keys, even repeated ones. It also ignores fields the kind doesn't use, such as "on":7 for
// tickAll or an unknown visibility for setAutoUpdate. It rejects a missing or wrongly typed field
// the kind needs, any repeat of kind or of that field even with the same value, and kind names
// that differ in case or spelling. It also rejects trailing text, a byte order mark, embedded
// NULs, non-objects and empty input.
TEST(Window, ReadingMessages) {
  using Kind = Message::Kind;
  using namespace std::string_literals;
  struct Case {
    std::string text;
    // An empty optional means read_message must fail. A present one is the exact Message it must
    // return.
    std::optional<Message> message;  // none: a Parse error
  } cases[] = {
      {R"({"kind":"signIn"})", Message{Kind::SignIn}},
      {R"( {"kind":"signIn","extra":[1,2],"extra":3} )", Message{Kind::SignIn}},
      {R"({"on":false,"kind":"setSetupCheck"})", Message{Kind::SetSetupCheck, false}},
      {R"({"kind":"setArchiving","on":true})", Message{Kind::SetArchiving, true}},
      {R"({"kind":"toggleLog","id":"00000000000000ff"})", Message{Kind::ToggleLog, false, "00000000000000ff"}},
      {R"({"kind":"setVisibility","visibility":"public"})", Message{Kind::SetVisibility, false, "", Who::Public}},
      {R"({"kind":"close"})", Message{Kind::Close}},
      {"\n\t{\"a\":{\"kind\":\"x\"},\"kind\":\"tickAll\",\"on\":7}\r\n ", Message{Kind::TickAll}},
      {R"({"id":"a\"b\\c\u0001","kind":"toggleLog"})", Message{Kind::ToggleLog, false, "a\"b\\c\x01"}},
      {R"({"kind":"setAutoUpdate","on":false,"visibility":"nobody"})", Message{Kind::SetAutoUpdate, false}},
      {R"({"kind":"setArchiving"})", std::nullopt},
      {R"({"kind":"setArchiving","on":"yes"})", std::nullopt},
      {R"({"kind":"setArchiving","on":true,"on":false})", std::nullopt},
      {R"({"kind":"signIn","kind":"signOut"})", std::nullopt},
      {R"({"kind":"SignIn"})", std::nullopt},
      {R"({"kind":"setVisibility","visibility":"Party"})", std::nullopt},
      {R"({"kind":"toggleLog","id":7})", std::nullopt},
      {R"({"kind":"toggleLog"})", std::nullopt},
      {R"({"kind":"toggleLog","id":"a","id":"b"})", std::nullopt},
      {R"({"kind":"setVisibility","visibility":1})", std::nullopt},
      {R"({"kind":"setVisibility","visibility":"public","visibility":"public"})", std::nullopt},
      {R"({"kind":"setStartAtLogin","on":null})", std::nullopt},
      {R"({"kind":"signin"})", std::nullopt},
      {R"({"kind":"sign In"})", std::nullopt},
      {R"({"kind":"nothing"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({"Kind":"signIn"})", std::nullopt},
      {R"({"kind":"signIn"}{"kind":"signIn"})", std::nullopt},
      {R"({"kind":"signIn"},)", std::nullopt},
      {R"({"kind":"signIn")", std::nullopt},
      {"\"signIn\"", std::nullopt},
      {"", std::nullopt},
      {R"({"kind":"signIn"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"kind\":\"signIn\"}", std::nullopt},
      {" \xEF\xBB\xBF{\"kind\":\"signIn\"}", std::nullopt},
      {"{\"kind\":\"signIn\"}\0{\"x\":1}"s, std::nullopt},
      {"{\"kind\":\"signIn\"} \0"s, std::nullopt},
      {"{\"kind\":\"signIn\"}\0"s, std::nullopt},
      {R"(["signIn"])", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The string literal suffix s keeps the cases with embedded NULs whole; a plain char literal
  // would end at the first NUL.
  for (const auto& c : cases) {
    auto message = read_message(c.text);
    // ASSERT, so *c.message is never dereferenced when one side is empty and the other is not.
    ASSERT_EQ(message.has_value(), c.message.has_value()) << c.text;
    if (message) {
      EXPECT_EQ(*message, *c.message) << c.text;
    } else {
      // Every rejection in the table must display with the "not a message: " prefix, whatever the
      // cause.
      EXPECT_EQ(message.error().display().rfind("not a message: ", 0), 0u) << message.error().display();
    }
  }
  // TooLong is built directly here, not through read_message. Its display names the byte count and
  // the limit: 257 bytes against at most 256.
  EXPECT_EQ((MessageError{MessageError::TooLong{257}}).display(), "a message of 257 bytes (at most 256)");
}

// Every kind once, with its JSON and its text form.
struct KindCase {
  Message message;
  std::string json;
  std::string text;
};

// The entries follow the order of Message::Kind, because the test below compares each entry's
// position with its kind's numeric value. Only the On kinds, ToggleLog and SetVisibility carry a
// field in their JSON and text.
std::vector<KindCase> every_kind() {
  using Kind = Message::Kind;
  return {
      {{Kind::Ready}, R"({"kind":"ready"})", "Ready"},
      {{Kind::SignIn}, R"({"kind":"signIn"})", "SignIn"},
      {{Kind::OpenApproval}, R"({"kind":"openApproval"})", "OpenApproval"},
      {{Kind::CancelSignIn}, R"({"kind":"cancelSignIn"})", "CancelSignIn"},
      {{Kind::SignOut}, R"({"kind":"signOut"})", "SignOut"},
      {{Kind::ChangeFolder}, R"({"kind":"changeFolder"})", "ChangeFolder"},
      {{Kind::FindAutomatically}, R"({"kind":"findAutomatically"})", "FindAutomatically"},
      {{Kind::LookAgain}, R"({"kind":"lookAgain"})", "LookAgain"},
      {{Kind::InstallAddon}, R"({"kind":"installAddon"})", "InstallAddon"},
      {{Kind::DeclineAddon}, R"({"kind":"declineAddon"})", "DeclineAddon"},
      {{Kind::SetArchiving, true}, R"({"kind":"setArchiving","on":true})", "SetArchiving { on: true }"},
      {{Kind::SetStartAtLogin, false}, R"({"kind":"setStartAtLogin","on":false})", "SetStartAtLogin { on: false }"},
      {{Kind::SetSetupCheck, true}, R"({"kind":"setSetupCheck","on":true})", "SetSetupCheck { on: true }"},
      {{Kind::SetCharacterData, false}, R"({"kind":"setCharacterData","on":false})", "SetCharacterData { on: false }"},
      {{Kind::OpenLiveSession}, R"({"kind":"openLiveSession"})", "OpenLiveSession"},
      {{Kind::ChooseLogs}, R"({"kind":"chooseLogs"})", "ChooseLogs"},
      {{Kind::ToggleLog, false, "00000000000000ff"},
       R"({"kind":"toggleLog","id":"00000000000000ff"})",
       R"(ToggleLog { id: "00000000000000ff" })"},
      {{Kind::TickAll}, R"({"kind":"tickAll"})", "TickAll"},
      {{Kind::TickNone}, R"({"kind":"tickNone"})", "TickNone"},
      {{Kind::SetVisibility, false, "", Who::Party},
       R"({"kind":"setVisibility","visibility":"party"})",
       "SetVisibility { visibility: Party }"},
      {{Kind::UploadLogs}, R"({"kind":"uploadLogs"})", "UploadLogs"},
      {{Kind::CancelUpload}, R"({"kind":"cancelUpload"})", "CancelUpload"},
      {{Kind::CarryOn}, R"({"kind":"carryOn"})", "CarryOn"},
      {{Kind::StartAfresh}, R"({"kind":"startAfresh"})", "StartAfresh"},
      {{Kind::OpenUploadSession}, R"({"kind":"openUploadSession"})", "OpenUploadSession"},
      {{Kind::SetAutoUpdate, true}, R"({"kind":"setAutoUpdate","on":true})", "SetAutoUpdate { on: true }"},
      {{Kind::CheckForUpdates}, R"({"kind":"checkForUpdates"})", "CheckForUpdates"},
      {{Kind::InstallUpdate}, R"({"kind":"installUpdate"})", "InstallUpdate"},
      {{Kind::Close}, R"({"kind":"close"})", "Close"},
  };
}

TEST(Window, EveryKindWritesReadsBackAndPrints) {
  const auto cases = every_kind();
  // The count pins the list to 29 entries. Adding a kind means adding its entry at its enum
  // position and raising this number.
  ASSERT_EQ(cases.size(), 29u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(static_cast<std::size_t>(c.message.kind), k) << c.text;
    // json_text writes "kind" first and then only the field the kind carries. Reading that text
    // back must give an equal Message, which makes the round trip exact.
    EXPECT_EQ(json_text(c.message), c.json);
    auto read = read_message(c.json);
    ASSERT_TRUE(read) << c.json;
    EXPECT_EQ(*read, c.message) << c.json;
    EXPECT_EQ(c.message.text(), c.text);
  }
}

TEST(Window, MessageTextForms) {
  using Kind = Message::Kind;
  struct Case {
    Message message;
    std::string text;
  } cases[] = {
      {{Kind::SetVisibility, false, "", Who::Private}, "SetVisibility { visibility: Private }"},
      {{Kind::SetVisibility, false, "", Who::Public}, "SetVisibility { visibility: Public }"},
      {{Kind::ToggleLog, false, ""}, R"(ToggleLog { id: "" })"},
      {{Kind::ToggleLog, false, "say \"hi\" \\ now"}, R"(ToggleLog { id: "say \"hi\" \\ now" })"},
      {{Kind::ToggleLog, false, "a\nb\rc\td"}, R"(ToggleLog { id: "a\nb\rc\td" })"},
      {{Kind::ToggleLog, false, std::string("nul\0x\x1b\x7f", 7)}, R"(ToggleLog { id: "nul\0x\u{1b}\u{7f}" })"},
      {{Kind::ToggleLog, false, "\xc2\x85 é \xe2\x80\xa6"}, "ToggleLog { id: \"\\u{85} é …\" }"},
      {{Kind::ToggleLog, false, "bad \xff"}, "ToggleLog { id: \"bad \xEF\xBF\xBD\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.text(), c.text);
}

// Equality compares the kind and, for kinds that carry one, only that field. Stray values in other
// fields, like "ignored" or a different on for ToggleLog, make no difference.
TEST(Window, MessagesAreEqualByKindAndField) {
  using Kind = Message::Kind;
  struct Case {
    const char* name;
    Message a, b;
    bool equal;
  } cases[] = {
      {"same kind, no field", {Kind::SignIn}, {Kind::SignIn}, true},
      {"fields a kind doesn't carry are no part of it", {Kind::SignIn, true, "x", Who::Public}, {Kind::SignIn}, true},
      {"other kinds", {Kind::TickAll}, {Kind::TickNone}, false},
      {"same on", {Kind::SetArchiving, true}, {Kind::SetArchiving, true, "ignored"}, true},
      {"other on", {Kind::SetArchiving, true}, {Kind::SetArchiving, false}, false},
      {"same id", {Kind::ToggleLog, false, "ab"}, {Kind::ToggleLog, true, "ab"}, true},
      {"other id", {Kind::ToggleLog, false, "ab"}, {Kind::ToggleLog, false, "aB"}, false},
      {"other visibility",
       {Kind::SetVisibility, false, "", Who::Party},
       {Kind::SetVisibility, false, "", Who::Private},
       false},
      {"same field, other kind", {Kind::SetArchiving, true}, {Kind::SetAutoUpdate, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Both orders are checked, so the comparison must be symmetric even when only one side holds
    // stray fields.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(Window, ThePagesOwnAddresses) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"morvish://localhost", true},
      {"morvish://localhost/", true},
      {"morvish://localhost/settings.css", true},
      {"https://morvish.localhost", true},
      {"https://morvish.localhost/index.html", true},
      {"morvish://localhost:8080/", false},
      {"morvish://localhostx/", false},
      {"MORVISH://localhost/", false},
      {"https://localhost/", false},
      {"https://morvish.localhost.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_url(c.address), c.allowed) << c.address;
}

}  // namespace
}  // namespace tray::window

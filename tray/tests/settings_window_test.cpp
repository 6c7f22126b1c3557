// The Settings window over the headless backend's web window: opening and
// bringing it forward, the views the page is given, the page's messages
// through the window and what each of them does, and closing.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "past_logs/job.h"
#include "testing/fixture_file.h"
#include "window/builder.h"
#include "window/page.h"
#include "window/view.h"

namespace tray::ui {
namespace {

namespace pl = agent::past_logs;
using agent::backfill::Date;
using Kind = window::Message::Kind;

class SettingsWindowTest : public AppTest {
 protected:
  SettingsWindowTest() { web_windows_ = true; }

  // The window made last, as the backend holds it.
  platform::ShownWebWindow shown_window() const {
    auto windows = ui_->web_windows();
    EXPECT_FALSE(windows.empty());
    return windows.empty() ? platform::ShownWebWindow{} : windows.back();
  }
  // The views the page was given, as JSON texts.
  std::vector<std::string> views() const {
    std::vector<std::string> out;
    for (const auto& script : shown_window().scripts) {
      auto view = platform::rendered_view(script);
      EXPECT_TRUE(view) << script;
      if (view) out.push_back(*view);
    }
    return out;
  }
  std::vector<svc::Command> commands_since(std::size_t n) const {
    auto all = service_->commands();
    return {all.begin() + std::ptrdiff_t(std::min(n, all.size())), all.end()};
  }
};

// ---- the host -------------------------------------------------------------------------------

TEST_F(SettingsWindowTest, OpeningMakesOneWindowAndBringsItForward) {
  App& app = started(signed_in(logs_));
  app.clicked("settings");
  ASSERT_EQ(ui_->web_windows().size(), 1u);
  auto window = shown_window();
  EXPECT_EQ(window.title, "Morvish settings");
  EXPECT_EQ(window.width, 520);
  EXPECT_EQ(window.height, 680);
  EXPECT_EQ(window.data_folder, dir_ / "agent" / "webview");
  EXPECT_EQ(window.scheme, "morvish");
  EXPECT_EQ(window.start_url, "morvish://localhost/");
  EXPECT_EQ(window.brought_forward, 1u);
  EXPECT_TRUE(window.scripts.empty()) << "the page asks for its view once it has loaded";
  EXPECT_EQ(count_lines("the settings window opened"), 1u);
  EXPECT_EQ(service_->commands(), (std::vector<svc::Command>{svc::Command::ChooseLogs{}}));
  // A window that opens leaves the settings to it.
  EXPECT_TRUE(shown("Settings\u2026"));
  EXPECT_FALSE(shown("Change folder\u2026"));
  EXPECT_FALSE(app.window_unavailable());

  app.clicked("settings");
  EXPECT_EQ(ui_->web_windows().size(), 1u);
  EXPECT_EQ(shown_window().brought_forward, 2u);
  EXPECT_TRUE(shown_window().scripts.empty());
  EXPECT_EQ(service_->commands().size(), 1u) << "nothing sent for a window already open";
  EXPECT_EQ(count_lines("the settings window opened"), 1u);
  EXPECT_TRUE(app.page() == window::Page{});

  // Quitting drops the window without its line and leaves the page state.
  app.quit();
  EXPECT_FALSE(shown_window().open);
  EXPECT_EQ(count_lines("the settings window closed"), 0u);
}

TEST_F(SettingsWindowTest, ThePageIsServedOnItsSchemeAndGoesNowhereElse) {
  App& app = started(signed_in(logs_));
  app.open_window();
  auto page = ui_->request({"GET", "morvish://localhost/"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("settings.js"), std::string::npos);
  EXPECT_EQ(ui_->request({"POST", "morvish://localhost/"})->status, 405);
  EXPECT_EQ(ui_->request({"GET", "morvish://localhost/secrets"})->status, 404);

  EXPECT_EQ(ui_->navigate("morvish://localhost/settings.css"), true);
  const std::string away = "https://example.com/" + std::string(100, 'a');
  EXPECT_EQ(ui_->navigate(away), false);
  EXPECT_EQ(lines().back(), "the settings window can't go to " + away.substr(0, 99) + "\u2026: blocked");
  EXPECT_EQ(ui_->navigate("https://example.com/"), false);
  EXPECT_EQ(lines().back(), "the settings window can't go to https://example.com/: blocked");
  // Never with the user-info of the address.
  EXPECT_EQ(ui_->navigate("https://u:s3cret@example.com/"), false);
  EXPECT_EQ(lines().back(), "the settings window can't go to https://\u2026@example.com/: blocked");
}

TEST_F(SettingsWindowTest, TheWelcomeHasItsTitleAndIsRecordedAsShown) {
  App& app = started(signed_out(), Welcome::Open);
  EXPECT_EQ(count_lines("the first run: the welcome opens"), 1u);
  EXPECT_EQ(count_lines("the welcome opened"), 1u);
  EXPECT_EQ(shown_window().title, "Welcome to Morvish");
  EXPECT_TRUE(app.page().welcome);
  EXPECT_EQ(service_->commands(), (std::vector<svc::Command>{svc::Command::Welcomed{}, svc::Command::ChooseLogs{}}));
  EXPECT_FALSE(app.window_unavailable());
}

TEST_F(SettingsWindowTest, AViewIsDeliveredOncePerChangeAndAgainWhenForced) {
  App& app = started(signed_out());
  app.open_window();
  EXPECT_TRUE(views().empty());
  // The first delivery may come before the page has loaded (it then finds no
  // renderer): the page's "ready" gets it the view again.
  app.snapshot(1, signed_out());
  ASSERT_EQ(views().size(), 1u);
  EXPECT_EQ(shown_window().scripts[0],
            "window.morvishRender && window.morvishRender(" + window::json_text(app.window_view()) + ");");
  app.snapshot(1, signed_out());
  app.timer();
  EXPECT_EQ(views().size(), 1u) << "unchanged: nothing sent";
  app.window_message({Kind::Ready});
  ASSERT_EQ(views().size(), 2u);
  EXPECT_EQ(views()[1], views()[0]);
  app.snapshot(1, signed_in(logs_));
  ASSERT_EQ(views().size(), 3u);
  EXPECT_EQ(views()[2], window::json_text(app.window_view()));
  EXPECT_NE(views()[2], views()[1]);
  // The clock alone changes what the page says of times; it's sent when it does.
  app.show_view(false);
  EXPECT_EQ(views().size(), 3u);
}

TEST_F(SettingsWindowTest, AFailedDeliveryIsLoggedEachTimeAndTriedAgain) {
  App& app = started(signed_out());
  app.open_window();
  ui_->fail_scripts("the web process is gone");
  app.snapshot(1, signed_in(logs_));
  app.timer();
  EXPECT_EQ(count_lines("can't send the settings window its view: the web process is gone"), 2u);
  EXPECT_TRUE(views().empty());
  ui_->fail_scripts(std::nullopt);
  app.timer();
  EXPECT_EQ(views().size(), 1u);
  app.timer();
  EXPECT_EQ(views().size(), 1u) << "delivered once it ran";
}

TEST_F(SettingsWindowTest, MessagesComeThroughTheWindowOnlyFromThePageAndOfTheirSize) {
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(signed_out());
  ASSERT_TRUE(eventually([&] { return shown("Settings\u2026").has_value(); }));
  ui_->click("settings");
  ASSERT_TRUE(eventually([&] { return count_lines("the settings window opened") == 1; }));

  ui_->post_page_message(R"({"kind":"ready"})", "https://example.com/");
  const std::string too_long = R"({"kind":"toggleLog","id":")" + std::string(256 - 27, 'a') + "\"}";
  ASSERT_EQ(too_long.size(), 257u);
  ui_->post_page_message(too_long);
  // Only whitespace may stand around the object.
  ui_->post_page_message("\xEF\xBB\xBF{\"kind\":\"signOut\"}");
  ui_->post_page_message(std::string("{\"kind\":\"signOut\"}\0{\"x\":1}", 26));
  ui_->post_page_message(R"({"kind":"ready"})");
  // Messages reach the loop in order: once "ready" is answered, the others
  // were ignored, with no view in answer.
  ASSERT_TRUE(eventually([&] { return views().size() == 1; }));
  EXPECT_EQ(count_lines("a message not from the settings page: ignored"), 1u);
  EXPECT_EQ(count_lines("a message from the settings window ignored: a message of 257 bytes (at most 256)"), 1u);
  EXPECT_EQ(
      count_lines("a message from the settings window ignored: not a message: a byte-order mark before the object"),
      1u);
  EXPECT_EQ(count_lines("a message from the settings window ignored: not a message: a NUL byte in the message"), 1u);
}

TEST_F(SettingsWindowTest, ClosingTheWindowResetsThePageState) {
  auto listed = signed_in(logs_);
  listed.past_logs = svc::PastLogs{};
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(listed);
  ASSERT_TRUE(eventually([&] { return shown("Upload logs\u2026").has_value(); }));
  ui_->click("upload-logs");
  ASSERT_TRUE(eventually([&] { return count_lines("the settings window opened") == 1; }));
  ui_->post_page_message(R"({"kind":"setVisibility","visibility":"public"})");
  ASSERT_TRUE(
      eventually([&] { return !views().empty() && views().back().find(R"("scrollTo")") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] {
    auto v = views();
    return !v.empty() && v.back().find(R"("label":"Anyone signed in to Morvish","selected":true)") != std::string::npos;
  }));

  ui_->close_web_window();
  ASSERT_TRUE(eventually([&] { return count_lines("the settings window closed") == 1; }));
  ui_->click("quit");
  runner_.join();
  EXPECT_FALSE(app_->window());
  EXPECT_FALSE(shown_window().open);
  EXPECT_TRUE(app_->page() == window::Page{});
  // Closing with no window open logs nothing more.
  app_->close_window();
  EXPECT_EQ(count_lines("the settings window closed"), 1u);
}

TEST_F(SettingsWindowTest, OlderLogsFromTheMenuWithTheWindowOpen) {
  App& app = started(signed_in(logs_));
  app.open_window();
  app.clicked("upload-logs");
  EXPECT_EQ(service_->commands(), (std::vector<svc::Command>{svc::Command::ChooseLogs{}, svc::Command::ChooseLogs{}}));
  ASSERT_EQ(views().size(), 1u);
  EXPECT_NE(views()[0].find(R"("scrollTo":{"section":"upload","n":1})"), std::string::npos) << views()[0];
  EXPECT_EQ(shown_window().brought_forward, 2u);
}

// ---- every message ----------------------------------------------------------------------------

const fs::path recent_log = "/wow/Logs/WoWCombatLog-030125_190000.txt";
const fs::path old_log = "/wow/Logs/WoWCombatLog-010525_190000.txt";
const fs::path live_log = "/wow/Logs/WoWCombatLog-030825_210000.txt";

pl::PastLog past(const fs::path& path, Date date, pl::Status status = {pl::Status::Tickable{}}) {
  return pl::PastLog{std::move(status), path, path.filename().string(), 1000, 0, date, pl::Place::Logs};
}

// Signed in with three older logs listed: one of this season (ticked), one
// older (unticked), and one the game is writing (can't be ticked).
svc::Snapshot listed(const fs::path& logs) {
  auto s = signed_in(logs);
  s.past_logs = svc::PastLogs{{past(recent_log, {2025, 3, 1}), past(old_log, {2025, 1, 5}),
                               past(live_log, {2025, 3, 8}, {pl::Status::BeingWritten{}})},
                              std::nullopt,
                              Date{2025, 2, 25},
                              false};
  return s;
}

window::Page ticks(std::map<fs::path, bool> ticks) {
  window::Page page;
  for (auto& [path, on] : ticks) page.ticks.insert_or_assign(path, on);
  return page;
}

struct MessageCase {
  std::string name;
  svc::Snapshot snapshot;
  window::Message message;
  std::vector<svc::Command> sent = {};
  std::optional<std::string> dialog = {};  // the title of the dialog shown
  window::Page page = {};                  // the page state afterwards
  std::optional<std::string> line = {};    // the last line logged, if any
  std::vector<platform::DialogAnswer> answers = {};
  std::vector<std::string> opened = {};
};

TEST_F(SettingsWindowTest, EachMessageDoesWhatItSays) {
  const auto pending = [] {
    svc::Snapshot s;
    s.account = svc::Account::Pending{"ABCD-1234", "https://morvish.app/approve"};
    return s;
  }();
  const auto with_addon = [&](agent::addon::Status status) {
    auto s = signed_in(logs_);
    s.addon = std::move(status);
    agent::character_data::Status cd;
    cd.sharing = false;
    s.character_data = cd;
    return s;
  };
  const auto archiving = [&] {
    auto s = signed_in(logs_);
    s.archiving = true;
    return s;
  }();
  const auto live = [&] {
    auto s = signed_in(logs_);
    s.dashboard_url = "https://morvish.app/live/1";
    return s;
  }();
  const auto uploading = [&] {
    auto s = listed(logs_);
    s.backfill = pl::Progress{};
    s.backfill->stage = pl::Stage::Uploading{};
    return s;
  }();
  const auto uploaded = [&] {
    auto s = listed(logs_);
    pl::Progress p;
    p.stage = pl::Stage::Ended{{pl::Outcome::Done{}}};
    p.files = {pl::FileProgress{recent_log, recent_log.filename().string(), {pl::FileStatus::Done{}}, 1000, 1000}};
    p.dashboard_url = "https://morvish.app/uploads/9";
    s.backfill = p;
    return s;
  }();
  const auto stopped = [&] {
    auto s = listed(logs_);
    s.past_logs->stopped = pl::Stopped{"public", 1, 2};
    return s;
  }();
  const auto chosen_page = [&] {
    window::Page page;
    page.chosen = {dir_ / "a.txt"};
    page.ticks.insert_or_assign(dir_ / "a.txt", true);
    return page;
  }();
  const auto note_page = [&] {
    window::Page page;
    page.folder_note = window::picked_note(
        window::Picked{agent::wow_folder::ToSave{logs_, agent::wow_folder::Note::NoCombatLogYet}}, logs_);
    return page;
  }();
  const auto public_page = [] {
    window::Page page;
    page.visibility = window::Who::Public;
    return page;
  }();
  const auto afresh_page = [] {
    window::Page page;
    page.afresh = true;
    return page;
  }();
  using pl::Visibility;
  const std::string recent_id = window::log_id(recent_log);

  const std::vector<MessageCase> cases = {
      {"sign in", signed_out(), {Kind::SignIn}, {svc::Command::SignIn{}}},
      {"open the approval page", pending, {Kind::OpenApproval}, {svc::Command::OpenApproval{}}},
      {"cancel the sign-in", pending, {Kind::CancelSignIn}, {svc::Command::CancelSignIn{}}},
      {"sign out", signed_in(logs_), {Kind::SignOut}, {svc::Command::SignOut{}}},
      {"change folder",
       signed_in(logs_),
       {Kind::ChangeFolder},
       {svc::Command::SetLogsFolder{logs_}},
       "Choose the World of Warcraft folder (or its _retail_ or Logs folder)",
       note_page,
       std::nullopt,
       {platform::PickedFolder{dir_ / "game"}}},
      {"change folder cancelled",
       signed_in(logs_),
       {Kind::ChangeFolder},
       {},
       "Choose the World of Warcraft folder (or its _retail_ or Logs folder)",
       {},
       std::nullopt,
       {platform::PickedFolder{}}},
      {"find automatically", signed_in(logs_), {Kind::FindAutomatically}, {svc::Command::FindAutomatically{}}},
      {"look again", signed_out(), {Kind::LookAgain}, {svc::Command::LookAgain{}}},
      {"install the addon",
       with_addon({agent::addon::Status::NotInstalled{}}),
       {Kind::InstallAddon},
       {svc::Command::InstallAddon{}},
       std::nullopt,
       {},
       "install (or update) the logging addon: agreed in the window"},
      {"decline the addon",
       with_addon({agent::addon::Status::NotInstalled{}}),
       {Kind::DeclineAddon},
       {svc::Command::DeclineAddon{}},
       std::nullopt,
       {},
       "no thanks to the logging addon, in the window"},
      {"archiving on",
       signed_in(logs_),
       {Kind::SetArchiving, true},
       {svc::Command::SetArchiving{true}},
       std::nullopt,
       {},
       "tidy up old combat logs: agreed in the window"},
      {"archiving off, without a line", archiving, {Kind::SetArchiving, false}, {svc::Command::SetArchiving{false}}},
      {"the set-up check on",
       with_addon({agent::addon::Status::Current{}}),
       {Kind::SetSetupCheck, true},
       {svc::Command::SetSetupCheck{true}},
       std::nullopt,
       {},
       "check the game's set-up: agreed in the window"},
      {"sharing character data",
       with_addon({agent::addon::Status::Current{}}),
       {Kind::SetCharacterData, true},
       {svc::Command::SetCharacterData{true}},
       std::nullopt,
       {},
       "share my character data: agreed in the window"},
      {"the live session",
       live,
       {Kind::OpenLiveSession},
       {},
       std::nullopt,
       {},
       std::nullopt,
       {},
       {"https://morvish.app/live/1"}},
      {"choose logs",
       listed(logs_),
       {Kind::ChooseLogs},
       {svc::Command::ChooseLogs{{dir_ / "a.txt"}}},
       "Choose combat logs to upload",
       chosen_page,
       "1 log file(s) chosen to upload",
       {platform::PickedFiles{{dir_ / "a.txt"}}}},
      {"choose logs cancelled",
       listed(logs_),
       {Kind::ChooseLogs},
       {},
       "Choose combat logs to upload",
       {},
       std::nullopt,
       {platform::PickedFiles{}}},
      {"untick a ticked log",
       listed(logs_),
       {Kind::ToggleLog, false, recent_id},
       {},
       std::nullopt,
       ticks({{recent_log, false}})},
      {"tick all", listed(logs_), {Kind::TickAll}, {}, std::nullopt, ticks({{recent_log, true}, {old_log, true}})},
      {"tick none", listed(logs_), {Kind::TickNone}, {}, std::nullopt, ticks({{recent_log, false}, {old_log, false}})},
      {"who can see",
       listed(logs_),
       {Kind::SetVisibility, false, "", window::Who::Public},
       {},
       std::nullopt,
       public_page},
      {"start afresh", stopped, {Kind::StartAfresh}, {}, std::nullopt, afresh_page},
      {"upload the ticked logs",
       listed(logs_),
       {Kind::UploadLogs},
       {svc::Command::StartBackfill{{{recent_log}, false, Visibility::Party}}}},
      {"cancel the upload", uploading, {Kind::CancelUpload}, {svc::Command::CancelBackfill{}}},
      {"carry on", stopped, {Kind::CarryOn}, {svc::Command::StartBackfill{{{}, true, Visibility::Party}}}},
      {"the upload's page",
       uploaded,
       {Kind::OpenUploadSession},
       {},
       std::nullopt,
       {},
       std::nullopt,
       {},
       {"https://morvish.app/uploads/9"}},
      {"ready", signed_out(), {Kind::Ready}},
      // Refused: the view on show doesn't offer them.
      {"sign in while signed in",
       signed_in(logs_),
       {Kind::SignIn},
       {},
       std::nullopt,
       {},
       "the settings window's SignIn isn't on show: ignored"},
      {"a log no longer listed",
       listed(logs_),
       {Kind::ToggleLog, false, "00000000000000ff"},
       {},
       std::nullopt,
       {},
       R"(the settings window's ToggleLog { id: "00000000000000ff" } isn't on show: ignored)"},
      {"a log that can't be ticked",
       listed(logs_),
       {Kind::ToggleLog, false, window::log_id(live_log)},
       {},
       std::nullopt,
       {},
       fmt::format(R"(the settings window's ToggleLog {{ id: "{}" }} isn't on show: ignored)",
                   window::log_id(live_log))},
      {"archiving on while on",
       archiving,
       {Kind::SetArchiving, true},
       {},
       std::nullopt,
       {},
       "the settings window's SetArchiving { on: true } isn't on show: ignored"},
      {"the live session without one",
       signed_in(logs_),
       {Kind::OpenLiveSession},
       {},
       std::nullopt,
       {},
       "the settings window's OpenLiveSession isn't on show: ignored"},
      {"upload with nothing ticked",
       signed_in(logs_),
       {Kind::UploadLogs},
       {},
       std::nullopt,
       {},
       "the settings window's UploadLogs isn't on show: ignored"},
      {"cancel with no upload",
       listed(logs_),
       {Kind::CancelUpload},
       {},
       std::nullopt,
       {},
       "the settings window's CancelUpload isn't on show: ignored"},
      {"an update that isn't there",
       signed_in(logs_),
       {Kind::InstallUpdate},
       {},
       std::nullopt,
       {},
       "the settings window's InstallUpdate isn't on show: ignored"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeState>();
    App& app = started(c.snapshot);
    app.open_window();
    const std::size_t sent_before = service_->commands().size();
    const std::size_t lines_before = lines().size();
    const std::size_t dialogs_before = ui_->dialogs().size();
    for (const auto& a : c.answers) ui_->answer(a);

    app.window_message(c.message);

    EXPECT_EQ(commands_since(sent_before), c.sent);
    auto dialogs = ui_->dialogs();
    if (c.dialog) {
      ASSERT_EQ(dialogs.size(), dialogs_before + 1);
      std::visit([&](const auto& d) { EXPECT_EQ(d.title, *c.dialog); }, dialogs.back());
      std::visit([&](const auto& d) { EXPECT_EQ(d.parent, shown_window().id); }, dialogs.back());
    } else {
      EXPECT_EQ(dialogs.size(), dialogs_before);
    }
    EXPECT_TRUE(app.page() == c.page);
    auto after = lines();
    if (c.line) {
      ASSERT_GT(after.size(), lines_before);
      EXPECT_EQ(after.back(), *c.line);
    } else {
      EXPECT_EQ(after.size(), lines_before) << after.back();
    }
    EXPECT_EQ(opened_, c.opened);
    // The page always gets its view again, so the control it disabled comes back.
    ASSERT_EQ(views().size(), 1u);
    EXPECT_EQ(views()[0], window::json_text(app.window_view()));
    EXPECT_FALSE(dialog_open_->load());
    app_.reset();
    opened_.clear();
  }
}

TEST_F(SettingsWindowTest, ThePagesFileDialogStartsInTheLogsFolderAndTakesCombatLogs) {
  App& app = started(listed(logs_));
  app.open_window();
  ui_->answer(platform::PickedFiles{{dir_ / "b.txt.gz", dir_ / "a.txt"}});
  app.window_message({Kind::ChooseLogs});
  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const auto& files = std::get<platform::OpenFilesDialog>(dialogs[0]);
  EXPECT_EQ(files.filters, (std::vector<platform::FileFilter>{{"Combat logs", {"txt", "gz"}}}));
  EXPECT_EQ(files.start, logs_);
  EXPECT_EQ(lines().back(), "2 log file(s) chosen to upload");

  // Unticked by the user, then picked again: ticked again, listed once.
  app.window_message({Kind::ToggleLog, false, window::log_id(dir_ / "a.txt")});  // not listed: refused
  ui_->answer(platform::PickedFiles{{dir_ / "a.txt"}});
  app.window_message({Kind::ChooseLogs});
  EXPECT_EQ(app.page().chosen, (std::vector<fs::path>{dir_ / "b.txt.gz", dir_ / "a.txt"}));
  EXPECT_EQ(service_->commands().back(), (svc::Command{svc::Command::ChooseLogs{{dir_ / "b.txt.gz", dir_ / "a.txt"}}}));

  // While another dialog is open, nothing happens.
  dialog_open_->store(true);
  app.window_message({Kind::ChooseLogs});
  EXPECT_EQ(ui_->dialogs().size(), 2u);
  dialog_open_->store(false);
}

TEST_F(SettingsWindowTest, ANoteAboutAPickedFolderLastsUntilTheNextPick) {
  App& app = started(signed_in(logs_));
  app.open_window();
  ui_->answer(platform::PickedFolder{dir_ / "nowhere"});
  app.window_message({Kind::ChangeFolder});
  ASSERT_TRUE(app.page().folder_note);
  EXPECT_EQ(app.page().folder_note->folder, logs_) << "a refusal is about the folder on show";
  EXPECT_EQ(app.page().folder_note->line.text.rfind("That folder can't be used: ", 0), 0u);
  EXPECT_TRUE(service_->commands().size() == 1) << "only the window's ChooseLogs";
  EXPECT_EQ(ui_->dialogs().size(), 1u) << "the note shows in the page, not in a dialog";

  ui_->answer(platform::PickedFolder{});
  app.window_message({Kind::ChangeFolder});
  EXPECT_FALSE(app.page().folder_note) << "a cancelled dialog clears it";

  ui_->answer(platform::PickedFolder{dir_ / "nowhere"});
  app.window_message({Kind::ChangeFolder});
  app.window_message({Kind::FindAutomatically});
  EXPECT_FALSE(app.page().folder_note);
}

TEST_F(SettingsWindowTest, TheApplicationsOwnSettingsFromThePage) {
  login_ = start_at_login::LoginStatus{false, std::nullopt, false};
  auto item = std::make_unique<FakeLoginItem>();
  FakeLoginItem* raw = item.get();
  login_item_ = std::move(item);
  updates_off_.reset();
  App& app = started(signed_in(logs_));
  app.open_window();

  app.window_message({Kind::SetStartAtLogin, true});
  EXPECT_TRUE(raw->enabled);
  EXPECT_TRUE(app.context().start_at_login->on);
  EXPECT_NE(views().back().find(R"("label":"Turn off","message":{"kind":"setStartAtLogin","on":false})"),
            std::string::npos);

  app.window_message({Kind::SetAutoUpdate, false});
  EXPECT_FALSE(app.update_shown().automatic);
  EXPECT_EQ(lines().back(), "installing updates automatically turned off");

  ASSERT_TRUE(app.update_shown().state.is<update::State::Idle>());
  app.window_message({Kind::CheckForUpdates});
  EXPECT_FALSE(app.update_shown().state.is<update::State::Idle>()) << "a check started";

  app.update_checked(verified("0.11.0"));
  app.window_message({Kind::InstallUpdate});
  EXPECT_EQ(count_lines("installing Morvish 0.11.0 (asked for in Settings)"), 1u);
  EXPECT_FALSE(app.window().has_value()) << "closed before installing";
}

TEST_F(SettingsWindowTest, CloseAndMessagesWithoutAWindow) {
  App& app = started(signed_out());
  app.window_message({Kind::SignIn});
  EXPECT_TRUE(service_->commands().empty()) << "dropped while the window is closed";
  app.open_window();
  app.window_message({Kind::Close});
  EXPECT_FALSE(app.window());
  EXPECT_EQ(count_lines("the settings window closed"), 1u);
  EXPECT_TRUE(views().empty()) << "no view for a window that closed";
}

}  // namespace
}  // namespace tray::ui

// The application object with a fake service and scripted dialogs on the
// headless backend: every menu action, the dialog guard, snapshots and
// progress, the stopped service and quitting.
#include "ui/app.h"

#include "app_fixture.h"
#include "support.h"

namespace tray::ui {
namespace {

// ---- every menu action ------------------------------------------------------------------

struct ActionCase {
  // One row of the action table: the state before, the menu id clicked, and the dialog answers
  // queued. It also holds the single command expected and the last line logged after the click.
  std::string name;
  std::optional<svc::Snapshot> snapshot;  // none: before the first snapshot
  std::string click;
  std::vector<DialogAnswer> answers;
  std::optional<svc::Command> sent;
  std::optional<std::string> line;  // the last line logged after the click
};

// Each row makes a fresh service state and application, so no command or answer carries over to
// the next row.
TEST_F(AppTest, EachMenuActionSendsItsCommandAndLogsItsLine) {
  fs::path logs = dir_ / "game" / "_retail_" / "Logs";
  // Each variant changes one field of a signed-in snapshot: the field that decides what a toggle
  // or the addon item does.
  auto archiving = signed_in(logs);
  archiving.archiving = true;
  auto setup_on = signed_in(logs);
  setup_on.setup_check = true;
  auto paused = signed_in(logs);
  paused.upload = svc::Upload::Off{};
  auto addon_missing = signed_in(logs);
  addon_missing.addon = agent::addon::Status{agent::addon::Status::NotInstalled{}};
  auto addon_old = signed_in(logs);
  addon_old.addon = agent::addon::Status{agent::addon::Status::NeedsUpdate{"0.9"}};
  auto addon_current = signed_in(logs);
  addon_current.addon = agent::addon::Status{agent::addon::Status::Current{}};

  // Toggles send the opposite of the snapshot's state, and before any snapshot they turn on.
  // Consent dialogs send only on Turn on, Install or OK, and log agreed or declined. A picked game
  // folder is resolved to its _retail_/Logs.
  const std::vector<ActionCase> cases = {
      {"sign in", signed_out(), "sign-in", {}, svc::Command::SignIn{}, std::nullopt},
      {"open approval", signed_out(), "open-approval", {}, svc::Command::OpenApproval{}, std::nullopt},
      {"cancel sign-in", signed_out(), "cancel-sign-in", {}, svc::Command::CancelSignIn{}, std::nullopt},
      {"sign out", signed_in(logs), "sign-out", {}, svc::Command::SignOut{}, std::nullopt},
      {"find automatically",
       signed_in(logs),
       "find-automatically",
       {},
       svc::Command::FindAutomatically{},
       std::nullopt},
      {"look again", signed_out(), "look-again", {}, svc::Command::LookAgain{}, std::nullopt},
      {"upload with no snapshot", std::nullopt, "toggle-upload", {}, svc::Command::SetUploading{true}, std::nullopt},
      {"pause", signed_in(logs), "toggle-upload", {}, svc::Command::SetUploading{false}, std::nullopt},
      {"resume", paused, "toggle-upload", {}, svc::Command::SetUploading{true}, std::nullopt},
      {"set-up check with no snapshot",
       std::nullopt,
       "toggle-setup-check",
       {},
       svc::Command::SetSetupCheck{true},
       std::nullopt},
      {"set-up check off", setup_on, "toggle-setup-check", {}, svc::Command::SetSetupCheck{false}, std::nullopt},
      {"archiving off, without a dialog",
       archiving,
       "toggle-archive",
       {},
       svc::Command::SetArchiving{false},
       std::nullopt},
      {"archiving agreed",
       signed_in(logs),
       "toggle-archive",
       {MessageAnswer::button("Turn on")},
       svc::Command::SetArchiving{true},
       "tidy up old combat logs: agreed"},
      {"archiving with OK",
       signed_in(logs),
       "toggle-archive",
       {MessageAnswer{MessageAnswer::Kind::Ok}},
       svc::Command::SetArchiving{true},
       "tidy up old combat logs: agreed"},
      {"archiving declined",
       signed_in(logs),
       "toggle-archive",
       {MessageAnswer::button("Cancel")},
       std::nullopt,
       "tidy up old combat logs: declined"},
      {"archiving without a folder", signed_out(), "toggle-archive", {}, std::nullopt, std::nullopt},
      {"addon install agreed",
       addon_missing,
       "install-addon",
       {MessageAnswer::button("Install")},
       svc::Command::InstallAddon{},
       "Install the logging addon: agreed"},
      {"addon update declined",
       addon_old,
       "install-addon",
       {MessageAnswer::button("Cancel")},
       std::nullopt,
       "Update the logging addon: declined"},
      {"addon current", addon_current, "install-addon", {}, std::nullopt, std::nullopt},
      {"change folder cancelled",
       signed_in(logs),
       "change-folder",
       {platform::PickedFolder{}},
       std::nullopt,
       std::nullopt},
      {"change folder",
       signed_in(logs),
       "change-folder",
       {platform::PickedFolder{dir_ / "game"}},
       svc::Command::SetLogsFolder{logs},
       std::nullopt},
      {"start at login in a development run", signed_in(logs), "start-at-login", {}, std::nullopt, std::nullopt},
      {"an unknown id", signed_in(logs), "no-such-item", {}, std::nullopt, std::nullopt},
      {"quit", signed_in(logs), "quit", {}, std::nullopt, "stopped"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state here means sent holds only this row's command.
    service_ = std::make_shared<FakeState>();
    App& app = make();
    app.first_event();
    // Rows without a snapshot test what a click does before the first one arrives.
    if (c.snapshot) app.snapshot(1, *c.snapshot);
    // The answers are queued before the click, so the dialogs the click opens take them in order.
    for (const auto& a : c.answers) ui_->answer(a);
    // The counts are taken now, so only what the click adds is checked.
    std::size_t before = lines().size();
    std::size_t dialogs_before = ui_->dialogs().size();
    app.clicked(c.click);

    auto sent = service_->commands();
    if (c.sent) {
      // An ASSERT inside the loop ends the whole test, not just this row, so the rows after it go
      // unchecked.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0] == *c.sent);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    auto after = lines();
    if (c.line) {
      ASSERT_GT(after.size(), before);
      EXPECT_EQ(after.back(), *c.line);
    } else {
      // Printing the last line shows what was logged unexpectedly.
      EXPECT_EQ(after.size(), before) << (after.empty() ? "" : after.back());
    }
    // Every scripted answer was taken by a dialog.
    EXPECT_GE(ui_->dialogs().size() - dialogs_before, c.answers.size());
    // Each row's application is dropped before the next row replaces the service state.
    app_.reset();
  }
}

TEST_F(AppTest, TheConsentDialogsSayWhatTheyOffer) {
  App& app = started(signed_in(logs_));
  // Both offers are declined, one by its Cancel button and one by the Cancel kind, so their
  // wording is checked while no command is sent.
  ui_->answer(MessageAnswer::button("Cancel"));
  app.clicked("toggle-archive");
  auto addon = signed_in(logs_);
  addon.addon = agent::addon::Status{agent::addon::Status::NotInstalled{}};
  // Character-data sharing turned off adds a sentence to the addon offer.
  agent::character_data::Status cd;
  cd.sharing = false;
  addon.character_data = cd;
  app.snapshot(1, addon);
  ui_->answer(MessageAnswer{MessageAnswer::Kind::Cancel});
  app.clicked("install-addon");

  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  const auto& archive = std::get<platform::MessageDialog>(dialogs[0]);
  EXPECT_EQ(archive.title, "Tidy up old combat logs?");
  EXPECT_EQ(archive.buttons, (std::vector<std::string>{"Turn on", "Cancel"}));
  auto paragraphs = window::archive_paragraphs(logs_);
  // The dialog text is the three paragraphs from archive_paragraphs, joined by blank lines.
  EXPECT_EQ(archive.text, paragraphs[0] + "\n\n" + paragraphs[1] + "\n\n" + paragraphs[2]);
  EXPECT_NE(archive.text.find((logs_ / "Morvish archive").string()), std::string::npos);

  const auto& offer = std::get<platform::MessageDialog>(dialogs[1]);
  EXPECT_EQ(offer.title, "Install the Morvish logging addon?");
  EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Install", "Cancel"}));
  EXPECT_NE(offer.text.find("You've turned sharing your character data off"), std::string::npos);
  // The addon folder is found beside Logs under _retail_, in Interface/AddOns.
  EXPECT_NE(offer.text.find((dir_ / "game" / "_retail_" / "Interface" / "AddOns" / "Morvish").string()),
            std::string::npos);
  EXPECT_EQ(lines().back(), "Install the logging addon: declined");
  EXPECT_TRUE(service_->commands().empty());
}

TEST_F(AppTest, APickedFolderThatCantBeUsedIsSaidSo) {
  App& app = started(signed_in(logs_));
  // This folder doesn't exist, so it is refused: nothing is sent, and a warning follows the folder
  // dialog.
  ui_->answer(platform::PickedFolder{dir_ / "nowhere"});
  app.clicked("change-folder");
  EXPECT_TRUE(service_->commands().empty());
  auto last = lines().back();
  EXPECT_EQ(last.rfind("folder not used: ", 0), 0u) << last;
  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  const auto& folder = std::get<platform::FolderDialog>(dialogs[0]);
  EXPECT_EQ(folder.title, "Choose the World of Warcraft folder (or its _retail_ or Logs folder)");
  // The picker starts at the current Logs folder.
  EXPECT_EQ(folder.start, logs_);
  const auto& message = std::get<platform::MessageDialog>(dialogs[1]);
  EXPECT_EQ(message.level, platform::MessageLevel::Warning);
  EXPECT_EQ(message.title, "Morvish");
  // The warning repeats the logged reason after its own prefix.
  EXPECT_EQ(message.text, "That folder can't be used: " + last.substr(std::string("folder not used: ").size()));
  // The flag is cleared once both dialogs are done.
  EXPECT_FALSE(dialog_open_->load());
}

TEST_F(AppTest, ASavedFolderWithoutACombatLogGetsANote) {
  // signed_out has no folder, so the picker opens with no start folder.
  App& app = started(signed_out());
  // logs_ exists but holds no combat log, so the folder is saved with an informational note.
  ui_->answer(platform::PickedFolder{logs_});
  app.clicked("change-folder");
  ASSERT_EQ(service_->commands().size(), 1u);
  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_FALSE(std::get<platform::FolderDialog>(dialogs[0]).start.has_value());
  const auto& message = std::get<platform::MessageDialog>(dialogs[1]);
  EXPECT_EQ(message.level, platform::MessageLevel::Info);
  EXPECT_EQ(message.text.rfind("Morvish will read " + logs_.string() + ". There's no combat log in it yet: ", 0), 0u)
      << message.text;
}

TEST_F(AppTest, OpeningTheLiveSessionAndTheLogFolder) {
  auto s = signed_in(logs_);
  App& app = started(s);
  // Without a dashboard address, the click opens nothing.
  app.clicked("open-live-session");
  EXPECT_TRUE(opened_.empty()) << "no address, nothing opened";
  s.dashboard_url = "https://morvish.example/live/1";
  app.snapshot(1, s);
  app.clicked("open-live-session");
  app.clicked("show-log-file");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], "https://morvish.example/live/1");
  // show-log-file reveals the folder of the application's own log.
  EXPECT_EQ(opened_[1], (dir_ / "logs").string());

  // From here on the opener fails, and each failure is logged with the opener's error.
  open_fails_ = "no opener";
  app.clicked("open-live-session");
  EXPECT_EQ(lines().back(), "couldn't open the live session page: no opener");
  app.clicked("show-log-file");
  EXPECT_EQ(lines().back(), "couldn't show the log file: no opener");
}

TEST_F(AppTest, StartingAtLogin) {
  login_ = start_at_login::LoginStatus{false, std::nullopt, false};
  auto item = std::make_unique<FakeLoginItem>();
  // The raw pointer stays usable after the item moves into the application, which outlives these
  // checks.
  FakeLoginItem* raw = item.get();
  login_item_ = std::move(item);
  App& app = started(signed_in(logs_));
  app.clicked("start-at-login");
  EXPECT_TRUE(raw->enabled);
  EXPECT_TRUE(app.context().start_at_login->on);
  app.clicked("start-at-login");
  EXPECT_FALSE(raw->enabled);
  EXPECT_FALSE(app.context().start_at_login->on);
}

TEST_F(AppTest, StartingAtLoginWithoutALoginItem) {
  login_ = start_at_login::LoginStatus{false, std::nullopt, true};
  App& app = started(signed_in(logs_));
  // With this status the click only logs that it must wait; a second application is then made with
  // another status.
  app.clicked("start-at-login");
  EXPECT_EQ(lines().back(), "starting at login waits until Morvish is in Applications");
  app_.reset();

  // This status carries an error text, so the click logs the failure and starting at login stays
  // off.
  login_ = start_at_login::LoginStatus{true, "can't write", false};
  App& again = started(signed_in(logs_));
  again.clicked("start-at-login");
  EXPECT_EQ(lines().back(), "can't start at login (above)");
  EXPECT_FALSE(again.context().start_at_login->on);
}

TEST_F(AppTest, ASettingsWindowThatCantBeMadeLeavesTheSettingsInTheMenu) {
  // The headless backend makes no windows unless asked to.
  App& app = started(signed_in(logs_), Welcome::Open);
  EXPECT_EQ(count_lines("the first run: the welcome opens"), 1u);
  EXPECT_EQ(count_lines("can't open the settings window (can't make the window: there are no windows without a "
                        "desktop): the menu keeps the settings"),
            1u);
  EXPECT_TRUE(app.window_unavailable());
  EXPECT_FALSE(app.page().welcome);
  EXPECT_TRUE(service_->commands().empty()) << "no Welcomed without a window";
  EXPECT_TRUE(shown("Change folder\u2026").has_value());

  // Tried once in a run.
  std::size_t before = lines().size();
  app.clicked("settings");
  app.clicked("upload-logs");
  EXPECT_EQ(lines().size(), before);
}

TEST_F(AppTest, AFirstRunAlreadySetUpSkipsTheWelcome) {
  started(signed_in(logs_), Welcome::Skip);
  EXPECT_EQ(count_lines("the first run, already signed in with a logs folder: no welcome"), 1u);
  // With Skip, Welcomed is sent at once and is the only command.
  ASSERT_EQ(service_->commands().size(), 1u);
  EXPECT_TRUE(service_->commands()[0].is<svc::Command::Welcomed>());
}

// ---- snapshots ------------------------------------------------------------------------------

TEST_F(AppTest, ProgressIsNotedForMoreBytesOrAnotherFile) {
  App& app = started(signed_in(logs_));
  app.snapshot(1, active(logs_, "a.txt", 100));
  EXPECT_FALSE(app.progress_at()) << "the first active snapshot is the baseline";
  EXPECT_FALSE(app.context().live_progress);

  clock_.advance(5s);
  app.snapshot(1, active(logs_, "a.txt", 200));
  auto at = app.progress_at();
  ASSERT_TRUE(at);
  EXPECT_TRUE(app.context().live_progress);
  // The wake-up is 30 s after the last progress, when the menu can say the upload is up to date.
  EXPECT_EQ(app.wake_at(), *at + 30s);

  clock_.advance(5s);
  app.snapshot(1, active(logs_, "a.txt", 150));
  EXPECT_EQ(app.progress_at(), at) << "fewer bytes is no progress";
  app.snapshot(1, signed_in(logs_));
  EXPECT_EQ(app.progress_at(), at) << "no active upload leaves it";

  clock_.advance(5s);
  // The new file counts as progress even though it has fewer bytes than before.
  app.snapshot(1, active(logs_, "b.txt", 10));
  EXPECT_GT(*app.progress_at(), *at) << "another file is progress";

  // This is 31 s after the b.txt progress, past the 30 s window, so live progress ends and no
  // wake-up remains.
  clock_.advance(31s);
  EXPECT_FALSE(app.context().live_progress);
  EXPECT_EQ(app.wake_at(), std::nullopt);
}

TEST_F(AppTest, TheStateLineIsLoggedWhenItChanges) {
  App& app = started(signed_out());
  EXPECT_EQ(count_lines("state: signed out; uploading off; logs folder not found"), 1u);
  // An identical state line is not logged again.
  app.snapshot(1, signed_out());
  EXPECT_EQ(count_lines("state: signed out; uploading off; logs folder not found"), 1u);
  app.snapshot(1, active(logs_, "a.txt", 1));
  // The byte count isn't in the state line, so both active snapshots give one line.
  app.snapshot(1, active(logs_, "a.txt", 2));
  EXPECT_EQ(count_lines("state: signed in; uploading sending a.txt; logs folder found"), 1u);
}

TEST_F(AppTest, EventsOfAReplacedServiceAreIgnored) {
  App& app = started(signed_out());
  // Generation 0 is a replaced service: its snapshot is ignored, and so is its end below.
  app.snapshot(0, signed_in(logs_));
  EXPECT_TRUE(app.latest()->account.is<svc::Account::SignedOut>());
  app.service_ended(0, true);
  EXPECT_FALSE(app.service_stopped());
  app.service_ended(1, true);
  EXPECT_TRUE(app.service_stopped());
  EXPECT_EQ(lines().back(), "the service panicked (above): Quit and reopen Morvish");
  EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
}

TEST_F(AppTest, AServiceThatIsGoneIsShownStoppedOnce) {
  App& app = started(signed_out());
  service_->gone = true;
  app.clicked("sign-in");
  // Two refused sends give one stopped line: the stopped state is entered once.
  app.clicked("look-again");
  EXPECT_EQ(count_lines("the service stopped unexpectedly: Quit and reopen Morvish"), 1u);
  EXPECT_TRUE(app.service_stopped());
  EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
  // The stopped item takes the place of actions such as Sign in.
  EXPECT_FALSE(shown("Sign in\u2026").has_value());
  // Later snapshots don't bring the menu back.
  app.snapshot(1, signed_out());
  EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
}

TEST_F(AppTest, TheWindowsViewFollowsTheSnapshotTheClockAndTheStoppedService) {
  App& app = make();
  auto view = app.window_view();
  // Before first_event the view is only a muted Starting notice with no sections.
  EXPECT_EQ(view.notice, window::Line::muted("Starting\u2026"));
  EXPECT_TRUE(view.sections.empty());

  app.first_event();
  auto s = signed_in(logs_);
  s.addon = agent::addon::Status{agent::addon::Status::Current{}};
  // Character data last uploaded two hours before the clock's time, which gives the expected line
  // below.
  s.character_data = agent::character_data::Status{std::nullopt, clock_.system() - 2h, 1, true};
  app.snapshot(1, s);
  const auto last_uploaded = [&] {
    for (const auto& section : app.window_view().sections) {
      for (const auto& line : section.lines) {
        if (line.text.starts_with("Last uploaded")) return line.text;
      }
    }
    return std::string();
  };
  EXPECT_EQ(last_uploaded(), "Last uploaded 2 hours ago.");
  // The view is built from the clock at each call, so an hour later the same snapshot reads 3
  // hours.
  clock_.advance(1h);
  EXPECT_EQ(last_uploaded(), "Last uploaded 3 hours ago.");

  app.service_ended(1, false);
  view = app.window_view();
  EXPECT_EQ(view.notice, (window::Line{"Something went wrong. Quit and reopen Morvish", window::Tone::Bad}));
  EXPECT_TRUE(view.sections.empty());
  EXPECT_FALSE(app.page().service_stopped) << "the page state itself is left alone";
}

TEST_F(AppTest, AServiceThatCantStart) {
  // A refused start logs its error and shows the stopped item; quitting afterwards logs nothing,
  // since no service ran.
  service_->refuse_start = "Resource temporarily unavailable";
  App& app = make();
  app.first_event();
  EXPECT_EQ(lines().back(), "can't start the service: Resource temporarily unavailable");
  EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
  std::size_t before = lines().size();
  app.quit();
  EXPECT_EQ(lines().size(), before) << "no service, no stopped line";
}

TEST_F(AppTest, NoStatusItemMeansQuitting) {
  // Without icons the tray icon can't be made, so the application quits before the welcome or any
  // service start.
  App& app = make(Welcome::Open, false, false);
  app.first_event();
  EXPECT_TRUE(app.quitting());
  EXPECT_EQ(lines().back().rfind("can't make the tray icon: ", 0), 0u);
  EXPECT_EQ(count_lines("the first run: the welcome opens"), 0u);
  EXPECT_EQ(service_->starts, 0);
}

TEST_F(AppTest, QuittingActsOnce) {
  App& app = started(signed_in(logs_));
  app.quit();
  app.quit();
  // The second quit does nothing: the service is told to quit once, and the status item is gone.
  EXPECT_EQ(service_->quits, 1);
  EXPECT_EQ(count_lines("stopped"), 1u);
  EXPECT_FALSE(ui_->status().has_value());
}

TEST_F(AppTest, AServiceThatDoesntStopInTime) {
  // The service never reports stopping in time, so quit logs that it gave up after its 2 s wait.
  service_->quit_in_time = false;
  App& app = started(signed_in(logs_));
  app.quit();
  EXPECT_EQ(lines().back(), "stopped without waiting any longer for the service (over 2 s)");
}

// ---- the support zip -----------------------------------------------------------------------

TEST_F(AppTest, SavingTheLogFileForSupport) {
  App& app = started(signed_in(logs_));
  // The answered path has no extension, and the saved file gets .zip added.
  ui_->answer(platform::PickedSaveFile{dir_ / "out" / "report"});
  fs::create_directories(dir_ / "out");
  app.clicked("save-logs");
  fs::path zip = dir_ / "out" / "report.zip";
  EXPECT_TRUE(fs::exists(zip));
  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const auto& save = std::get<platform::SaveDialog>(dialogs[0]);
  EXPECT_EQ(save.title, "Save Morvish's log file for support");
  // The suggested name is built from the version and the fake clock's time in UTC.
  EXPECT_EQ(save.file_name, support::file_name("0.10.0", support::Utc::of(clock_.system())));
  EXPECT_EQ(save.start, dir_ / "home" / "Downloads");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].name, "Zip archive");
  // The zip is opened off the test thread, so the test waits for it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(opened_mutex_);
    return opened_.size() == 1;
  }));
  EXPECT_EQ(opened_[0], zip.string());
  auto all = lines();
  EXPECT_EQ(count_lines("saving the log file for support (a zip)"), 1u);
  EXPECT_EQ(count_lines("the log file for support was saved"), 1u);
  EXPECT_FALSE(dialog_open_->load());
}

TEST_F(AppTest, ASaveThatFailsIsSaidWithTheHomeFolderTakenOut) {
  App& app = started(signed_in(logs_));
  // The nowhere folder doesn't exist, so the save fails; the path under home is reported with ~ in
  // place of the home folder.
  ui_->answer(platform::PickedSaveFile{dir_ / "home" / "nowhere" / "x.zip"});
  app.clicked("save-logs");
  auto last = lines().back();
  EXPECT_EQ(last.rfind("couldn't save the log file for support: couldn't save ~/nowhere/x.zip: ", 0), 0u) << last;
  auto dialogs = ui_->dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  const auto& error = std::get<platform::MessageDialog>(dialogs[1]);
  EXPECT_EQ(error.level, platform::MessageLevel::Error);
  EXPECT_EQ(error.text.rfind("Morvish couldn't save the zip: couldn't save ~/nowhere/x.zip: ", 0), 0u);
}

TEST_F(AppTest, ACancelledSaveDoesNothing) {
  App& app = started(signed_in(logs_));
  // An empty answer is a cancelled save, which logs nothing.
  ui_->answer(platform::PickedSaveFile{});
  std::size_t before = lines().size();
  app.clicked("save-logs");
  EXPECT_EQ(lines().size(), before);
}

// ---- the loop --------------------------------------------------------------------------------

TEST_F(AppTest, ClicksThatWouldOpenASecondDialogAreDroppedWhileOneIsOpen) {
  // Held dialogs stay open until the test answers, so clicks can arrive while one is open.
  make(Welcome::Open, /*hold_dialogs=*/true);
  run_loop();
  // The loop starts the service on its own thread, so the test waits for the start before
  // publishing.
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(signed_out());
  ASSERT_TRUE(eventually([&] { return shown("Change folder\u2026").has_value(); }));

  ui_->click("change-folder");
  ASSERT_TRUE(eventually([&] { return ui_->dialogs().size() == 1; }));
  // While the folder dialog is open: the same item again and the support zip
  // are dropped; signing in waits for the dialog to close.
  ui_->click("change-folder");
  ui_->click("save-logs");
  ui_->click("sign-in");
  ASSERT_TRUE(clicks_reached_the_dialog());
  ui_->answer(platform::PickedFolder{});
  // Sign-in ran once the dialog closed, while the repeated change-folder and save-logs never
  // opened a dialog.
  ASSERT_TRUE(eventually([&] { return service_->commands().size() == 1; }));
  EXPECT_TRUE(service_->commands()[0].is<svc::Command::SignIn>());
  EXPECT_EQ(ui_->dialogs().size(), 1u);

  // Once it closed, the same click opens the dialog again.
  ui_->click("change-folder");
  ASSERT_TRUE(eventually([&] { return ui_->dialogs().size() == 2; }));
  ui_->answer(platform::PickedFolder{});
}

TEST_F(AppTest, ACheckClickDroppedWhileADialogIsOpenLeavesNoMark) {
  make(Welcome::Open, /*hold_dialogs=*/true);
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(signed_in(logs_));
  ASSERT_TRUE(eventually([&] { return shown("Tidy up old combat logs").has_value(); }));
  EXPECT_FALSE(shown("Tidy up old combat logs")->checked);

  ui_->click("change-folder");
  ASSERT_TRUE(eventually([&] { return ui_->dialogs().size() == 1; }));
  // The native item marks itself, and the click is dropped.
  ui_->click("toggle-archive");
  ASSERT_TRUE(clicks_reached_the_dialog());
  ui_->answer(platform::PickedFolder{});
  ASSERT_TRUE(eventually([&] { return !dialog_open_->load(); }));
  // After the dialog closes, the item goes back to the model's unchecked state.
  EXPECT_TRUE(eventually([&] { return !shown("Tidy up old combat logs")->checked; }));
  EXPECT_EQ(ui_->dialogs().size(), 1u) << "no archiving offer";
  EXPECT_TRUE(service_->commands().empty());
}

TEST_F(AppTest, ACheckItemGoesBackToTheModelUntilASnapshotSaysOtherwise) {
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(signed_in(logs_));
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log").has_value(); }));
  EXPECT_TRUE(shown("Upload my combat log")->checked);
  ui_->click("toggle-upload");
  ASSERT_TRUE(eventually([&] { return service_->commands().size() == 1; }));
  EXPECT_TRUE(service_->commands()[0] == svc::Command{svc::Command::SetUploading{false}});
  // The click only sends the command; the item returns to checked, the model's state, until a
  // snapshot says otherwise.
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log")->checked; }));

  auto s = signed_in(logs_);
  s.upload = svc::Upload::Off{};
  service_->publish(s);
  EXPECT_TRUE(eventually([&] { return !shown("Upload my combat log")->checked; }));
}

TEST_F(AppTest, TheLoopWakesWhenProgressIsOldAndTheMenuSaysUpToDate) {
  App& app = started(signed_in(logs_));
  // handle is driven by hand with one ControlFlow, so the test can read the deadline each event
  // leaves.
  platform::ControlFlow flow;
  Event first(UserEvent{UserEvent::Snapshot{1, std::make_unique<svc::Snapshot>(active(logs_, "a.txt", 100))}});
  handle(app, first, flow);
  EXPECT_EQ(flow.deadline(), std::nullopt) << "the baseline is no progress: wait for the next event";

  clock_.advance(2s);
  auto at = clock_.monotonic();
  Event more(UserEvent{UserEvent::Snapshot{1, std::make_unique<svc::Snapshot>(active(logs_, "a.txt", 200))}});
  handle(app, more, flow);
  EXPECT_EQ(flow.deadline(), at + 30s);
  // The menu shows the bytes sent so far next to the file.
  EXPECT_TRUE(shown("Sending a.txt (200 B)").has_value());

  // Another event meanwhile keeps the same wake-up time.
  clock_.advance(10s);
  Event click(UserEvent{UserEvent::MenuClicked{"no-such-item"}});
  handle(app, click, flow);
  EXPECT_EQ(flow.deadline(), at + 30s);

  // Ten plus twenty seconds after the progress is the 30 s deadline, so the timer turns the item
  // to Up to date and clears the deadline.
  clock_.advance(20s);
  Event timer(platform::Timer{});
  handle(app, timer, flow);
  EXPECT_TRUE(shown("Up to date: a.txt (200 B)").has_value());
  EXPECT_EQ(flow.deadline(), std::nullopt);
  // The timer doesn't end the loop.
  EXPECT_EQ(flow.exit_code(), std::nullopt);
}

TEST_F(AppTest, TheServiceEndingIsShownUnlessQuittingOrReplaced) {
  struct EndCase {
    std::string name;
    std::uint64_t generation;
    bool crashed;
    bool quit_first;
    std::optional<std::string> line;  // none: nothing logged
  };
  // Generation 0 is a replaced service, and an end after quit is expected; neither logs or shows
  // anything.
  const std::vector<EndCase> cases = {
      {"a crash", 1, true, false, "the service panicked (above): Quit and reopen Morvish"},
      {"an end by itself", 1, false, false, "the service stopped unexpectedly: Quit and reopen Morvish"},
      {"a replaced service", 0, true, false, std::nullopt},
      {"while quitting", 1, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeState>();
    App& app = started(signed_in(logs_));
    if (c.quit_first) app.quit();
    std::size_t before = lines().size();
    platform::ControlFlow flow;
    Event ended(UserEvent{UserEvent::ServiceEnded{c.generation, c.crashed}});
    handle(app, ended, flow);
    auto after = lines();
    if (c.line) {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), *c.line);
      EXPECT_TRUE(app.service_stopped());
      EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
    } else {
      EXPECT_EQ(after.size(), before);
      EXPECT_FALSE(app.service_stopped());
    }
    // The loop is told to exit with 0 only when quit came before the end.
    EXPECT_EQ(flow.exit_code(), c.quit_first ? std::optional<int>(0) : std::nullopt);
    app_.reset();
  }
}

TEST_F(AppTest, OnlyTheFourDialogItemsAreDroppedWhileADialogIsOpen) {
  // Every menu id's text is checked, so a new item that opens a dialog must be added to the four
  // below.
  for (auto id : menu::all_ids) {
    std::string text(menu::text_id(id));
    bool dialog = id == menu::MenuId::ChangeFolder || id == menu::MenuId::InstallAddon ||
                  id == menu::MenuId::ToggleArchive || id == menu::MenuId::SaveLogs;
    EXPECT_EQ(opens_dialog(text), dialog) << text;
  }
}

TEST_F(AppTest, QuitEndsTheLoop) {
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return ui_->status().has_value(); }));
  ui_->click("quit");
  // Quitting through the backend ends run, so the join returns; the service is told to quit once.
  runner_.join();
  EXPECT_EQ(service_->quits, 1);
  EXPECT_EQ(count_lines("Quit chosen"), 1u);
}

TEST_F(AppTest, TheSystemEndingTheApplicationQuitsOnce) {
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return ui_->status().has_value(); }));
  loop_->proxy().post(UserEvent{UserEvent::AskedToEnd{}});
  // Both AskedToEnd and the system's end arrive; only the first one quits, and the second one's
  // line is never logged.
  ui_->end_application();
  runner_.join();
  EXPECT_EQ(service_->quits, 1);
  EXPECT_EQ(count_lines("asked to end: quitting"), 1u);
  EXPECT_EQ(count_lines("the system is ending Morvish: quitting"), 0u);
}

// ---- the Settings page's messages ----------------------------------------------------------

TEST_F(AppTest, PageMessagesAreCheckedBeforeTheyReachTheLoop) {
  // A loop without an application: what the handler posts is collected straight from the loop.
  Headless ui{Headless::Options{}};
  platform::EventLoop<UserEvent> loop(ui);
  ui.attach(loop.link());
  auto handler = message_handler(log_, dialog_open_, loop.proxy());
  const std::string page = "morvish://localhost/";

  // A message from another origin is ignored and logged.
  handler(R"({"kind":"signIn"})", "https://example.com/");
  handler(R"({"kind":"signIn"})", page);
  // An unknown kind can't be read as a message.
  handler(R"({"kind":"nope"})", page);
  // The JSON around the id is 28 bytes, so the message is exactly 256 bytes, the most accepted;
  // one byte more is refused.
  const std::string fits = R"({"kind":"toggleLog","id":")" + std::string(256 - 28, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 256u);
  handler(fits, page);
  handler(fits + " ", page);
  // With a dialog open, chooseLogs and changeFolder are dropped, but setArchiving still gets
  // through.
  dialog_open_->store(true);
  handler(R"({"kind":"chooseLogs"})", page);
  handler(R"({"kind":"changeFolder"})", page);
  handler(R"({"kind":"setArchiving","on":true})", page);
  dialog_open_->store(false);
  // The page's https origin is accepted as well.
  handler(R"({"kind":"chooseLogs"})", "https://morvish.localhost/");
  // AskedToEnd is posted last, so the loop ends only after every window message is handled.
  loop.proxy().post(UserEvent{UserEvent::AskedToEnd{}});

  std::vector<window::Message> posted;
  loop.run([&](auto&& event, platform::ControlFlow& flow) {
    if (auto* user = std::get_if<UserEvent>(&event)) {
      if (auto* w = user->template get_if<UserEvent::Window>()) posted.push_back(w->message);
      if (user->template is<UserEvent::AskedToEnd>()) flow.exit(0);
    }
  });
  using Kind = window::Message::Kind;
  // Four messages reach the loop, in the order they were sent.
  EXPECT_EQ(posted, (std::vector<window::Message>{{Kind::SignIn},
                                                  {Kind::ToggleLog, false, std::string(256 - 28, 'a')},
                                                  {Kind::SetArchiving, true},
                                                  {Kind::ChooseLogs}}));
  EXPECT_EQ(count_lines("a message not from the settings page: ignored"), 1u);
  EXPECT_EQ(count_lines("a message from the settings window ignored: a message of 257 bytes (at most 256)"), 1u);
  std::size_t unread = 0;
  // Only the unknown kind counts as unreadable; the one with a trailing space is refused for its
  // size.
  for (const auto& l : lines())
    unread += l.rfind("a message from the settings window ignored: not a message: ", 0) == 0;
  EXPECT_EQ(unread, 1u);
}

}  // namespace
}  // namespace tray::ui

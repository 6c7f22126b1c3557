// Self-update driven by the application: its set-up at start, checks on the
// schedule against the update server's stand-in, what a ready update waits
// for, installing into a laid-out bundle (the code-signing tool and the new
// copy's start played by the fixture), recovery after a failed installation,
// and installing while quitting.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"
#include "instance.h"
#include "testing/log_lines.h"
#include "testing/tar_gz.h"
#include "ui/updating.h"
#include "update/prefs.h"
#include "update_packages.h"

namespace tray::ui {
namespace {

using testing_support::tar_gz;
using testing_support::UpdateServer;
using update::Wait;

// The requirement a Developer ID copy reports. available() gives it to every fixture app, so a
// copy can install by itself unless a case takes it away.
const std::string team =
    R"(identifier "app.morvish.Morvish" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")";
// Logged each time an update starts installing without being asked. Tests count it to tell whether
// an automatic installation happened.
const std::string installed_by_itself = "installing Morvish 0.11.0 (automatically: no key, boss, or upload under way)";

// A snapshot whose log is followed, with the activity given.
svc::Snapshot following(const fs::path& logs, bool unclear, bool keystone, bool boss, bool idle) {
  auto s = signed_in(logs);
  // svc::Activity takes its fields in a different order from this function's parameters: keystone,
  // boss, idle, then unclear.
  s.activity = svc::Activity{keystone, boss, idle, unclear};
  return s;
}
// Idle and nothing else under way: the only activity under which a ready update is expected to
// install by itself.
svc::Snapshot nothing_under_way(const fs::path& logs) { return following(logs, false, false, false, true); }

svc::Snapshot older_logs_going_up(const fs::path& logs) {
  auto s = signed_in(logs);
  // A default Progress is expected to read as an older-log upload still going, so a ready update
  // waits with Wait::OlderLogs until its stage is Ended.
  s.backfill = agent::past_logs::Progress{};
  return s;
}

// The code-signing tool's answer for a copy signed with a Developer ID.
agent::platform::RunResult signed_copy() {
  // Exit status zero and a designated line naming the team, so start-up is expected to take team
  // as this copy's requirement.
  return agent::platform::RunResult{0, 0, "", "Executable=/A/M.app\ndesignated => " + team + "\n"};
}

// `lines` holds `wanted` in this order, other lines between them allowed.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& w : wanted) {
    // Searching starts just past the previous match, which keeps the order and stops one line from
    // matching twice. For example, for wanted {a, b} and lines {b, a, x, b}, a matches at index 1
    // and b at index 3.
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// The application with a laid-out bundle of 0.10.0 in Applications, updates
// on, signed with a Developer ID, and a package of 0.11.0 to install.
class UpdatingTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    lay_out_bundle();
  }

  void lay_out_bundle() {
    // Removing all of Applications also clears any hidden folders an earlier installation left, so
    // a table can lay the bundle out again between cases.
    fs::remove_all(apps_);
    fs::create_directories(bundle_path_ / "Contents" / "MacOS");
    write_file(bundle_path_ / "Contents" / "Info.plist",
               update::info_plist(std::string(start_at_login::bundle_id), "0.10.0"));
    write_file(bundle_path_ / "Contents" / "MacOS" / "morvish-tray", "#!/bin/sh\necho old\n");
  }
  bool old_bundle_in_place() const {
    // The old and new executables differ only in their script, and new_bundle_in_place also checks
    // Info.plist for 0.11.0. A half-replaced bundle therefore passes neither check.
    return read_file(bundle_path_ / "Contents" / "MacOS" / "morvish-tray") == "#!/bin/sh\necho old\n";
  }
  bool new_bundle_in_place() const {
    return read_file(bundle_path_ / "Contents" / "Info.plist") ==
               update::info_plist(std::string(start_at_login::bundle_id), "0.11.0") &&
           read_file(bundle_path_ / "Contents" / "MacOS" / "morvish-tray") == "#!/bin/sh\necho new\n";
  }

  // The update record for the laid-out bundle, as start-up leaves it.
  Updates available(bool automatic = true) const {
    // The record start-up leaves for a signed copy in a writable bundle, so only waits, failures
    // or the automatic setting can hold an installation back.
    Updates u;
    u.version = "0.10.0";
    u.keys = {"a key"};
    u.prefs.automatic = automatic;
    u.bundle = bundle_path_;
    u.requirement = team;
    return u;
  }

  // The check thread's verified download of a real package of the version.
  static UserEvent::UpdateResult package(const std::string& version = "0.11.0") {
    // The bytes of verified()'s result are swapped for a real tar.gz of new_app, so an
    // installation unpacks an actual bundle. Tests that expect no bundle to be replaced use
    // verified() alone.
    auto result = verified(version);
    std::get<update::Verified>(result.kind()).bytes = tar_gz(update::new_app(version));
    return result;
  }

  // Each case of a table reads only its own lines.
  void forget_lines() const { fs::resize_file(dir_ / "logs" / "morvish-tray.log", 0); }

  std::optional<update::Prefs> prefs() const {
    // Any load error becomes none, so tests can compare the saved prefs in one expression.
    auto p = update::load_prefs(dir_ / "agent");
    return p ? std::optional<update::Prefs>(*p) : std::nullopt;
  }

  // bundle_path_ is built from apps_, so apps_ has to stay declared first.
  fs::path apps_ = dir_ / "Applications";
  fs::path bundle_path_ = apps_ / "Morvish.app";
};

// ---- set-up at start --------------------------------------------------------------------

TEST(UpdateSetUp, WhatThisStartFindsAndSays) {
  const std::string manifest = "https://updates.morvish.app/latest/update.json";
  // The key text as start-up would read it: a comment line, then the base64 of the public key
  // file.
  const std::string key_text =
      "# the test key\n" + testing_support::base64(read_file(update::update_fixtures / "key-a.pub")) + "\n";
  struct Case {
    const char* name;
    bool development = false;
    bool in_bundle = true;
    std::string key_text;
    std::optional<std::string> prefs_file;  // updates.json as found
    agent::platform::RunResult codesign = signed_copy();
    std::vector<std::string> lines;  // logged after the leftovers' lines, in this order
    bool leftovers_removed = true;
    bool checks = true;  // updates on: the first check in 60 s
    std::optional<std::string> requirement;
    std::optional<update::Prefs> saved;  // updates.json afterwards
  };
  // The development run and the run from outside a bundle log the same line, keep the leftovers
  // and run no check. A build with no key still removes leftovers but turns updates off.
  const std::vector<Case> cases = {
      {"updated to the running version",
       false,
       true,
       key_text,
       R"({"automatic": true, "installing": "0.10.0"})",
       signed_copy(),
       {"updated to Morvish 0.10.0", "updates are on (" + manifest + "); installing them automatically is on"},
       true,
       true,
       team,
       update::Prefs{true, std::nullopt, std::nullopt}},
      {"an update that didn't take, automatic off, no Developer ID",
       false,
       true,
       key_text,
       R"({"automatic": false, "installing": "0.11.0"})",
       agent::platform::RunResult{1, 0, "", "code object is not signed at all\n"},
       {"the update to Morvish 0.11.0 didn't take: this is still 0.10.0; it won't install by itself again "
        "(Install \u2026 now, or a newer version, will)",
        "updates are on (" + manifest + "); installing them automatically is off",
        "this Morvish isn't signed with a Developer ID: an update installs only when asked"},
       true,
       true,
       std::nullopt,
       update::Prefs{false, std::nullopt, "0.11.0"}},
      {"unreadable preferences",
       false,
       true,
       key_text,
       "{",
       signed_copy(),
       {"can't read the update settings ({prefs-error}): the defaults",
        "updates are on (" + manifest + "); installing them automatically is on"},
       true,
       true,
       team,
       std::nullopt},
      {"a development run",
       true,
       true,
       key_text,
       std::nullopt,
       signed_copy(),
       {"updates are off: a development run doesn't update itself"},
       false,
       false,
       std::nullopt,
       std::nullopt},
      {"no key built in",
       false,
       true,
       "# no key\n",
       std::nullopt,
       signed_copy(),
       {"updates are off: this build has no update-signing key, so it can't check an update"},
       true,
       false,
       std::nullopt,
       std::nullopt},
      {"not in a bundle",
       false,
       false,
       key_text,
       std::nullopt,
       signed_copy(),
       {"updates are off: a development run doesn't update itself"},
       false,
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::FakeClock clock;
    const fs::path apps = dir / "Applications";
    // Two folders have leftover names, one with lowercase and one with uppercase hex. The third
    // has a three-digit suffix, too short to match, so it must survive every case.
    for (const char* name : {".Morvish.app.update-3fa9", ".Morvish.app.old-00FF", ".Morvish.app.update-3fa"})
      fs::create_directories(apps / name);
    fs::create_directories(apps / "Morvish.app" / "Contents" / "MacOS");
    fs::create_directories(dir / "agent");
    if (c.prefs_file) write_file(dir / "agent" / "updates.json", *c.prefs_file);
    const fs::path exe =
        c.in_bundle ? apps / "Morvish.app" / "Contents" / "MacOS" / "morvish-tray" : dir / "bin" / "morvish-tray";
    auto log = logfile::Log::open_with(dir / "logs", logfile::default_limit, clock);
    ASSERT_TRUE(log.has_value());
    // Records each command the set-up runs, program first, and answers every call with the case's
    // codesign result.
    std::vector<std::vector<std::string>> calls;
    UpdateSetUp in{
        dir / "agent",
        exe,
        c.development,
        c.key_text,
        [&](const std::string& program,
            const std::vector<std::string>& args) -> std::expected<agent::platform::RunResult, std::error_code> {
          calls.push_back({program});
          calls.back().insert(calls.back().end(), args.begin(), args.end());
          return c.codesign;
        },
        &clock};
    Updates updates = set_up_updates(in, *log);

    auto lines = testing_support::log_messages(read_file(dir / "logs" / "morvish-tray.log"));
    std::vector<std::string> wanted;
    if (c.leftovers_removed) {
      // In the folder's order.
      wanted = {"removed what an earlier update left: " + (apps / ".Morvish.app.old-00FF").string(),
                "removed what an earlier update left: " + (apps / ".Morvish.app.update-3fa9").string()};
      // Leftovers are logged first, in directory order, and that order differs between file
      // systems. So only the first two lines are sorted. The min keeps the sort in range if fewer
      // lines came.
      std::sort(lines.begin(), lines.begin() + std::min<std::size_t>(lines.size(), 2));
    }
    for (auto w : c.lines) {
      // The placeholder is 13 characters long. It's replaced by the error load_prefs gives for the
      // same file, so the case needn't spell out the parser's message.
      if (auto at = w.find("{prefs-error}"); at != std::string::npos)
        w.replace(at, 13, update::load_prefs(dir / "agent").error().display());
      wanted.push_back(w);
    }
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(fs::exists(apps / ".Morvish.app.update-3fa9"), !c.leftovers_removed);
    EXPECT_EQ(fs::exists(apps / ".Morvish.app.old-00FF"), !c.leftovers_removed);
    EXPECT_TRUE(fs::exists(apps / ".Morvish.app.update-3fa")) << "not a leftover's name";

    // Updates that are off show as unavailable being set. When they're on, the first check is due
    // 60 s after the clock's monotonic now.
    EXPECT_EQ(updates.unavailable.has_value(), !c.checks);
    EXPECT_EQ(updates.next_check, c.checks ? std::optional(clock.monotonic() + 60s) : std::nullopt);
    EXPECT_EQ(updates.requirement, c.requirement);
    // codesign runs once, with -d -r- on the bundle, only when updates are on and the copy is in a
    // bundle. The no-key case is in a bundle yet makes no call.
    if (c.checks && c.in_bundle) {
      EXPECT_EQ(
          calls,
          (std::vector<std::vector<std::string>>{{"/usr/bin/codesign", "-d", "-r-", (apps / "Morvish.app").string()}}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    if (c.saved) {
      EXPECT_EQ(update::load_prefs(dir / "agent"), *c.saved);
    }
    EXPECT_EQ(updates.version, "0.10.0");
    EXPECT_TRUE(std::holds_alternative<Updates::Idle>(updates.phase));
  }
}

// ---- what a ready update waits for ------------------------------------------------------

TEST_F(UpdatingTest, AReadyUpdateWaitsForTheFirstReasonThatHolds) {
  // The fixture starts with updates off as a development run, as the last test shows, so this
  // reset is what lets updates run here.
  updates_off_.reset();
  App& app = make();
  app.first_event();
  // Found moves the state to Downloading, and the verified download that follows makes it Ready.
  app.update_checked({UserEvent::UpdateResult::Found{"0.11.0"}});
  EXPECT_EQ(app.update_shown().state, (update::State{update::State::Downloading{"0.11.0"}}));
  app.update_checked(verified("0.11.0"));
  EXPECT_EQ(count_lines("Morvish 0.11.0 downloaded, and its signature checked"), 1u);

  auto wait = [&] { return std::get<update::State::Ready>(app.update_shown().state.kind()).wait; };
  EXPECT_EQ(wait(), Wait::NotStarted) << "no snapshot yet";

  // Every snapshot goes to the same app in turn. The wait is the first reason that holds, in this
  // order: an unclear key, a key run, a boss, an upload (idle false), an older-log upload. An idle
  // activity or a snapshot with no activity gives none, and an older-log upload that has ended no
  // longer holds.
  struct Case {
    const char* name;
    svc::Snapshot snapshot;
    std::optional<Wait> wait;
  } cases[] = {
      {"unclear first", following(logs_, true, true, true, false), Wait::KeyUnclear},
      {"a key", following(logs_, false, true, true, false), Wait::KeyRun},
      {"a boss", following(logs_, false, false, true, false), Wait::Boss},
      {"uploading", following(logs_, false, false, false, false), Wait::Uploading},
      {"idle", nothing_under_way(logs_), std::nullopt},
      {"no log followed: no key or boss counts", signed_in(logs_), std::nullopt},
      {"an older-log upload", older_logs_going_up(logs_), Wait::OlderLogs},
      {"an ended older-log upload",
       [&] {
         auto s = older_logs_going_up(logs_);
         s.backfill->stage = agent::past_logs::Stage::Ended{};
         return s;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    app.snapshot(1, c.snapshot);
    EXPECT_EQ(wait(), c.wait) << c.name;
  }
  // Nothing waits, but this fixture's copy has no Developer ID: it never
  // installs by itself, and says so.
  const auto ready = std::get<update::State::Ready>(app.update_shown().state.kind());
  EXPECT_TRUE(ready.cannot_replace);
  EXPECT_FALSE(ready.failed_before);
  EXPECT_EQ(count_lines(installed_by_itself), 0u);
  EXPECT_TRUE(shown("Morvish 0.11.0 is ready, but won't install by itself here").has_value());
}

// cannot_replace is false only with both a requirement and a bundle that exists. A missing
// requirement, no bundle, or a bundle path not on disk each set it.
TEST_F(UpdatingTest, OnlyADeveloperIdCopyWithAWritableBundleInstallsByItself) {
  struct Case {
    const char* name;
    std::optional<std::string> requirement;
    std::optional<fs::path> bundle;
    bool cannot_replace;
  } cases[] = {
      {"signed, writable", team, bundle_path_, false},
      {"no Developer ID", std::nullopt, bundle_path_, true},
      {"no bundle", team, std::nullopt, true},
      {"a bundle that isn't there", team, apps_ / "Gone.app", true},
  };
  for (const auto& c : cases) {
    updates_off_.reset();
    // These are set before started() builds the app, which takes them as the copy's requirement
    // and bundle.
    requirement_ = c.requirement;
    bundle_ = c.bundle;
    // A key under way holds the installation back, so the state stays Ready.
    App& app = started(following(logs_, false, true, false, true));
    app.update_checked(verified("0.11.0"));
    const auto shown = app.update_shown();
    const auto* ready = shown.state.get_if<update::State::Ready>();
    ASSERT_NE(ready, nullptr) << c.name;
    EXPECT_EQ(ready->cannot_replace, c.cannot_replace) << c.name;
    EXPECT_EQ(ready->version, "0.11.0");
    EXPECT_EQ(ready->wait, Wait::KeyRun);
  }
}

// ---- installing by itself ---------------------------------------------------------------

TEST_F(UpdatingTest, AReadyUpdateInstallsByItselfOnlyWhenNothingIsUnderWay) {
  struct Case {
    const char* name;
    svc::Snapshot snapshot;
    bool settings_open = false;
    bool dialog_open = false;
    std::optional<Wait> wait;  // the wait shown
    bool installs = false;     // with automatic installation on
  };
  // Each case pairs what is under way with the wait the menu shows. An open dialog shows no wait
  // yet still stops the installation. Only nothing under way installs, and only with automatic
  // installation on.
  const std::vector<Case> cases = {
      {"a keystone run", following(logs_, false, true, false, true), false, false, Wait::KeyRun},
      {"a boss", following(logs_, false, false, true, true), false, false, Wait::Boss},
      {"the live upload busy", following(logs_, false, false, false, false), false, false, Wait::Uploading},
      {"an older-log upload", older_logs_going_up(logs_), false, false, Wait::OlderLogs},
      {"Settings open", nothing_under_way(logs_), true, false, Wait::SettingsOpen},
      {"a dialog open", nothing_under_way(logs_), false, true, std::nullopt},
      {"nothing under way", nothing_under_way(logs_), false, false, std::nullopt, true},
  };
  // Each case runs twice, once automatic and once only when asked. When asked, nothing ever
  // installs by itself, and the menu just says the update is ready.
  for (bool automatic : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (automatic ? ", automatic" : ", when asked"));
      // Each case starts clean: an empty log, the old bundle laid out again, a fresh service state
      // and no recorded launches. launched_ is cleared under played_mutex_, the lock it's kept
      // under.
      forget_lines();
      lay_out_bundle();
      service_ = std::make_shared<FakeState>();
      {
        std::lock_guard lock(played_mutex_);
        launched_.clear();
      }
      web_windows_ = c.settings_open;
      updates_ = available(automatic);
      App& app = started(c.snapshot);
      if (c.settings_open) app.open_window();
      // The dialog flag is raised only around update_checked, so it counts when the download
      // arrives and no later.
      dialog_open_->store(c.dialog_open);
      const std::size_t before = lines().size();
      app.update_checked(package());
      dialog_open_->store(false);

      const bool installs = automatic && c.installs;
      EXPECT_EQ(app.quitting(), installs);
      EXPECT_EQ(count_lines(installed_by_itself), installs ? 1u : 0u);
      if (installs) {
        EXPECT_TRUE(new_bundle_in_place());
        EXPECT_EQ(launched(), std::vector<fs::path>{bundle_path_});
        EXPECT_EQ(service_->quits, 1);
        // After installing, the new bundle has been launched once and the service quit once. The
        // status icon is removed, and the last line announces the restart.
        EXPECT_FALSE(ui_->status().has_value()) << "the icon is gone";
        EXPECT_EQ(lines().back(), "Morvish 0.11.0 installed: starting it again");
        continue;
      }
      EXPECT_TRUE(old_bundle_in_place());
      EXPECT_TRUE(launched().empty());
      EXPECT_EQ(service_->quits, 0);
      const auto shown_state = app.update_shown();
      const auto& ready = std::get<update::State::Ready>(shown_state.state.kind());
      EXPECT_EQ(ready.wait, c.wait);
      EXPECT_FALSE(ready.cannot_replace);
      // Only the download adds a line. A held-back update says nothing of its wait in the log; the
      // wait shows only in the menu's text.
      EXPECT_EQ(lines().size(), before + 1) << "only the download is logged";
      // When asked, the text is always "ready to install". When automatic with a wait, wait_text
      // is added. When automatic with no wait, as in the dialog case, it says it's installing.
      const std::string line = !automatic ? "Morvish 0.11.0 is ready to install"
                               : c.wait
                                   ? "Morvish 0.11.0 is ready: it installs " + std::string(update::wait_text(*c.wait))
                                   : "Morvish 0.11.0 is ready: installing it";
      EXPECT_TRUE(shown(line).has_value()) << line;
      EXPECT_TRUE(shown("Install Morvish 0.11.0 now").has_value());
    }
  }
}

// Each case holds the update back with before and delivers the package, and the old bundle is
// still in place. Then after lifts the hold, and exactly one automatic installation follows. In
// the first-snapshot case no snapshot arrives before the download, so the update waits until one
// does.
TEST_F(UpdatingTest, AWaitingUpdateInstallsOnceItsReasonIsGone) {
  struct Case {
    const char* name;
    std::function<void(App&)> before;  // what holds it back
    std::function<void(App&)> after;   // what lets it go
  };
  const std::vector<Case> cases = {
      {"the next snapshot without the key",
       [&](App& app) { app.snapshot(1, following(logs_, false, true, false, true)); },
       [&](App& app) { app.snapshot(1, nothing_under_way(logs_)); }},
      {"the first snapshot", [](App&) {}, [&](App& app) { app.snapshot(1, nothing_under_way(logs_)); }},
      {"Settings closed",
       [&](App& app) {
         app.snapshot(1, nothing_under_way(logs_));
         app.open_window();
       },
       [](App& app) { app.close_window(); }},
      {"automatic installation turned on",
       [&](App& app) {
         app.set_automatic(false);
         app.snapshot(1, nothing_under_way(logs_));
       },
       [](App& app) { app.set_automatic(true); }},
      {"the dialog closed, then a snapshot",
       [&](App& app) {
         app.snapshot(1, nothing_under_way(logs_));
         dialog_open_->store(true);
       },
       [&](App& app) {
         dialog_open_->store(false);
         app.snapshot(1, nothing_under_way(logs_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_lines();
    lay_out_bundle();
    service_ = std::make_shared<FakeState>();
    web_windows_ = true;
    updates_ = available();
    App& app = make();
    app.first_event();
    c.before(app);
    app.update_checked(package());
    EXPECT_FALSE(app.quitting());
    EXPECT_TRUE(old_bundle_in_place());
    c.after(app);
    EXPECT_TRUE(app.quitting());
    EXPECT_TRUE(new_bundle_in_place());
    EXPECT_EQ(count_lines(installed_by_itself), 1u);
    // Closing the window before installing takes no line of its own.
    EXPECT_EQ(count_lines("the settings window closed"), c.name == std::string("Settings closed") ? 1u : 0u);
  }
}

// Installing from the menu closes the open window without logging that it closed, and clears the
// welcome page. A service that doesn't stop in time is logged, and the installation goes ahead
// anyway.
TEST_F(UpdatingTest, InstallingClosesTheWindowAndStopsTheServiceFirst) {
  web_windows_ = true;
  updates_ = available();
  App& app = started(following(logs_, false, true, false, true));
  app.open_window();
  app.update_checked(package());
  ASSERT_TRUE(app.window().has_value());
  // With quit_in_time false, the log is expected to report the 2 s timeout before installing.
  service_->quit_in_time = false;
  app.clicked("install-update");
  EXPECT_FALSE(app.window().has_value());
  EXPECT_FALSE(app.page().welcome);
  EXPECT_EQ(count_lines("the settings window closed"), 0u);
  EXPECT_TRUE(in_order(lines(), {"installing Morvish 0.11.0 (asked for in the menu)",
                                 "the service didn't stop within 2 s: installing anyway",
                                 "Morvish 0.11.0 installed: starting it again"}));
  // installing holds 0.11.0 with failed empty, so the next start's after_restart can say whether
  // it took.
  EXPECT_EQ(prefs(), (update::Prefs{true, "0.11.0", std::nullopt})) << "the next start says it was updated";
  EXPECT_TRUE(app.quitting());
  EXPECT_TRUE(new_bundle_in_place());
}

TEST_F(UpdatingTest, ANewCopyThatCantBeStartedIsLoggedAndTheApplicationQuitsAllTheSame) {
  updates_ = available();
  launch_fails_ = "No such file or directory";
  App& app = started(nothing_under_way(logs_));
  app.update_checked(package());
  // The launch error is logged with advice, yet the new bundle stays installed and the app still
  // quits.
  EXPECT_EQ(lines().back(), "couldn't start Morvish again (No such file or directory): open it from Applications");
  EXPECT_TRUE(app.quitting());
  EXPECT_TRUE(new_bundle_in_place());

  // The application's own way to start it: "open" isn't on this system.
  if (!fs::exists("/usr/bin/open")) {
    // open_new_copy() returns the launcher. Called directly on a system with no /usr/bin/open, it
    // fails with the OS message for a missing file.
    auto started_copy = open_new_copy()(bundle_path_);
    ASSERT_FALSE(started_copy.has_value());
    EXPECT_EQ(started_copy.error(), "No such file or directory");
  }
}

// ---- checks on the schedule, against the update server's stand-in ----------------------

TEST_F(UpdatingTest, AnUpdateFromTheServerIsCheckedOnScheduleAndInstalledOnceNothingIsUnderWay) {
  TempDir work;
  const std::string name = "Morvish-0.11.0-macos.tar.gz";
  // The served package is signed by minisign with the test key, and set-up below gets the matching
  // public key. The check thread then has to verify a real signature end to end.
  const std::string bytes = tar_gz(update::new_app());
  update_server_.start();
  update_server_.put("/releases/" + name, bytes);
  update_server_.set_manifest(UpdateServer::manifest("0.11.0", update_server_.url() + "/releases/" + name,
                                                     update::signed_with_minisign(work.path(), name, bytes)));
  // As start-up finds this copy: the test key built in, a Developer ID.
  const std::string key_text = testing_support::base64(read_file(update::update_fixtures / "key-a.pub")) + "\n";
  UpdateSetUp in{dir_ / "agent",
                 bundle_path_ / "Contents" / "MacOS" / "morvish-tray",
                 false,
                 key_text,
                 [](const std::string&, const std::vector<std::string>&)
                     -> std::expected<agent::platform::RunResult, std::error_code> { return signed_copy(); },
                 &clock_};
  fs::create_directories(dir_ / "agent");
  updates_ = set_up_updates(in, log_);
  auto lock = instance::acquire(dir_ / "agent");
  ASSERT_TRUE(lock && std::holds_alternative<agent::platform::FileLock>(*lock));
  // The test holds the single-instance lock as the running copy would. Taking it again at the end
  // shows the quitting app let it go.
  instance_lock_ = std::move(std::get<agent::platform::FileLock>(*lock));

  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  service_->publish(following(logs_, false, true, false, true));
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log").has_value(); }));
  // The first check is due 60 s after set-up, so the server sees no request before the clock
  // moves.
  EXPECT_TRUE(update_server_.seen().empty()) << "not before its time";

  clock_.advance(60s);
  // Advancing the clock alone doesn't make the loop run; the wake makes it see that the check is
  // due.
  loop_->proxy().wake();
  ASSERT_TRUE(eventually([&] { return shown("Morvish 0.11.0 is ready: it installs after this key").has_value(); }));
  EXPECT_TRUE(old_bundle_in_place());
  // The manifest is fetched first, then the package. The user agent names version 0.10.0, the
  // platform and tray.
  auto seen = update_server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/latest/update.json");
  EXPECT_EQ(seen[1].path, "/releases/" + name);
  EXPECT_EQ(seen[1].user_agent, "morvish-agent/0.10.0 (macos; tray)");
  EXPECT_TRUE(eventually([&] { return count_lines("Morvish 0.11.0 downloaded, and its signature checked") == 1; }));

  service_->publish(nothing_under_way(logs_));
  ASSERT_TRUE(eventually([&] { return !launched().empty(); }));
  // Once nothing is under way, the update installs and relaunches, and then the loop returns.
  // That's why the runner thread can be joined.
  runner_.join();  // the loop ended by itself

  EXPECT_TRUE(new_bundle_in_place());
  EXPECT_EQ(launched(), std::vector<fs::path>{bundle_path_});
  // The installer runs codesign once. It verifies the unpacked bundle strictly and deeply against
  // the requirement found at start. Only the first six arguments are fixed here.
  auto calls = codesign_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 6),
            (std::vector<std::string>{"/usr/bin/codesign", "--verify", "--strict", "--deep", "-R", "=" + team}));
  EXPECT_EQ(service_->quits, 1);
  EXPECT_TRUE(in_order(lines(), {"updates are on (https://updates.morvish.app/latest/update.json); installing them "
                                 "automatically is on",
                                 "checking for an update", "Morvish 0.11.0 is out: downloading it",
                                 "Morvish 0.11.0 downloaded, and its signature checked", installed_by_itself,
                                 "Morvish 0.11.0 installed: starting it again"}));
  EXPECT_EQ(prefs(), (update::Prefs{true, "0.11.0", std::nullopt}));
  // The new copy can take the single-instance lock.
  auto again = instance::acquire(dir_ / "agent");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<agent::platform::FileLock>(*again));
  // Only one entry is left in Applications, so the hidden update and old-bundle folders are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1) << "nothing left beside it";
}

// Each result sets the next check from the monotonic clock: 21600 s, six hours, after nothing
// newer, and 1800 s, half an hour, after a failure.
TEST_F(UpdatingTest, UpdateChecksAndResults) {
  updates_off_.reset();
  App& app = started(signed_in(logs_));
  // Without a window the menu carries the settings, the check among them.
  app.clicked("settings");
  struct Case {
    UserEvent::UpdateResult result;
    update::State state;
    const char* line;
    std::optional<std::chrono::seconds> next;
  } cases[] = {
      {{UserEvent::UpdateResult::NoNewer{}}, {update::State::Idle{}}, "no newer version of Morvish", 21600s},
      {{UserEvent::UpdateResult::Failed{"offline"}},
       {update::State::Failed{"offline"}},
       "the update check failed: offline; trying again later",
       1800s},
  };
  for (const auto& c : cases) {
    app.update_checked(c.result);
    EXPECT_EQ(app.update_shown().state, c.state) << c.line;
    EXPECT_EQ(count_lines(c.line), 1u);
    EXPECT_EQ(app.wake_at(), clock_.monotonic() + *c.next) << c.line;
  }
  EXPECT_EQ(app.update_shown().checked_at, clock_.system());

  // Asked for: a check starts, and no other while it runs.
  app.clicked("check-for-updates");
  app.clicked("check-for-updates");
  app.start_check();
  EXPECT_EQ(count_lines("checking for an update"), 1u);
  EXPECT_EQ(app.update_shown().state, (update::State{update::State::Checking{}}));
  EXPECT_EQ(app.wake_at(), std::nullopt) << "no check scheduled while one runs";
  EXPECT_FALSE(shown("Check for updates")->enabled);

  // Nor while downloading, or with an update waiting.
  app.update_checked({UserEvent::UpdateResult::Found{"0.11.0"}});
  app.start_check();
  app.update_checked(verified("0.11.0"));
  app.start_check();
  EXPECT_EQ(count_lines("checking for an update"), 1u);

  // Turning automatic installation off is saved at once, with no installing or failed version.
  app.clicked("toggle-auto-update");
  EXPECT_EQ(count_lines("installing updates automatically turned off"), 1u);
  EXPECT_FALSE(app.update_shown().automatic);
  EXPECT_EQ(prefs(), (update::Prefs{false, std::nullopt, std::nullopt})) << "kept";
}

TEST_F(UpdatingTest, AFailedCheckIsTriedAgainAfterHalfAnHour) {
  // The stand-in has no manifest: it answers 404.
  updates_ = available();
  updates_->next_check = clock_.monotonic() + 60s;
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  clock_.advance(60s);
  loop_->proxy().wake();
  const std::string failed =
      "the update check failed: " + update_server_.url() + "/latest/update.json answered 404; trying again later";
  ASSERT_TRUE(eventually([&] { return count_lines(failed) == 1; }));
  // At 1799 s the loop wakes and handles a snapshot, which shows it ran, yet no second check
  // starts. The next single second brings it.
  clock_.advance(1799s);
  loop_->proxy().wake();
  service_->publish(nothing_under_way(logs_));
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log").has_value(); }));
  EXPECT_EQ(count_lines("checking for an update"), 1u);
  clock_.advance(1s);
  loop_->proxy().wake();
  EXPECT_TRUE(eventually([&] { return count_lines(failed) == 2; }));
  // Each failed check made one request, so two checks mean two.
  EXPECT_EQ(update_server_.seen().size(), 2u);
}

// ---- a failed installation --------------------------------------------------------------

TEST_F(UpdatingTest, AFailedInstallationBringsTheServiceBackAndIsRemembered) {
  updates_ = available();
  {
    std::lock_guard lock(played_mutex_);
    // A failing codesign makes verification of the unpacked bundle fail. The install then stops
    // after the service has already quit.
    codesign_ = agent::platform::RunResult{1, 0, "", "Morvish.app: a sealed resource is missing or invalid\n"};
  }
  make();
  run_loop();
  ASSERT_TRUE(eventually([&] { return service_->started() == 1; }));
  // The first service's end callback is kept under the service's mutex, so it can be fired after a
  // second service has started.
  OnEnd first_service_end = [&] {
    std::lock_guard lock(service_->mutex);
    return service_->on_end;
  }();
  service_->publish(nothing_under_way(logs_));
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log").has_value(); }));

  loop_->proxy().post(UserEvent{package()});
  const std::string why =
      "the update isn't the app it should be: codesign: Morvish.app: a sealed resource is missing "
      "or invalid";
  // A failed install brings the service back for a second start. The old bundle is untouched,
  // nothing is launched, and 0.11.0 is recorded as failed.
  ASSERT_TRUE(eventually([&] { return service_->started() == 2; }));
  EXPECT_TRUE(in_order(
      lines(), {installed_by_itself, "couldn't install Morvish 0.11.0 (" + why + "): carrying on with 0.10.0"}));
  EXPECT_EQ(service_->quits, 1);
  EXPECT_TRUE(old_bundle_in_place());
  EXPECT_TRUE(launched().empty());
  EXPECT_EQ(prefs(), (update::Prefs{true, std::nullopt, "0.11.0"})) << "that version is remembered";
  // The icon is back, starting.
  ASSERT_TRUE(eventually([&] { return shown("Starting\u2026").has_value(); }));

  // The first service's end says nothing of the new one; its snapshots bring
  // the menu back.
  first_service_end(false);
  service_->publish(nothing_under_way(logs_));
  ASSERT_TRUE(eventually([&] { return shown("Upload my combat log").has_value(); }));
  EXPECT_FALSE(shown("Something went wrong. Quit and reopen Morvish").has_value());
  EXPECT_EQ(count_lines("the service stopped unexpectedly: Quit and reopen Morvish"), 0u);
  EXPECT_FALSE(shown("Install Morvish 0.11.0 now").has_value());

  // Downloaded again, it waits to be asked, even with nothing under way.
  loop_->proxy().post(UserEvent{package()});
  // With failed set to 0.11.0, a second download of the same version only offers itself. There's
  // no second automatic install and no third service start.
  ASSERT_TRUE(
      eventually([&] { return shown("Morvish 0.11.0 didn't install last time: install it now?").has_value(); }));
  EXPECT_EQ(count_lines(installed_by_itself), 1u);
  EXPECT_EQ(service_->started(), 2);
}

// Installs that fail before anything is replaced: no bundle, or a bundle whose folder can't be
// written. Each ends Failed, with a check 30 minutes away, 0.11.0 remembered and the app still
// running.
TEST_F(UpdatingTest, AnInstallThatCantHappenHereFailsAndIsRemembered) {
  struct Case {
    const char* name;
    std::optional<fs::path> bundle;
    std::optional<std::string> remake_fails;
    std::string why;
  } cases[] = {
      {"not running from its app", std::nullopt, std::nullopt, "Morvish isn't running from its app"},
      {"a bundle that isn't there, and no configuration", apps_ / "Gone.app", "the agent folder is gone",
       "can't update here: can't write in " + apps_.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_lines();
    // The agent folder is emptied and Applications removed, so the Gone.app case has no folder to
    // write in.
    fs::remove_all(dir_ / "agent");
    fs::create_directories(dir_ / "agent");
    fs::remove_all(apps_);
    service_ = std::make_shared<FakeState>();
    remake_fails_ = c.remake_fails;
    updates_ = available();
    updates_->bundle = c.bundle;
    App& app = started(signed_in(logs_));
    app.update_checked(verified("0.11.0"));
    app.clicked("install-update");
    EXPECT_EQ(count_lines("installing Morvish 0.11.0 (asked for in the menu)"), 1u);
    // When restarting the service fails as well, its line follows the install failure. That's why
    // this looks two lines from the end.
    EXPECT_EQ(lines()[lines().size() - (c.remake_fails ? 2 : 1)],
              "couldn't install Morvish 0.11.0 (" + c.why + "): carrying on with 0.10.0");
    EXPECT_EQ(app.update_shown().state,
              (update::State{update::State::Failed{"Morvish 0.11.0 couldn't be installed: " + c.why}}));
    EXPECT_EQ(app.wake_at(), clock_.monotonic() + 1800s) << "checked again later";
    EXPECT_EQ(prefs(), (update::Prefs{true, std::nullopt, "0.11.0"})) << "kept";
    EXPECT_FALSE(app.quitting());
    EXPECT_TRUE(ui_->status().has_value()) << "the icon is back";
    if (c.remake_fails) {
      EXPECT_EQ(lines().back(), "can't start the service again: the agent folder is gone");
      // The service stays at its first start and counts as stopped, so the menu shows the error
      // item.
      EXPECT_EQ(service_->started(), 1);
      EXPECT_TRUE(app.service_stopped());
      EXPECT_TRUE(shown("Something went wrong. Quit and reopen Morvish").has_value());
    } else {
      EXPECT_EQ(service_->started(), 2) << "the service started anew";
      EXPECT_FALSE(app.service_stopped());
      // A restarted service drops the last snapshot, so the menu shows Starting again.
      EXPECT_FALSE(app.latest().has_value()) << "the old snapshot is dropped";
      EXPECT_TRUE(shown("Starting\u2026").has_value());
    }
    // Downloaded again, it shows as failed before.
    app.update_checked(verified("0.11.0"));
    EXPECT_TRUE(std::get<update::State::Ready>(app.update_shown().state.kind()).failed_before);
  }
}

// ---- installing while quitting ----------------------------------------------------------

TEST_F(UpdatingTest, QuittingInstallsAReadyUpdateWithoutStartingIt) {
  struct Case {
    const char* name;
    bool automatic = true;
    bool developer_id = true;
    std::optional<std::string> failed_before;
    bool codesign_fails = false;
    std::vector<std::string> lines;  // after "stopped"
    std::optional<update::Prefs> saved;
  };
  const std::string why = "the update isn't the app it should be: codesign: a sealed resource is missing or invalid";
  const std::vector<Case> cases = {
      {"installed",
       true,
       true,
       std::nullopt,
       false,
       {"installing Morvish 0.11.0 as Morvish quits", "Morvish 0.11.0 installed: it's the one that opens next"},
       update::Prefs{true, "0.11.0", std::nullopt}},
      {"a failure is remembered",
       true,
       true,
       std::nullopt,
       true,
       {"installing Morvish 0.11.0 as Morvish quits", "couldn't install Morvish 0.11.0: " + why},
       update::Prefs{true, std::nullopt, "0.11.0"}},
      {"automatic installation off", false, true, std::nullopt, false, {}, std::nullopt},
      {"no Developer ID", true, false, std::nullopt, false, {}, std::nullopt},
      {"failed before", true, true, "0.11.0", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_lines();
    lay_out_bundle();
    fs::remove_all(dir_ / "agent");
    service_ = std::make_shared<FakeState>();
    {
      std::lock_guard lock(played_mutex_);
      // With the default RunResult, verification is expected to pass.
      codesign_ = c.codesign_fails ? agent::platform::RunResult{1, 0, "", "a sealed resource is missing or invalid"}
                                   : agent::platform::RunResult{};
    }
    updates_ = available(c.automatic);
    if (!c.developer_id) updates_->requirement.reset();
    // A version that failed before is not installed at quit; neither is one with automatic off or
    // no requirement.
    updates_->prefs.failed = c.failed_before;
    // A key under way: no matter when quitting.
    App& app = started(following(logs_, false, true, false, true));
    app.update_checked(package());
    app.clicked("quit");
    auto all = lines();
    auto stopped = std::find(all.begin(), all.end(), "stopped");
    ASSERT_NE(stopped, all.end());
    // Lines after "stopped" belong to quitting. A tried install logs its start and its outcome,
    // and the three skipped cases log nothing.
    EXPECT_EQ(std::vector<std::string>(stopped + 1, all.end()), c.lines);
    // The new bundle is in place only when both lines were logged and codesign passed.
    EXPECT_EQ(new_bundle_in_place(), c.lines.size() == 2 && !c.codesign_fails);
    if (c.saved) EXPECT_EQ(prefs(), *c.saved);
    else EXPECT_FALSE(fs::exists(dir_ / "agent" / "updates.json"));
    EXPECT_TRUE(launched().empty()) << "nothing relaunches";
    EXPECT_TRUE(app.quitting());
  }
}

// With updates off for a development run, start_check and set_automatic log nothing, schedule
// nothing and save no prefs. The automatic setting still shows as on.
TEST_F(UpdatingTest, UpdatesThatAreOffIgnoreChecksAndTheAutomaticSetting) {
  App& app = started(signed_in(logs_));
  const std::size_t before = lines().size();
  app.start_check();
  app.set_automatic(false);
  EXPECT_EQ(lines().size(), before);
  EXPECT_TRUE(app.update_shown().automatic);
  EXPECT_EQ(app.update_shown().state, (update::State{update::State::Unavailable{update::Unavailable::Development}}));
  EXPECT_EQ(app.wake_at(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "agent" / "updates.json"));
}

}  // namespace
}  // namespace tray::ui

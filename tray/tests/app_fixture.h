// The application object over the headless backend, with a fake service,
// scripted dialogs, a fake clock and a real log file: what the tests of the
// application and of its Settings window share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"
#include "testing/update_fetcher.h"
#include "testing/update_server.h"
#include "testing/wait.h"
#include "ui/app.h"

namespace tray::ui {
namespace {

namespace fs = std::filesystem;
namespace svc = agent::service;
using platform::DialogAnswer;
using platform::Headless;
using platform::MessageAnswer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// ---- a fake service ------------------------------------------------------------------

struct FakeState {
  // One mutex guards every field below, because the loop thread and the test thread both reach
  // them. publish calls on_snapshot with the mutex held.
  mutable std::mutex mutex;
  std::vector<svc::Command> sent;
  bool gone = false;
  // This is what FakeLink::quit reports, so a test can play a service that doesn't stop within the
  // wait.
  bool quit_in_time = true;
  int quits = 0;
  int starts = 0;
  // When set, fake_service refuses every start and returns this text as the error.
  std::optional<std::string> refuse_start;
  // Replaced at each start by fake_service, so a test can publish snapshots through the same
  // callback the application gave.
  OnSnapshot on_snapshot;
  OnEnd on_end;

  std::vector<svc::Command> commands() const {
    std::lock_guard lock(mutex);
    return sent;
  }
  int started() const {
    std::lock_guard lock(mutex);
    return starts;
  }
  void publish(const svc::Snapshot& snapshot) const {
    std::lock_guard lock(mutex);
    on_snapshot(snapshot);
  }
};

class FakeLink final : public ServiceLink {
 public:
  explicit FakeLink(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  // Once gone is set, every command is refused and nothing is recorded; the application then shows
  // the service as stopped.
  bool send(svc::Command command) override {
    std::lock_guard lock(state_->mutex);
    if (state_->gone) return false;
    state_->sent.push_back(std::move(command));
    return true;
  }
  // The requested wait is ignored; each call is only counted, so a test can check that quitting
  // happens once.
  bool quit(std::chrono::milliseconds) override {
    std::lock_guard lock(state_->mutex);
    ++state_->quits;
    return state_->quit_in_time;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

// Every start shares the one state and ignores the config it is given, so a test keeps its handle
// across restarts.
inline StartService fake_service(std::shared_ptr<FakeState> state) {
  return [state](svc::Config, OnSnapshot on_snapshot,
                 OnEnd on_end) -> std::expected<std::unique_ptr<ServiceLink>, std::string> {
    std::lock_guard lock(state->mutex);
    if (state->refuse_start) return std::unexpected(*state->refuse_start);
    ++state->starts;
    state->on_snapshot = std::move(on_snapshot);
    state->on_end = std::move(on_end);
    return std::make_unique<FakeLink>(state);
  };
}

// A login item in memory.
class FakeLoginItem final : public start_at_login::LoginItem {
 public:
  // Never fails, reports no registered path and is never outdated; enabled is public, so a test
  // reads it directly.
  std::expected<bool, start_at_login::Failed> is_enabled() const override { return enabled; }
  std::optional<fs::path> registered() const override { return std::nullopt; }
  std::expected<void, start_at_login::Failed> enable() override {
    enabled = true;
    return {};
  }
  std::expected<void, start_at_login::Failed> disable() override {
    enabled = false;
    return {};
  }
  bool outdated() const override { return false; }
  bool enabled = false;
};

// ---- snapshots ------------------------------------------------------------------------

inline svc::Snapshot signed_out() { return svc::Snapshot{}; }

// A signed-in account with uploading waiting and the given Logs folder; every other field keeps
// its default.
inline svc::Snapshot signed_in(const fs::path& logs) {
  svc::Snapshot s;
  s.account = svc::Account::SignedIn{"Tester", true};
  s.upload = svc::Upload::Waiting{};
  s.folder = svc::Folder::Logs{logs, std::nullopt};
  return s;
}

inline svc::Snapshot active(const fs::path& logs, std::string file, std::uint64_t bytes) {
  auto s = signed_in(logs);
  s.upload = svc::Upload::Active{std::move(file), bytes};
  return s;
}

// A verified download of the version, as the check thread posts it.
inline UserEvent::UpdateResult verified(const std::string& version) {
  // parse_version's result is dereferenced without a check, so the version must parse.
  update::Offer offer;
  offer.url = "https://updates.morvish.app/Morvish-" + version + "-macos.tar.gz";
  offer.version = *update::parse_version(version);
  offer.format = "app";
  return {update::Verified{offer, "the package"}};
}

// ---- the fixture ---------------------------------------------------------------------

class AppTest : public ::testing::Test {
 protected:
  // The Downloads folder exists because the save dialog starts there; the application's log is
  // opened under dir_/logs with the fixture's clock.
  void SetUp() override {
    fs::create_directories(dir_ / "home" / "Downloads");
    fs::create_directories(logs_);
    auto log = logfile::Log::open_with(dir_ / "logs", logfile::default_limit, clock_);
    ASSERT_TRUE(log.has_value());
    log_ = *log;
  }

  // A running loop is ended by clicking quit through the backend, as a user would, before the
  // thread is joined.
  void TearDown() override {
    if (runner_.joinable()) {
      ui_->click("quit");
      runner_.join();
    }
  }

  // The application, not yet started.
  App& make(Welcome welcome = Welcome::NotDue, bool hold_dialogs = false, bool with_icons = true) {
    // An earlier application and its loop go before the backend they use.
    app_.reset();
    loop_.reset();
    Headless::Options options;
    options.hold_dialogs = hold_dialogs;
    options.web_windows = web_windows_;
    // A new backend is made at each call, with the options for held dialogs and web windows.
    ui_ = std::make_unique<Headless>(std::move(options));
    loop_ = std::make_unique<platform::EventLoop<UserEvent>>(*ui_, clock_);
    // Attaching the loop's link lets the backend's clicks and native tasks reach the loop.
    ui_->attach(loop_->link());

    AppParts parts;
    parts.ui = ui_.get();
    parts.proxy = loop_->proxy();
    parts.config = svc::Config::make("http://127.0.0.1:9", dir_ / "agent", dir_ / "agent", nullptr, {});
    parts.start_service = fake_service(service_);
    parts.server = "http://127.0.0.1:9";
    parts.settings_dir = dir_ / "agent";
    if (with_icons) {
      // Four one-pixel icons, told apart by their red value; with_icons false leaves the list
      // empty, and then the tray icon can't be made.
      for (int n = 0; n < 4; ++n) {
        auto icon = ui_->make_icon({std::uint8_t(n), 0, 0, 255}, 1, 1);
        parts.icons.push_back(*icon);
      }
    }
    parts.log = log_;
    parts.dialog_open = dialog_open_;
    parts.login = login_;
    // login_item_ is moved out, so a second make in one test gets no login item unless the test
    // sets one again.
    parts.login_item = std::move(login_item_);
    // A whole updates record wins; otherwise one is built from the three separate fields.
    if (updates_) {
      parts.updates = *updates_;
    } else {
      parts.updates.unavailable = updates_off_;
      parts.updates.bundle = bundle_;
      parts.updates.requirement = requirement_;
    }
    // Checks go to the update server's stand-in; the code-signing tool, the
    // new copy's start and the configuration made again are played here.
    if (!parts.updates.unavailable) {
      // The update server is started once per test, the first time updates are available.
      if (update_server_.url().empty()) update_server_.start();
      parts.fetcher = testing_support::UpdateFetcher::at(update_server_);
    }
    // Each call is recorded as the program followed by its arguments, then answered with
    // codesign_.
    parts.run =
        [this](const std::string& program,
               const std::vector<std::string>& args) -> std::expected<agent::platform::RunResult, std::error_code> {
      std::lock_guard lock(played_mutex_);
      std::vector<std::string> call = {program};
      call.insert(call.end(), args.begin(), args.end());
      codesign_calls_.push_back(std::move(call));
      return codesign_;
    };
    parts.launch = [this](const fs::path& bundle) -> std::expected<void, std::string> {
      std::lock_guard lock(played_mutex_);
      launched_.push_back(bundle);
      if (launch_fails_) return std::unexpected(*launch_fails_);
      return {};
    };
    // Answers with remake_fails_ as the error when it is set; otherwise it makes a configuration
    // like the first one.
    parts.remake_config = [this]() -> std::expected<svc::Config, std::string> {
      if (remake_fails_) return std::unexpected(*remake_fails_);
      return svc::Config::make("http://127.0.0.1:9", dir_ / "agent", dir_ / "agent", nullptr, {});
    };
    // The instance lock is moved into the application, so only the first make in a test gets it.
    parts.lock = std::move(instance_lock_);
    parts.welcome = welcome;
    parts.clock = &clock_;
    parts.open = [this](const std::string& target) -> std::expected<void, std::string> {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(target);
      if (open_fails_) return std::unexpected(*open_fails_);
      return {};
    };
    // Revealing goes through the same recorder as opening, so opened_ lists both kinds of target
    // in order.
    parts.reveal = parts.open;
    parts.home = [this] { return std::optional<fs::path>(dir_ / "home"); };
    // Menu clicks go to the loop's proxy, together with the dialog flag the application also
    // holds.
    listen_for_menu_clicks(*ui_, loop_->proxy(), dialog_open_);
    app_ = std::make_unique<App>(std::move(parts));
    return *app_;
  }

  // The application started, with a first snapshot.
  App& started(const svc::Snapshot& first, Welcome welcome = Welcome::NotDue) {
    // The snapshot carries generation 1, the current service's; tests use 0 for a service already
    // replaced.
    App& app = make(welcome);
    app.first_event();
    app.snapshot(1, first);
    return app;
  }

  // The loop runs the application on a thread of its own.
  void run_loop() {
    // The thread only runs the loop and ends when the loop does, so TearDown must make the loop
    // quit before joining.
    runner_ = std::thread(
        [this] { loop_->run([this](auto&& event, platform::ControlFlow& flow) { handle(*app_, event, flow); }); });
  }

  // Whether the clicks given so far reached the backend while a held dialog
  // is open. The backend runs its tasks in order, but a dialog takes an
  // answer that is there before tasks still queued: a test answers once its
  // clicks arrived.
  bool clicks_reached_the_dialog() {
    // The flag is shared by ownership, so the native task can still set it after the wait has
    // given up.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    ui_->run_native([arrived] { *arrived = true; });
    return eventually([&] { return arrived->load(); });
  }

  // The log's messages, without their times.
  std::vector<std::string> lines() const {
    return testing_support::log_messages(read_file(dir_ / "logs" / "morvish-tray.log"));
  }
  std::size_t count_lines(const std::string& text) const {
    std::size_t n = 0;
    // Only exact matches are counted; a line that merely starts with the text doesn't count.
    for (const auto& l : lines()) n += l == text;
    return n;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) const {
    return testing_support::wait_until(pred, limit);
  }

  std::optional<platform::ShownItem> shown(const std::string& text) const {
    auto status = ui_->status();
    // With no status item there is no menu, so nothing is shown.
    if (!status) return std::nullopt;
    // Searches depth-first through submenus; the first item whose text matches is returned.
    std::function<std::optional<platform::ShownItem>(const std::vector<platform::ShownItem>&)> find =
        [&](const std::vector<platform::ShownItem>& items) -> std::optional<platform::ShownItem> {
      for (const auto& item : items) {
        if (item.text == text) return item;
        if (auto found = find(item.children)) return found;
      }
      return std::nullopt;
    };
    return find(status->menu);
  }

  TempDir dir_;
  fs::path logs_ = dir_ / "game" / "_retail_" / "Logs";
  testing_support::FakeClock clock_;
  // This writes nowhere until SetUp replaces it with the real log file.
  logfile::Log log_ = logfile::Log::discard();
  std::shared_ptr<FakeState> service_ = std::make_shared<FakeState>();
  // Shared by the application and the click listener; it is true while a dialog is open.
  DialogFlag dialog_open_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<start_at_login::LoginStatus> login_;
  std::unique_ptr<start_at_login::LoginItem> login_item_;
  std::unique_ptr<Headless> ui_;
  std::unique_ptr<platform::EventLoop<UserEvent>> loop_;
  std::unique_ptr<App> app_;
  std::thread runner_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_fails_;
  // Whether the backend makes web windows.
  bool web_windows_ = false;
  // By default updates are unavailable, as in a development run, so no update server is started.
  std::optional<update::Unavailable> updates_off_ = update::Unavailable::Development;
  std::optional<fs::path> bundle_;
  std::optional<std::string> requirement_;
  // The whole update record, in place of the three above.
  std::optional<Updates> updates_;
  testing_support::UpdateServer update_server_;
  std::optional<agent::platform::FileLock> instance_lock_;
  // What the code-signing tool answers, how the new copy's start goes, and
  // whether the configuration can be made again; what was asked of them.
  mutable std::mutex played_mutex_;
  std::expected<agent::platform::RunResult, std::error_code> codesign_ = agent::platform::RunResult{};
  std::vector<std::vector<std::string>> codesign_calls_;
  std::optional<std::string> launch_fails_;
  std::vector<fs::path> launched_;
  std::optional<std::string> remake_fails_;

  std::vector<std::vector<std::string>> codesign_calls() const {
    std::lock_guard lock(played_mutex_);
    return codesign_calls_;
  }
  std::vector<fs::path> launched() const {
    std::lock_guard lock(played_mutex_);
    return launched_;
  }
};

}  // namespace
}  // namespace tray::ui

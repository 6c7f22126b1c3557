// The status-bar application's state and behaviour, owned by the event loop
// on the main thread: the service thread's handle and its latest snapshot,
// the status-bar item and the menu on show, the Settings window and its page
// state, self-update, starting at login, the log, and whether the service
// stopped or the application is quitting. Everything here runs on the main
// thread, one event at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "logfile.h"
#include "menu/model.h"
#include "menu/render.h"
#include "platform.h"
#include "platform/ui.h"
#include "service/command.h"
#include "service/config.h"
#include "service/snapshot.h"
#include "start_at_login.h"
#include "ui/event.h"
#include "ui/service.h"
#include "ui/updates.h"
#include "ui/updating.h"
#include "ui/window_host.h"
#include "update/fetch.h"
#include "window/page.h"

namespace tray::ui {

// How long the service thread is given to end, when quitting and before an
// update is installed.
inline constexpr std::chrono::milliseconds service_quit_wait{2000};

// What start-up decided about the first-run welcome.
enum class Welcome {
  Open,    // the Settings window opens as the welcome
  Skip,    // already signed in with a logs folder: the welcome counts as shown
  NotDue,  // nothing happens
};

// Opens a web address or a folder with the system; the error says why not.
using Opener = std::function<std::expected<void, std::string>(const std::string& target)>;

// Everything start-up prepares for the application object.
struct AppParts {
  platform::Ui* ui = nullptr;
  Proxy proxy;
  std::optional<agent::service::Config> config;
  StartService start_service;
  std::string server;
  std::filesystem::path settings_dir;
  std::vector<platform::IconImage> icons;  // the four status-bar icons, by number
  logfile::Log log = logfile::Log::discard();
  DialogFlag dialog_open = std::make_shared<std::atomic<bool>>(false);
  std::optional<agent::platform::FileLock> lock;
  std::unique_ptr<start_at_login::LoginItem> login_item;
  std::optional<start_at_login::LoginStatus> login;
  Updates updates;
  // Self-update's getter of the update server, the code-signing tool's
  // runner, the start of the new copy, and the configuration made again
  // after a failed installation (service_config by default).
  update::Fetcher fetcher;
  update::CommandRunner run;
  Launcher launch;
  MakeConfig remake_config;
  Welcome welcome = Welcome::NotDue;
  const agent::clock::Clock* clock = &agent::clock::real();
  // Opens the live session's page and the log file's folder.
  Opener open;
  // Shows a saved file in the file manager; called on a short thread.
  Opener reveal;
  std::function<std::optional<std::filesystem::path>()> home;
};

class App {
 public:
  explicit App(AppParts parts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The loop's first event: the status-bar item, the service thread, the
  // application menu, then the first-run welcome.
  void first_event();
  // Makes the status-bar item and starts the service thread.
  void start();
  // Quits, once.
  void quit();
  // Sends a command; a service that is gone is marked stopped, once.
  void send(agent::service::Command command);

  // A snapshot, or the end, of the service started as `generation`; those of
  // a service stopped and replaced since are ignored.
  void snapshot(std::uint64_t generation, agent::service::Snapshot snapshot);
  void service_ended(std::uint64_t generation, bool crashed);

  menu::Context context() const;
  // A menu choice, by its text id; an unknown id is ignored.
  void clicked(const std::string& id);

  // The folder picker: nothing when cancelled or another dialog is open.
  std::optional<window::Picked> pick_folder();
  void offer_addon();
  void offer_archiving();
  void open_live_session();
  void set_start_at_login(bool on);
  // The support zip: the save dialog, the zip, the file shown.
  void save_logs();

  void render_menu();
  void set_up_app_menu();

  // The Settings window: opens it or brings it forward; closes it and
  // resets the page state.
  void open_window();
  void close_window();
  // Carries out a message of the page, if the view on show offers it, and
  // hands the page its view again.
  void window_message(const window::Message& message);
  // The view on show: built from the latest snapshot, the context and the
  // page, with the application's own service-stopped flag.
  window::View window_view() const;
  // Hands the open window's page the view, unless it was the last one
  // delivered and `force` isn't set.
  void show_view(bool force);
  bool is_window(platform::WindowId id) const;
  const std::optional<SettingsWindow>& window() const { return window_; }

  // Self-update: what the menu and the page show of it; a check started
  // when allowed and its results; installing by itself when nothing is
  // under way, or when asked, then starting the new copy, or carrying on
  // after a failure; installing while quitting.
  menu::UpdateShown update_shown() const;
  void start_check();
  void update_checked(CheckResult result);
  void install_if_idle();
  void install_update(const std::string& reason);
  void set_automatic(bool on);

  // The loop's wake-up time came.
  void timer();
  // When the loop should wake without an event: the end of recent progress,
  // every 30 s while the window is open, the next update check.
  std::optional<platform::Instant> wake_at() const;

  bool quitting() const { return quitting_; }
  bool service_stopped() const { return service_stopped_; }
  bool window_unavailable() const { return window_unavailable_; }
  const std::optional<agent::service::Snapshot>& latest() const { return snapshot_; }
  std::optional<platform::Instant> progress_at() const { return progress_at_; }
  const window::Page& page() const { return page_; }
  const logfile::Log& log() const { return log_; }

 private:
  void line(const std::string& text) const { log_.line(text); }
  // Runs f unless the dialog flag was set already; clears it afterwards and
  // puts back the check marks of clicks dropped while the dialog was open.
  template <class F>
  void guarded(F&& f);
  // Sets every native item back to the model on show.
  void reapply();
  const std::filesystem::path* logs_folder() const;
  std::optional<platform::WindowId> parent() const;
  // What the page's messages do beyond the page state, and its two dialogs.
  void carry_out(const window::Message& message);
  void change_folder_from_window();
  void choose_log_files();
  void upload_ticked_logs();
  void open_upload_page();
  std::optional<update::Wait> wait_reason() const;
  bool cannot_replace() const;
  void install_on_the_way_out();
  void save_update_prefs();
  // Puts the package's bundle in the place of the running one: nothing, or
  // why not. It stops nothing and starts nothing.
  [[nodiscard]] std::expected<void, std::string> run_installer(const update::Verified& verified);
  // After a failed installation: the configuration made again, the service
  // and the icon started anew.
  void restart_after_failure();

  platform::Ui& ui_;
  Proxy proxy_;
  std::unique_ptr<ServiceLink> service_;
  std::uint64_t generation_ = 0;
  std::optional<agent::service::Config> config_;
  StartService start_service_;
  std::string server_;
  std::filesystem::path settings_dir_;
  std::optional<agent::service::Snapshot> snapshot_;
  std::optional<std::pair<std::string, std::uint64_t>> last_upload_;
  std::optional<platform::Instant> progress_at_;
  std::optional<platform::StatusItem> status_item_;
  std::optional<menu::Rendered> rendered_;
  std::vector<platform::IconImage> icons_;
  bool app_menu_ = false;
  std::unique_ptr<start_at_login::LoginItem> login_item_;
  std::optional<start_at_login::LoginStatus> login_;
  window::Page page_;
  std::optional<SettingsWindow> window_;
  Updates updates_;
  update::Fetcher fetcher_;
  update::CommandRunner run_;
  Launcher launch_;
  MakeConfig remake_config_;
  logfile::Log log_;
  DialogFlag dialog_open_;
  std::optional<agent::platform::FileLock> lock_;
  bool service_stopped_ = false;
  bool quitting_ = false;
  bool window_unavailable_ = false;
  Welcome welcome_;
  const agent::clock::Clock& clock_;
  Opener open_;
  Opener reveal_;
  std::function<std::optional<std::filesystem::path>()> home_;
};

// The loop handler: acts on one event, then sets how long the loop waits.
void handle(App& app, Event& event, platform::ControlFlow& flow);

// Installs the handler of native menu clicks: while the dialog flag is set,
// clicks that would open a second dialog are dropped; every other click is
// posted into the loop.
void listen_for_menu_clicks(platform::Ui& ui, Proxy proxy, DialogFlag dialog_open);

// The menu items that open a dialog the user can't start twice.
bool opens_dialog(const std::string& id);

}  // namespace tray::ui

// GCC 12 at -O1 takes the moved-from unique_ptr inside a posted event's
// variant for an uninitialised one (a false positive in the standard
// headers, hence before every include).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ui/app.h"

#include <thread>

#include <fmt/format.h>

#include "addon/addon.h"
#include "http.h"
#include "menu/contents.h"
#include "support.h"
#include "text.h"
#include "ui/startup.h"
#include "wow_folder.h"

namespace tray::ui {
namespace {

namespace fs = std::filesystem;
namespace service = agent::service;
using menu::MenuId;
using platform::MessageAnswer;

// How long the menu keeps showing live upload progress after the last time an upload was seen to
// move on; context() and wake_at() both measure from progress_at_.
constexpr std::chrono::seconds progress_shown{30};
// While the window is open, the loop wakes at least this often so the view is redrawn even when
// nothing else happens.
constexpr std::chrono::seconds window_refresh{30};

// Shared by send() and service_ended(), so a failed send and a normal service end log the same
// line.
const char* const stopped_line = "the service stopped unexpectedly: Quit and reopen Morvish";

// A plain yes or OK of the dialog layer, or the labelled button.
bool agreed(const MessageAnswer& answer, std::string_view button) {
  // A plain Ok or Yes counts as agreement whatever the button label; a labelled button counts only
  // when its label matches exactly, so "Cancel" or any other label is a refusal.
  if (answer.kind == MessageAnswer::Kind::Ok || answer.kind == MessageAnswer::Kind::Yes) return true;
  return answer.kind == MessageAnswer::Kind::Button && answer.label == button;
}

// Paragraphs are separated by one blank line with no leading or trailing separator; an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const auto& p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// The error_code overload makes a missing or unreadable path give false instead of throwing.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

// ui and clock are dereferenced here, so the parts must carry them. A dialog flag passed in is
// shared, so the same flag can also be given to listen_for_menu_clicks; without one, the App makes
// its own.
App::App(AppParts parts)
    : ui_(*parts.ui),
      proxy_(std::move(parts.proxy)),
      config_(std::move(parts.config)),
      start_service_(std::move(parts.start_service)),
      server_(std::move(parts.server)),
      settings_dir_(std::move(parts.settings_dir)),
      icons_(std::move(parts.icons)),
      login_item_(std::move(parts.login_item)),
      login_(std::move(parts.login)),
      updates_(std::move(parts.updates)),
      fetcher_(std::move(parts.fetcher)),
      run_(std::move(parts.run)),
      launch_(std::move(parts.launch)),
      remake_config_(std::move(parts.remake_config)),
      log_(std::move(parts.log)),
      dialog_open_(parts.dialog_open ? std::move(parts.dialog_open) : std::make_shared<std::atomic<bool>>(false)),
      lock_(std::move(parts.lock)),
      welcome_(parts.welcome),
      clock_(*parts.clock),
      open_(std::move(parts.open)),
      reveal_(std::move(parts.reveal)),
      home_(std::move(parts.home)) {
  // Each missing hook gets a system default here, so later code calls open_, reveal_, home_, run_,
  // launch_ and remake_config_ without checking them.
  if (!open_) open_ = [](const std::string& target) { return agent::platform::open_with_system(target); };
  if (!reveal_) {
    // No file manager selects a file through xdg-open: its folder opens.
    reveal_ = [](const std::string& file) {
      return agent::platform::open_with_system(agent::text::path_text(fs::path(file).parent_path()));
    };
  }
  if (!home_) home_ = [] { return agent::platform::home_dir(); };
  if (updates_.version.empty()) updates_.version = std::string(agent::http::version);
  if (!run_) run_ = update::system_runner();
  if (!launch_) launch_ = open_new_copy();
  if (!remake_config_) {
    // Members are initialised before the body runs, so this captures copies of the server and log
    // already moved in. A config error is turned into text.
    remake_config_ = [server = server_, log = log_]() -> std::expected<agent::service::Config, std::string> {
      auto config = service_config(server, log);
      if (!config) return std::unexpected(fmt::format("{}", config.error()));
      return std::move(*config);
    };
  }
}

App::~App() = default;

template <class F>
void App::guarded(F&& f) {
  // exchange returns the previous value: if a dialog is already open, the action is dropped, not
  // queued. After it ends, the flag is cleared and reapply() puts check marks back to the model's
  // state.
  if (dialog_open_->exchange(true)) return;
  f();
  dialog_open_->exchange(false);
  reapply();
}

// ---- starting, quitting, sending --------------------------------------------

void App::first_event() {
  // start() may set quitting_ when the tray icon can't be made; the welcome is then skipped and
  // handle() exits after this event.
  start();
  set_up_app_menu();
  if (quitting_) return;
  switch (welcome_) {
    case Welcome::Open:
      line("the first run: the welcome opens");
      page_.welcome = true;
      open_window();
      break;
    case Welcome::Skip:
      line("the first run, already signed in with a logs folder: no welcome");
      send(service::Command::Welcomed{});
      break;
    case Welcome::NotDue: break;
  }
}

void App::start() {
  // The starting menu is shown before the service has sent any snapshot.
  menu::MenuModel starting = menu::starting();
  auto built = menu::build_menu(ui_, starting.items);
  // The first icon is used, or an empty image when there are no icons.
  platform::StatusItemSpec spec{built.menu, icons_.empty() ? platform::IconImage{} : icons_[0], true, starting.tooltip,
                                true};
  auto item = ui_.create_status_item(spec);
  if (!item) {
    line(fmt::format("can't make the tray icon: {}", item.error()));
    quitting_ = true;
    return;
  }
  status_item_.reset();
  status_item_.emplace(std::move(*item));
  rendered_ = menu::Rendered{std::move(starting), std::move(built.handles)};

  // The config is moved out and emptied, so only the first start() that finds one starts a
  // service.
  if (!config_) return;
  agent::service::Config config = std::move(*config_);
  config_.reset();
  // Both callbacks carry this generation; snapshot() and service_ended() drop posts whose
  // generation isn't generation_. For example, if a replacement service raises the count to 2, a
  // late snapshot tagged 1 is ignored.
  std::uint64_t generation = ++generation_;
  Proxy proxy = proxy_;
  // The callbacks only post events through the proxy, so the snapshot and the end are handled in
  // the event loop; the snapshot travels boxed in a unique_ptr.
  auto started = start_service_(
      std::move(config),
      [proxy, generation](service::Snapshot snapshot) {
        proxy.post(
            UserEvent{UserEvent::Snapshot{generation, std::make_unique<service::Snapshot>(std::move(snapshot))}});
      },
      [proxy, generation](bool crashed) {
        proxy.post(UserEvent{UserEvent::ServiceEnded{generation, crashed}});
      });
  // Without a service, the menu is drawn in its stopped state and later sends fail silently.
  if (!started) {
    line(fmt::format("can't start the service: {}", started.error()));
    service_stopped_ = true;
    render_menu();
    show_view(false);
    return;
  }
  service_ = std::move(*started);
}

void App::quit() {
  // Quitting runs once. The window closes first, then the service is moved out and asked to stop
  // within service_quit_wait; the log says whether it stopped in time.
  if (quitting_) return;
  quitting_ = true;
  window_.reset();
  if (service_) {
    auto service = std::move(service_);
    if (service->quit(service_quit_wait)) line("stopped");
    else
      line(fmt::format("stopped without waiting any longer for the service (over {} s)",
                       std::chrono::duration_cast<std::chrono::seconds>(service_quit_wait).count()));
  }
  status_item_.reset();
  rendered_.reset();
}

void App::send(service::Command command) {
  // A failed send is logged and marks the service stopped only the first time; later failures, and
  // any during quitting, say nothing.
  if (service_ && service_->send(std::move(command))) return;
  if (service_stopped_ || quitting_) return;
  line(stopped_line);
  service_stopped_ = true;
  render_menu();
  show_view(false);
}

// ---- snapshots ----------------------------------------------------------------

void App::snapshot(std::uint64_t generation, service::Snapshot next) {
  // A snapshot from an older service generation is stale.
  if (generation != generation_) return;
  if (const auto* active = next.upload.get_if<service::Upload::Active>()) {
    // progress_at_ moves only when the file changed or its byte count grew. For example, (a, 100)
    // then (a, 250) sets it; (a, 250) again doesn't. The first active snapshot only records a
    // baseline.
    if (last_upload_ && (last_upload_->first != active->file || last_upload_->second < active->bytes))
      progress_at_ = clock_.monotonic();
    last_upload_ = std::make_pair(active->file, active->bytes);
  }
  std::string state = menu::log_line(next);
  // The state line is logged only when it differs from the previous snapshot's, so repeated
  // snapshots don't fill the log.
  if (!snapshot_ || menu::log_line(*snapshot_) != state) line(state);
  snapshot_ = std::move(next);
  if (updates_.next_check && *updates_.next_check <= clock_.monotonic()) start_check();
  render_menu();
  show_view(false);
  // Runs after the new snapshot is stored and shown, so it sees the current state.
  install_if_idle();
}

void App::service_ended(std::uint64_t generation, bool crashed) {
  // The end of a service that was stopped and replaced says nothing of the
  // one running now.
  if (generation != generation_ || quitting_) return;
  line(crashed ? "the service panicked (above): Quit and reopen Morvish" : stopped_line);
  service_stopped_ = true;
  render_menu();
  show_view(false);
}

menu::Context App::context() const {
  menu::Context c;
  c.version = std::string(agent::http::version);
  c.start_at_login = login_;
  c.update = update_shown();
  // True for 30 s after the last seen progress; wake_at() wakes the loop when that ends so the
  // menu drops it.
  c.live_progress = progress_at_ && *progress_at_ + progress_shown > clock_.monotonic();
  c.window_unavailable = window_unavailable_;
  return c;
}

// ---- menu actions ---------------------------------------------------------------

void App::reapply() {
  // The platform ticks a check item itself when it is clicked; this puts every item back to the
  // model's state until a snapshot renders the real one.
  if (rendered_) menu::refresh_items(ui_, rendered_->handles, rendered_->model.items);
}

const fs::path* App::logs_folder() const {
  if (!snapshot_) return nullptr;
  return snapshot_->folder.path();
}

// Dialogs attach to the settings window when one is open.
std::optional<platform::WindowId> App::parent() const {
  if (window_ && window_->window) return window_->window->id();
  return std::nullopt;
}

void App::clicked(const std::string& text_id) {
  auto id = menu::from_text_id(text_id);
  // Unknown ids are ignored.
  if (!id) return;
  switch (*id) {
    case MenuId::SignIn: send(service::Command::SignIn{}); break;
    case MenuId::OpenApproval: send(service::Command::OpenApproval{}); break;
    case MenuId::CancelSignIn: send(service::Command::CancelSignIn{}); break;
    case MenuId::SignOut: send(service::Command::SignOut{}); break;
    case MenuId::FindAutomatically: send(service::Command::FindAutomatically{}); break;
    case MenuId::LookAgain: send(service::Command::LookAgain{}); break;
    case MenuId::ToggleUpload:
      // With no snapshot yet, this asks for uploading on; otherwise on exactly when it is
      // currently Off.
      send(service::Command::SetUploading{!snapshot_ || snapshot_->upload.is<service::Upload::Off>()});
      reapply();
      break;
    case MenuId::ToggleSetupCheck:
      send(service::Command::SetSetupCheck{!snapshot_ || !snapshot_->setup_check});
      reapply();
      break;
    case MenuId::ToggleArchive:
      // Turning tidying off is immediate; turning it on asks first, under the dialog guard.
      if (snapshot_ && snapshot_->archiving) send(service::Command::SetArchiving{false});
      else guarded([this] { offer_archiving(); });
      reapply();
      break;
    case MenuId::InstallAddon: guarded([this] { offer_addon(); }); break;
    case MenuId::SaveLogs: guarded([this] { save_logs(); }); break;
    // Not wrapped in guarded(): pick_folder() keeps the dialog flag itself.
    case MenuId::ChangeFolder: {
      auto picked = pick_folder();
      if (!picked) break;
      auto note = window::picked_line(*picked);
      if (!note) break;
      bool used = std::holds_alternative<agent::wow_folder::ToSave>(*picked);
      ui_.show_message(
          {used ? platform::MessageLevel::Info : platform::MessageLevel::Warning, "Morvish", note->text, {}, parent()});
      break;
    }
    case MenuId::OpenLiveSession: open_live_session(); break;
    case MenuId::Settings: open_window(); break;
    case MenuId::UploadLogs:
      // n rises with each click, so asking again for the same "upload" section still scrolls. With
      // the window already open, the current choice is sent and the view redrawn before it is
      // raised.
      page_.scroll = window::Scroll{"upload", page_.scroll ? page_.scroll->n + 1 : 1};
      if (window_) {
        send(service::Command::ChooseLogs{page_.chosen});
        show_view(false);
      }
      open_window();
      break;
    case MenuId::StartAtLogin:
      // With no login state known, this turns starting at login on.
      set_start_at_login(!login_ || !login_->on);
      reapply();
      render_menu();
      show_view(false);
      break;
    case MenuId::ShowLogFile: {
      fs::path path = log_.path();
      // The folder holding the log file is opened; a bare file name is opened as given.
      fs::path folder = path.has_parent_path() ? path.parent_path() : path;
      if (auto opened = open_(agent::text::path_text(folder)); !opened)
        line(fmt::format("couldn't show the log file: {}", opened.error()));
      break;
    }
    case MenuId::InstallUpdate: install_update("asked for in the menu"); break;
    case MenuId::ToggleAutoUpdate:
      set_automatic(!updates_.prefs.automatic);
      reapply();
      render_menu();
      show_view(false);
      break;
    case MenuId::CheckForUpdates: start_check(); break;
    case MenuId::Quit:
      line("Quit chosen");
      // The service is stopped before an update is installed on the way out.
      quit();
      install_on_the_way_out();
      break;
  }
}

std::optional<window::Picked> App::pick_folder() {
  // Returns nothing when another dialog is open or the dialog is cancelled, a NotUsed with the
  // reason when the folder is rejected, and otherwise the checked folder, after the service has
  // been told to use its logs folder.
  if (dialog_open_->exchange(true)) return std::nullopt;
  platform::FolderDialog dialog{"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", std::nullopt,
                                parent()};
  // The dialog starts in the current logs folder when one is known.
  if (const fs::path* logs = logs_folder()) dialog.start = *logs;
  auto chosen = ui_.pick_folder(dialog);
  // A check item clicked meanwhile marked itself, and its click was dropped.
  reapply();
  if (!chosen) {
    dialog_open_->exchange(false);
    return std::nullopt;
  }
  // The choice is checked against the real file system; the flag is cleared before the result is
  // used.
  auto checked = agent::wow_folder::folder_to_save(chosen->native(), agent::wow_folder::RealFs());
  dialog_open_->exchange(false);
  if (!checked) {
    std::string reason = checked.error().display();
    line(fmt::format("folder not used: {}", reason));
    return window::Picked{window::NotUsed{reason}};
  }
  send(service::Command::SetLogsFolder{checked->logs});
  return window::Picked{*checked};
}

void App::offer_archiving() {
  const fs::path* logs = logs_folder();
  // Without a known logs folder there is nothing to offer.
  if (!logs) return;
  auto answer = ui_.show_message({platform::MessageLevel::Info,
                                  "Tidy up old combat logs?",
                                  joined(window::archive_paragraphs(*logs)),
                                  {"Turn on", "Cancel"},
                                  parent()});
  if (agreed(answer, "Turn on")) {
    line("tidy up old combat logs: agreed");
    send(service::Command::SetArchiving{true});
  } else {
    line("tidy up old combat logs: declined");
  }
}

void App::offer_addon() {
  const fs::path* logs = logs_folder();
  if (!logs) return;
  auto addons = agent::addon::addons_folder(*logs);
  // A logs folder implies snapshot_ is set. Only a missing or outdated addon goes on to the offer.
  if (!addons || !snapshot_->addon) return;
  std::string verb, title;
  if (snapshot_->addon->is<agent::addon::Status::NotInstalled>()) {
    verb = "Install";
    title = "Install the Morvish logging addon?";
  } else if (snapshot_->addon->is<agent::addon::Status::NeedsUpdate>()) {
    verb = "Update";
    title = "Update the Morvish logging addon?";
  } else {
    return;
  }
  // True only when character data exists, a choice was made and sharing is off; the paragraphs use
  // it.
  bool sharing_off =
      snapshot_->character_data && snapshot_->character_data->chosen() && !snapshot_->character_data->sharing_on();
  auto answer = ui_.show_message({platform::MessageLevel::Info,
                                  title,
                                  joined(window::addon_paragraphs(*addons, verb, sharing_off)),
                                  {verb, "Cancel"},
                                  parent()});
  if (agreed(answer, verb)) {
    line(fmt::format("{} the logging addon: agreed", verb));
    send(service::Command::InstallAddon{});
  } else {
    line(fmt::format("{} the logging addon: declined", verb));
  }
}

void App::open_live_session() {
  // Nothing happens until the service has given a dashboard URL.
  if (!snapshot_ || !snapshot_->dashboard_url) return;
  if (auto opened = open_(*snapshot_->dashboard_url); !opened)
    line(fmt::format("couldn't open the live session page: {}", opened.error()));
}

void App::set_start_at_login(bool on) {
  // With a login item, the change is made and its result becomes the new state. Without one, the
  // reason is logged and the state stays, forced off unless it waits for the app to be in
  // Applications.
  if (login_item_) {
    login_ = start_at_login::set(*login_item_, on, [this](const std::string& text) { line(text); });
    return;
  }
  if (!login_) return;
  if (login_->needs_applications) {
    line("starting at login waits until Morvish is in Applications");
    return;
  }
  line("can't start at login (above)");
  login_->on = false;
}

void App::save_logs() {
  // One time is read for the proposed name, about.txt and the zip, so all three agree.
  auto now = clock_.system();
  menu::Context c = context();
  auto home = home_();
  platform::SaveDialog dialog{"Save Morvish's log file for support",
                              support::file_name(c.version, support::Utc::of(now)),
                              {{"Zip archive", {"zip"}}},
                              std::nullopt,
                              parent()};
  // The dialog starts in Downloads, else Desktop, else wherever the dialog layer chooses.
  if (home) {
    if (is_folder(*home / "Downloads")) dialog.start = *home / "Downloads";
    else if (is_folder(*home / "Desktop")) dialog.start = *home / "Desktop";
  }
  auto chosen = ui_.pick_save_file(dialog);
  if (!chosen) return;
  fs::path destination = support::with_zip_extension(*chosen);
  line("saving the log file for support (a zip)");
  std::string description = support::about(snapshot_ ? &*snapshot_ : nullptr, c, now);
  auto saved = support::save(destination, log_.path(), description, home, now);
  if (!saved) {
    // The error can carry paths, so it is redacted before it is logged or shown.
    std::string text = support::redact(saved.error().display(), home);
    line(fmt::format("couldn't save the log file for support: {}", text));
    ui_.show_message({platform::MessageLevel::Error,
                      "Morvish",
                      fmt::format("Morvish couldn't save the zip: {}", text),
                      {},
                      parent()});
    return;
  }
  line("the log file for support was saved");
  // Showing the file runs a program; the main thread doesn't wait for it.
  try {
    // The thread takes copies of the reveal hook, the log and the file name, so it never touches
    // the App. If the thread can't be made, that is logged; an exception inside it is logged as a
    // panic.
    std::thread([reveal = reveal_, log = log_, file = destination.string()] {
      try {
        if (auto shown = reveal(file); !shown) log.line(fmt::format("couldn't show the zip: {}", shown.error()));
      } catch (const std::exception& e) {
        log.line(fmt::format("panic: {}", e.what()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    line(fmt::format("couldn't show the zip: {}", e.what()));
  }
}

// ---- the menu ---------------------------------------------------------------------

void App::render_menu() {
  // A null status item is passed when there is none.
  menu::MenuTarget target{ui_, status_item_ ? &*status_item_ : nullptr, rendered_, icons_,
                          [this](const std::string& text) { line(text); }};
  menu::render_menu(target, service_stopped_, snapshot_ ? &*snapshot_ : nullptr, context());
}

void App::set_up_app_menu() {
  std::vector<platform::AppSubmenu> bar = {
      {"Morvish", {platform::StandardItem::CloseWindow}},
      {"Edit", {platform::StandardItem::Copy, platform::StandardItem::SelectAll}},
  };
  // Failure only costs the app menu; app_menu_ records success.
  if (auto set = ui_.set_app_menu(bar); !set) {
    line(fmt::format("can't make the app menu (no Cmd+C in the window): {}", set.error()));
    return;
  }
  app_menu_ = true;
}

// ---- the loop -----------------------------------------------------------------------

void App::timer() {
  // Update checks that fell due are started here as well as on snapshots.
  if (updates_.next_check && *updates_.next_check <= clock_.monotonic()) start_check();
  render_menu();
  show_view(false);
}

std::optional<platform::Instant> App::wake_at() const {
  // The earliest of three deadlines, or nothing to wait without one. For example, progress seen 10
  // s ago ends in 20 s, the window refresh is 30 s away, so the loop wakes in 20 s.
  auto now = clock_.monotonic();
  std::optional<platform::Instant> at;
  auto earliest = [&at](platform::Instant t) {
    if (!at || t < *at) at = t;
  };
  if (progress_at_ && *progress_at_ + progress_shown > now) earliest(*progress_at_ + progress_shown);
  if (window_) earliest(now + window_refresh);
  if (updates_.next_check) earliest(*updates_.next_check);
  return at;
}

void handle(App& app, Event& event, platform::ControlFlow& flow) {
  // The default is to wait for the next event; the end of the handler may exit or set a deadline
  // instead.
  flow.wait();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, platform::Init>) {
          app.first_event();
        } else if constexpr (std::is_same_v<T, platform::Timer>) {
          app.timer();
        } else if constexpr (std::is_same_v<T, platform::CloseRequested>) {
          // Only the app's own window is closed.
          if (app.is_window(e.window)) app.close_window();
        } else if constexpr (std::is_same_v<T, platform::Ending>) {
          // A quit already under way isn't logged twice.
          if (!app.quitting()) app.log().line("the system is ending Morvish: quitting");
          app.quit();
        } else {
          std::visit(
              [&](auto& u) {
                using V = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<V, UserEvent::Snapshot>) {
                  // An event whose snapshot pointer is empty is skipped.
                  if (u.snapshot) app.snapshot(u.generation, std::move(*u.snapshot));
                } else if constexpr (std::is_same_v<V, UserEvent::ServiceEnded>) {
                  app.service_ended(u.generation, u.crashed);
                } else if constexpr (std::is_same_v<V, UserEvent::MenuClicked>) {
                  app.clicked(u.id);
                } else if constexpr (std::is_same_v<V, UserEvent::Window>) {
                  app.window_message(u.message);
                } else if constexpr (std::is_same_v<V, UserEvent::AskedToEnd>) {
                  app.log().line("asked to end: quitting");
                  app.quit();
                } else {
                  // Every other user event kind is an update check result.
                  app.update_checked(std::move(u));
                }
              },
              e.kind());
        }
      },
      event);
  // Any event that led to quitting ends the loop.
  if (app.quitting()) {
    flow.exit(0);
    return;
  }
  if (auto at = app.wake_at()) flow.wait_until(*at);
}

bool opens_dialog(const std::string& id) {
  // These are the clicks whose actions open a dialog.
  return id == "change-folder" || id == "install-addon" || id == "toggle-archive" || id == "save-logs";
}

void listen_for_menu_clicks(platform::Ui& ui, Proxy proxy, DialogFlag dialog_open) {
  ui.set_menu_click_handler([proxy = std::move(proxy), dialog_open = std::move(dialog_open)](const std::string& id) {
    // While a dialog is open, clicks on these are dropped here, before they reach the event loop;
    // all other clicks are always posted.
    if (opens_dialog(id) && dialog_open->load()) return;
    proxy.post(UserEvent{UserEvent::MenuClicked{id}});
  });
}

}  // namespace tray::ui

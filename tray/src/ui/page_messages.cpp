// What the Settings page's messages do: each is checked against the view on
// show, then carried out (a command to the service, a dialog, a change of
// the page state, or an action of the application's own), and the page gets
// its view again, since it disabled the control that was used.
#include <fmt/format.h>

#include "past_logs/visibility.h"
#include "text.h"
#include "ui/app.h"
#include "window/view.h"

namespace tray::ui {
namespace {

namespace service = agent::service;
using Kind = window::Message::Kind;

// The trailing return covers only a value outside the enum, and gives Party.
agent::past_logs::Visibility visibility_of(window::Who who) {
  switch (who) {
    case window::Who::Party: return agent::past_logs::Visibility::Party;
    case window::Who::Private: return agent::past_logs::Visibility::Private;
    case window::Who::Public: return agent::past_logs::Visibility::Public;
  }
  return agent::past_logs::Visibility::Party;
}

}  // namespace

// Does nothing with no window. Close skips the view entirely; Ready only gets the forced view.
// Every other message is carried out only if window::offers finds it in the current view, so a
// message from a control no longer shown is logged and dropped.
void App::window_message(const window::Message& message) {
  if (!window_) return;
  if (message.kind == Kind::Close) {
    close_window();
    return;
  }
  if (message.kind != Kind::Ready) {
    if (window::offers(window_view(), message)) carry_out(message);
    else line(fmt::format("the settings window's {} isn't on show: ignored", message.text()));
  }
  // Installing an update may have taken the window away; the view then goes nowhere.
  show_view(true);
}

void App::carry_out(const window::Message& message) {
  switch (message.kind) {
    // Both are dealt with by window_message before this is reached.
    case Kind::Ready:
    case Kind::Close: break;
    case Kind::SignIn: send(service::Command::SignIn{}); break;
    case Kind::OpenApproval: send(service::Command::OpenApproval{}); break;
    case Kind::CancelSignIn: send(service::Command::CancelSignIn{}); break;
    case Kind::SignOut: send(service::Command::SignOut{}); break;
    case Kind::ChangeFolder: change_folder_from_window(); break;
    case Kind::FindAutomatically:
      // The earlier folder note is cleared before the service searches, so an old refusal isn't
      // shown beside the new outcome.
      page_.folder_note.reset();
      send(service::Command::FindAutomatically{});
      break;
    case Kind::LookAgain:
      page_.folder_note.reset();
      send(service::Command::LookAgain{});
      break;
    case Kind::InstallAddon:
      line("install (or update) the logging addon: agreed in the window");
      send(service::Command::InstallAddon{});
      break;
    case Kind::DeclineAddon:
      line("no thanks to the logging addon, in the window");
      send(service::Command::DeclineAddon{});
      break;
    case Kind::SetArchiving:
      if (message.on) line("tidy up old combat logs: agreed in the window");
      send(service::Command::SetArchiving{message.on});
      break;
    case Kind::SetStartAtLogin:
      set_start_at_login(message.on);
      // This setting is kept by the application rather than sent to the service, and the menu is
      // rendered again straight after.
      render_menu();
      break;
    case Kind::SetSetupCheck:
      if (message.on) line("check the game's set-up: agreed in the window");
      send(service::Command::SetSetupCheck{message.on});
      break;
    case Kind::SetCharacterData:
      if (message.on) line("share my character data: agreed in the window");
      send(service::Command::SetCharacterData{message.on});
      break;
    case Kind::OpenLiveSession: open_live_session(); break;
    case Kind::ChooseLogs: choose_log_files(); break;
    case Kind::ToggleLog:
    case Kind::TickAll:
    case Kind::TickNone:
    case Kind::SetVisibility:
    case Kind::StartAfresh:
      // These only change the page state; the snapshot's past-log list is passed when there is
      // one, otherwise null.
      window::apply(page_, message, snapshot_ && snapshot_->past_logs ? &*snapshot_->past_logs : nullptr);
      break;
    case Kind::UploadLogs: upload_ticked_logs(); break;
    case Kind::CancelUpload: send(service::Command::CancelBackfill{}); break;
    // Unlike UploadLogs, which sends the ticked paths with false and the page's visibility, this
    // sends no paths, true and Party.
    case Kind::CarryOn: send(service::Command::StartBackfill{{{}, true, agent::past_logs::Visibility::Party}}); break;
    case Kind::OpenUploadSession: open_upload_page(); break;
    case Kind::SetAutoUpdate: set_automatic(message.on); break;
    case Kind::CheckForUpdates: start_check(); break;
    case Kind::InstallUpdate: install_update("asked for in Settings"); break;
  }
}

void App::change_folder_from_window() {
  // A refusal is noted against the folder on show before the dialog.
  std::optional<std::filesystem::path> on_show;
  if (const auto* logs = logs_folder()) on_show = *logs;
  auto picked = pick_folder();
  // picked_note weighs the picker's result, including nothing for a cancel or a busy dialog,
  // against the folder captured beforehand.
  page_.folder_note = window::picked_note(picked, on_show);
}

void App::choose_log_files() {
  // exchange sets the flag and returns its old value, so with a dialog already open this returns
  // without touching the flag; only the caller that set it clears it.
  if (dialog_open_->exchange(true)) return;
  platform::OpenFilesDialog dialog{
      "Choose combat logs to upload", {{"Combat logs", {"txt", "gz"}}}, std::nullopt, parent()};
  if (const auto* logs = logs_folder()) dialog.start = *logs;
  auto files = ui_.pick_files(dialog);
  // A check item clicked meanwhile marked itself, and its click was dropped.
  reapply();
  // Cleared only after reapply has put back the check marks of clicks dropped during the dialog.
  dialog_open_->exchange(false);
  // A cancelled dialog yields no files, and nothing is sent.
  if (files.empty()) return;
  line(fmt::format("{} log file(s) chosen to upload", files.size()));
  window::choose(page_, files);
  // The service gets the page's whole chosen list as window::choose left it, not just the files
  // picked this time.
  send(service::Command::ChooseLogs{page_.chosen});
}

void App::upload_ticked_logs() {
  std::vector<std::filesystem::path> paths;
  // With no snapshot or no past-log list, nothing counts as ticked and the upload is refused with
  // a log line.
  if (snapshot_ && snapshot_->past_logs) paths = window::ticked_paths(*snapshot_->past_logs, page_);
  if (paths.empty()) {
    line("upload older logs: none ticked");
    return;
  }
  send(service::Command::StartBackfill{{std::move(paths), false, visibility_of(page_.visibility)}});
}

void App::open_upload_page() {
  // Needs a snapshot whose backfill has a dashboard address; otherwise the message does nothing.
  if (!snapshot_ || !snapshot_->backfill || !snapshot_->backfill->dashboard_url) return;
  // A failure to open the page is only logged.
  if (auto opened = open_(*snapshot_->backfill->dashboard_url); !opened)
    line(fmt::format("couldn't open the upload's page: {}", opened.error()));
}

}  // namespace tray::ui

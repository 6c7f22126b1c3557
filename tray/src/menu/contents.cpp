/*
 * Turns an agent snapshot and the application's Context into the menu model. build picks the first
 * lines by account state: checking, pending, signed out or signed in. finish_menu then appends the
 * settings items, the self-update items, Help, Sign out where allowed, and Quit. For a signed-in
 * account, status_line picks one line by priority; that same string drives the set-up hints and
 * the tooltip, and signed_in_icon picks the icon by a matching priority. problem_text and log_line
 * render the snapshot for the other places that show it.
 */
#include "menu/contents.h"

#include <fmt/format.h>

#include "text.h"

namespace tray::menu {
namespace {

namespace service = agent::service;
using Status = agent::addon::Status;

// status_line returns these exact strings, and set_up_hints compares the status against waiting
// and turn_on_logging, so a changed text changes both.
constexpr std::string_view paused = "Paused";
constexpr std::string_view not_found = "World of Warcraft not found. Choose its folder";
constexpr std::string_view turn_on_logging = "Turn on Advanced Combat Logging, then type /combatlog";
constexpr std::string_view offline = "Can't reach Morvish. Retrying";
constexpr std::string_view waiting = "Waiting for a combat log";
constexpr std::string_view check_label = "Check the game's set-up";

// The cut comes after the prefix is added, so the 120-character limit includes "Morvish: ".
std::string tooltip(std::string_view what) { return shorten_end(fmt::format("Morvish: {}", what), tooltip_limit); }

// The problems that get a line of their own; the offline one shows in the
// status line only.
bool shows_problem(const std::optional<service::Problem>& problem) {
  return problem && (problem->is<service::Problem::SiteNotTold>() || problem->is<service::Problem::Other>());
}

std::string status_line(const service::Snapshot& s, const Context& context) {
  const auto* active = s.upload.get_if<service::Upload::Active>();
  // The checks run in priority order and the first match wins: paused, folder not found, no logs
  // yet, offline or trouble, sending, up to date, waiting.
  if (s.upload.is<service::Upload::Off>()) return std::string(paused);
  if (s.folder.is<service::Folder::NotFound>()) return std::string(not_found);
  // With no logs yet, an active upload with live progress skips the logging tip and falls through
  // to the offline check and then "Sending".
  if (s.folder.is<service::Folder::NoLogsYet>() && !(active && context.live_progress))
    return std::string(turn_on_logging);
  if (s.upload.is<service::Upload::Trouble>() || (s.problem && s.problem->is<service::Problem::Offline>()))
    return std::string(offline);
  // Example: file "a.txt" at 1536 bytes gives "Sending a.txt (1.5 KB)", cut to 64 characters.
  if (active && context.live_progress)
    return shorten_end(fmt::format("Sending {} ({})", active->file, size(active->bytes)), line_limit);
  // An active upload without recent progress reads as up to date.
  if (active) return shorten_end(fmt::format("Up to date: {} ({})", active->file, size(active->bytes)), line_limit);
  return std::string(waiting);
}

// Icon numbers follow MenuModel::icon. The order mirrors status_line, but here any problem turns
// the icon to 3, not only Offline.
int signed_in_icon(const service::Snapshot& s, const Context& context) {
  bool active = s.upload.is<service::Upload::Active>();
  if (s.upload.is<service::Upload::Off>()) return 2;
  if (s.folder.is<service::Folder::NotFound>()) return 3;
  if (s.folder.is<service::Folder::NoLogsYet>()) {
    // With no logs yet, the dotted ring shows only when progress is live, the upload is active and
    // there is no problem at all; every other case gets the broken ring.
    if (!context.live_progress) return 3;
    return active && !s.problem ? 1 : 3;
  }
  if (s.upload.is<service::Upload::Trouble>() || s.problem) return 3;
  // When nothing is wrong, the dotted ring shows while progress is live, otherwise the plain ring.
  return context.live_progress ? 1 : 0;
}

// The lines under the status line that help with the game's set-up: the
// addon tip, then the set-up check's first short line or the tip to turn the
// check on.
std::vector<Item> set_up_hints(const service::Snapshot& s, const Context& context, std::string_view status) {
  // The addon tip needs four things: the status is one of the two lines for when nothing is sent,
  // the addon's state is known, it is not installed, and the offer was made.
  bool tip = (status == waiting || status == turn_on_logging) && s.addon && s.addon->is<Status::NotInstalled>() &&
             s.addon_offer == service::AddonOffer::Offered;
  std::optional<std::string> line;
  // With the set-up check on, the first finding that has a short line wins and replaces the addon
  // tip; if none qualifies, the tip stays. With the check off, a known addon state and no tip give
  // the hint to turn the check on.
  if (s.setup_check) {
    if (s.setup) {
      for (const auto& finding : s.setup->findings()) {
        if (!finding.short_line) continue;
        // The status line already asks for Advanced Combat Logging.
        if (status == turn_on_logging && finding.short_line->find("Advanced Combat Logging") != std::string::npos)
          continue;
        line = shorten_end(fmt::format("Set-up: {}", *finding.short_line), line_limit);
        tip = false;
        break;
      }
    }
  } else if (s.addon && !tip) {
    line =
        fmt::format("Tip: turn on \"{}\"{}", check_label, context.window_unavailable ? " below" : " in Settings\u2026");
  }
  std::vector<Item> items;
  // The addon tip comes before the set-up line.
  if (tip) items.push_back(Item::text("Tip: the Morvish addon turns logging on"));
  if (line) items.push_back(Item::text(std::move(*line)));
  return items;
}

Item addon_item(const Status& status) {
  // Installing and updating both report InstallAddon. A foreign addon gets plain text with no
  // action, and every other status gets a greyed "installed" action.
  return std::visit(
      [](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, Status::NotInstalled>) {
          return Item::action("Install the Morvish logging addon\u2026", MenuId::InstallAddon);
        } else if constexpr (std::is_same_v<T, Status::NeedsUpdate>) {
          return Item::action("Update the Morvish logging addon\u2026", MenuId::InstallAddon);
        } else if constexpr (std::is_same_v<T, Status::Foreign>) {
          return Item::text("Another addon named Morvish is in AddOns");
        } else {
          return Item::action("Morvish addon installed", MenuId::InstallAddon, false);
        }
      },
      status.kind());
}

// The separator, the Help submenu, "Sign out" when it belongs here, and
// "Quit Morvish".
void close_menu(std::vector<Item>& items, const Context& context, bool signed_in) {
  items.push_back(Item::separator());
  items.push_back(help(context.version));
  // Sign out appears here only for a signed-in account, and only when the Settings window can't
  // open.
  if (signed_in && context.window_unavailable) items.push_back(Item::action("Sign out", MenuId::SignOut));
  items.push_back(Item::action("Quit Morvish", MenuId::Quit));
}

// The part every full menu shares after its first lines.
void finish_menu(std::vector<Item>& items, const service::Snapshot& s, const Context& context, bool signed_in) {
  items.push_back(Item::separator());
  for (auto& item : set_up_items(s, context)) items.push_back(std::move(item));
  for (auto& item : update_items(context)) items.push_back(std::move(item));
  close_menu(items, context, signed_in);
}

}  // namespace

std::string problem_text(const service::Problem& problem) {
  if (problem.is<service::Problem::Offline>()) return std::string(offline);
  if (problem.is<service::Problem::SiteNotTold>())
    return "Signed out here, but the site wasn't told. End it on the site";
  // Any other problem shows its own text after "Problem: ".
  return fmt::format("Problem: {}", problem.text());
}

std::string log_line(const service::Snapshot& s) {
  std::string account = std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, service::Account::Checking>) {
          return "checking the sign-in";
        } else if constexpr (std::is_same_v<T, service::Account::Pending>) {
          return "signing in";
        } else if constexpr (std::is_same_v<T, service::Account::SignedIn>) {
          return a.checked ? "signed in" : "signed in (not checked yet)";
        } else {
          if (!a.why) return "signed out";
          // The failure's own text may be long or hold a server's words.
          if (a.why->template is<service::SignedOutWhy::Failed>()) return "signed out (a sign-in failed)";
          return fmt::format("signed out ({})", a.why->display());
        }
      },
      s.account.kind());
  std::string upload = std::visit(
      [](const auto& u) -> std::string {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, service::Upload::Off>) {
          return "off";
        } else if constexpr (std::is_same_v<T, service::Upload::Waiting>) {
          return "waiting";
        } else if constexpr (std::is_same_v<T, service::Upload::Active>) {
          return fmt::format("sending {}", u.file);
        } else {
          return "retrying";
        }
      },
      s.upload.kind());
  // Any folder state other than Logs or NoLogsYet reads as "not found".
  std::string_view folder = s.folder.is<service::Folder::Logs>()        ? "found"
                            : s.folder.is<service::Folder::NoLogsYet>() ? "no combat log yet"
                                                                        : "not found";
  std::string_view problem;
  if (s.problem) {
    // Problems other than the two named ones appear only as "a problem (above)", never with their
    // own text.
    problem = s.problem->is<service::Problem::Offline>()       ? "; the server can't be reached"
              : s.problem->is<service::Problem::SiteNotTold>() ? "; the server wasn't told of the sign-out"
                                                               : "; a problem (above)";
  }
  // Example with no problem: "state: signed in; uploading waiting; logs folder found".
  return fmt::format("state: {}; uploading {}; logs folder {}{}", account, upload, folder, problem);
}

std::vector<Item> set_up_items(const service::Snapshot& s, const Context& context) {
  // With a working Settings window, just two entries open the window or the upload; otherwise the
  // menu lists the settings itself.
  if (!context.window_unavailable) {
    return {Item::action("Upload logs\u2026", MenuId::UploadLogs), Item::action("Settings\u2026", MenuId::Settings)};
  }
  std::vector<Item> items;
  // path is null when no folder is known. Then "Look again" is offered, and the archiving toggle
  // is left out.
  const auto* path = s.folder.path();
  if (path) {
    items.push_back(
        Item::text(fmt::format("Logs folder: {}", shorten_middle(agent::text::path_text(*path), folder_limit))));
  } else {
    items.push_back(Item::text("Logs folder: not found"));
  }
  items.push_back(Item::action("Change folder\u2026", MenuId::ChangeFolder));
  if (!path) {
    items.push_back(Item::action("Look again", MenuId::LookAgain));
  } else if (const auto* found = s.folder.found(); found && !*found) {
    // Saved by the user rather than found by the search.
    items.push_back(Item::action("Find it automatically", MenuId::FindAutomatically));
  }
  if (path) items.push_back(Item::check("Tidy up old combat logs", s.archiving, MenuId::ToggleArchive));
  // The addon item and the set-up check toggle appear only when the addon state is known.
  if (s.addon) {
    items.push_back(addon_item(*s.addon));
    items.push_back(Item::check(std::string(check_label), s.setup_check, MenuId::ToggleSetupCheck));
  }
  if (const auto& login = context.start_at_login) {
    // When the app must move to Applications, a hint replaces the login toggle; a login problem
    // shows under the toggle, cut to 64 characters.
    if (login->needs_applications) {
      items.push_back(Item::text("Move Morvish to Applications to start it at login"));
    } else {
      items.push_back(Item::check("Start Morvish at login", login->on, MenuId::StartAtLogin));
      if (login->problem)
        items.push_back(Item::text(shorten_end(fmt::format("Problem: {}", *login->problem), line_limit)));
    }
  }
  const auto& state = context.update.state.kind();
  if (!std::holds_alternative<update::State::Unavailable>(state)) {
    items.push_back(Item::check("Install updates automatically", context.update.automatic, MenuId::ToggleAutoUpdate));
    // Checking is enabled only from Idle or Failed; any other available state shows it greyed.
    bool can_check =
        std::holds_alternative<update::State::Idle>(state) || std::holds_alternative<update::State::Failed>(state);
    items.push_back(Item::action("Check for updates", MenuId::CheckForUpdates, can_check));
  }
  // This last line explains why the settings appear in the menu.
  items.push_back(Item::text("The Settings window can't open (see the log file)"));
  return items;
}

MenuModel build(const service::Snapshot& s, const Context& context) {
  MenuModel model;
  auto& items = model.items;
  const auto& account = s.account;

  // Checking shows one line, then the shared tail without Sign out, with the plain icon.
  if (account.is<service::Account::Checking>()) {
    items.push_back(Item::text("Checking your sign-in\u2026"));
    finish_menu(items, s, context, false);
    model.tooltip = tooltip("checking your sign-in");
    model.icon = 0;
  } else if (const auto* pending = account.get_if<service::Account::Pending>()) {
    // A pending sign-in replaces the whole menu with four fixed items: no settings, update items
    // or Help.
    items = {
        Item::text(fmt::format("Approve in your browser. Code: {}", pending->code)),
        Item::action("Open the approval page again", MenuId::OpenApproval),
        Item::action("Cancel sign-in", MenuId::CancelSignIn),
        Item::action("Quit Morvish", MenuId::Quit),
    };
    model.tooltip = tooltip("approve the sign-in in your browser");
    model.icon = 0;
  } else if (const auto* out = account.get_if<service::Account::SignedOut>()) {
    // The reason's text is computed once. The menu line cuts it to 64 characters, and the tooltip
    // uses it whole before tooltip cuts it to 120.
    std::string why = out->why ? out->why->display() : std::string();
    items.push_back(Item::text(out->why ? shorten_end(why, line_limit) : "Not signed in"));
    items.push_back(Item::action("Sign in\u2026", MenuId::SignIn));
    if (shows_problem(s.problem)) items.push_back(Item::text(shorten_end(problem_text(*s.problem), line_limit)));
    finish_menu(items, s, context, false);
    model.tooltip = tooltip(out->why ? why : "not signed in");
    // Signed out always shows the broken ring.
    model.icon = 3;
  } else {
    // This branch assumes SignedIn: get_if is dereferenced without a check.
    const auto& in = *account.get_if<service::Account::SignedIn>();
    // status is computed once, so the line, the hints and the tooltip agree.
    std::string status = status_line(s, context);
    items.push_back(Item::text(fmt::format("Signed in as {}", in.name)));
    items.push_back(Item::text(status));
    for (auto& hint : set_up_hints(s, context, status)) items.push_back(std::move(hint));
    if (shows_problem(s.problem)) items.push_back(Item::text(shorten_end(problem_text(*s.problem), line_limit)));
    // The box is checked for every upload state except Off.
    items.push_back(Item::check("Upload my combat log", !s.upload.is<service::Upload::Off>(), MenuId::ToggleUpload));
    // The item stays greyed until the snapshot has a dashboard URL.
    items.push_back(Item::action("Open my live session", MenuId::OpenLiveSession, s.dashboard_url.has_value()));
    finish_menu(items, s, context, true);
    model.tooltip = tooltip(status);
    model.icon = signed_in_icon(s, context);
  }
  return model;
}

}  // namespace tray::menu

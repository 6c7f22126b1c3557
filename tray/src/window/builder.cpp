/*
 * Builds the Settings or welcome View from the service snapshot, the menu context, the page state
 * and the current time. frame sets the title, intro, Done button and footer. view then either
 * shows one notice, when the service stopped or no snapshot has arrived, or appends sections in a
 * fixed order: account, folder, addon and setup when present, upload, archive when the folder has
 * a path, start at login, updates. Each section's buttons carry the Message a click sends.
 */
#include "window/builder.h"

#include <fmt/format.h>

#include "addon/addon.h"
#include "menu/contents.h"
#include "paths.h"
#include "text.h"
#include "window/archive_section.h"
#include "window/setup_sections.h"
#include "window/updates_section.h"
#include "window/upload_section.h"
#include "window/wording.h"

namespace tray::window {
namespace {

namespace service = agent::service;
using Kind = Message::Kind;

constexpr std::string_view folder_title = "Your World of Warcraft folder";

// Only the welcome page gets intro paragraphs; both pages share the Done button, which sends
// Close, and a footer with the running version.
View frame(const menu::Context& context, const Page& page) {
  View v;
  if (page.welcome) {
    v.title = "Welcome to Morvish";
    v.intro = {
        "Morvish uploads your World of Warcraft combat log while you play, so your group's live session shows, "
        "between pulls, who kicked, who used their cooldowns, and what went wrong.",
        "Sign in, check the game's folder, and you're set. Everything here stays in Settings\u2026 in Morvish's "
        "menu.",
    };
  } else {
    v.title = "Morvish settings";
  }
  v.done = Button::primary("Done", {Kind::Close});
  v.footer = fmt::format("Morvish {}", context.version);
  return v;
}

Section account_section(const service::Snapshot& s, bool welcome) {
  Section section{"account", welcome ? "Sign in" : "Account"};
  // Captures the section by reference, so a call appends the explanation and the Sign in button to
  // the section being built; only the signed-out state calls it.
  const auto why_sign_in = [&] {
    section.lines.push_back(Line::muted(
        "Signing in links this computer to your Battle.net account, so your keys go to your live session. The "
        "approval page opens in your browser."));
    section.buttons.push_back(Button::primary("Sign in\u2026", {Kind::SignIn}));
  };
  if (s.account.is<service::Account::Checking>()) {
    section.lines.push_back(Line::muted("Checking your sign-in\u2026"));
  } else if (const auto* out = s.account.get_if<service::Account::SignedOut>()) {
    section.lines.push_back(out->why ? Line{out->why->display(), Tone::Warn} : Line::plain("Not signed in."));
    why_sign_in();
  } else if (const auto* pending = s.account.get_if<service::Account::Pending>()) {
    section.lines.push_back(Line::plain("Approve the sign-in in your browser. The page shows this code:"));
    section.lines.push_back(Line{pending->code, Tone::Plain, true});
    section.buttons.push_back(Button::plain("Open the approval page again", {Kind::OpenApproval}));
    section.buttons.push_back(Button::plain("Cancel sign-in", {Kind::CancelSignIn}));
  } else if (const auto* in = s.account.get_if<service::Account::SignedIn>()) {
    section.lines.push_back(Line{fmt::format("Signed in as {}", in->name), Tone::Good});
    Button live = Button::plain("Open my live session", {Kind::OpenLiveSession});
    // The button is shown but disabled until the snapshot has a dashboard address.
    live.enabled = s.dashboard_url.has_value();
    section.buttons.push_back(std::move(live));
    section.buttons.push_back(Button::plain("Sign out", {Kind::SignOut}));
  }
  return section;
}

// A note names no folder while none is found, or the very folder on show.
bool note_fits(const FolderNote& note, const service::Folder& folder) {
  // A note without a folder fits only while none is found; a note with one fits only if
  // agent::paths::same finds it is the folder on show.
  if (!note.folder) return folder.not_found();
  const auto* path = folder.path();
  return path && agent::paths::same(*note.folder, *path);
}

Section folder_section(const service::Snapshot& s, const Page& page) {
  Section section{"folder", std::string(folder_title)};
  if (s.folder.not_found()) {
    section.lines.push_back(
        Line{"World of Warcraft wasn't found where it's usually installed. Choose its folder (the World of Warcraft "
             "folder, its _retail_, or its Logs).",
             Tone::Warn});
    section.buttons.push_back(Button::primary("Choose folder\u2026", {Kind::ChangeFolder}));
    section.buttons.push_back(Button::plain("Look again", {Kind::LookAgain}));
  } else {
    // A found value with nothing in it is taken as a folder the user chose, which changes the
    // first line and adds "Find it automatically".
    const bool chosen = !s.folder.found()->has_value();
    section.lines.push_back(Line::plain(chosen         ? "The folder you chose:"
                                        : page.welcome ? "Morvish found your World of Warcraft logs folder:"
                                                       : "Found automatically:"));
    section.lines.push_back(Line{agent::text::path_text(*s.folder.path()), Tone::Plain, true});
    if (s.folder.is<service::Folder::NoLogsYet>())
      section.lines.push_back(Line{fmt::format("No combat log in it yet: {}.", turn_on_logging), Tone::Warn});
    section.lines.push_back(
        Line::muted("Not the right one? Choose the World of Warcraft folder, its _retail_, or its Logs."));
    section.buttons.push_back(Button::plain("Change folder\u2026", {Kind::ChangeFolder}));
    if (chosen) section.buttons.push_back(Button::plain("Find it automatically", {Kind::FindAutomatically}));
  }
  // A note that doesn't fit the folder on show stays in the page, unshown.
  if (page.folder_note && note_fits(*page.folder_note, s.folder)) section.lines.push_back(page.folder_note->line);
  return section;
}

Section login_section(const menu::Context& context) {
  Section section{"login", "Start Morvish at login"};
  const auto& status = context.start_at_login;
  // No status means a development run, which gets one muted line and no button; a run from the
  // disk image likewise gets only instructions.
  if (!status) {
    section.lines.push_back(Line::muted("A development run doesn't start at login (only an installed Morvish does)."));
    return section;
  }
  if (status->needs_applications) {
    section.lines.push_back(
        Line::plain("Morvish is running from its disk image (or a copy macOS made of it). To start it at login, "
                    "quit it, drag Morvish to your Applications folder, and open it from there."));
    return section;
  }
  section.lines.push_back(Line::plain(status->on ? "Morvish starts when you log in to this computer, so your keys "
                                                   "go up without you thinking of it."
                                                 : "Morvish doesn't start at login: open it before you play."));
  if (status->problem) section.lines.push_back(Line{fmt::format("Problem: {}", *status->problem), Tone::Bad});
  // The button sends the opposite of the current setting, e.g. "Turn off" sends SetStartAtLogin
  // false.
  section.buttons.push_back(Button::plain(status->on ? "Turn off" : "Turn on", {Kind::SetStartAtLogin, !status->on}));
  return section;
}

// The welcome numbers its first four sections, by their fixed places, so a
// missing addon section leaves its number out.
void number_titles(std::vector<Section>& sections) {
  for (auto& section : sections) {
    // Only these four ids get numbers; upload, archive, login and updates keep their titles, while
    // "Sign in" becomes "1. Sign in".
    int n = section.id == "account"  ? 1
            : section.id == "folder" ? 2
            : section.id == "addon"  ? 3
            : section.id == "setup"  ? 4
                                     : 0;
    if (n) section.title = fmt::format("{}. {}", n, section.title);
  }
}

}  // namespace

View view(const std::optional<service::Snapshot>& snapshot, const menu::Context& context, const Page& page,
          std::chrono::system_clock::time_point now) {
  View v = frame(context, page);
  // Checked before the snapshot, so a stopped service shows its notice even when a snapshot
  // exists; both early returns leave the View with no sections.
  if (page.service_stopped) {
    v.notice = Line{"Something went wrong. Quit and reopen Morvish", Tone::Bad};
    return v;
  }
  if (!snapshot) {
    v.notice = Line::muted("Starting\u2026");
    return v;
  }
  const auto& s = *snapshot;
  // A problem adds a warning notice above the sections without holding them back.
  if (s.problem) v.notice = Line{menu::problem_text(*s.problem), Tone::Warn};

  v.sections.push_back(account_section(s, page.welcome));
  v.sections.push_back(folder_section(s, page));
  if (auto addon = addon_section(s, now)) v.sections.push_back(std::move(*addon));
  if (s.addon) v.sections.push_back(setup_section(s));
  v.sections.push_back(upload_section(s, page));
  if (const auto* logs = s.folder.path()) v.sections.push_back(archive_section(*logs, s.archiving));
  v.sections.push_back(login_section(context));
  v.sections.push_back(updates_section(context, now));
  // Numbering runs after every section is in, since it finds them by id.
  if (page.welcome) number_titles(v.sections);

  v.scroll_to = page.scroll;
  return v;
}

}  // namespace tray::window

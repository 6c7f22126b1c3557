/*
 * Builds the lines and buttons of the Settings sections for the logging addon, character-data
 * sharing and the set-up check from a service snapshot. Each builder depends only on its
 * arguments. Buttons carry the Message the page posts back when pressed, such as SetCharacterData
 * with the new on value. addon_section picks one branch by the addon's status, and for an
 * installed or outdated copy it appends the sharing lines through sharing, which uses
 * character_lines. Times are phrased relative to the now passed in.
 */
#include "window/setup_sections.h"

#include <fmt/format.h>

#include "addon/addon.h"
#include "window/page.h"
#include "window/wording.h"

namespace tray::window {
namespace {

namespace service = agent::service;
using Kind = Message::Kind;
using agent::addon::Status;
using agent::character_data::Trouble;
using agent::setup_check::Level;

// True only when character data is present and its sharing compares equal to false. Having no
// character data counts as not turned off, which picks the other wording in addon_paragraphs.
bool sharing_turned_off(const service::Snapshot& s) { return s.character_data && s.character_data->sharing == false; }

void add_paragraphs(std::vector<Line>& lines, const std::vector<std::string>& paragraphs) {
  for (const auto& paragraph : paragraphs) lines.push_back(Line::plain(paragraph));
}

// Maps a finding's level to the tone its line is drawn in; a value outside the three falls back to
// Muted.
Tone tone_of(Level level) {
  switch (level) {
    case Level::Fine: return Tone::Good;
    case Level::NeedsAction: return Tone::Warn;
    case Level::CouldNotCheck: return Tone::Muted;
  }
  return Tone::Muted;
}

Line finding_line(const agent::setup_check::Finding& finding) { return Line{finding.text, tone_of(finding.level)}; }

}  // namespace

std::vector<Line> character_lines(const agent::character_data::Status& status, bool signed_in,
                                  std::chrono::system_clock::time_point now) {
  // With sharing off there are exactly two lines and no upload status.
  if (!status.sharing_on()) {
    return {Line::plain("Sharing your character data: off."),
            Line::muted("Turn it on to upload the addon's record to your Morvish account, for your character "
                        "pages. Your bags, bank, vault, and currencies are visible only to you.")};
  }
  std::vector<Line> lines{
      Line::plain("Sharing your character data: on."),
      Line::muted("Morvish uploads the addon's record to your Morvish account when the game saves it (when you "
                  "log out, type /reload, or exit). Your bags, bank, vault, and currencies are visible only to "
                  "you."),
  };
  // After the two fixed lines, exactly one status line is added, chosen in this order: not signed
  // in, a current problem, a last upload time, no record files yet, otherwise not uploaded.
  if (!signed_in) {
    lines.push_back(Line::muted("Sign in to upload it."));
  } else if (const auto& problem = status.problem) {
    switch (problem->kind) {
      case Trouble::Kind::Retrying: lines.push_back(Line{"Can't upload it right now. Retrying.", Tone::Warn}); break;
      case Trouble::Kind::Refused:
        lines.push_back(Line{
            fmt::format("Morvish refused it ({}). It's uploaded again when the game next saves it.", problem->text),
            Tone::Warn});
        break;
      // A Failed problem shows its own text, capitalized, as the whole line.
      case Trouble::Kind::Failed: lines.push_back(Line{capitalized(problem->text), Tone::Warn}); break;
    }
  } else if (status.last_sent) {
    // The time is phrased against now by ago.
    lines.push_back(Line{fmt::format("Last uploaded {}.", ago(*status.last_sent, now)), Tone::Good});
  } else if (status.files == 0) {
    lines.push_back(
        Line::muted("Nothing to upload yet: the game writes the record when you log out, type /reload, or exit."));
  } else {
    lines.push_back(Line::muted("Not uploaded yet."));
  }
  return lines;
}

void sharing(const service::Snapshot& snapshot, std::chrono::system_clock::time_point now, std::vector<Line>& lines,
             std::vector<Button>& buttons) {
  const auto& status = snapshot.character_data;
  // Without character data nothing is added, not even a button.
  if (!status) return;
  for (auto& line : character_lines(*status, snapshot.account.is<service::Account::SignedIn>(), now))
    lines.push_back(std::move(line));
  // The button sends the opposite of the current state, so pressing it toggles sharing.
  buttons.push_back(status->sharing_on()
                        ? Button::plain("Stop sharing my character data", {Kind::SetCharacterData, false})
                        : Button::plain("Share my character data", {Kind::SetCharacterData, true}));
}

std::optional<Section> addon_section(const service::Snapshot& s, std::chrono::system_clock::time_point now) {
  const auto* logs = s.folder.path();
  // There is no section without an addon status and a logs folder, nor when addons_folder can't
  // give an AddOns folder for the logs folder.
  if (!s.addon || !logs) return std::nullopt;
  const auto addons = agent::addon::addons_folder(*logs);
  if (!addons) return std::nullopt;

  Section section{"addon", "The logging addon (recommended)"};
  auto& lines = section.lines;
  auto& buttons = section.buttons;
  const auto& status = s.addon->kind();
  if (std::holds_alternative<Status::NotInstalled>(status)) {
    // The leading line explains an earlier refusal or removal; a standing offer adds none.
    switch (s.addon_offer) {
      case service::AddonOffer::Declined:
        lines.push_back(
            Line::muted("You said no thanks, so Morvish doesn't recommend it. You can still install it here."));
        break;
      case service::AddonOffer::Withdrawn:
        lines.push_back(Line::muted("You removed it, so Morvish won't put it back. You can install it again here."));
        break;
      case service::AddonOffer::Offered: break;
    }
    add_paragraphs(lines, addon_paragraphs(*addons, "Install", sharing_turned_off(s)));
    buttons.push_back(Button::primary("Install", {Kind::InstallAddon}));
    // "No thanks" appears only while the offer stands, so a declined or withdrawn addon shows
    // Install alone.
    if (s.addon_offer == service::AddonOffer::Offered)
      buttons.push_back(Button::plain("No thanks", {Kind::DeclineAddon}));
  } else if (const auto* old = std::get_if<Status::NeedsUpdate>(&status)) {
    // An empty version string gives wording without a version number.
    lines.push_back(
        Line{old->version.empty()
                 ? std::string("An older copy is installed (or one of its files was changed).")
                 : fmt::format("Version {} is installed (or one of its files was changed): update it.", old->version),
             Tone::Warn});
    add_paragraphs(lines, addon_paragraphs(*addons, "Update", sharing_turned_off(s)));
    buttons.push_back(Button::primary("Update", {Kind::InstallAddon}));
    sharing(s, now, lines, buttons);
  } else if (std::holds_alternative<Status::Foreign>(status)) {
    // A foreign addon gets one warning and no buttons or sharing lines.
    lines.push_back(Line{"Another addon named Morvish is in AddOns. Morvish leaves it alone.", Tone::Warn});
  } else {
    // Current, or newer than the one built in.
    lines.push_back(Line{"Installed.", Tone::Good});
    if (s.addon_updated_to) {
      lines.push_back(Line::plain(
          fmt::format("Updated to {} automatically. Type /reload in game to load it.", *s.addon_updated_to)));
    }
    lines.push_back(Line::muted(
        "It turns on combat logging (and Advanced Combat Logging) when you enter a dungeon or raid, and keeps a "
        "record of your characters: gear, bags, banks, Great Vault, currencies, keystone, and this week's keys."));
    sharing(s, now, lines, buttons);
  }
  return section;
}

std::vector<std::string> setup_paragraphs() {
  return {
      "Morvish can check that the game is set up for it: Advanced Combat Logging on, the Morvish addon current for "
      "the game and turned on for the characters you've played in the last 14 days, and no other logging addon "
      "(Loggerhead, AutoCombatLogger) on alongside it.",
      "To do that it reads a few small files in the World of Warcraft folder, and only what it needs from them: the "
      "game's version, the Advanced Combat Logging setting, those addons' .toc files, and your recent characters' "
      "AddOns lists. Nothing it reads leaves this computer, and it never keeps or sends your account name, and "
      "never reads chat, macros, or other addons' saved settings.",
  };
}

Section setup_section(const service::Snapshot& s) {
  Section section{"setup", fmt::format("{} (recommended)", "Check the game's set-up")};
  if (s.setup_check) {
    section.lines.push_back(Line{"On.", Tone::Good});
    // While the check is on but no result has arrived, a single "Checking…" line is shown where
    // the findings go.
    if (!s.setup) {
      section.lines.push_back(Line::muted("Checking\u2026"));
    } else {
      for (const auto& finding : s.setup->findings()) section.lines.push_back(finding_line(finding));
    }
    section.lines.push_back(Line::muted("Checked again every 30 seconds. Nothing it reads leaves this computer."));
    // The button's message carries the opposite of the current setting.
    section.buttons.push_back(Button::plain("Turn off", {Kind::SetSetupCheck, false}));
  } else {
    section.lines.push_back(Line::muted("Off."));
    // When the check is off, the paragraphs about what it reads are shown instead of findings.
    add_paragraphs(section.lines, setup_paragraphs());
    section.buttons.push_back(Button::plain("Turn on", {Kind::SetSetupCheck, true}));
  }
  return section;
}

}  // namespace tray::window

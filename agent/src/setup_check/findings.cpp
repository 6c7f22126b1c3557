/*
 * Turns a Report into the ordered sentences the user sees, each a Finding whose level is fixed by
 * one of three helpers. findings() puts the Advanced Combat Logging sentence first, then
 * morvish_findings(): one sentence when the program's addon is missing or its table of contents
 * unreadable, else a version sentence and a characters sentence. One sentence follows for each
 * other addon that is installed or unreadable, or a single line saying none is installed. names()
 * is shared wording, also declared for use outside this file.
 */
#include "setup_check/findings.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "addon/addon.h"
#include "text.h"

namespace agent::setup_check {

namespace {

// Only action() carries a short line, which keeps Finding's rule that short lines appear only on
// findings that need action.
Finding fine(std::string text) { return {std::move(text), std::nullopt, Level::Fine}; }
Finding unchecked(std::string text) { return {std::move(text), std::nullopt, Level::CouldNotCheck}; }
Finding action(std::string text, std::string short_line) {
  return {std::move(text), std::move(short_line), Level::NeedsAction};
}

// The largest Interface number of the built-in table of contents.
std::optional<std::uint32_t> built_in_interface() {
  // The highest number wins, e.g. Interface numbers {110200, 120001} give 120001; a table with no
  // readable Interface number gives none.
  const auto interfaces = Toc::parse(addon::TOC).interfaces;
  if (interfaces.empty()) return std::nullopt;
  return *std::max_element(interfaces.begin(), interfaces.end());
}

// Why another logging addon should be off beside the program's.
std::string why_off(std::string_view name) {
  // Matched ignoring ASCII case; any other addon gets only the shared reason.
  if (text::ascii_iequal(name, "Loggerhead")) {
    return "Loggerhead restarts logging when a key starts, so the log loses the key's start, and the "
           "two share the game's limit on turning logging on";
  }
  return "the two share the game's limit on turning logging on";
}

// The first character upper-cased; the texts here begin with ASCII letters.
std::string capitalised(std::string text) {
  // Only a-z is changed, e.g. "the two share…" becomes "The two share…", used where why_off starts
  // a new sentence.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

Finding version_finding(const Report& report, const Toc& toc) {
  if (!report.version) {
    return unchecked(
        fmt::format("The Morvish addon is installed. Whether it's current for the game wasn't checked: {}.",
                    report.version.error()));
  }
  // A version the game's interface number can't be derived from, e.g. one whose second part is
  // over 99, is reported as unchecked rather than as out of date.
  const auto game = interface_of(*report.version);
  if (!game) {
    return unchecked(
        fmt::format("The Morvish addon is installed. Whether it's current for the game wasn't checked: its "
                    "version ({}) isn't one Morvish reads.",
                    *report.version));
  }
  // The three-part form is shown when there is one, e.g. "12.0.1.65000" is shown as "12.0.1".
  const std::string shown = report.game_version().value_or(*report.version);
  // Current when any Interface number reaches the game's, e.g. {110200, 120001} against 120001 is
  // fine.
  if (std::any_of(toc.interfaces.begin(), toc.interfaces.end(), [&](std::uint32_t i) { return i >= *game; })) {
    return fine(fmt::format("The Morvish addon is installed, and current for the game ({}).", shown));
  }
  const auto built_in = built_in_interface();
  // When the built-in table of contents is behind the game too, or has no Interface number,
  // updating can't help, so the user is told about "Load out of date AddOns"; otherwise an update
  // from Settings brings a current one.
  if (!built_in || *built_in < *game) {
    return action(fmt::format("The Morvish addon is out of date for the game ({}): the game loads it only "
                              "with \"Load out of date AddOns\" ticked in {}, until an update of Morvish "
                              "brings a new one.",
                              shown, ADDONS_LIST),
                  "the Morvish addon is out of date for the game");
  }
  return action(fmt::format("The Morvish addon is out of date for the game ({}), so the game won't load "
                            "it: update it from Morvish's Settings (The logging addon).",
                            shown),
                "update the Morvish addon");
}

Finding characters_finding(const Report& report) {
  if (!report.characters) {
    return unchecked(
        fmt::format("Couldn't check which characters have the Morvish addon on: {}.", report.characters.error()));
  }
  // An empty list of recent characters means nothing could be checked, not that all is well.
  if (report.characters->empty()) {
    return unchecked(
        "No character played in the last 14 days, so whether the Morvish addon is on for yours "
        "wasn't checked.");
  }
  // Characters that are off take precedence: any of them gives an action even when other
  // characters' AddOns.txt couldn't be read.
  const auto off = report.own.off();
  if (!off.empty()) {
    // One character is named, more are counted, e.g. three give "enable the Morvish addon on 3
    // characters".
    std::string short_line = off.size() == 1 ? fmt::format("enable the Morvish addon on {}", off.front().display())
                                             : fmt::format("enable the Morvish addon on {} characters", off.size());
    return action(fmt::format("The Morvish addon is turned off for {}: enable it in {}.", names(off), ADDONS_LIST),
                  std::move(short_line));
  }
  // Only the first unreadable reason is reported.
  for (const auto& [character, enabled] : report.own.characters) {
    if (const auto* unreadable = enabled.get_if<Enabled::Unreadable>()) {
      return unchecked(fmt::format("Couldn't check whether the Morvish addon is on: {}.", unreadable->reason));
    }
  }
  // Here no character is Off or Unreadable, so every entry is On.
  return fine(fmt::format("The Morvish addon is on for the characters you've played in the last 14 days ({}).",
                          names(report.own.on())));
}

std::optional<Finding> other_finding(const Report& report, const AddonCheck& other) {
  // An unreadable table of contents yields a sentence even though installed() is false for it, so
  // it counts as another addon found.
  if (const auto* unreadable = std::get_if<AddonCheck::Unreadable>(&other.toc)) {
    return unchecked(fmt::format("Couldn't check {}: {}.", other.name, unreadable->reason));
  }
  if (!other.installed()) return std::nullopt;
  const auto on = other.on();
  if (!on.empty()) {
    std::string short_line = fmt::format("disable {}: Morvish's addon does its job", other.name);
    // Without the program's addon installed the user is told to install it first, and the reason
    // then starts its own sentence, hence capitalised.
    if (report.own.installed()) {
      return action(fmt::format("{} is on for {}: disable it in {}. Morvish's addon does its job, and {}.", other.name,
                                names(on), ADDONS_LIST, why_off(other.name)),
                    std::move(short_line));
    }
    return action(fmt::format("{0} is on for {1}: install the Morvish addon from Morvish's Settings (The "
                              "logging addon), and disable {0} in {2}. {3}.",
                              other.name, names(on), ADDONS_LIST, capitalised(why_off(other.name))),
                  std::move(short_line));
  }
  // all_of is true for an empty list, hence the separate test that recent characters exist; any
  // Unreadable entry makes it false and leads to the unchecked sentence.
  const bool all_off = std::all_of(other.characters.begin(), other.characters.end(),
                                   [](const auto& entry) { return entry.second.template is<Enabled::Off>(); });
  if (report.characters && !report.characters->empty() && all_off) {
    return fine(
        fmt::format("{} is installed, but off for the characters you've played in the last 14 days.", other.name));
  }
  return unchecked(
      fmt::format("{} is installed. Whether it's on wasn't checked (no character played in the last 14 days, or its "
                  "AddOns.txt couldn't be read): if it is, disable it, since Morvish's addon does its job.",
                  other.name));
}

}  // namespace

// One name as is, two to four joined with commas and "and", e.g. "A-R, B-R and C-R"; none gives an
// empty text.
std::string names(const std::vector<Character>& characters) {
  std::vector<std::string> shown;
  for (const auto& c : characters) shown.push_back(c.display());
  if (shown.empty()) return "";
  if (shown.size() == 1) return shown.front();
  if (shown.size() <= 4) {
    const std::string last = shown.back();
    shown.pop_back();
    return fmt::format("{} and {}", fmt::join(shown, ", "), last);
  }
  // Six names keep the first four and end "and 2 more".
  const std::size_t more = shown.size() - 4;
  shown.resize(4);
  return fmt::format("{} and {} more", fmt::join(shown, ", "), more);
}

std::vector<Finding> Report::morvish_findings() const {
  // An unreadable own table of contents gives one sentence, and neither the version nor the
  // characters are checked.
  if (const auto* unreadable = std::get_if<AddonCheck::Unreadable>(&own.toc)) {
    return {unchecked(fmt::format("Couldn't check the Morvish addon: {}.", unreadable->reason))};
  }
  const auto* toc = std::get_if<Toc>(&own.toc);
  if (!toc) {
    return {
        action("The Morvish addon isn't installed: install it from Morvish's Settings (The logging addon), so "
               "combat logging turns on by itself.",
               "install the Morvish addon")};
  }
  // Version first, then characters.
  return {version_finding(*this, *toc), characters_finding(*this)};
}

std::vector<Finding> Report::findings() const {
  std::vector<Finding> out;

  // The setting unread gives an unchecked sentence; On is fine; Off and NeverSet both need action.
  if (!advanced) {
    out.push_back(unchecked(fmt::format("Couldn't check Advanced Combat Logging: {}.", advanced.error())));
  } else if (*advanced == Advanced::On) {
    out.push_back(fine("Advanced Combat Logging is on."));
  } else {
    out.push_back(action(
        fmt::format("Advanced Combat Logging is off{}: turn it on in the game's Options > System > Network{}.",
                    *advanced == Advanced::NeverSet ? " (never set, and the game's default is off)" : "",
                    own.installed() ? " (the Morvish addon also turns it on when you enter a dungeon or raid)" : ""),
        "turn on Advanced Combat Logging"));
  }

  for (auto& f : morvish_findings()) out.push_back(std::move(f));

  // other_finding gives none only for an addon that is neither installed nor unreadable, so the
  // closing line appears only when every other addon is not installed.
  bool any_other = false;
  for (const auto& other : others) {
    if (auto f = other_finding(*this, other)) {
      out.push_back(std::move(*f));
      any_other = true;
    }
  }
  if (!any_other) {
    out.push_back(fine(fmt::format("No other logging addon ({}) is installed.", fmt::join(OTHER_ADDONS, ", "))));
  }
  return out;
}

}  // namespace agent::setup_check

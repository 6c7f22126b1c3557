/*
 * Builds the Settings view's updates section from the menu context's update record and the current
 * time. state_line turns the current update state into one line, and adds an install button only
 * for a ready update. updates_section puts an "Updated to" line first when there is one. It stops
 * after the state line when updating is unavailable, and otherwise adds two lines on how updating
 * works, then the buttons. "Check now" is enabled only while idle or after a failed check.
 */
#include "window/updates_section.h"

#include <fmt/format.h>

#include "menu/model.h"
#include "update/fetch.h"
#include "update/state.h"
#include "window/wording.h"

namespace tray::window {
namespace {

using Kind = Message::Kind;
using State = update::State;

// The line the state adds, and the install button of a ready update.
struct StateLine {
  // The one line describing the state, present for every state.
  Line line;
  // Set only by the Ready branch; every other state leaves it empty.
  std::optional<Button> install;
};

// Visits each alternative of the update state. The static_assert in the last branch turns a new,
// unhandled state into a compile error instead of letting it fall into the Installing wording.
StateLine state_line(const menu::Context& context, std::chrono::system_clock::time_point now) {
  const auto& shown = context.update;
  return std::visit(
      [&](const auto& state) -> StateLine {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, State::Unavailable>) {
          return {Line::muted(capitalized(update::unavailable_text(state.reason)))};
        } else if constexpr (std::is_same_v<T, State::Idle>) {
          // Idle with a recorded check time names when the check happened; without one, only the
          // running version is shown.
          if (shown.checked_at) {
            return {Line::plain(
                fmt::format("Morvish {} is up to date (checked {}).", context.version, ago(*shown.checked_at, now)))};
          }
          return {Line::plain(fmt::format("Morvish {}.", context.version))};
        } else if constexpr (std::is_same_v<T, State::Checking>) {
          return {Line::muted("Checking for an update\u2026")};
        } else if constexpr (std::is_same_v<T, State::Downloading>) {
          return {Line::muted(fmt::format("Downloading Morvish {}\u2026", state.version))};
        } else if constexpr (std::is_same_v<T, State::Failed>) {
          return {Line{fmt::format("Couldn't check for an update: {}. Morvish tries again later.", state.text),
                       Tone::Warn}};
        } else if constexpr (std::is_same_v<T, State::Ready>) {
          std::string text =
              menu::ready_line(state.version, state.wait, state.cannot_replace, state.failed_before, shown.automatic);
          // The ready line may end as a question; only other texts get a closing full stop, so no
          // "?." appears.
          if (!text.ends_with('?')) text += '.';
          return {Line{std::move(text), Tone::Good},
                  Button::primary(fmt::format("Install Morvish {} now", state.version), {Kind::InstallUpdate})};
        } else {
          static_assert(std::is_same_v<T, State::Installing>);
          return {Line::muted(fmt::format("Installing Morvish {}: it starts again by itself.", state.version))};
        }
      },
      shown.state.kind());
}

}  // namespace

Section updates_section(const menu::Context& context, std::chrono::system_clock::time_point now) {
  const auto& shown = context.update;
  Section section{"updates", "Updates"};
  if (shown.updated_to)
    section.lines.push_back(Line{fmt::format("Updated to Morvish {}.", *shown.updated_to), Tone::Good});
  // Taken before the early return so that even an unavailable copy shows its reason.
  auto [line, install] = state_line(context, now);
  section.lines.push_back(std::move(line));
  // A copy that doesn't update itself says why, and nothing more.
  if (shown.state.is<State::Unavailable>()) return section;

  // The wording follows the automatic flag, so this text and the switch button below always agree.
  section.lines.push_back(Line::plain(
      shown.automatic ? "Morvish looks for a new version when it starts and every 6 hours, and installs it by "
                        "itself when no key or boss fight is under way and your log is uploaded, then starts again."
                      : "Morvish looks for a new version when it starts and every 6 hours, and tells you when one is "
                        "ready: it installs only when you say."));
  section.lines.push_back(Line::muted(fmt::format(
      "It asks {} for the latest version and sends nothing else, and installs only an update signed by Morvish.",
      update::update_host)));

  // The install button goes first, so when present it leads the row.
  if (install) section.buttons.push_back(std::move(*install));
  // The switch offers the opposite of the current setting and carries the new value in its
  // message.
  section.buttons.push_back(shown.automatic
                                ? Button::plain("Don't install updates automatically", {Kind::SetAutoUpdate, false})
                                : Button::plain("Install updates automatically", {Kind::SetAutoUpdate, true}));
  Button check = Button::plain("Check now", {Kind::CheckForUpdates});
  // Disabled while checking, downloading, ready or installing.
  check.enabled = shown.state.is<State::Idle>() || shown.state.is<State::Failed>();
  section.buttons.push_back(std::move(check));
  return section;
}

}  // namespace tray::window

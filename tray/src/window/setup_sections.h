// The Settings view's sections about the game's set-up: the logging addon
// with the sharing of the character record it keeps, and the check of the
// game's set-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "character_data/watcher.h"
#include "service/snapshot.h"
#include "window/view.h"

namespace tray::window {

// The addon section; none without an addon status, without a logs folder,
// or when no AddOns folder can be derived from it.
std::optional<Section> addon_section(const agent::service::Snapshot& snapshot,
                                     std::chrono::system_clock::time_point now);

// Appends the character-data lines and the sharing button; nothing without a
// character-data status.
void sharing(const agent::service::Snapshot& snapshot, std::chrono::system_clock::time_point now,
             std::vector<Line>& lines, std::vector<Button>& buttons);

// Whether sharing is on, the last upload or its trouble, in lines.
std::vector<Line> character_lines(const agent::character_data::Status& status, bool signed_in,
                                  std::chrono::system_clock::time_point now);

// What the set-up check does, while it is off.
std::vector<std::string> setup_paragraphs();

// The set-up section: the switch and, while on, one line per finding.
Section setup_section(const agent::service::Snapshot& snapshot);

}  // namespace tray::window

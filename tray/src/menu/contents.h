// What the status-bar menu shows in every state, built from the agent's
// latest snapshot and the application's context; and the snapshot's wording
// shared with the log and the support zip.
#pragma once

#include <string>
#include <vector>

#include "menu/model.h"
#include "service/snapshot.h"

namespace tray::menu {

// The problem's line: "Can't reach Morvish. Retrying", ...
std::string problem_text(const agent::service::Problem& problem);

// The snapshot's state in one line, for the log: account, upload, folder and
// problem, without byte counts, paths or the problem's own text.
std::string log_line(const agent::service::Snapshot& snapshot);

// The whole menu for a snapshot.
MenuModel build(const agent::service::Snapshot& snapshot, const Context& context);

// The settings part of the menu: "Upload logs…" and "Settings…", or the
// settings themselves once the Settings window can't open.
std::vector<Item> set_up_items(const agent::service::Snapshot& snapshot, const Context& context);

}  // namespace tray::menu

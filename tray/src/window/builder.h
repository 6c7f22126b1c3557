// The Settings view built afresh from the agent's latest snapshot, the
// application's context and the window's page state: the frame (title,
// introduction, notice, Done, footer, scroll request) and the account, folder
// and start-at-login sections; the other sections come from their own
// builders.
#pragma once

#include <chrono>
#include <optional>

#include "menu/model.h"
#include "service/snapshot.h"
#include "window/page.h"
#include "window/view.h"

namespace tray::window {

// The whole view. It reads nothing but its arguments: `now` is the current
// system time, for the wording of how long ago something happened. Equal
// inputs give equal views.
View view(const std::optional<agent::service::Snapshot>& snapshot, const menu::Context& context, const Page& page,
          std::chrono::system_clock::time_point now);

}  // namespace tray::window

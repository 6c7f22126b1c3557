// The Settings view's section about self-update.
#pragma once

#include <chrono>

#include "menu/model.h"
#include "window/view.h"

namespace tray::window {

// The updates section: the state as shown, what updating does, the switch
// for installing automatically and "Check now".
Section updates_section(const menu::Context& context, std::chrono::system_clock::time_point now);

}  // namespace tray::window

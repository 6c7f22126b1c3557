// The desktop backend's web windows live in a module of their own
// (morvish-tray-webkit.so beside the program), the only part linked with
// WebKitGTK: the backend loads it when the first web window opens, so that
// a program that never shows its page never maps WebKit. The module's one
// function makes a window; what else the window needs of the backend comes
// with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui.h"

namespace tray::platform {

// The module's file name, in the same folder as the desktop module.
inline constexpr const char* web_module_name = "morvish-tray-webkit.so";
// The name the window-making function is exported under.
inline constexpr const char* web_module_open = "morvish_open_web_window";

// The backend and the module hand each other C++ objects: the types below
// and platform/ui.h's web window types. A module of another build of them (an
// update that replaced the module under a running program) can't be called,
// so the module exports the number of the interface it was built with, and
// the backend calls no module whose number isn't its own. Add one to it with
// any change to those types.
inline constexpr std::uint32_t web_module_interface = 1;
// The name the module's number is exported under, a std::uint32_t.
inline constexpr const char* web_module_interface_name = "morvish_web_module_interface";

// Where a web window's GTK window keeps its WindowId, for the backend to
// find it again (a dialog's parent).
inline constexpr const char* window_id_key = "morvish-window-id";

// What the backend gives a web window besides its spec.
struct WebWindowHost {
  WindowId id;
  // The window's close button was clicked.
  std::function<void()> close_requested;
  // The backend's own log lines.
  std::function<void(const std::string&)> log;
  // Runs once the window and everything WebKit held for it are gone.
  std::function<void()> gone;
  // How long a window asked to show waits for its page to be drawn.
  std::chrono::milliseconds show_anyway{};
};

using OpenedWebWindow = std::expected<std::unique_ptr<WebWindow>, WebWindowError>;
using WebModuleOpen = void (*)(WebWindowSpec& spec, WebWindowHost& host, OpenedWebWindow& opened);

}  // namespace tray::platform

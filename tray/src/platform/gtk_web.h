// The desktop backend's web windows live in a module of their own
// (morvish-tray-webkit.so beside the program), the only part linked with
// WebKitGTK: the backend loads it when the first web window opens, so that
// a program that never shows its page never maps WebKit. The module's one
// function makes a window; what else the window needs of the backend comes
// with it.
#pragma once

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
};

using OpenedWebWindow = std::expected<std::unique_ptr<WebWindow>, WebWindowError>;
using WebModuleOpen = void (*)(WebWindowSpec& spec, WebWindowHost& host, OpenedWebWindow& opened);

}  // namespace tray::platform

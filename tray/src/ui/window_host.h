// The Settings window's host: the open window with its web view and what the
// page was last given, why a window can't be made, and the handler that
// checks every message the page posts before it goes into the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logfile.h"
#include "platform/ui.h"
#include "ui/event.h"

namespace tray::ui {

// The shared dialog-open flag: set while a dialog the user can't start twice
// runs its own event loop.
using DialogFlag = std::shared_ptr<std::atomic<bool>>;

// Why the Settings window can't be made.
struct WindowError {
  platform::WebWindowError::Layer layer = platform::WebWindowError::Layer::Window;
  std::string text;
  std::string display() const;
};

// What the page was last given. Shared with the completions of scripts the
// page may still be running, which outlive neither it nor the window.
struct Delivered {
  std::optional<std::string> view;  // the JSON text of the last view delivered
  std::uint64_t begun = 0;          // deliveries handed to the web view
  std::uint64_t confirmed = 0;      // the last of them known to have run
};

// The open Settings window.
struct SettingsWindow {
  std::unique_ptr<platform::WebWindow> window;  // with its web view and web context
  std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
};

// The script that hands the page a view; before the page has loaded it finds
// no renderer and does nothing.
std::string render_script(const std::string& view_json);

// The handler of the Settings page's messages: a sender other than the page,
// and a message too long or that doesn't read, are logged and ignored; while
// a dialog is open, a message that would open a second one is dropped; the
// rest go into the loop.
std::function<void(const std::string& body, const std::string& sender)> message_handler(logfile::Log log,
                                                                                        DialogFlag dialog_open,
                                                                                        Proxy proxy);

}  // namespace tray::ui

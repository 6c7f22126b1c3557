// Which backend shows the application: the desktop (GTK) or none
// (headless), chosen from the environment at start-up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "logfile.h"
#include "platform/headless.h"
#include "platform/ui.h"

namespace tray::ui {

enum class BackendKind { Gtk, Headless };

// What the choice looks at.
struct BackendEnv {
  std::optional<std::string> ui;  // MORVISH_UI, unless blank
  bool display = false;           // DISPLAY or WAYLAND_DISPLAY is set
  bool headless_files = false;    // a MORVISH_HEADLESS_ANSWERS, _CLICKS or _PAGE file is named
  bool gtk_built = false;         // this build has the desktop backend
};

BackendEnv backend_env();

// MORVISH_UI "gtk" or "headless" decides; without it, the desktop when there
// is a display and no headless file is named.
[[nodiscard]] std::expected<BackendKind, std::string> choose_backend(const BackendEnv& env);

struct Backend {
  std::unique_ptr<platform::Ui> ui;
  platform::Headless* headless = nullptr;  // the same, when it is the headless backend
  // Why the chosen backend couldn't be made; ui is then a plain headless
  // one, to report it with.
  std::optional<std::string> error;
};

// Makes the backend the environment chooses. The desktop's own log lines go
// into the log.
Backend make_backend(const logfile::Log& log);

}  // namespace tray::ui

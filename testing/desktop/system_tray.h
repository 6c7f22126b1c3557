// The older system tray of an X11 desktop, as a desktop without a
// status-notifier host has it: xfce4-panel's, holding icons that are
// windows of their programs. Start it before GTK opens the display.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "testing/desktop/x_display.h"
#include "testing/temp_dir.h"

typedef struct _XDisplay Display;

namespace testing_support::x {

class SystemTray {
 public:
  SystemTray();
  ~SystemTray();
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Why the tray isn't there, if it isn't.
  const std::optional<std::string>& error() const { return error_; }
  // Whether the tray shows a window, as an icon it took in.
  bool shows(WindowId icon) const;

 private:
  TempDir config_;  // the panel's settings, kept from the user's
  Display* display_ = nullptr;
  pid_t panel_ = 0;  // leads the process group of the panel and its bus
  std::optional<std::string> error_;
};

}  // namespace testing_support::x

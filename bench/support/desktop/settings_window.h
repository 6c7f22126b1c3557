// morvish-tray on a desktop, driven as its user drives it, for the
// benchmarks: a stand-in status-notifier host on the session bus whose menu
// entries are clicked as a panel clicks them, and the Settings window watched
// on the display from the click until its page is drawn, then closed as a
// window manager closes it. Run on a desktop of its own
// (tray/tests/desktop/on-a-desktop).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/desktop/status_watcher.h"

namespace bench::desktop {

// Whether this process runs on a desktop: a display and a session bus.
bool on_a_desktop();

// What a desktop program needs of this process's environment (the display,
// the session bus, and the desktop's own settings), as NAME=value.
std::vector<std::string> desktop_environment();

// How one opening of the Settings window went, from the menu click on.
struct Opening {
  std::chrono::nanoseconds shown{};  // the window is on show
  std::chrono::nanoseconds drawn{};  // its page shows the view
  // Pictures taken of the window on show before its page was drawn: each is
  // a moment the user saw the window without its page, either blank (not
  // even the page's background) or the page's background alone.
  int blank_pictures = 0;
  int background_pictures = 0;
};

class SettingsWindow {
 public:
  // Initialises GTK for the display and takes the status-notifier host's
  // name; error() says why it couldn't.
  SettingsWindow();
  const std::optional<std::string>& error() const { return error_; }

  // Clicks the program's menu entry of this label once the menu shows it;
  // false when it doesn't within the limit.
  [[nodiscard]] bool click(const std::string& label, std::chrono::milliseconds limit);

  // When the page counts as drawn: it shows a filled button in the page's
  // accent colour on its background, or (for a view that may have none in
  // sight) it shows something on its background and has stayed the same
  // for a few pictures in a row.
  enum class Drawn { Button, Settled };

  // Clicks "Settings…" and watches the window of this title until its page
  // is drawn; none when it isn't within the limit.
  std::optional<Opening> open(const std::string& title, Drawn drawn, std::chrono::milliseconds limit);

  // Asks the window to close and waits until it is gone.
  [[nodiscard]] bool close(const std::string& title, std::chrono::milliseconds limit);

 private:
  std::optional<std::string> error_;
  testing_support::StatusWatcher watcher_;
};

}  // namespace bench::desktop

// A small laptop's desktop on the test's display: a window manager (xfwm4)
// that frames, places and keeps windows as a player's does, and a panel
// along the top whose strut takes its height off the work area; or only
// what such a window manager announces, the work area below the panel, with
// nothing that frames, moves or cuts a window that doesn't fit. Start it
// before GTK opens the display: GTK asks the window manager what it
// supports once and keeps the answer a while.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "testing/desktop/x_display.h"
#include "testing/temp_dir.h"

typedef struct _XDisplay Display;

namespace testing_support::x {

class WindowManager {
 public:
  enum class Kind { Xfwm4, WorkAreaOnly };
  explicit WindowManager(Kind kind = Kind::Xfwm4, int panel_height = 30);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Why the desktop isn't there, if it isn't.
  const std::optional<std::string>& error() const { return error_; }
  // The work area the window manager gives out: the screen below the panel.
  Place work_area() const { return work_area_; }
  // Whether a window is on show, framed where the window manager frames.
  bool shows(WindowId window) const;

  // Asks the window manager to put a window into a state or to take it out
  // of it, as a task list asks it (_NET_WM_STATE): xfwm4 maximizes a window
  // so asked as it does on a double-click on its title bar. (Where only the
  // work area is announced, nobody answers.)
  enum class State { Maximized, FullScreen };
  void ask_state(WindowId window, State state, bool on);

  // Whether the window manager has done all it was asked before now, and
  // the display all it asked of the display then (within the limit). What a
  // program asked counts once its requests reached the display
  // (gdk_display_sync).
  bool caught_up(WindowId window, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TempDir config_;  // the window manager's settings, kept from the user's
  Display* display_ = nullptr;
  pid_t settings_ = 0;  // xfconfd, which xfwm4 reads its settings from
  pid_t manager_ = 0;   // xfwm4, when it is the one
  unsigned long panel_ = 0;
  unsigned long check_ = 0;  // the window that says a manager is there
  Place work_area_;
  std::optional<std::string> error_;
};

// How a test's name shows the kind.
inline void PrintTo(WindowManager::Kind kind, std::ostream* out) {
  *out << (kind == WindowManager::Kind::Xfwm4 ? "xfwm4" : "the work area only");
}

// Where a window's frame is: the window manager's window that holds it
// (title bar and borders), or the window itself when nothing frames it.
Place frame_of(WindowId window);

}  // namespace testing_support::x

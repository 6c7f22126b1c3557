// Another client of the test's X display, on a connection of its own: what
// is asked of a program's window from outside it (by a tool such as
// xdotool, by the player's keyboard and mouse through the display's test
// extension). It needs no GTK on the display, so it also drives a
// compositor nested in the display as one of its windows (weston's X11
// backend).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "testing/desktop/x_display.h"

typedef struct _XDisplay Display;

namespace testing_support::x {

class OtherClient {
 public:
  OtherClient();  // on $DISPLAY
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool connected() const { return display_ != nullptr; }

  // A request to give a window this size, as `xdotool windowsize` makes
  // it: the window manager gets it as it gets the window's own, and
  // configures the window as it sees fit.
  void resize(WindowId window, int width, int height);

  // The pointer moved to a place on the screen, and a double-click of its
  // first button there.
  void move_pointer(int x, int y);
  void double_click(int x, int y);
  // Keys held down in this order and let go in the other, by their X
  // names ("Super_L", "Shift_L", "m").
  void press_keys(std::initializer_list<const char*> names);

  // The top-level window of this title on show, and where it is.
  std::optional<WindowId> shown_window(const std::string& title);
  Place place_of(WindowId window);

 private:
  Display* display_ = nullptr;
};

}  // namespace testing_support::x

/*
 * Drives the display as an outside client on its own Xlib connection, apart from GDK's. Each
 * action makes a request or fakes input through XTest, then calls XSync so the server has handled
 * it before returning. The lookups forward to the Display-taking overloads of x_display.
 */
#include "testing/desktop/x_client.h"

#include <vector>

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace testing_support::x {

OtherClient::OtherClient() : display_(XOpenDisplay(nullptr)) {}

OtherClient::~OtherClient() {
  if (display_) XCloseDisplay(display_);
}

void OtherClient::resize(WindowId window, int width, int height) {
  XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

void OtherClient::move_pointer(int x, int y) {
  // -1 stands for the pointer's current screen.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void OtherClient::double_click(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  // Two press and release pairs with no pause between them.
  for (int click = 0; click < 2; ++click) {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  }
  XSync(display_, False);
}

void OtherClient::press_keys(std::initializer_list<const char*> names) {
  std::vector<KeyCode> held;
  // A name without a keycode is skipped and isn't released later either.
  for (const char* name : names)
    if (KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name))) {
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      held.push_back(code);
    }
  for (auto code = held.rbegin(); code != held.rend(); ++code) XTestFakeKeyEvent(display_, *code, False, CurrentTime);
  XSync(display_, False);
}

std::optional<WindowId> OtherClient::shown_window(const std::string& title) { return x::shown_window(display_, title); }

Place OtherClient::place_of(WindowId window) { return x::place_of(display_, window); }

}  // namespace testing_support::x

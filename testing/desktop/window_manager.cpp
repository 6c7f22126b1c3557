/*
 * Sets up a small desktop on the X display in one of two ways, each on a connection of its own.
 * For xfwm4 it starts xfconfd and xfwm4 with settings under a temporary directory, maps a dock
 * window whose strut covers the top, and waits until the manager's _NET_WORKAREA matches the area
 * below it. For WorkAreaOnly it writes the manager check window, _NET_SUPPORTED and _NET_WORKAREA
 * on the root itself. Any failing step ends the constructor with error_ set. ask_state and
 * caught_up talk to the manager through root-window client messages, while shows and frame_of
 * query through GDK's connection.
 */
#include "testing/desktop/window_manager.h"

#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testing/desktop/processes.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace testing_support::x {
namespace {

// Reads at most 64 items of a window's property of any type, as longs, because Xlib hands back
// 32-bit items that way. The result is empty when the property is missing or its format isn't 32.
std::vector<long> cardinals(Display* d, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type, &format, &count,
                         &left, &data) == Success &&
      data) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
  }
  return out;
}

// Finds xfconfd under a multiarch library directory and takes the first match; the empty result is
// what the constructor reports as not installed.
std::string xfconfd() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/xfce4/xfconf/xfconfd", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  ::globfree(&found);
  return path;
}

}  // namespace

WindowManager::WindowManager(Kind kind, int panel_height) {
  using namespace std::chrono_literals;
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    error_ = "no display";
    return;
  }
  Window root = DefaultRootWindow(display_);
  const int width = DisplayWidth(display_, DefaultScreen(display_));
  const int height = DisplayHeight(display_, DefaultScreen(display_));
  // Both kinds report this area: for a 1280x800 screen and a 30-pixel panel it is x 0, y 30, 1280
  // wide and 770 high.
  work_area_ = Place{0, panel_height, width, height - panel_height};
  if (kind == Kind::WorkAreaOnly) {
    // Off screen, 1x1 and never mapped: it exists only to be pointed at.
    check_ = XCreateSimpleWindow(display_, root, -1, -1, 1, 1, 0, 0, 0);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    // The root and the check window both name check_, which is how a client tells that a window
    // manager is present.
    for (Window w : {root, static_cast<Window>(check_)})
      XChangeProperty(display_, w, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
    // The same atom serves as the one entry of _NET_SUPPORTED and as the name of the work-area
    // property written below.
    Atom supported = XInternAtom(display_, "_NET_WORKAREA", False);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&supported), 1);
    long area[4] = {work_area_.x, work_area_.y, work_area_.width, work_area_.height};
    XChangeProperty(display_, root, supported, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area),
                    4);
    // The properties must reach the server before the constructor returns, so that GTK opened
    // afterwards finds them.
    XSync(display_, False);
    return;
  }
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (config_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (config_ / "cache").string(), "NO_AT_BRIDGE=1"};
  const std::string settings = xfconfd();
  // A zero pid from spawn counts as failure, as does finding no xfconfd at all.
  if (settings.empty() || !(settings_ = spawn({settings}, env))) {
    error_ = "xfconfd isn't installed (scripts/install-deps installs xfwm4)";
    return;
  }
  if (!(manager_ = spawn({"xfwm4", "--compositor=off", "--sm-client-disable"}, env))) {
    error_ = "xfwm4 isn't installed (scripts/install-deps installs it)";
    return;
  }
  // xfwm4 counts as started once it has put its check window on the root.
  if (!wait_until([&] { return !cardinals(display_, root, "_NET_SUPPORTING_WM_CHECK").empty(); }, 20s)) {
    error_ = "xfwm4 didn't start";
    return;
  }

  // The panel: a dock along the top, whose strut the manager keeps free.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
  panel_ = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(panel_height), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  // The twelve values are left, right, top and bottom, then start and end pairs for each side.
  // Only top is set, to the panel height, with its span from x 0 to width - 1.
  long strut[12] = {0, 0, panel_height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
  XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  // The older property takes the first four values of the same array.
  XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(display_, panel_);
  XFlush(display_);
  // Only the first four values are compared, that is, the first desktop's area. It must equal
  // work_area_ exactly, which shows that xfwm4 took the strut into account.
  if (!wait_until(
          [&] {
            auto area = cardinals(display_, root, "_NET_WORKAREA");
            return area.size() >= 4 && area[0] == work_area_.x && area[1] == work_area_.y &&
                   area[2] == work_area_.width && area[3] == work_area_.height;
          },
          20s))
    error_ = "xfwm4 didn't keep the panel's strut out of the work area";
}

// The processes end before the windows go. check_ is nonzero only for WorkAreaOnly and panel_ only
// for xfwm4.
WindowManager::~WindowManager() {
  end(manager_, "xfwm4");
  end(settings_, "xfconfd");
  if (display_) {
    if (panel_) XDestroyWindow(display_, panel_);
    if (check_) {
      // What it announced goes with it.
      Window root = DefaultRootWindow(display_);
      for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"})
        XDeleteProperty(display_, root, XInternAtom(display_, name, False));
      XDestroyWindow(display_, check_);
    }
    XCloseDisplay(display_);
  }
}

namespace {

// The window's ancestor just below the root window.
Window top_of(WindowId window) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  Window top = window, root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Climbs parents until the parent is the root, or is 0 when the climb starts at the root. Under
  // a reparenting manager this yields the frame, and otherwise the window itself. If a query
  // fails, the last window reached is returned.
  while (XQueryTree(d, top, &root, &parent, &children, &count)) {
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return top;
}

}  // namespace

Place frame_of(WindowId window) { return place_of(top_of(window)); }

bool WindowManager::shows(WindowId window) const {
  // Under xfwm4 a window that hasn't been reparented into a frame counts as not shown, even when
  // it is mapped.
  if (manager_ && top_of(window) == window) return false;
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XWindowAttributes attributes{};
  const bool viewable = XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable;
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return viewable;
}

void WindowManager::ask_state(WindowId window, State state, bool on) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
  if (state == State::Maximized) {
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    // Both axes are named in one message, so a single request maximizes or restores horizontally
    // and vertically at once.
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  } else {
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False));
  }
  event.xclient.data.l[3] = 2;  // asked for by the user, through the desktop
  // Sent to the root with the substructure masks so that the manager, which redirects the root's
  // substructure, receives it.
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display_, False);
}

// Under xfwm4 this is answered by asking for the window's frame extents and waiting for
// _NET_FRAME_EXTENTS to change. False means no change was seen within the limit.
bool WindowManager::caught_up(WindowId window, std::chrono::milliseconds limit) {
  // Where only the work area is announced, the display does at once what is
  // asked of it.
  if (!manager_) {
    XSync(display_, False);
    return true;
  }
  // The window manager answers a question about the window's frame last.
  const Atom extents = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
  // Property changes are selected on this connection alone, so only this object sees the answer.
  XSelectInput(display_, window, PropertyChangeMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_REQUEST_FRAME_EXTENTS", False);
  event.xclient.format = 32;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
  const bool answered = wait_until(
      [&] {
        // Drains every queued event and drops the ones that don't match. An extents change from
        // earlier on the same window also counts.
        while (XPending(display_)) {
          XEvent seen;
          XNextEvent(display_, &seen);
          if (seen.type == PropertyNotify && seen.xproperty.window == window && seen.xproperty.atom == extents)
            return true;
        }
        return false;
      },
      limit);
  // Deselects and syncs so that no further property events come in after this returns.
  XSelectInput(display_, window, NoEventMask);
  XSync(display_, False);
  return answered;
}

}  // namespace testing_support::x

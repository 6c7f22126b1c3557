#include "testing/desktop/system_tray.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/desktop/processes.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace testing_support::x {

SystemTray::SystemTray() {
  using namespace std::chrono_literals;
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    error_ = "no display";
    return;
  }
  // A panel along the top that holds the tray alone.
  const auto channels = config_ / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  std::filesystem::create_directories(channels);
  std::ofstream(channels / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
  // Its tray is also a status-notifier host, on the session bus it is
  // given: one of its own, where no program of the test's looks. Its
  // libraries' criticals (without a window manager, libwnck's) are not the
  // test's to end it on.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (config_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (config_ / "cache").string(), "NO_AT_BRIDGE=1", "G_DEBUG="};
  const auto log = config_ / "panel.log";
  if (!(panel_ = spawn({"dbus-run-session", "--", "xfce4-panel", "--disable-wm-check"}, env, Apart{log}))) {
    error_ = "dbus-run-session isn't installed (scripts/install-deps installs dbus)";
    return;
  }
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
  const Atom tray = XInternAtom(display_, selection.c_str(), False);
  if (!wait_until([&] { return ::waitpid(panel_, nullptr, WNOHANG) != 0 || XGetSelectionOwner(display_, tray); },
                  20s) ||
      !XGetSelectionOwner(display_, tray))
    error_ = "xfce4-panel's system tray didn't start (scripts/install-deps installs xfce4-panel); its output:\n" +
             read_file(log);
}

bool SystemTray::shows(WindowId icon) const {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XWindowAttributes attributes{};
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  const bool viewable = XGetWindowAttributes(d, icon, &attributes) && attributes.map_state == IsViewable;
  const bool taken_in = XQueryTree(d, icon, &root, &parent, &children, &count) && parent != root;
  if (children) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return viewable && taken_in;
}

SystemTray::~SystemTray() {
  end(panel_, "xfce4-panel", true);
  if (display_) XCloseDisplay(display_);
}

}  // namespace testing_support::x

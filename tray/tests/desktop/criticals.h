// GLib and GTK criticals in the desktop tests. Each is a misuse of a library
// and fails its test (on-a-desktop makes them fatal), all but those below
// that the libraries make on their own.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tray::platform::desktop {

// What the desktop a test runs on lacks or has, for the criticals the
// libraries make there by themselves.
struct DesktopHas {
  bool no_seat = false;      // no input seat: weston's headless backend
  bool system_tray = false;  // the older system tray, of an X11 panel
};

// The status-item library asks for the session bus and watches for the
// host's name at the same time; when the name's answer comes first, it makes
// its proxy to the host without a bus. The order is decided inside the
// library, and the item is registered all the same (Gtk::check_later).
inline constexpr std::string_view busless_proxy_critical =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

// GTK on a display without an input seat asks that seat for its keyboard
// all the same, as it opens and as its widgets set up their keys.
inline constexpr std::string_view seatless_critical = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";

// The status-item library's fallback to the older system tray is GTK's
// status icon, made without a picture and given one at once. Where a panel's
// tray takes the icon in, GDK mostly meets the panel's mapping of the icon's
// window with this critical as the program starts: a program of only those
// GTK calls, in that order, does the same. None of it is ours to call
// otherwise.
inline constexpr std::string_view tray_icon_critical =
    "gdk_window_thaw_toplevel_updates: assertion 'window->update_and_descendants_freeze_count > 0' failed";

inline bool known_library_critical(std::string_view message, DesktopHas desktop = {}) {
  auto says = [&](std::string_view text) { return message.find(text) != std::string_view::npos; };
  return says(busless_proxy_critical) || (desktop.no_seat && says(seatless_critical)) ||
         (desktop.system_tray && says(tray_icon_critical));
}

// The lines of a program's standard error that are criticals, but for the
// known ones.
inline std::vector<std::string> criticals_in(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("-CRITICAL **") != std::string::npos && !known_library_critical(line)) found.push_back(line);
  return found;
}

}  // namespace tray::platform::desktop

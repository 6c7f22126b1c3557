// GLib and GTK criticals in the desktop tests. Each is a misuse of a library
// and fails its test (on-a-desktop makes them fatal), all but those below
// that the libraries make on their own.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tray::platform::desktop {

// The status-item library asks for the session bus and watches for the
// host's name at the same time; when the name's answer comes first, it makes
// its proxy to the host without a bus. The order is decided inside the
// library, and the item is registered all the same (Gtk::check_later).
//
// GTK on a display without an input seat (weston's headless backend) asks
// that seat for its keyboard all the same, as it opens and as its widgets
// set up their keys: let through on such a display only.
inline constexpr std::string_view seatless_critical = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";

inline bool known_library_critical(std::string_view message, bool seatless = false) {
  if (seatless && message.find(seatless_critical) != std::string_view::npos) return true;
  return message.find("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") !=
         std::string_view::npos;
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

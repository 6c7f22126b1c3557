/*
 * Drives the program's settings window through its tray menu on an X desktop and times it. The
 * constructor records an error when there is no status-notifier host or GTK can't open the
 * display. `click` finds the program's tray item, reads its menu and clicks an entry. `open`
 * clicks "Settings…" and then polls the screen for the window, noting when it first shows and when
 * it counts as drawn. `close` asks the window to close and waits until it is gone.
 */
#include "support/desktop/settings_window.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "testing/desktop/x_display.h"
#include "testing/wait.h"

namespace bench::desktop {
namespace {

using namespace std::chrono_literals;
namespace x = testing_support::x;

// True only when the variable exists and isn't empty.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The program's item: the one the indicator library serves.
std::optional<testing_support::NotifierItem> program_item(const testing_support::StatusWatcher& watcher) {
  for (const auto& item : watcher.items())
    if (item.path.starts_with("/org/ayatana/NotificationItem/")) return item;
  return std::nullopt;
}

}  // namespace

bool on_a_desktop() { return set("DISPLAY") && set("DBUS_SESSION_BUS_ADDRESS"); }

std::vector<std::string> desktop_environment() {
  std::vector<std::string> out;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GSETTINGS_BACKEND",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  return out;
}

SettingsWindow::SettingsWindow() {
  // Only the first failure is kept; GTK isn't started when the watcher failed.
  if (watcher_.error()) error_ = "no status-notifier host: " + *watcher_.error();
  else if (!gtk_init_check(nullptr, nullptr)) error_ = "can't open the display";
}

bool SettingsWindow::click(const std::string& label, std::chrono::milliseconds limit) {
  return testing_support::wait_until(
      [&] {
        auto item = program_item(watcher_);
        if (!item) return false;
        auto layout = watcher_.layout(*item);
        if (!layout) return false;
        for (const auto& entry : layout->children)
          if (entry.visible && entry.shown_label() == label) return watcher_.click(*item, entry.id).has_value();
        return false;
      },
      limit, [] { std::this_thread::sleep_for(20ms); });
}

std::optional<Opening> SettingsWindow::open(const std::string& title, Drawn drawn, std::chrono::milliseconds limit) {
  const auto clicked = std::chrono::steady_clock::now();
  if (!click("Settings\u2026", limit)) return std::nullopt;
  Opening opening;
  bool shown = false;
  std::optional<std::vector<unsigned char>> last;
  int alike = 0;
  const bool done = testing_support::wait_until(
      [&] {
        auto window = x::shown_window(title);
        if (!window) return false;
        const auto now = std::chrono::steady_clock::now();
        // The shown time is taken only from the first poll that finds the window.
        if (!shown) {
          shown = true;
          opening.shown = now - clicked;
        }
        x::Picture picture(x::place_of(*window));
        const bool background = picture.is(4, 4, x::light_page);
        bool is_drawn = false;
        if (drawn == Drawn::Button) {
          is_drawn = background && !picture.blocks(x::light_accent).empty();
        } else {
          auto pixels = picture.pixels();
          // Counts polls in a row with the same non-blank picture over the light page, reset on
          // any change: the first poll gives 0, so it takes six alike pictures to reach 5.
          alike = !picture.blank() && background && last == pixels ? alike + 1 : 0;
          last = std::move(pixels);
          is_drawn = alike >= 5;
        }
        if (!is_drawn) {
          // Undrawn polls are counted apart by whether the light page was there yet.
          ++(background ? opening.background_pictures : opening.blank_pictures);
          return false;
        }
        opening.drawn = now - clicked;
        return true;
      },
      limit, [] {});
  if (!done) return std::nullopt;
  return opening;
}

bool SettingsWindow::close(const std::string& title, std::chrono::milliseconds limit) {
  auto window = x::shown_window(title);
  // A window that isn't shown counts as closed.
  if (!window) return true;
  x::ask_to_close(*window);
  return testing_support::wait_until([&] { return !x::on_show(title); }, limit,
                                     [] { std::this_thread::sleep_for(10ms); });
}

}  // namespace bench::desktop

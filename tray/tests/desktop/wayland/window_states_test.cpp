// The Welcome and the Settings window on a Wayland desktop, maximized, made
// full-screen and restored by the compositor as a player has it do: weston
// nested in the test's display, the display's keyboard and mouse its seat,
// worked through the display's test extension. Weston gives a maximized
// window the screen below its panel, and a full-screen one the whole
// screen, and a maximized window must take exactly the size it is given:
// weston ends a program whose window doesn't.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/wayland/weston.h"
#include "platform/gtk_fit.h"
#include "testing/desktop/web_view.h"
#include "testing/desktop/x_client.h"
#include "ui/serve.h"
#include "ui/window_host.h"
#include "window/serve.h"

namespace tray::platform::desktop {
namespace {

namespace fs = std::filesystem;
using contract::pump_until;
using testing_support::x::OtherClient;

// The sizes weston gives: the screen below its 32-pixel panel, the screen.
constexpr WindowSize maximized{1024, 700 - 32}, full_screen{1024, 700};

class WaylandWindowStates : public OnWeston, public ::testing::WithParamInterface<WhichWindow> {
 protected:
  WaylandWindowStates() : OnWeston(Weston::Kind::Nested) {}
};

// The size of a window's surface as last painted, and how many frames were
// painted.
struct Painted {
  GdkWindow* surface = nullptr;
  int frames = 0;
  WindowSize size;
};

TEST_P(WaylandWindowStates, TakesTheSizeWestonGivesAndIsAsBeforeOnceRestoredAndTheProgramGoesOn) {
  Ui& ui = d_->ui();
  OtherClient other;
  ASSERT_TRUE(other.connected());
  std::optional<testing_support::x::WindowId> output;
  ASSERT_TRUE(pump_until(
      ui, [&] { return (output = other.shown_window("Weston Compositor - X1")).has_value(); }, wayland_limit))
      << "weston's window never showed";
  const auto screen = other.place_of(*output);

  testing_support::TempDir dir;
  bool ready = false;
  WebWindowSpec spec;
  spec.title = GetParam().title;
  spec.data_folder = dir / "webview";
  spec.scheme = "morvish";
  spec.serve = ui::serve;
  spec.start_url = "morvish://localhost/";
  spec.allow_navigation = window::allowed_url;
  spec.on_message = [&](const std::string& body, const std::string&) {
    ready = ready || body == R"({"kind":"ready"})";
  };
  auto made = ui.open_web_window(std::move(spec));
  ASSERT_TRUE(made) << made.error().display();
  std::unique_ptr<WebWindow> window = std::move(*made);
  WebKitWebView* view = web_view_of(*window);
  window->bring_forward();
  ASSERT_TRUE(pump_until(
      ui, [&] { return ready; }, wayland_limit));
  window->evaluate_script(ui::render_script(testing_support::read_file(fs::path(MORVISH_SOURCE_DIR) /
                                                                       "tray/page/fixtures" / GetParam().view)),
                          {});
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  ASSERT_TRUE(pump_until(
      ui, [&] { return gtk_widget_get_mapped(top); }, wayland_limit))
      << "the window never showed";
  GdkWindow* surface = gtk_widget_get_window(top);
  Painted painted{surface};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                     auto& p = *static_cast<Painted*>(data);
                     p.size.width = gdk_window_get_width(p.surface);
                     p.size.height = gdk_window_get_height(p.surface);
                     ++p.frames;
                   }),
                   &painted);
  ASSERT_TRUE(pump_until(
      ui, [&] { return painted.frames > 0; }, wayland_limit));
  const WindowSize before = painted.size;
  EXPECT_LE(before.width, full_screen.width - 48);
  EXPECT_LE(before.height, full_screen.height - 48);

  // A spot on the title bar GTK draws, on the screen. A Wayland client
  // can't know where its window is: it is found with the pointer, moved
  // off the window and back onto its middle, where GTK hears where on its
  // surface the pointer is.
  GdkDevice* pointer = pointer_of(gdk_display_get_default());
  ASSERT_TRUE(pointer);
  auto pointer_over_window = [&] {
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    return under && gdk_window_get_toplevel(under) == surface;
  };
  auto title_bar = [&]() -> std::optional<std::pair<int, int>> {
    other.move_pointer(screen.x + 1, screen.y + 1);  // on weston's panel
    if (!pump_until(
            ui, [&] { return !pointer_over_window(); }, wayland_limit))
      return std::nullopt;
    const int x = screen.x + screen.width / 2, y = screen.y + screen.height / 2;
    other.move_pointer(x, y);
    if (!pump_until(ui, pointer_over_window, wayland_limit)) return std::nullopt;
    int on_x = 0, on_y = 0, page_x = 0, page_y = 0;
    gdk_window_get_device_position(surface, pointer, &on_x, &on_y, nullptr);
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &page_x, &page_y)) return std::nullopt;
    // Above the page, half-way across.
    return std::pair{x - on_x + page_x + gtk_widget_get_allocated_width(GTK_WIDGET(view)) / 2, y - on_y + page_y - 12};
  };
  // A player's double-clicks come apart: GTK takes a click within its
  // double-click time of the last one it had for a third and a fourth. The
  // last one it had came before the window last settled.
  int double_click_time = 0;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_time, nullptr);
  const auto apart = std::chrono::milliseconds(double_click_time) + 100ms;
  auto settled = std::chrono::steady_clock::now();
  auto double_click_title_bar = [&] {
    pump_until(
        ui, [&] { return std::chrono::steady_clock::now() > settled + apart; }, apart + 1s);
    auto spot = title_bar();
    ASSERT_TRUE(spot) << "the pointer never came over the window";
    other.double_click(spot->first, spot->second);
  };
  // weston's own keys for maximizing and for full-screen, each of which
  // undoes itself.
  auto weston_key = [&](const char* key) { return [&other, key] { other.press_keys({"Super_L", "Shift_L", key}); }; };

  constexpr int states = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  struct Step {
    const char* what;
    std::function<void()> ask;
    int state;
    WindowSize size;
  };
  const std::vector<Step> steps = {
      {"maximized by a double-click on its title bar", double_click_title_bar, GDK_WINDOW_STATE_MAXIMIZED, maximized},
      {"restored by weston's key", weston_key("m"), 0, before},
      {"maximized by weston's key", weston_key("m"), GDK_WINDOW_STATE_MAXIMIZED, maximized},
      {"restored by a double-click on its title bar", double_click_title_bar, 0, before},
      {"made full-screen by weston's key", weston_key("f"), GDK_WINDOW_STATE_FULLSCREEN, full_screen},
      {"restored by the key", weston_key("f"), 0, before},
  };
  auto state = [&] { return gdk_window_get_state(surface) & states; };
  auto shows = [&](const Step& step) {
    return state() == step.state && painted.size.width == step.size.width && painted.size.height == step.size.height;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(step.ask());
    ASSERT_TRUE(pump_until(
        ui, [&] { return shows(step); }, wayland_limit))
        << "painted at " << painted.size.width << " x " << painted.size.height << " in the state " << state();
    // And painted so again.
    const int frames = painted.frames;
    gtk_widget_queue_draw(top);
    ASSERT_TRUE(pump_until(
        ui, [&] { return painted.frames > frames; }, wayland_limit));
    EXPECT_TRUE(shows(step)) << "painted at " << painted.size.width << " x " << painted.size.height << " in the state "
                             << state();
    settled = std::chrono::steady_clock::now();
  }
  // The program goes on: its page still answers.
  EXPECT_EQ(
      testing_support::evaluate_script(view, "1 + 1", [&](auto done) { return pump_until(ui, done, wayland_limit); }),
      "2");
  g_signal_handlers_disconnect_by_data(clock, &painted);
  window.reset();
}

INSTANTIATE_TEST_SUITE_P(Windows, WaylandWindowStates, ::testing::Values(welcome_window, settings_window), window_name);

}  // namespace
}  // namespace tray::platform::desktop

// The Settings window on a Wayland desktop: weston with its headless
// backend, a display without an input seat. There GTK draws the window's
// frame and its shadow itself, in margins of the window's own surface
// around the frame, which the compositor shows over the desktop.
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/wayland/weston.h"
#include "platform/gtk_fit.h"
#include "ui/serve.h"
#include "ui/window_host.h"
#include "window/serve.h"

namespace tray::platform {
// The backends' shared tests come with the driver; they run elsewhere.
namespace contract {
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UiContract);
}  // namespace contract

namespace desktop {
namespace {

namespace fs = std::filesystem;
using contract::pump_until;
using testing_support::x::Colour;
using testing_support::x::light_page;

// A pixel of a window's surface as last drawn, straight from its buffer.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
  bool is(Colour c) const {
    return a == 255 && std::abs(r - c.r) <= 2 && std::abs(g - c.g) <= 2 && std::abs(b - c.b) <= 2;
  }
};

std::string describe(const Pixel& p) { return fmt::format("rgba({}, {}, {}, {})", p.r, p.g, p.b, p.a); }

class WaylandWindowFrame : public OnWeston {
 protected:
  WaylandWindowFrame() : OnWeston(Weston::Kind::Headless) {}

  std::optional<Pixel> pixel_at(GtkWidget* toplevel, int x, int y) {
    GdkWindow* surface = gtk_widget_get_window(toplevel);
    if (!surface) return std::nullopt;
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(surface, x, y, 1, 1);
    if (!picture) return std::nullopt;
    const guchar* p = gdk_pixbuf_read_pixels(picture);
    Pixel pixel{p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(picture) ? p[3] : 255};
    g_object_unref(picture);
    return pixel;
  }

  testing_support::TempDir dir_;
};

TEST_F(WaylandWindowFrame, ThePagesColourStaysInsideTheWindow) {
  std::size_t ready = 0;
  WebWindowSpec spec;
  spec.title = "Morvish settings";
  spec.data_folder = dir_ / "webview";
  spec.scheme = "morvish";
  spec.serve = ui::serve;
  spec.start_url = "morvish://localhost/";
  spec.allow_navigation = window::allowed_url;
  spec.on_message = [&](const std::string& body, const std::string&) { ready += body == R"({"kind":"ready"})"; };
  Ui& ui = d_->ui();
  auto made = ui.open_web_window(std::move(spec));
  ASSERT_TRUE(made) << made.error().display();
  std::unique_ptr<WebWindow> window = std::move(*made);
  WebKitWebView* view = web_view_of(*window);
  ASSERT_TRUE(view);
  window->bring_forward();
  ASSERT_TRUE(pump_until(
      ui, [&] { return ready == 1; }, wayland_limit));
  std::optional<ScriptResult> rendered;
  std::ifstream fixture(fs::path(MORVISH_SOURCE_DIR) / "tray/page/fixtures/golden-account-signed-out.json");
  const std::string view_json{std::istreambuf_iterator<char>(fixture), {}};
  window->evaluate_script(ui::render_script(view_json), [&](ScriptResult r) { rendered = std::move(r); });
  ASSERT_TRUE(pump_until(
      ui, [&] { return rendered.has_value(); }, wayland_limit));
  ASSERT_TRUE(*rendered) << rendered->error();

  // Shown and drawn: the page's colour just inside the page's left edge.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  ASSERT_TRUE(pump_until(
      ui, [&] { return gtk_widget_get_mapped(toplevel); }, wayland_limit));
  int left = 0, top = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), toplevel, 0, 0, &left, &top));
  const int width = gdk_window_get_width(gtk_widget_get_window(toplevel));
  const int height = gdk_window_get_height(gtk_widget_get_window(toplevel));
  const int right = left + gtk_widget_get_allocated_width(GTK_WIDGET(view));
  const int bottom = top + gtk_widget_get_allocated_height(GTK_WIDGET(view));
  std::optional<Pixel> inside;
  EXPECT_TRUE(pump_until(
      ui,
      [&] {
        inside = pixel_at(toplevel, left + 2, (top + bottom) / 2);
        return inside && inside->is(light_page);
      },
      wayland_limit))
      << (inside ? describe(*inside) : "no pixel");
  ASSERT_GT(left, 4) << "GTK draws no frame of its own here: no margins to look at";
  ASSERT_GT(top, 4);

  // Just outside the frame, in the shadow's margins on each side: GTK's
  // shadow, never the page's colour.
  struct Outside {
    const char* side;
    int x, y;
  };
  for (const Outside& o : {Outside{"left", 1, (top + bottom) / 2}, Outside{"right", width - 2, (top + bottom) / 2},
                           Outside{"top", (left + right) / 2, 1}, Outside{"bottom", (left + right) / 2, height - 2}}) {
    auto pixel = pixel_at(toplevel, o.x, o.y);
    ASSERT_TRUE(pixel) << o.side;
    EXPECT_FALSE(pixel->is(light_page)) << o.side << ": " << describe(*pixel) << " at " << o.x << "," << o.y << " of "
                                        << width << "x" << height << ", the page at " << left << "," << top;
  }
  window.reset();
}

// Without a seat there is no pointer to open a dialog near: a dialog
// without a parent opens on the display's first monitor, and nothing asks
// for the pointer.
TEST_F(WaylandWindowFrame, AMessageWithoutAParentOpensWhereThereIsNoPointer) {
  Ui& ui = d_->ui();
  std::optional<GdkRectangle> area;
  d_->answer_next(MessageAnswer::button("Cancel"), {}, {}, [&](GtkWidget*) { area = work_area(nullptr); });
  EXPECT_EQ(
      ui.show_message({MessageLevel::Info, "Tidy up old combat logs?", "Morvish keeps them.", {"Turn on", "Cancel"}}),
      MessageAnswer::button("Cancel"));
  ASSERT_TRUE(area);
  GdkRectangle first{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &first);
  EXPECT_TRUE(gdk_rectangle_equal(&*area, &first));
}

}  // namespace
}  // namespace desktop
}  // namespace tray::platform

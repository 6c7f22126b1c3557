// The Settings page as WebKitGTK draws it, in a web view of this test's own
// (none of the application's window code): the page's files served on the
// "morvish" scheme, a view delivered as the window host delivers it, and
// snapshots in the light and the dark appearance, kept in the build folder
// for a person to look at and checked for what matters in their pixels.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/desktop/web_view.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path page_dir = fs::path(MORVISH_SOURCE_DIR) / "tray" / "page";
const fs::path shots_dir = MORVISH_PAGE_SHOTS;
// How long the web process may take to answer, on a busy machine.
constexpr auto limit = 60s;

// Keeps the main context going, with a wake-up every 10 ms, until the
// condition holds or the limit passes.
bool pump_until(const std::function<bool()>& condition) {
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  const bool held = testing_support::wait_until(condition, limit, [] { g_main_context_iteration(nullptr, TRUE); });
  g_source_remove(tick);
  return held;
}

// The page's three files, as the application serves them.
void serve(WebKitURISchemeRequest* request, gpointer) {
  static const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"/", {"index.html", "text/html; charset=utf-8"}},
      {"/settings.css", {"settings.css", "text/css; charset=utf-8"}},
      {"/settings.js", {"settings.js", "text/javascript; charset=utf-8"}},
  };
  const auto found = files.find(webkit_uri_scheme_request_get_path(request));
  if (found == files.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not one of the page's files");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string body = testing_support::read_file(page_dir / found->second.first);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), found->second.second.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// An sRGB colour, 0 to 255 a channel.
struct Colour {
  double r = 0, g = 0, b = 0;
};

Colour parse_colour(const std::string& hex) {
  const auto channel = [&](int at) { return static_cast<double>(std::stoi(hex.substr(at, 2), nullptr, 16)); };
  return {channel(1), channel(3), channel(5)};
}

// Relative luminance and contrast ratio as WCAG defines them.
double luminance(Colour c) {
  const auto linear = [](double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(Colour a, Colour b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool near(Colour a, Colour b, double tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(Colour c) { return fmt::format("rgb({:.0f}, {:.0f}, {:.0f})", c.r, c.g, c.b); }

// A snapshot of the whole document, one device pixel a CSS pixel.
class Snapshot {
 public:
  explicit Snapshot(testing_support::Surface surface) : surface_(std::move(surface)) {
    cairo_surface_flush(surface_.get());
  }
  bool is_image() const { return cairo_surface_get_type(surface_.get()) == CAIRO_SURFACE_TYPE_IMAGE; }
  int width() const { return cairo_image_surface_get_width(surface_.get()); }
  int height() const { return cairo_image_surface_get_height(surface_.get()); }
  void save(const fs::path& file) const { cairo_surface_write_to_png(surface_.get(), file.c_str()); }
  Colour at(int x, int y) const {
    // An opaque page: premultiplied or not, the channels are the colour.
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    std::uint32_t p;
    std::memcpy(&p, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
    return {double((p >> 16) & 0xff), double((p >> 8) & 0xff), double(p & 0xff)};
  }

 private:
  testing_support::Surface surface_;
};

// The page in a window of the Settings window's size, in the light or the
// dark appearance, as GTK's theme setting tells WebKitGTK.
class PageView {
 public:
  explicit PageView(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "morvish", serve, nullptr, nullptr);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 520, 680);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                     }),
                     &loaded_);
    webkit_web_view_load_uri(view_, "morvish://localhost/");
  }
  ~PageView() {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  bool loaded() {
    return pump_until([this] { return loaded_; }) && evaluate("typeof window.morvishRender") == "\"function\"";
  }

  // The script's value as JSON text, or "error: " and why it failed.
  std::string evaluate(const std::string& script) {
    return testing_support::evaluate_script(view_, script, pump_until);
  }

  // Delivers a view as the window host does: its JSON text as the argument.
  bool render(const std::string& fixture) {
    std::string text = testing_support::read_file(page_dir / "fixtures" / fixture);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return evaluate(fmt::format("window.morvishRender({}); 'drawn'", text)) == "\"drawn\"";
  }

  std::optional<Snapshot> snapshot() {
    auto surface = testing_support::snapshot(view_, pump_until);
    if (!surface) return std::nullopt;
    return Snapshot(std::move(surface));
  }

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
};

// A control's box in document pixels, from the probe.
struct Box {
  double x, y, width, height;
  int left() const { return static_cast<int>(std::floor(x)); }
  int middle() const { return static_cast<int>(std::floor(y + height / 2)); }
  int centre() const { return static_cast<int>(std::floor(x + width / 2)); }
};

// What matters in the pixels, as a person sees it: an unticked box or an
// option not taken stands out from the panel (its edge at 3:1 at least) and
// is filled with the panel's colour; a ticked box or a taken option is in the
// accent colour and stands out more than one that isn't (on a dark page, it
// is the brighter too); a disabled box stands out less than an enabled one;
// the focused control is ringed in the accent colour. The same checks are
// made of Chromium's drawing by tray/page/tests/page.test.mjs.
void check_controls(const Snapshot& shot, const json& look, bool dark) {
  const std::string scheme = dark ? "dark" : "light";
  std::map<std::string, Box> boxes;
  for (const auto& [role, b] : look.at("controls").items()) {
    boxes[role] = {b.at("x").get<double>(), b.at("y").get<double>(), b.at("width").get<double>(),
                   b.at("height").get<double>()};
    ASSERT_LT(b.at("x").get<double>() + b.at("width").get<double>() + 8, shot.width()) << role;
    ASSERT_LT(b.at("y").get<double>() + b.at("height").get<double>() + 8, shot.height()) << role;
  }
  const Colour panel = parse_colour(look.at("colours").at("panel").get<std::string>());
  const Colour accent = parse_colour(look.at("colours").at("accent").get<std::string>());

  const auto around = [&](const Box& b) { return shot.at(b.left() - 3, b.middle()); };
  const auto edge = [&](const Box& b) {
    double best = 1;
    for (int x = b.left() - 1; x <= b.left() + 2; ++x)
      best = std::max(best, contrast(shot.at(x, b.middle()), around(b)));
    return best;
  };
  const auto cells = [&](const Box& b, const std::function<void(Colour)>& each) {
    for (int y = static_cast<int>(std::ceil(b.y)); y < static_cast<int>(std::floor(b.y + b.height)); ++y)
      for (int x = static_cast<int>(std::ceil(b.x)); x < static_cast<int>(std::floor(b.x + b.width)); ++x)
        each(shot.at(x, y));
  };
  const auto mean = [&](const Box& b) {
    Colour sum;
    int n = 0;
    cells(b, [&](Colour c) {
      sum.r += c.r, sum.g += c.g, sum.b += c.b;
      ++n;
    });
    return Colour{sum.r / n, sum.g / n, sum.b / n};
  };
  const auto salience = [&](const Box& b) { return contrast(mean(b), around(b)); };

  for (const std::string role : {"unticked", "untaken"}) {
    const Box& b = boxes.at(role);
    EXPECT_GE(edge(b), 3.0) << scheme << ": the " << role << " control's edge against the panel";
    EXPECT_TRUE(near(shot.at(b.centre(), b.middle()), panel, 12))
        << scheme << ": the " << role << " control is filled with " << describe(shot.at(b.centre(), b.middle()))
        << ", not the panel's " << describe(panel);
  }
  for (const std::string role : {"ticked", "taken"}) {
    int in_accent = 0, all = 0;
    cells(boxes.at(role), [&](Colour c) {
      in_accent += near(c, accent, 24);
      ++all;
    });
    EXPECT_GE(in_accent, all * 0.4) << scheme << ": the " << role << " control is in the accent colour";
  }
  EXPECT_GT(salience(boxes.at("ticked")), salience(boxes.at("unticked")))
      << scheme << ": a ticked box stands out more than an unticked one";
  EXPECT_GT(salience(boxes.at("taken")), salience(boxes.at("untaken")))
      << scheme << ": the option taken stands out more than one not taken";
  if (dark) {
    // On a dark page, what isn't chosen is never the brighter.
    EXPECT_LE(luminance(mean(boxes.at("unticked"))), luminance(mean(boxes.at("ticked")))) << "an unticked box";
    EXPECT_LE(luminance(mean(boxes.at("untaken"))), luminance(mean(boxes.at("taken")))) << "an option not taken";
  }
  EXPECT_LT(edge(boxes.at("disabled")), edge(boxes.at("unticked")))
      << scheme << ": a disabled box stands out less than an enabled one";
  const Colour ring = around(boxes.at("focused"));
  EXPECT_TRUE(near(ring, accent, 40)) << scheme << ": the focused control is ringed in the accent colour, not "
                                      << describe(ring);
}

class PageInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(PageInWebKit, TickBoxesAndOptionsAreDrawnInThePagesColoursInLightAndDark) {
  fs::create_directories(shots_dir);
  const std::string probe = testing_support::read_file(page_dir / "tests" / "controls-probe.js");
  for (const bool dark : {false, true}) {
    const std::string scheme = dark ? "dark" : "light";
    PageView page(dark);
    ASSERT_TRUE(page.loaded()) << scheme;
    ASSERT_TRUE(page.render("golden-older-listed.json")) << scheme;
    const std::string measured = page.evaluate(probe);
    ASSERT_FALSE(measured.starts_with("error: ")) << measured;
    const json look = json::parse(measured);
    const auto shot = page.snapshot();
    ASSERT_TRUE(shot && shot->is_image()) << scheme << ": no snapshot";
    shot->save(shots_dir / fmt::format("controls-webkit-{}.png", scheme));
    check_controls(*shot, look, dark);
  }
}

TEST_F(PageInWebKit, LongPathsAndAddressesWrapInsideTheWindow) {
  PageView page(false);
  ASSERT_TRUE(page.loaded());
  ASSERT_TRUE(page.render("golden-long-paths.json"));
  const json width =
      json::parse(page.evaluate("({scroll: document.documentElement.scrollWidth, window: window.innerWidth})"));
  EXPECT_LE(width.at("scroll").get<int>(), width.at("window").get<int>());
  EXPECT_EQ(width.at("window").get<int>(), 520);
  fs::create_directories(shots_dir);
  const auto shot = page.snapshot();
  ASSERT_TRUE(shot && shot->is_image()) << "no snapshot";
  shot->save(shots_dir / "long-paths-webkit-light.png");
}

}  // namespace

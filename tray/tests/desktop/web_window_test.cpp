// The Settings page in the desktop backend's web window: the real page and
// its serving in WebKitGTK, its messages, views, snapshots and the rules on
// where it may go.
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk_driver.h"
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

const fs::path fixtures = fs::path(MORVISH_SOURCE_DIR) / "tray" / "page" / "fixtures";
constexpr const char* page = "morvish://localhost/";
// How long the page's process may take to answer, on a busy machine.
constexpr std::chrono::seconds page_limit{30};

std::string fixture(const std::string& name) {
  std::ifstream in(fixtures / name);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Posted {
  std::string body;
  std::string sender;
};

// What a script gave back, as JSON text, or "error: " and why it failed.
std::string evaluate(Ui& ui, WebKitWebView* view, const std::string& script) {
  return testing_support::evaluate_script(view, script, [&](auto done) { return pump_until(ui, done, page_limit); });
}

// The page's own response to its main request.
WebKitURIResponse* main_response(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  return resource ? webkit_web_resource_get_response(resource) : nullptr;
}

std::size_t toplevel_windows() {
  GList* windows = gtk_window_list_toplevels();
  std::size_t n = 0;
  for (GList* l = windows; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  g_list_free(windows);
  return n;
}

// A mouse click on the web view at a point of the page, as the display
// queues the user's own.
void click(WebKitWebView* view, double x, double y) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  ASSERT_TRUE(target);
  GdkDisplay* display = gdk_window_get_display(target);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(event, pointer);
    gdk_event_put(event);
    gdk_event_free(event);
  }
}

// The web window with the application's serving, each request, message and
// navigation it asks about written down. Unless a test says otherwise, a
// window waits for its page longer than any test, so that it shows only
// once drawn.
class WebWindowTest : public ::testing::Test {
 protected:
  WebWindowTest() : WebWindowTest(std::chrono::hours(1)) {}
  explicit WebWindowTest(std::chrono::milliseconds show_anyway)
      : d_(GtkDriver::Options{.watcher = false, .show_web_window_anyway = show_anyway}) {}

  void SetUp() override {
    if (opens_at_set_up_) {
      ASSERT_NO_FATAL_FAILURE(open());
    }
  }

  // Opens the window on the application's serving (or this one), and asks
  // it to come forward as the application does.
  void open(std::function<WebResponse(const WebRequest&)> serve = ui::serve,
            std::function<bool(const std::string&)> allowed = window::allowed_url) {
    WebWindowSpec spec;
    spec.title = "Morvish settings";
    spec.data_folder = dir_ / "webview";
    spec.scheme = "morvish";
    spec.serve = [this, serve](const WebRequest& request) {
      requests_.push_back(request.method + " " + request.url);
      return serve(request);
    };
    spec.start_url = page;
    spec.allow_navigation = [this, allowed](const std::string& url) {
      navigations_.push_back(url);
      return allowed(url);
    };
    spec.on_message = [this](const std::string& body, const std::string& sender) { posted_.push_back({body, sender}); };
    auto made = d_.ui().open_web_window(std::move(spec));
    ASSERT_TRUE(made) << made.error().display();
    window_ = std::move(*made);
    view_ = web_view_of(*window_);
    ASSERT_TRUE(view_);
    window_->bring_forward();
  }

  GtkWidget* toplevel() const { return gtk_widget_get_toplevel(GTK_WIDGET(view_)); }

  Ui& ui() { return d_.ui(); }

  std::size_t count(const std::string& body) const {
    return static_cast<std::size_t>(
        std::count_if(posted_.begin(), posted_.end(), [&](const Posted& p) { return p.body == body; }));
  }

  // The page has loaded and asked for its view this many times.
  bool ready(std::size_t times = 1) {
    return pump_until(
        ui(), [&] { return count(R"({"kind":"ready"})") >= times; }, page_limit);
  }

  std::string eval(const std::string& script) { return evaluate(ui(), view_, script); }

  // Hands the page a view as the application does; true once it ran.
  bool render(const std::string& view_json) {
    std::optional<ScriptResult> outcome;
    window_->evaluate_script(ui::render_script(view_json), [&](ScriptResult r) { outcome = std::move(r); });
    if (!pump_until(
            ui(), [&] { return outcome.has_value(); }, page_limit))
      return false;
    EXPECT_TRUE(*outcome) << outcome->error();
    return outcome->has_value();
  }

  // A snapshot of the page as a PNG file among the build's test artefacts.
  void keep_snapshot(const std::string& name) {
    const auto surface =
        testing_support::snapshot(view_, [&](auto done) { return pump_until(ui(), done, page_limit); });
    ASSERT_TRUE(surface) << "no snapshot";
    fs::create_directories(MORVISH_ARTEFACTS);
    auto file = fs::path(MORVISH_ARTEFACTS) / name;
    EXPECT_EQ(cairo_surface_write_to_png(surface.get(), file.c_str()), CAIRO_STATUS_SUCCESS);
    EXPECT_GT(cairo_image_surface_get_width(surface.get()), 400);
    ::testing::Test::RecordProperty("snapshot", file.string());
  }

  bool opens_at_set_up_ = true;
  testing_support::TempDir dir_;
  GtkDriver d_;
  std::vector<std::string> requests_;
  std::vector<std::string> navigations_;
  std::vector<Posted> posted_;
  std::unique_ptr<WebWindow> window_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(WebWindowTest, ThePageComesFromServeOnItsSchemeAndSaysReadyFromItsOwnAddress) {
  ASSERT_TRUE(ready()) << fmt::format("{}", fmt::join(requests_, "\n"));
  EXPECT_EQ(posted_.front().sender, page);
  EXPECT_EQ(posted_.size(), 1u);
  auto asked = requests_;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET morvish://localhost/", "GET morvish://localhost/settings.css",
                                             "GET morvish://localhost/settings.js"}));
  EXPECT_EQ(navigations_, std::vector<std::string>{page});

  // Served with the status and type serve gave.
  WebKitURIResponse* response = main_response(view_);
  ASSERT_TRUE(response);
  EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
  EXPECT_EQ(eval("document.characterSet"), "\"UTF-8\"");
  EXPECT_EQ(eval("typeof window.ipc.postMessage + ' ' + Object.keys(window).includes('ipc')"), "\"function false\"");

  // The window: its title and size, no website data kept, the page's
  // process in its sandbox, no swiping back and forth.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  EXPECT_EQ(window_->title(), "Morvish settings");
  window_->set_title("Morvish");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(toplevel)), "Morvish");
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(toplevel), &width, &height);
  EXPECT_EQ(width, 520);
  EXPECT_EQ(height, 680);
  EXPECT_TRUE(webkit_web_view_is_ephemeral(view_));
  // (The tests' desktop turns the sandbox off where it can't make one.)
  if (!std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) {
    EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(view_)));
  }
  EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view_)));
  EXPECT_FALSE(fs::exists(dir_ / "webview")) << "nothing written";

  // Any other path: serve's empty 404, whose policy comes from its headers
  // alone, and holds.
  webkit_web_view_load_uri(view_, "morvish://localhost/fixtures/starting.json");
  ASSERT_TRUE(pump_until(
      ui(),
      [&] {
        WebKitURIResponse* r = main_response(view_);
        return r && webkit_uri_response_get_status_code(r) == 404 &&
               webkit_web_view_get_estimated_load_progress(view_) == 1.0;
      },
      page_limit));
  EXPECT_EQ(requests_.back(), "GET morvish://localhost/fixtures/starting.json");
  EXPECT_EQ(eval("document.querySelector('meta') === null && document.body.textContent"), "\"\"");
  EXPECT_EQ(eval("const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
                 " document.documentElement.append(s); typeof window.ran"),
            "\"undefined\"");
}

TEST_F(WebWindowTest, AGoldenViewRendersAndAControlsClickPostsItsMessage) {
  ASSERT_TRUE(ready());
  for (const std::string name : {"golden-account-signed-out", "golden-folder-found"}) {
    std::string json = fixture(name + ".json");
    auto view = nlohmann::json::parse(json);
    ASSERT_TRUE(render(json)) << name;
    EXPECT_EQ(eval("document.getElementById('title').textContent"), nlohmann::json(view["title"]).dump());
    EXPECT_EQ(eval("document.querySelectorAll('#sections > section.panel').length"),
              std::to_string(view["sections"].size()));
    EXPECT_EQ(eval("document.querySelector('#sections h2').textContent"),
              nlohmann::json(view["sections"][0]["title"]).dump());
    keep_snapshot("web-window-" + name + ".png");
  }

  // The account's "Sign in…" button, clicked where it shows.
  ASSERT_TRUE(render(fixture("golden-account-signed-out.json")));
  const std::string sign_in = R"([...document.querySelectorAll('button')].find((b) => b.dataset.key ===
                                '{"kind":"signIn"}'))";
  auto box = eval("JSON.stringify(" + sign_in + ".getBoundingClientRect())");
  ASSERT_FALSE(box.starts_with("error")) << box;
  auto rect = nlohmann::json::parse(nlohmann::json::parse(box).get<std::string>());
  const double x = rect["x"].get<double>() + rect["width"].get<double>() / 2;
  const double y = rect["y"].get<double>() + rect["height"].get<double>() / 2;
  ASSERT_GT(rect["width"].get<double>(), 0);
  click(view_, x, y);
  ASSERT_TRUE(pump_until(
      ui(), [&] { return count(R"({"kind":"signIn"})") == 1; }, page_limit))
      << "posted: " << posted_.back().body;
  EXPECT_EQ(posted_.back().sender, page);
  EXPECT_EQ(eval(sign_in + ".disabled"), "true") << "disabled until the next view";
}

TEST_F(WebWindowTest, APostedMessageArrivesAsItsBytesWithAByteOrderMarkOrANulByteInIt) {
  using namespace std::string_literals;
  ASSERT_TRUE(ready());
  EXPECT_EQ(eval(R"(window.ipc.postMessage('\uFEFF{"kind":"signOut"}');
                    window.ipc.postMessage('{"kind":"signIn"}\u0000{"x":1}'); 'posted')"),
            "\"posted\"");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return posted_.size() == 3; }, page_limit));
  EXPECT_EQ(posted_[1].body, "\xEF\xBB\xBF{\"kind\":\"signOut\"}");
  EXPECT_EQ(posted_[2].body, "{\"kind\":\"signIn\"}\0{\"x\":1}"s);
}

TEST_F(WebWindowTest, TheWindowShowsOnlyOnceThePageHasSpokenAndTakenItsViewOnThePagesBackground) {
  // Asked to come forward at once, it waits for its page.
  EXPECT_FALSE(gtk_widget_get_visible(toplevel()));
  ASSERT_TRUE(ready());
  EXPECT_FALSE(gtk_widget_get_visible(toplevel())) << "the page has no view yet";
  // Its view shows it: the wait for the page outlasts the test.
  ASSERT_TRUE(render(fixture("golden-account-signed-out.json")));
  ASSERT_TRUE(pump_until(
      ui(), [&] { return gtk_widget_get_visible(toplevel()); }, page_limit));
  EXPECT_TRUE(pump_until(ui(), [&] { return carries_morvish_icon(toplevel()); })) << "the task bar's icon";
  // Until the page's first frame the view shows the page's own background.
  GdkRGBA background{};
  webkit_web_view_get_background_color(view_, &background);
  EXPECT_EQ(std::lround(background.red * 255), 0xf7);
  EXPECT_EQ(std::lround(background.green * 255), 0xf7);
  EXPECT_EQ(std::lround(background.blue * 255), 0xf5);
  // Shown, it comes forward at once when asked again.
  gtk_widget_hide(toplevel());
  window_->bring_forward();
  EXPECT_TRUE(gtk_widget_get_visible(toplevel()));
}

// The window with the application's serving on a small laptop's desktop (a
// 30-pixel panel along the top that the work area lies below), drawn with
// a view and shown where the window manager shows it.
class ShownOnADesktop {
 public:
  explicit ShownOnADesktop(testing_support::x::WindowManager::Kind kind) : desktop(kind) {}

  // Opens the window with this title and view; fails unless the window
  // manager shows it.
  ::testing::AssertionResult open(const std::string& title, const std::string& view) {
    if (desktop.error()) return ::testing::AssertionFailure() << *desktop.error();
    d = std::make_unique<GtkDriver>(GtkDriver::Options{.watcher = false});
    WebWindowSpec spec;
    spec.title = title;
    spec.data_folder = dir / "webview";
    spec.scheme = "morvish";
    spec.serve = ui::serve;
    spec.start_url = page;
    spec.allow_navigation = window::allowed_url;
    spec.on_message = [this](const std::string& body, const std::string&) {
      ready = ready || body == R"({"kind":"ready"})";
    };
    auto made = ui().open_web_window(std::move(spec));
    if (!made) return ::testing::AssertionFailure() << made.error().display();
    window = std::move(*made);
    window->bring_forward();
    if (!pump_until(
            ui(), [&] { return ready; }, page_limit))
      return ::testing::AssertionFailure() << "the page never said it was ready";
    window->evaluate_script(ui::render_script(view), {});
    top = gtk_widget_get_toplevel(GTK_WIDGET(web_view_of(*window)));
    if (!pump_until(
            ui(), [&] { return gtk_widget_get_mapped(top); }, page_limit))
      return ::testing::AssertionFailure() << "the window never showed";
    xid = testing_support::x::x_window_of(top);
    if (!pump_until(
            ui(), [&] { return desktop.shows(xid); }, 10s))
      return ::testing::AssertionFailure() << "the window manager never showed the window";
    return ::testing::AssertionSuccess();
  }

  Ui& ui() { return d->ui(); }

  // Whether the window is settled as it lies now: the size GTK has for it
  // is the one the display has, and the page fills it. Each is read afresh:
  // GTK hears of the window manager's last configure after the display has
  // it.
  bool settled() {
    frame = testing_support::x::frame_of(xid);
    shown = testing_support::x::place_of(xid);
    gtk_window_get_size(GTK_WINDOW(top), &size.width, &size.height);
    page_height = gtk_widget_get_allocated_height(GTK_WIDGET(web_view_of(*window)));
    return shown.width == size.width && shown.height == size.height && page_height == size.height;
  }
  std::string described() const {
    return "framed at " + place_text(frame) + " in the work area " + place_text(desktop.work_area()) + ", the window " +
           place_text(shown) + ", GTK's size " + std::to_string(size.width) + " x " + std::to_string(size.height) +
           ", the page " + std::to_string(page_height) + " tall";
  }

  testing_support::x::WindowManager desktop;
  std::unique_ptr<GtkDriver> d;
  testing_support::TempDir dir;
  std::unique_ptr<WebWindow> window;
  GtkWidget* top = nullptr;
  testing_support::x::WindowId xid = 0;
  bool ready = false;  // the page said so
  // As last read by settled().
  testing_support::x::Place frame, shown;
  WindowSize size;
  int page_height = 0;
};

// With a window manager that frames and places the window and with one that
// leaves it where and as it asks, the window, title bar and all, lies inside
// the work area: as wide as asked, as tall as the work area lets it be, the
// page scrolling within.
class WebWindowOnADesktop : public ::testing::TestWithParam<testing_support::x::WindowManager::Kind> {};

TEST_P(WebWindowOnADesktop, TheWindowWithItsFrameLiesInsideTheWorkAreaBelowAPanel) {
  ShownOnADesktop s(GetParam());
  ASSERT_TRUE(s.open("Morvish settings", fixture("golden-account-signed-out.json")));
  const auto area = s.desktop.work_area();
  EXPECT_TRUE(pump_until(
      s.ui(), [&] { return s.settled() && lies_inside(s.frame, area) && s.frame.height == area.height; }, 10s))
      << s.described();
  EXPECT_EQ(s.size.width, 520);
  EXPECT_LT(s.size.height, 680);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WebWindowOnADesktop, both_desktops(), desktop_name);

std::string desktop_and_window_name(
    const ::testing::TestParamInfo<std::tuple<testing_support::x::WindowManager::Kind, WhichWindow>>& info) {
  return desktop_name({std::get<0>(info.param), info.index}) + "_" + std::get<1>(info.param).name;
}

// Made larger than the work area by the window manager, as it does when
// the player drags the frame past the screen, a panel grows or a monitor
// goes (here asked by another program, as `xdotool windowsize` asks it):
// the window is cut back to fit, and moved inside, each time. (GTK asks for
// no size equal to the last it asked for: a cut asked for through GTK to the
// size of the cut before went nowhere.)
class WebWindowGrownFromOutside
    : public ::testing::TestWithParam<std::tuple<testing_support::x::WindowManager::Kind, WhichWindow>> {};

TEST_P(WebWindowGrownFromOutside, IsCutBackInsideTheWorkAreaEachTime) {
  const auto& [kind, which] = GetParam();
  ShownOnADesktop s(kind);
  ASSERT_TRUE(s.open(which.title, fixture(which.view)));
  const auto area = s.desktop.work_area();
  auto inside = [&] { return s.settled() && lies_inside(s.frame, area); };
  ASSERT_TRUE(pump_until(s.ui(), inside, 10s)) << s.described();
  testing_support::x::OtherClient other;
  ASSERT_TRUE(other.connected());
  // The largest size GTK heard the window had since it was last grown.
  WindowSize largest;
  g_signal_connect(s.top, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) {
                     auto& l = *static_cast<WindowSize*>(data);
                     l.width = std::max(l.width, e->width);
                     l.height = std::max(l.height, e->height);
                     return FALSE;
                   }),
                   &largest);
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(fmt::format("grown {} times", time));
    largest = {};
    other.resize(s.xid, 1400, 1000);
    ASSERT_TRUE(pump_until(
        s.ui(), [&] { return largest.width > area.width && largest.height > area.height; }, 10s))
        << "never grown past the work area: " << largest.width << " x " << largest.height;
    ASSERT_TRUE(pump_until(s.ui(), inside, 10s)) << s.described();
  }
  g_signal_handlers_disconnect_by_data(s.top, &largest);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WebWindowGrownFromOutside,
                         ::testing::Combine(both_desktops(), ::testing::Values(welcome_window, settings_window)),
                         desktop_and_window_name);

// Maximized, made full-screen and restored by xfwm4, asked as a task list
// asks it (xfwm4 maximizes a window so asked as it does on a double-click on
// its title bar). The window takes the size it is given there, the whole
// work area or the whole screen, and is left so; restored, it lies as it
// did before; and the program goes on.
class WebWindowStatesOnXfwm4 : public ::testing::TestWithParam<WhichWindow> {};

TEST_P(WebWindowStatesOnXfwm4, TakesTheSizeTheWindowManagerGivesAndLiesAsBeforeOnceRestored) {
  using testing_support::x::Place;
  using State = testing_support::x::WindowManager::State;
  ShownOnADesktop s(testing_support::x::WindowManager::Kind::Xfwm4);
  ASSERT_TRUE(s.open(GetParam().title, fixture(GetParam().view)));
  const auto area = s.desktop.work_area();
  ASSERT_TRUE(pump_until(
      s.ui(), [&] { return s.settled() && lies_inside(s.frame, area); }, 10s))
      << s.described();
  const Place before = s.frame;
  const auto [screen_width, screen_height] = testing_support::x::screen_size();
  const Place screen{0, 0, screen_width, screen_height};
  auto same = [](const Place& a, const Place& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  struct Step {
    const char* what;
    State asked;
    bool on;
    int state;
    std::function<bool()> placed;
  };
  const std::vector<Step> steps = {
      {"maximized", State::Maximized, true, GDK_WINDOW_STATE_MAXIMIZED, [&] { return same(s.frame, area); }},
      {"restored", State::Maximized, false, 0, [&] { return same(s.frame, before); }},
      {"made full-screen", State::FullScreen, true, GDK_WINDOW_STATE_FULLSCREEN, [&] { return same(s.shown, screen); }},
      {"restored", State::FullScreen, false, 0, [&] { return same(s.frame, before); }},
  };
  constexpr int states = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  auto state = [&] { return gdk_window_get_state(gtk_widget_get_window(s.top)) & states; };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    s.desktop.ask_state(s.xid, step.asked, step.on);
    ASSERT_TRUE(pump_until(
        s.ui(), [&] { return s.settled() && state() == step.state && step.placed(); }, 10s))
        << s.described() << ", in the state " << state();
    // And left so, once the window manager has done all the program asked of
    // it meanwhile.
    gdk_display_sync(gdk_display_get_default());
    ASSERT_TRUE(s.desktop.caught_up(s.xid)) << "the window manager never answered";
    EXPECT_TRUE(pump_until(
        s.ui(), [&] { return s.settled(); }, 10s))
        << s.described();
    EXPECT_TRUE(state() == step.state && step.placed()) << s.described() << ", in the state " << state();
  }
  EXPECT_EQ(evaluate(s.ui(), web_view_of(*s.window), "1 + 1"), "2");
}

INSTANTIATE_TEST_SUITE_P(Windows, WebWindowStatesOnXfwm4, ::testing::Values(welcome_window, settings_window),
                         window_name);

// A page that never speaks: its window shows all the same, once the wait
// for the page is over.
class WebWindowSilentPageTest : public WebWindowTest {
 protected:
  WebWindowSilentPageTest() : WebWindowTest(std::chrono::milliseconds(200)) { opens_at_set_up_ = false; }
};

TEST_F(WebWindowSilentPageTest, TheWindowShowsOnceTheWaitForItsPageIsOver) {
  ASSERT_NO_FATAL_FAILURE(open([](const WebRequest&) {
    return WebResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>nothing to say</p>"};
  }));
  EXPECT_FALSE(gtk_widget_get_visible(toplevel()));
  ASSERT_TRUE(pump_until(
      ui(), [&] { return gtk_widget_get_visible(toplevel()); }, page_limit));
  EXPECT_TRUE(posted_.empty());
}

TEST_F(WebWindowTest, AMessageArrivesWholeWithTheAddressOfTheDocumentThatPostedIt) {
  ASSERT_TRUE(ready());
  // A NUL inside a message is part of it; so is what follows.
  ASSERT_EQ(eval(R"(window.ipc.postMessage('{"kind":"signIn"}\u0000{"x":1}'); true)"), "true");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return posted_.size() == 2; }, page_limit));
  EXPECT_EQ(posted_.back().body, std::string("{\"kind\":\"signIn\"}\0{\"x\":1}", 25));
  EXPECT_EQ(posted_.back().sender, page);

  // The page's address as its document has it, after a change of its own.
  ASSERT_EQ(eval(R"(history.replaceState(null, '', '/elsewhere'); window.ipc.postMessage('{"kind":"close"}'); true)"),
            "true");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return posted_.size() == 3; }, page_limit));
  EXPECT_EQ(posted_.back().body, R"({"kind":"close"})");
  EXPECT_EQ(posted_.back().sender, "morvish://localhost/elsewhere");
}

// A page with frames in it, its own (no frame of another address is ever
// allowed on the real page): only the page in the window's top frame can post.
class WebWindowFramesTest : public WebWindowTest {
 protected:
  WebWindowFramesTest() { opens_at_set_up_ = false; }

  static WebResponse html(const std::string& body) {
    return WebResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
  }
};

TEST_F(WebWindowFramesTest, AFrameOtherThanThePageHasNoWayToPost) {
  // Each way a frame might try, from another origin on the same scheme.
  const std::string attempts = R"html(<script>
    const tries = [
      () => window.ipc.postMessage('{"kind":"signIn"}'),
      () => window.webkit.messageHandlers.ipc.postMessage('{"kind":"signIn"}'),
      () => window.webkit.messageHandlers.ipc.postMessage(['morvish://localhost/', '{"kind":"signIn"}']),
      () => parent.ipc.postMessage('{"kind":"signIn"}'),
      () => parent.document.dispatchEvent(new CustomEvent('morvish-ipc', { detail: '{"kind":"signIn"}' })),
      () => top.webkit.messageHandlers.ipc.postMessage('{"kind":"signIn"}'),
    ];
    for (const t of tries) { try { t(); } catch (e) {} }
  </script>)html";
  ASSERT_NO_FATAL_FAILURE(open(
      [&](const WebRequest& request) {
        if (request.url == "morvish://localhost/")
          return html(R"html(<iframe src="morvish://other/frame"
                           onload="window.ipc.postMessage('{&quot;kind&quot;:&quot;ready&quot;}')"></iframe>)html");
        if (request.url == "morvish://other/frame") return html(attempts);
        return WebResponse{404, {}, ""};
      },
      [](const std::string&) { return true; }));
  ASSERT_TRUE(ready()) << fmt::format("{}", fmt::join(requests_, "\n"));
  EXPECT_NE(std::find(requests_.begin(), requests_.end(), "GET morvish://other/frame"), requests_.end());

  // A frame of the page's own origin, made by the page, has none either.
  EXPECT_EQ(eval(R"(
    const f = document.createElement('iframe');
    document.body.append(f);
    const w = f.contentWindow;
    for (const t of [() => w.ipc.postMessage('{"kind":"signOut"}'),
                     () => w.webkit.messageHandlers.ipc.postMessage('{"kind":"signOut"}')])
      try { t(); } catch (e) {}
    [typeof w.ipc, typeof (w.webkit && w.webkit.messageHandlers.ipc)].join(' '))"),
            "\"undefined undefined\"");
  // The page itself still posts, after all the frames' tries.
  ASSERT_EQ(eval(R"(window.ipc.postMessage('{"kind":"close"}'); true)"), "true");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return count(R"({"kind":"close"})") == 1; }, page_limit));
  std::vector<std::string> bodies;
  for (const auto& p : posted_) {
    bodies.push_back(p.body);
    EXPECT_EQ(p.sender, page) << p.body;
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"kind":"ready"})", R"({"kind":"close"})"}));
}

TEST_F(WebWindowTest, AScriptThatFailsReportsWhy) {
  ASSERT_TRUE(ready());
  std::optional<ScriptResult> outcome;
  window_->evaluate_script("throw new Error('no renderer here')", [&](ScriptResult r) { outcome = std::move(r); });
  ASSERT_TRUE(pump_until(
      ui(), [&] { return outcome.has_value(); }, page_limit));
  ASSERT_FALSE(*outcome);
  EXPECT_NE(outcome->error().find("no renderer here"), std::string::npos) << outcome->error();
  ASSERT_TRUE(render(fixture("golden-welcome.json")));
  EXPECT_EQ(eval("document.title"), "\"Welcome to Morvish\"");
}

TEST_F(WebWindowTest, OutsideNavigationNewWindowsAndDownloadsAreRefused) {
  std::atomic<int> hits = 0;
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<a id=away>away</a>", "text/html");
  });
  server.set_keep_alive_timeout(1);  // stopping waits out a connection kept alive
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};
  const std::string away = fmt::format("http://127.0.0.1:{}/away", port);

  ASSERT_TRUE(ready());
  // An address off the page: asked about, refused, never fetched.
  ASSERT_EQ(eval(fmt::format("location.href = '{}'; true", away)), "true");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return navigations_.back() == away; }, page_limit));
  std::string link = fmt::format(
      "const a = document.createElement('a'); a.href = '{}'; document.body.append(a);"
      " a.click(); true",
      away + "?link");
  ASSERT_EQ(eval(link), "true");
  ASSERT_TRUE(pump_until(
      ui(), [&] { return navigations_.back() == away + "?link"; }, page_limit));
  EXPECT_EQ(eval("location.href"), "\"morvish://localhost/\"");
  EXPECT_STREQ(webkit_web_view_get_uri(view_), page);

  // New windows, to the page itself or away, with or without a link.
  const std::size_t windows = toplevel_windows();
  EXPECT_EQ(eval(fmt::format("window.open('{}')", away)), "null");
  EXPECT_EQ(eval("window.open('morvish://localhost/')"), "null");
  ASSERT_EQ(eval(fmt::format("const b = document.createElement('a'); b.href = '{}'; b.target = '_blank';"
                             " document.body.append(b); b.click(); true",
                             page)),
            "true");

  // A download the page starts: stopped before it is saved anywhere.
  struct Seen {
    int started = 0;
    int cancelled = 0;
    int saved = 0;
  } seen;
  WebKitWebContext* context = webkit_web_view_get_context(view_);
  gulong watch = g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        ++s->started;
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                           if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             ++static_cast<Seen*>(data)->cancelled;
                         }),
                         data);
        g_signal_connect(
            download, "created-destination",
            G_CALLBACK(+[](WebKitDownload*, const char*, gpointer data) { ++static_cast<Seen*>(data)->saved; }), data);
      }),
      &seen);
  ASSERT_EQ(eval("const c = document.createElement('a'); c.href = 'settings.js'; c.download = 'settings.js';"
                 " document.body.append(c); c.click(); true"),
            "true");
  EXPECT_TRUE(pump_until(
      ui(), [&] { return seen.cancelled == 1; }, page_limit))
      << seen.started << " started, " << seen.cancelled << " cancelled";
  g_signal_handler_disconnect(context, watch);
  EXPECT_EQ(seen.saved, 0);

  // The page is still the page, alone, and nothing reached the outside.
  EXPECT_EQ(eval("location.href"), "\"morvish://localhost/\"");
  EXPECT_EQ(toplevel_windows(), windows);
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(count(R"({"kind":"ready"})"), 1u) << "loaded once";
}

TEST_F(WebWindowTest, AnInlineScriptAScriptInjectsIsBlockedAndTheViolationReported) {
  ASSERT_TRUE(ready());
  ASSERT_EQ(eval(R"(
    document.addEventListener('securitypolicyviolation', (e) =>
      window.ipc.postMessage(JSON.stringify({ kind: 'violation', directive: e.effectiveDirective })));
    const s = document.createElement('script');
    s.textContent = 'window.injectedRan = true;';
    document.body.append(s);
    true)"),
            "true");
  ASSERT_TRUE(pump_until(
      ui(),
      [&] {
        return count(R"({"kind":"violation","directive":"script-src-elem"})") +
                   count(R"({"kind":"violation","directive":"script-src"})") >=
               1;
      },
      page_limit))
      << (posted_.empty() ? "" : posted_.back().body);
  EXPECT_EQ(posted_.back().sender, page);
  EXPECT_EQ(eval("typeof window.injectedRan"), "\"undefined\"");
}

TEST_F(WebWindowTest, WhenThePagesProcessEndsItIsLoggedAndThePageLoadsAgain) {
  ASSERT_TRUE(ready());
  webkit_web_view_terminate_web_process(view_);
  ASSERT_TRUE(ready(2));
  EXPECT_EQ(posted_.back().sender, page);
  EXPECT_EQ(d_.logged(), std::vector<std::string>{"the settings window's page ended (it was ended): loading it again"});
  ASSERT_TRUE(render(fixture("golden-account-signed-out.json")));
  EXPECT_EQ(eval("document.title"), "\"Morvish settings\"");
}

TEST_F(WebWindowTest, TheCloseButtonAsksTheLoopAndTheWindowGoesWhenDropped) {
  ASSERT_TRUE(ready());
  ASSERT_TRUE(render(fixture("golden-account-signed-out.json")));
  platform::EventLoop<int> loop(ui());
  ui().attach(loop.link());
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  ASSERT_TRUE(pump_until(
      ui(), [&] { return gtk_widget_get_visible(toplevel); }, page_limit));
  const std::size_t windows = toplevel_windows();
  std::optional<WindowId> asked;
  loop.run([&](platform::Event<int>&& event, platform::ControlFlow& flow) {
    if (std::holds_alternative<platform::Init>(event)) {
      gtk_window_close(GTK_WINDOW(toplevel));
      flow.wait_until(agent::clock::Monotonic::now() + page_limit);
    } else if (auto* close = std::get_if<platform::CloseRequested>(&event)) {
      asked = close->window;
      flow.exit(0);
    } else {
      flow.exit(1);
    }
  });
  ASSERT_TRUE(asked) << "no close request";
  EXPECT_EQ(*asked, window_->id());
  EXPECT_EQ(toplevel_windows(), windows) << "still there until the application drops it";
  window_->bring_forward();
  window_.reset();
  EXPECT_EQ(toplevel_windows(), windows - 1);
}

TEST_F(WebWindowTest, ASelectedPathIsCopiedByTheWebViewsOwnKeys) {
  ASSERT_TRUE(ready());
  ASSERT_TRUE(render(fixture("golden-folder-found.json")));
  auto selected = eval(R"(
    const mono = document.querySelector('p.mono');
    const range = document.createRange();
    range.selectNodeContents(mono);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    getSelection().toString())");
  ASSERT_EQ(selected, "\"/home/player/Games/World of Warcraft/_retail_/Logs\"");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);

  ASSERT_TRUE(key(GTK_WIDGET(view_), GDK_KEY_c, GDK_CONTROL_MASK));
  std::string copied;
  EXPECT_TRUE(pump_until(
      ui(),
      [&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text ? text : "";
        g_free(text);
        return copied == "/home/player/Games/World of Warcraft/_retail_/Logs";
      },
      page_limit))
      << copied;
}

}  // namespace
}  // namespace tray::platform::desktop

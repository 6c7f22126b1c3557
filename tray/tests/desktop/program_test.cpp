// morvish-tray on a desktop: started with MORVISH_UI=gtk against the
// stand-in service, its menu read and clicked over D-Bus as a panel does,
// its Settings window worked with the mouse and closed as a window manager
// closes it, pictures of the display kept, and ended by SIGTERM.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "criticals.h"
#include "icons.h"
#include "testing/desktop/status_watcher.h"
#include "testing/desktop/x_display.h"
#include "testing/program.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tray::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DbusMenuItem;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::x::ask_to_close;
using testing_support::x::click_at;
using testing_support::x::dark_accent;
using testing_support::x::dark_page;
using testing_support::x::light_accent;
using testing_support::x::light_good;
using testing_support::x::light_page;
using testing_support::x::on_show;
using testing_support::x::Picture;
using testing_support::x::Place;
using testing_support::x::place_of;
using testing_support::x::settled_buttons;
using testing_support::x::shown_window;
using Window = testing_support::x::WindowId;

constexpr const char* folder_title = "Choose the World of Warcraft folder (or its _retail_ or Logs folder)";

// Waits, bounded, until the condition holds.
template <class F>
bool within(std::chrono::milliseconds limit, F condition) {
  return testing_support::wait_until(condition, limit);
}

std::vector<std::string> labels(const DbusMenuItem& root) {
  std::vector<std::string> out;
  for (const auto& entry : root.children)
    if (entry.visible && entry.type != "separator") out.push_back(entry.shown_label());
  return out;
}

// The processes whose parent is this one.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::istringstream after(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    if (after >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The whole display as a PNG file among the build's test artefacts; with a
// window's title, once that window shows something (it is drawn a little
// after it is mapped).
void keep_picture(const std::string& name, const std::optional<std::string>& drawn = std::nullopt) {
  if (drawn) {
    EXPECT_TRUE(within(10s,
                       [&] {
                         auto window = shown_window(*drawn);
                         return window && !Picture(place_of(*window)).blank();
                       }))
        << "\"" << *drawn << "\" isn't drawn";
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_TRUE(picture);
  fs::create_directories(MORVISH_ARTEFACTS);
  auto file = fs::path(MORVISH_ARTEFACTS) / name;
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(picture);
  ::testing::Test::RecordProperty("picture", file.string());
}

class GtkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(watcher_.error()) << *watcher_.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The game's folder is known and the welcome was shown; nobody is
    // signed in yet.
    fs::create_directories(dir_ / "home");
    fs::create_directories(logs());
    fs::create_directories(dir_ / "config" / "agent");
    write_file(dir_ / "config" / "agent" / "settings.json",
               "{\n  \"logs_folder\": \"" + logs().string() + "\",\n  \"welcomed\": true\n}\n");
    // Addresses "opened in the browser" are written down, not opened.
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }

  // The programs run with criticals not fatal, the status-item library's
  // own being one of them (criticals.h); any other fails the test.
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("stderr-"))
        for (const auto& line : tray::platform::desktop::criticals_in(read_file(entry.path())))
          ADD_FAILURE() << entry.path().filename().string() << ": " << line;
  }

  fs::path logs() const { return dir_ / "World of Warcraft" / "_retail_" / "Logs"; }
  fs::path runtime() const { return dir_ / "runtime"; }
  fs::path log_file() const { return dir_ / "config" / "agent" / "logs" / "morvish-tray.log"; }
  std::string log_text() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

  std::vector<std::string> env() const {
    std::vector<std::string> out = testing_support::home_environment(dir_ / "home");
    out.insert(out.end(), {
                              "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                              "XDG_RUNTIME_DIR=" + runtime().string(),
                              "MORVISH_CONFIG_DIR=" + (dir_ / "config").string(),
                              "MORVISH_SERVER=" + stand_in_.url(),
                              "MORVISH_UI=gtk",
                          });
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GSETTINGS_BACKEND",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
      if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
  }

  testing_support::Program start(std::vector<std::string> more = {}) {
    auto e = env();
    e.insert(e.end(), more.begin(), more.end());
    return testing_support::Program(MORVISH_TRAY_BIN, dir_.path(), e);
  }

  // The program's item, once it registered with the watcher.
  std::optional<testing_support::NotifierItem> item() const {
    for (const auto& item : watcher_.items())
      if (item.path.find("/org/ayatana/NotificationItem/") == 0) return item;
    return std::nullopt;
  }

  // Waits until the menu holds an entry that starts with the text.
  std::optional<DbusMenuItem> menu_with(const std::string& start, std::chrono::milliseconds limit = 15s) {
    std::optional<DbusMenuItem> menu;
    bool found = within(limit, [&] {
      auto registered = item();
      auto layout = registered ? watcher_.layout(*registered) : std::unexpected(std::string("no item"));
      if (!layout) return false;
      menu = *layout;
      auto shown = labels(*menu);
      return std::any_of(shown.begin(), shown.end(), [&](const std::string& l) { return l.starts_with(start); });
    });
    if (!found) {
      ADD_FAILURE() << "no entry \"" << start << "\" in\n" << (menu ? joined(labels(*menu)) : "no menu");
      return std::nullopt;
    }
    return menu;
  }

  // Opens the Settings window from the menu; the window, once it shows.
  std::optional<Window> open_settings(testing_support::Program& program) {
    auto menu = menu_with("Settings");
    if (!menu) {
      ADD_FAILURE() << log_text() << program.stderr_text();
      return std::nullopt;
    }
    click(*menu, "Settings\u2026");
    std::optional<Window> window;
    if (!within(30s, [&] { return (window = shown_window("Morvish settings")).has_value(); }))
      ADD_FAILURE() << "no settings window\n" << log_text() << program.stderr_text();
    return window;
  }

  void click(const DbusMenuItem& menu, const std::string& label) {
    auto entry = std::find_if(menu.children.begin(), menu.children.end(),
                              [&](const DbusMenuItem& e) { return e.shown_label() == label; });
    ASSERT_NE(entry, menu.children.end()) << label << " in\n" << joined(labels(menu));
    auto clicked = watcher_.click(*item(), entry->id);
    ASSERT_TRUE(clicked) << clicked.error();
  }

  testing_support::TempDir dir_;
  testing_support::StandIn stand_in_{testing_support::StandIn::Options{.auto_approve = true}};
  testing_support::StatusWatcher watcher_;
};

TEST_F(GtkProgram, ShowsItsMenuOverDbusSignsInFromItAndQuitsOnSigterm) {
  auto program = start();
  auto menu = menu_with("Sign in");
  ASSERT_TRUE(menu) << log_text() << program.stderr_text();
  auto shown = labels(*menu);
  EXPECT_EQ(shown.front(), "Not signed in") << joined(shown);
  EXPECT_EQ(shown.back(), "Quit Morvish");

  // The icon, from a private folder under the runtime folder.
  auto folder = watcher_.property(*item(), "IconThemePath");
  auto name = watcher_.property(*item(), "IconName");
  ASSERT_TRUE(folder && name);
  EXPECT_EQ(*folder, (runtime() / "morvish" / "icons").string());
  EXPECT_TRUE(fs::is_regular_file(fs::path(*folder) / (*name + ".png")));
  struct stat mode {};
  ASSERT_EQ(::stat(folder->c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);
  EXPECT_EQ(watcher_.property(*item(), "Title").value_or(""), "Morvish: not signed in");

  // A click in the panel signs in: the approval page opens, the stand-in
  // approves, and the menu follows in place.
  click(*menu, "Sign in\u2026");
  menu = menu_with("Signed in as ");
  ASSERT_TRUE(menu) << log_text();
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "opened"));

  // The settings are in the Settings window, not the menu.
  shown = labels(*menu);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Settings\u2026"), shown.end()) << joined(shown);
  EXPECT_EQ(std::find_if(shown.begin(), shown.end(), [](const auto& l) { return l.starts_with("Logs folder: "); }),
            shown.end())
      << joined(shown);
  keep_picture("morvish-tray-signed-in.png");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << log_text();
  auto log = log_text();
  EXPECT_NE(log.find("asked to end: quitting"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" stopped\n")) << log;
  EXPECT_EQ(log.find("still running"), std::string::npos) << log;
  EXPECT_EQ(log.find("no status-notifier host"), std::string::npos) << log;
}

TEST_F(GtkProgram, ASignalWhileTheFolderDialogIsOpenEndsItThreeSecondsLater) {
  // No folder saved, none found: the page offers to choose one.
  write_file(dir_ / "config" / "agent" / "settings.json", "{\n  \"welcomed\": true\n}\n");
  auto program = start();
  auto window = open_settings(program);
  ASSERT_TRUE(window);
  // The filled buttons: the account's "Sign in…", then the folder's
  // "Choose folder…", which opens the folder dialog.
  auto buttons = settled_buttons(*window, light_accent, light_page, 2);
  ASSERT_GE(buttons.size(), 2u) << log_text();
  click_at(*window, buttons[1].first, buttons[1].second);
  ASSERT_TRUE(within(30s, [] { return on_show(folder_title); })) << log_text() << program.stderr_text();
  // Whole on the small screen.
  const Place dialog = place_of(*shown_window(folder_title));
  const auto [width, height] = testing_support::x::screen_size();
  EXPECT_TRUE(dialog.x >= 0 && dialog.y >= 0 && dialog.x + dialog.width <= width && dialog.y + dialog.height <= height)
      << dialog.x << "," << dialog.y << " " << dialog.width << " x " << dialog.height;
  keep_picture("morvish-tray-folder-dialog.png", folder_title);

  // The loop can't quit while the dialog runs: the ending thread ends it.
  auto asked = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
  auto log = log_text();
  EXPECT_NE(log.find("still running 3 s after being asked to end (a dialog open?): ending now"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("asked to end: quitting"), std::string::npos) << log;
}

TEST_F(GtkProgram, TheSettingsWindowOpensFromTheMenuSignsInByItsPageAndClosesByItsCloseButton) {
  auto program = start();
  auto window = open_settings(program);
  ASSERT_TRUE(window);
  // Logged once the window is made, which may be after it shows.
  EXPECT_TRUE(within(30s, [&] { return log_text().find("the settings window opened") != std::string::npos; }))
      << log_text();
  const Place place = place_of(*window);
  EXPECT_EQ(place.width, 520);
  EXPECT_EQ(place.height, 680);

  // The page got its view: the account's "Sign in…" is the first filled
  // button. A click on it signs in at the stand-in.
  auto buttons = settled_buttons(*window, light_accent, light_page, 1);
  ASSERT_FALSE(buttons.empty()) << log_text() << program.stderr_text();
  click_at(*window, buttons.front().first, buttons.front().second);
  ASSERT_TRUE(menu_with("Signed in as ", 30s)) << log_text();
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "opened"));
  // The page follows: the account's line in the good colour.
  EXPECT_TRUE(within(30s, [&] { return Picture(place_of(*window)).count(light_good) > 20; })) << log_text();
  keep_picture("morvish-tray-settings-light.png", "Morvish settings");

  ask_to_close(*window);
  EXPECT_TRUE(within(30s, [] { return !on_show("Morvish settings"); })) << log_text();
  EXPECT_TRUE(within(30s, [&] { return log_text().find("the settings window closed") != std::string::npos; }))
      << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << log_text();
  EXPECT_EQ(log_text().find("can't open the settings window"), std::string::npos) << log_text();
}

// At rest the program maps none of WebKit: its Settings window loads it, and
// the window's web processes end when the window closes.
TEST_F(GtkProgram, WebKitIsMappedOnlyOnceTheSettingsWindowOpensAndItsProcessesEndWhenItCloses) {
  auto program = start();
  ASSERT_TRUE(menu_with("Sign in")) << log_text() << program.stderr_text();
  const fs::path maps = fs::path("/proc") / std::to_string(program.pid()) / "maps";
  const std::vector<std::string> web_libraries = {"libwebkit2gtk", "libjavascriptcoregtk", "morvish-tray-webkit"};
  std::string mapped = read_file(maps);
  EXPECT_NE(mapped.find("morvish-tray-gtk"), std::string::npos);
  for (const auto& library : web_libraries) EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  EXPECT_TRUE(children_of(program.pid()).empty());

  auto window = open_settings(program);
  ASSERT_TRUE(window);
  mapped = read_file(maps);
  for (const auto& library : web_libraries) EXPECT_NE(mapped.find(library), std::string::npos) << library;
  EXPECT_FALSE(children_of(program.pid()).empty());
  // With Morvish's icon for the task bar.
  auto icon = icons::rgba(0);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(within(10s, [&] {
    return testing_support::x::offers_icon(*window, static_cast<int>(icon->width), static_cast<int>(icon->height),
                                           icon->pixels);
  }));

  ask_to_close(*window);
  EXPECT_TRUE(within(30s, [&] { return children_of(program.pid()).empty(); }))
      << children_of(program.pid()).size() << " processes left\n"
      << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << log_text();
}

// The web view's part is loaded from beside the program only when the
// window first opens; when it can't be, the program says why and the menu
// keeps the settings.
TEST_F(GtkProgram, AWebViewPartThatCantBeLoadedLeavesTheSettingsInTheMenu) {
  testing_support::TempDir bin;
  const fs::path built = fs::path(MORVISH_TRAY_BIN).parent_path();
  fs::copy_file(MORVISH_TRAY_BIN, bin / "morvish-tray");
  fs::copy_file(built / "morvish-tray-gtk.so", bin / "morvish-tray-gtk.so");
  testing_support::Program program((bin / "morvish-tray").string(), dir_.path(), env());
  auto menu = menu_with("Settings");
  ASSERT_TRUE(menu) << log_text() << program.stderr_text();
  click(*menu, "Settings\u2026");
  EXPECT_TRUE(menu_with("Change folder\u2026", 30s)) << log_text();
  const std::string expected =
      "can't open the settings window (can't make the web view: can't load Morvish's web "
      "view part " +
      (bin / "morvish-tray-webkit.so").string() + " (";
  EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("): reinstall Morvish): the menu keeps the settings"), std::string::npos) << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << log_text();
}

TEST_F(GtkProgram, TheSettingsWindowIsDarkOnADarkDesktop) {
  auto program = start({"GTK_THEME=Adwaita:dark"});
  auto window = open_settings(program);
  ASSERT_TRUE(window);
  EXPECT_FALSE(settled_buttons(*window, dark_accent, dark_page, 1).empty()) << log_text();
  keep_picture("morvish-tray-settings-dark.png", "Morvish settings");

  // Quitting with the window open drops it without a word.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << log_text();
  EXPECT_EQ(log_text().find("the settings window closed"), std::string::npos) << log_text();
}

TEST_F(GtkProgram, ADisplayItCantOpenIsAStartUpFailure) {
  auto e = env();
  std::erase_if(e, [](const std::string& v) { return v.starts_with("DISPLAY="); });
  e.push_back("DISPLAY=:987");
  testing_support::Program program(MORVISH_TRAY_BIN, dir_.path(), e);
  EXPECT_EQ(program.wait(10s), 1);
  EXPECT_NE(
      program.stderr_text().find(
          "morvish-tray: can't set up: can't open the display (DISPLAY :987); MORVISH_UI=headless runs without one\n"),
      std::string::npos)
      << program.stderr_text();
  EXPECT_TRUE(watcher_.items().empty());
}

}  // namespace
}  // namespace tray::desktop

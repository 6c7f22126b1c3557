// morvish-tray on a desktop: started with MORVISH_UI=gtk against the
// stand-in service, its menu read and clicked over D-Bus as a panel does,
// a picture of the display kept, and ended by SIGTERM.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/desktop/status_watcher.h"
#include "testing/program.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace tray::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::DbusMenuItem;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* folder_title = "Choose the World of Warcraft folder (or its _retail_ or Logs folder)";

// Waits, bounded, until the condition holds.
template <class F>
bool within(std::chrono::milliseconds limit, F condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> labels(const DbusMenuItem& root) {
  std::vector<std::string> out;
  for (const auto& entry : root.children)
    if (entry.visible && entry.type != "separator") out.push_back(entry.shown_label());
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A window of this title is on show on the display.
bool on_show(const std::string& title) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  bool found = false;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return false;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(x, children[i], &name) && name) {
      found = title == name && XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The whole display as a PNG file among the build's test artefacts. With
// drawn, once something shows on it (a window is drawn a little after it
// is mapped).
void keep_picture(const std::string& name, bool drawn = false) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = nullptr;
  auto blank = [](GdkPixbuf* p) {
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    std::size_t size = gdk_pixbuf_get_byte_length(p);
    return std::all_of(pixels, pixels + size, [&](guchar b) { return b == pixels[0]; });
  };
  within(5s, [&] {
    if (picture) g_object_unref(picture);
    picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    return !drawn || (picture && !blank(picture));
  });
  ASSERT_TRUE(picture);
  if (drawn) {
    EXPECT_FALSE(blank(picture)) << "nothing drawn on the display";
  }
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

  fs::path logs() const { return dir_ / "World of Warcraft" / "_retail_" / "Logs"; }
  fs::path runtime() const { return dir_ / "runtime"; }
  fs::path log_file() const { return dir_ / "config" / "agent" / "logs" / "morvish-tray.log"; }
  std::string log_text() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

  std::vector<std::string> env() const {
    std::vector<std::string> out = {
        "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "MORVISH_CONFIG_DIR=" + (dir_ / "config").string(),
        "MORVISH_SERVER=" + stand_in_.url(),
        "MORVISH_UI=gtk",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "GSETTINGS_BACKEND"})
      if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
  }

  testing_support::Program start() { return testing_support::Program(MORVISH_TRAY_BIN, dir_.path(), env()); }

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

  // Without its Settings window the menu carries the settings, the folder's
  // underscores as they are.
  click(*menu, "Settings\u2026");
  menu = menu_with("Logs folder: ");
  ASSERT_TRUE(menu) << log_text();
  shown = labels(*menu);
  auto folder_line = std::find_if(shown.begin(), shown.end(), [](const auto& l) { return l.starts_with("Logs folder: "); });
  EXPECT_TRUE(folder_line->ends_with("/World of Warcraft/_retail_/Logs")) << *folder_line;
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
  auto program = start();
  auto menu = menu_with("Settings");
  ASSERT_TRUE(menu) << log_text() << program.stderr_text();
  click(*menu, "Settings\u2026");
  menu = menu_with("Change folder");
  ASSERT_TRUE(menu) << log_text();
  click(*menu, "Change folder\u2026");
  ASSERT_TRUE(within(10s, [] { return on_show(folder_title); })) << log_text() << program.stderr_text();
  keep_picture("morvish-tray-folder-dialog.png", true);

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

TEST_F(GtkProgram, ADisplayItCantOpenIsAStartUpFailure) {
  auto e = env();
  std::erase_if(e, [](const std::string& v) { return v.starts_with("DISPLAY="); });
  e.push_back("DISPLAY=:987");
  testing_support::Program program(MORVISH_TRAY_BIN, dir_.path(), e);
  EXPECT_EQ(program.wait(10s), 1);
  EXPECT_NE(program.stderr_text().find(
                "morvish-tray: can't set up: can't open the display (DISPLAY :987); MORVISH_UI=headless runs without one\n"),
            std::string::npos)
      << program.stderr_text();
  EXPECT_TRUE(watcher_.items().empty());
}

}  // namespace
}  // namespace tray::desktop

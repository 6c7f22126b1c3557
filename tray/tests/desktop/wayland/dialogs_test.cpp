// The dialogs on a Wayland desktop: weston nested in the test's display as
// a player runs it, a 1024 x 700 screen with its desktop's panel along the
// top. A client can't place its windows there: weston places a new window
// once, where the whole of its surface (GTK's title bar and shadow
// included) lies inside the work area if it fits there, and keeps that place
// when the window grows. So each dialog shows at a size that fits, and
// never grows past it.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/wayland/weston.h"

namespace tray::platform::desktop {
namespace {

using contract::pump_until;

// Below weston's panel, 32 pixels along the top of its output.
constexpr int weston_panel = 32;

class WaylandDialogs : public OnWeston {
 protected:
  WaylandDialogs() : OnWeston(Weston::Kind::Nested) {}
};

// What weston saw of a dialog: the size of its surface as first painted,
// where weston placed it, and the largest it painted after.
struct Shown {
  int width = 0, height = 0;
  int widest = 0, tallest = 0;
  bool shown = false;
  bool settled = false;  // painted, and (a file chooser) with its folder
};
constexpr const char* shown_key = "morvish-test-shown";

void on_dialog_painted(GtkWidget* dialog) {
  auto& s = *static_cast<Shown*>(g_object_get_data(G_OBJECT(dialog), shown_key));
  GdkWindow* surface = gtk_widget_get_window(dialog);
  const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
  if (!s.shown) s = Shown{width, height, width, height, true};
  s.widest = std::max(s.widest, width);
  s.tallest = std::max(s.tallest, height);
}

gboolean on_dialog_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer shown) {
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(values));
  if (!GTK_IS_DIALOG(widget)) return TRUE;
  g_object_set_data(G_OBJECT(widget), shown_key, shown);
  g_signal_connect_object(gtk_widget_get_frame_clock(widget), "after-paint", G_CALLBACK(&on_dialog_painted), widget,
                          G_CONNECT_SWAPPED);
  return TRUE;
}

TEST_F(WaylandDialogs, EachShowsWithinTheWorkAreaAndNeverGrowsPastItWhateverSizeTheChooserRemembers) {
  Ui& ui = d_->ui();
  testing_support::TempDir dir;
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  ASSERT_EQ(screen.width, 1024);
  ASSERT_EQ(screen.height, 700);
  const int room_width = screen.width, room_height = screen.height - weston_panel;

  // The window the dialogs belong to, as a web window of the backend's
  // keeps its id.
  const WindowId parent{4242};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(window), window_id_key, reinterpret_cast<gpointer>(std::uintptr_t{parent.value}));
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 400);
  gtk_widget_show(window);
  ASSERT_TRUE(pump_until(
      ui, [&] { return gtk_widget_get_mapped(window); }, wayland_limit));

  Shown shown;
  const guint mapped = g_signal_lookup("map", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(mapped, 0, &on_dialog_mapped, &shown, nullptr);
  // Answered once painted; a file chooser shows its folder a while after
  // it shows, and may take another size then: once a frame was painted
  // since.
  auto settle = [&](GtkWidget* dialog) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(dialog);
    const bool chooses = GTK_IS_FILE_CHOOSER(dialog);
    std::optional<gint64> loaded;
    shown.settled = pump_until(
        ui,
        [&] {
          if (!loaded && (!chooses || !current_folder(dialog).empty()))
            loaded = gdk_frame_clock_get_frame_counter(clock);
          return shown.shown && loaded && gdk_frame_clock_get_frame_counter(clock) > *loaded;
        },
        wayland_limit);
  };
  GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
  auto dialogs = [&](std::optional<WindowId> owner) {
    return std::vector<std::pair<std::string, std::function<void()>>>{
        {"message",
         [&, owner] {
           d_->answer_next(MessageAnswer{MessageAnswer::Kind::Cancel}, {}, {}, settle);
           ui.show_message(
               {MessageLevel::Info, "Tidy up old combat logs?", "Morvish keeps them.", {"Turn on", "Cancel"}, owner});
         }},
        {"folder",
         [&, owner] {
           d_->answer_next(PickedFolder{}, {}, {}, settle);
           ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path(), owner});
         }},
        {"save",
         [&, owner] {
           d_->answer_next(PickedSaveFile{}, {}, {}, settle);
           ui.pick_save_file({"Save Morvish's log file for support",
                              "Morvish-logs.zip",
                              {{"Zip archive", {"zip"}}},
                              dir.path(),
                              owner});
         }},
        {"open files",
         [&, owner] {
           d_->answer_next(PickedFiles{}, {}, {}, settle);
           ui.pick_files({"Choose combat logs to upload", {{"Combat logs", {"txt", "gz"}}}, dir.path(), owner});
         }},
    };
  };
  // GTK's own guess (nothing kept), and sizes kept on larger screens; from
  // the Settings window and from the menu.
  struct Case {
    int width, height;
    bool from_window;
  };
  for (const Case& c : {Case{0, 0, true}, Case{1096, 822, false}, Case{1203, 902, true}, Case{1203, 902, false}}) {
    SCOPED_TRACE(
        fmt::format("{} x {} kept, {}", c.width, c.height, c.from_window ? "from the window" : "from the menu"));
    for (const auto& [name, show] : dialogs(c.from_window ? std::optional{parent} : std::nullopt)) {
      SCOPED_TRACE(name);
      g_settings_set(chooser, "window-position", "(ii)", 0, 0);
      g_settings_set(chooser, "window-size", "(ii)", c.width, c.height);
      shown = Shown{};
      show();
      ASSERT_TRUE(shown.shown) << "the dialog never showed";
      EXPECT_TRUE(shown.settled) << "the dialog never settled";
      EXPECT_LE(shown.width, room_width) << "shown at " << shown.width << " x " << shown.height;
      EXPECT_LE(shown.height, room_height) << "shown at " << shown.width << " x " << shown.height;
      EXPECT_LE(shown.widest, shown.width) << "grew after it showed";
      EXPECT_LE(shown.tallest, shown.height) << "grew after it showed";
    }
  }
  g_signal_remove_emission_hook(mapped, hook);
  g_object_unref(chooser);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tray::platform::desktop

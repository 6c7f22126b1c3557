#include "platform/gtk_fit.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>

namespace tray::platform {
namespace {

struct KeptInside {
  std::optional<WindowSize> wanted;
  bool placed = false;  // the first framing was seen to
  // The size it had when it was last cut back: not cut again until it has
  // had another since (a window manager that refuses the size asked for
  // answers with the one it keeps, and would be asked again and again).
  std::optional<WindowSize> cut_at;
};

GdkMonitor* monitor_near(GtkWindow* parent) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* monitor = nullptr;
  if (parent && gtk_widget_get_window(GTK_WIDGET(parent))) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  } else if (GdkDevice* pointer = pointer_of(display)) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// Whether the program places its own windows (X11). Elsewhere (Wayland) the
// compositor places a window once, as it first shows, and keeps that place
// as it grows.
bool places_its_windows() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

// Room for the frame before the window manager has framed the window: none
// where no window manager says it frames windows.
int room_for_frame() {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gdk_screen_get_default();
  if (screen && GDK_IS_X11_SCREEN(screen) &&
      gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")))
    return frame_room;
#endif
  return 0;
}

// Room left on the monitor where the compositor places windows: for its
// panels, which a client there can't learn of, and to place the window in.
constexpr int compositor_room = 48;

// Whether the window manager gives the window its size, the monitor's or a
// part of it (maximized, full-screen, tiled): the window must take that
// size as it is given, and is left alone.
bool sized_by_the_desktop(GtkWidget* widget) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  constexpr int given = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                        GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED | GDK_WINDOW_STATE_BOTTOM_TILED |
                        GDK_WINDOW_STATE_LEFT_TILED;
  return shown && (gdk_window_get_state(shown) & given) != 0;
}

// The work area of the monitor a shown window is on (where the compositor
// places windows, the whole monitor).
bool work_area_of(GtkWidget* widget, GdkRectangle& area) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = shown && display ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  return true;
}

// The frame (or the window, where nothing frames it) and the work area of
// the monitor it is on.
bool frame_and_work_area(GtkWidget* widget, GdkRectangle& area, GdkRectangle& frame, WindowSize& size) {
  if (!work_area_of(widget, area)) return false;
  gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
  gtk_window_get_size(GTK_WINDOW(widget), &size.width, &size.height);
  return true;
}

// Where the compositor places it: the window shows at a size whose whole
// surface (the title bar and shadow it draws itself included) fits the
// monitor less that room.
void fit_for_the_compositor(GtkWindow* window, const GdkRectangle& area, WindowSize size, WindowSize now) {
  // Realized, its surface has the margins it draws around its size.
  WindowSize drawn{frame_room, frame_room};
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window)))
    drawn = {gdk_window_get_width(shown) - now.width, gdk_window_get_height(shown) - now.height};
  const WindowSize fits{std::clamp(size.width, 1, std::max(area.width - compositor_room - drawn.width, 1)),
                        std::clamp(size.height, 1, std::max(area.height - compositor_room - drawn.height, 1))};
  if (fits.width != now.width || fits.height != now.height) gtk_window_resize(window, fits.width, fits.height);
}

// A size it is given later, by itself (the file chooser gives itself the
// size it keeps once shown) or by the compositor (as the user drags its
// edge), is cut back before the window is drawn at it: once GTK has laid it
// out for the frame, straight to the surface (GTK asks for no size equal to
// the last one it asked for) and to GTK, which lays it out again at that
// size before the frame is painted. Not where the compositor gives the
// window its size (maximized, full-screen, tiled): the window must take it.
// A hint of the largest size would not do: GTK keeps within it even the size
// the compositor gives a maximized window, which the compositor takes for a
// breach of its protocol, and ends the program.
void on_laid_out_for_the_compositor(GdkFrameClock*, GtkWidget* widget) {
  GdkRectangle area{};
  if (!gtk_widget_get_mapped(widget) || sized_by_the_desktop(widget) || !work_area_of(widget, area)) return;
  GdkWindow* surface = gtk_widget_get_window(widget);
  const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
  const int wider = std::max(width - std::max(area.width - compositor_room, 1), 0);
  const int taller = std::max(height - std::max(area.height - compositor_room, 1), 0);
  if (wider == 0 && taller == 0) return;
  WindowSize now;
  gtk_window_get_size(GTK_WINDOW(widget), &now.width, &now.height);
  gdk_window_resize(surface, width - wider, height - taller);
  gtk_window_resize(GTK_WINDOW(widget), std::max(now.width - wider, 1), std::max(now.height - taller, 1));
}

// Asks for the size that fits the work area with this frame (at most
// `most`) and for the frame's corner inside it (where the window manager
// puts it), at once and straight from the display: GTK asks for no size
// equal to the last one it asked for, whatever size the window manager gave
// the window since, and takes this as it takes a change the window manager
// makes.
void fit_frame(GtkWidget* widget, const GdkRectangle& area, const GdkRectangle& frame, WindowSize now,
               WindowSize most) {
  const int wider = std::min(most.width, now.width + area.width - frame.width) - now.width;
  const int taller = std::min(most.height, now.height + area.height - frame.height) - now.height;
  const int x = std::max(area.x, std::min(frame.x, area.x + area.width - (frame.width + wider)));
  const int y = std::max(area.y, std::min(frame.y, area.y + area.height - (frame.height + taller)));
  if (wider == 0 && taller == 0 && x == frame.x && y == frame.y) return;
  GdkWindow* shown = gtk_widget_get_window(widget);
  gdk_window_move_resize(shown, x, y, gdk_window_get_width(shown) + wider, gdk_window_get_height(shown) + taller);
}

// Once the window manager has framed and placed it: the size that fits with
// this frame, up to the size wanted where the guess of the frame left more
// room than the frame takes, and the frame moved inside.
gboolean on_kept_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& kept = *static_cast<KeptInside*>(data);
  GdkRectangle area{}, frame{};
  WindowSize now;
  if (kept.placed || !frame_and_work_area(widget, area, frame, now)) return FALSE;
  kept.placed = true;
  if (!sized_by_the_desktop(widget)) fit_frame(widget, area, frame, now, kept.wanted.value_or(now));
  return FALSE;
}

// Whenever it is made larger than the work area after that, by whomever (the
// file chooser sets its own size when it changes mode; the window manager
// as the user drags the frame past the screen, as a panel grows or a
// monitor goes): cut back to fit, and moved inside.
gboolean on_kept_configured(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& kept = *static_cast<KeptInside*>(data);
  GdkRectangle area{}, frame{};
  WindowSize now;
  if (!kept.placed || !gtk_widget_get_mapped(widget) || sized_by_the_desktop(widget) ||
      !frame_and_work_area(widget, area, frame, now))
    return FALSE;
  if (frame.width <= area.width && frame.height <= area.height) {
    kept.cut_at.reset();
    return FALSE;
  }
  if (kept.cut_at && kept.cut_at->width == now.width && kept.cut_at->height == now.height) return FALSE;
  kept.cut_at = now;
  fit_frame(widget, area, frame, now, now);
  return FALSE;
}

}  // namespace

GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

std::optional<GdkRectangle> work_area(GtkWindow* parent) {
  GdkMonitor* monitor = monitor_near(parent);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

void keep_inside(GtkWindow* window, std::optional<WindowSize> wanted) {
  if (!window) return;
  WindowSize now;
  gtk_window_get_size(window, &now.width, &now.height);
  const WindowSize size = wanted.value_or(now);
  auto area = work_area(gtk_window_get_transient_for(window));
  if (!places_its_windows()) {
    if (area) fit_for_the_compositor(window, *area, size, now);
    // The frame clock comes with the window's surface.
    auto watch = [](GtkWidget* widget, gpointer) {
      g_signal_connect_object(gtk_widget_get_frame_clock(widget), "layout", G_CALLBACK(&on_laid_out_for_the_compositor),
                              widget, G_CONNECT_AFTER);
    };
    if (gtk_widget_get_realized(GTK_WIDGET(window))) watch(GTK_WIDGET(window), nullptr);
    else g_signal_connect(window, "realize", G_CALLBACK(+watch), nullptr);
    return;
  }
  auto* kept = new KeptInside{wanted};
  if (area) {
    const int room = room_for_frame();
    WindowSize fits{std::min(size.width, area->width - room), std::min(size.height, area->height - room)};
    if (fits.width != size.width || fits.height != size.height)
      gtk_window_resize(window, std::max(fits.width, 1), std::max(fits.height, 1));
  }
  g_signal_connect_data(
      window, "map-event", G_CALLBACK(&on_kept_mapped), kept,
      [](gpointer data, GClosure*) { delete static_cast<KeptInside*>(data); }, GConnectFlags(0));
  g_signal_connect(window, "configure-event", G_CALLBACK(&on_kept_configured), kept);
}

}  // namespace tray::platform

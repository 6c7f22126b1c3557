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
  // The last size asked for and not yet given: not asked for again while
  // the window manager keeps another (each ask would bring another
  // configure, and another ask).
  WindowSize asked{-1, -1};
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

// Where the compositor places it: the window shows at a size whose whole
// surface (the title bar and shadow it draws itself included) fits the
// monitor less that room, and never grows past that, neither by a size it
// asks for later nor by the user's hand.
void fit_for_the_compositor(GtkWindow* window, const GdkRectangle& area, WindowSize size, WindowSize now) {
  GdkGeometry surface{};
  surface.max_width = std::max(area.width - compositor_room, 1);
  surface.max_height = std::max(area.height - compositor_room, 1);
  gtk_window_set_geometry_hints(window, nullptr, &surface, GDK_HINT_MAX_SIZE);
  // Realized, its surface has the margins it draws around its size.
  WindowSize drawn{frame_room, frame_room};
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window)))
    drawn = {gdk_window_get_width(shown) - now.width, gdk_window_get_height(shown) - now.height};
  const WindowSize fits{std::clamp(size.width, 1, std::max(surface.max_width - drawn.width, 1)),
                        std::clamp(size.height, 1, std::max(surface.max_height - drawn.height, 1))};
  if (fits.width != now.width || fits.height != now.height) gtk_window_resize(window, fits.width, fits.height);
}

void ask_size(GtkWindow* window, KeptInside& kept, WindowSize size) {
  if (size.width == kept.asked.width && size.height == kept.asked.height) return;
  kept.asked = size;
  gtk_window_resize(window, std::max(size.width, 1), std::max(size.height, 1));
}

// The frame (or the window, where nothing frames it) and the work area of
// the monitor it is on.
bool frame_and_work_area(GtkWidget* widget, GdkRectangle& area, GdkRectangle& frame, WindowSize& size) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = shown && display ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(shown, &frame);
  gtk_window_get_size(GTK_WINDOW(widget), &size.width, &size.height);
  return true;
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
  const int room_width = area.width - frame.width, room_height = area.height - frame.height;
  const WindowSize most = kept.wanted.value_or(now);
  const WindowSize fits{std::min(most.width, now.width + room_width), std::min(most.height, now.height + room_height)};
  const int frame_width = frame.width + fits.width - now.width;
  const int frame_height = frame.height + fits.height - now.height;
  const int x = std::max(area.x, std::min(frame.x, area.x + area.width - frame_width));
  const int y = std::max(area.y, std::min(frame.y, area.y + area.height - frame_height));
  auto* window = GTK_WINDOW(widget);
  if (fits.width != now.width || fits.height != now.height) ask_size(window, kept, fits);
  // The position of the frame's corner, where the window manager puts it.
  if (x != frame.x || y != frame.y) gtk_window_move(window, x, y);
  return FALSE;
}

// A size given after that (the file chooser sets its own when it changes
// mode) is cut to fit too.
gboolean on_kept_configured(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& kept = *static_cast<KeptInside*>(data);
  GdkRectangle area{}, frame{};
  WindowSize now;
  // The size asked for was given: a later growth past the work area is cut
  // again, to the same size if need be.
  gtk_window_get_size(GTK_WINDOW(widget), &now.width, &now.height);
  if (now.width == kept.asked.width && now.height == kept.asked.height) kept.asked = WindowSize{-1, -1};
  if (!kept.placed || !gtk_widget_get_mapped(widget) || !frame_and_work_area(widget, area, frame, now)) return FALSE;
  const WindowSize fits{now.width + std::min(area.width - frame.width, 0),
                        now.height + std::min(area.height - frame.height, 0)};
  if (fits.width != now.width || fits.height != now.height) ask_size(GTK_WINDOW(widget), kept, fits);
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
    return;
  }
  auto* kept = new KeptInside{wanted};
  if (area) {
    const int room = room_for_frame();
    WindowSize fits{std::min(size.width, area->width - room), std::min(size.height, area->height - room)};
    if (fits.width != size.width || fits.height != size.height) ask_size(window, *kept, fits);
  }
  g_signal_connect_data(
      window, "map-event", G_CALLBACK(&on_kept_mapped), kept,
      [](gpointer data, GClosure*) { delete static_cast<KeptInside*>(data); }, GConnectFlags(0));
  g_signal_connect(window, "configure-event", G_CALLBACK(&on_kept_configured), kept);
}

}  // namespace tray::platform

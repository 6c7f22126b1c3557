// Windows and dialogs of the desktop backend kept inside the work area of
// their monitor (the screen less its panels), frame and title bar included:
// a window manager places a window that is too tall at the top of the work
// area and lets its bottom, buttons and all, run off the screen.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace tray::platform {

// The display's pointer; none where the display has no input seat (a
// compositor without input, a remote session).
GdkDevice* pointer_of(GdkDisplay* display);

// The work area of the monitor a window opens on: its parent's, else the
// pointer's, else the first; none when there is no monitor to ask.
std::optional<GdkRectangle> work_area(GtkWindow* parent);

// Room left around a window for the window manager's frame and title bar,
// until the real frame is known.
inline constexpr int frame_room = 48;

struct WindowSize {
  int width = 0, height = 0;
};

// Keeps a window that is yet to show inside its work area from then on, at
// its size (or `wanted`) where that fits. Where the program places its
// windows (X11): before it shows, its size is cut to leave the frame room
// where a window manager frames windows; once the window manager has framed
// it, the size is what fits with the frame it got (never more than `wanted`,
// when given, nor than it asked for), and the frame is moved inside.
// Whenever it is made larger than the work area later, by itself (the file
// chooser sets its own size after it shows) or by the window manager, it is
// cut back and moved inside again. Where the compositor places a window,
// once, as it first shows (Wayland): it shows at a size whose whole
// surface, the title bar and shadow it draws itself included, fits its
// monitor less a margin (for panels the program can't see, and room to
// place it), and a larger size it is given later is cut back to that before
// it is drawn. A window the window manager maximizes, makes full-screen or
// tiles takes the size it is given there, and is left alone.
void keep_inside(GtkWindow* window, std::optional<WindowSize> wanted = std::nullopt);

}  // namespace tray::platform

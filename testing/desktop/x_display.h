// The X display as a user sees it, for tests and benchmarks that run a
// desktop program as a separate process: its windows found by title, their
// place and pixels, clicks through the display's test extension, and the
// close request a window manager sends. GTK must be initialised first
// (gtk_init_check) on the thread that calls these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;
typedef struct _XDisplay Display;

namespace testing_support::x {

// An X window's id (Xlib's Window), kept out of the users of this header.
using WindowId = unsigned long;

// The top-level window of this title on show on the display, if any.
std::optional<WindowId> shown_window(const std::string& title);
inline bool on_show(const std::string& title) { return shown_window(title).has_value(); }

// Where a window is on the display, and its size.
struct Place {
  int x = 0, y = 0, width = 0, height = 0;
};
Place place_of(WindowId window);

// The same two on a connection of the caller's own, which sees to the X
// errors of a window that goes meanwhile.
std::optional<WindowId> shown_window(Display* display, const std::string& title);
Place place_of(Display* display, WindowId window);

// The size of the display's first screen.
std::pair<int, int> screen_size();

struct Colour {
  int r, g, b;
};

// The Settings page's colours, light and dark.
inline constexpr Colour light_page{0xf7, 0xf7, 0xf5}, light_accent{0x3d, 0x5a, 0x99}, light_good{0x1f, 0x7a, 0x3d};
inline constexpr Colour dark_page{0x16, 0x16, 0x15}, dark_accent{0x8f, 0xa8, 0xe0};

// A window's pixels as the display shows them.
class Picture {
 public:
  explicit Picture(const Place& place);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // The pixel at (x, y) is this colour, give or take `within` per channel.
  bool is(int x, int y, Colour c, int within = 6) const;
  // One colour throughout, or nothing at all.
  bool blank() const;
  std::size_t count(Colour c) const;
  // The pixels, row after row: two pictures alike show the same.
  std::vector<unsigned char> pixels() const;
  // The middles of the blocks of this colour at least 40 px wide and 12 px
  // high (filled buttons), from the top down, one a row, in the window's
  // coordinates.
  std::vector<std::pair<int, int>> blocks(Colour c) const;

 private:
  GdkPixbuf* pixbuf_ = nullptr;
};

// The middles of a window's filled buttons of this colour (at least `least`
// of them, on the page's background) once they have stayed where they are
// for a few pictures in a row: a view that comes while the page starts may
// move them, and a click must land where they are drawn. None if they don't
// settle within the limit.
std::vector<std::pair<int, int>> settled_buttons(WindowId window, Colour colour, Colour page, std::size_t least,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// A click of the first mouse button at a point of a window, through the
// display's test extension as the user's own.
void click_at(WindowId window, int x, int y);

// Text typed on the keyboard into a window given the input focus, through
// the display's test extension as the user's own: printable ASCII, and a
// line feed for Return.
void type_into(WindowId window, const std::string& text);

// A key pressed and released through the display's test extension, with
// the pointer over the window so that the window has the keyboard; the key
// is an X keysym (a character's is its Latin-1 code), shifted when the
// keyboard needs it.
void type_key(WindowId window, unsigned long keysym);

// What a window manager sends when the user clicks a window's close button.
void ask_to_close(WindowId window);

// Whether a window offers the task bar this picture among its icons
// (_NET_WM_ICON): RGBA rows from the top, no padding.
bool offers_icon(WindowId window, int width, int height, const std::vector<std::uint8_t>& rgba);

// The X window of a realized GTK widget with a window of its own.
WindowId x_window_of(GtkWidget* widget);

}  // namespace testing_support::x

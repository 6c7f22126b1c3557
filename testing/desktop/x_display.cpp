/*
 * Reads windows, pixels and icons through GDK's own X connection, and fakes input through XTest.
 * Queries about windows go through an error trap, because a window may vanish at any time. Input
 * helpers only flush and don't wait for the server. Picture captures part of the root window and
 * answers colour questions about it, and settled_buttons polls such pictures until their blocks
 * stop changing.
 */
#include "testing/desktop/x_display.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "testing/wait.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace testing_support::x {
namespace {

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Ignores the X errors of what the body asks about windows, which may go
// at any moment.
template <class F>
auto trapping_errors(F body) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  auto out = body();
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

}  // namespace

namespace {
// A window's title: its _NET_WM_NAME, else its WM_NAME.
std::optional<std::string> title_of(Display* x, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  // Asks for up to 1024 32-bit units as UTF8_STRING. Anything not in 8-bit format falls back to
  // WM_NAME.
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &left, &data) == Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (format == 8) return title;
  }
  char* name = nullptr;
  if (!XFetchName(x, window, &name) || !name) return std::nullopt;
  std::string title = name;
  XFree(name);
  return title;
}
}  // namespace

// Only direct children of the root are searched. The first viewable one whose title matches wins,
// in the order XQueryTree lists them, bottom to top.
std::optional<WindowId> shown_window(Display* x, const std::string& title) {
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<WindowId> found;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (title_of(x, children[i]) == title && XGetWindowAttributes(x, children[i], &attributes) &&
        attributes.map_state == IsViewable)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

std::optional<WindowId> shown_window(const std::string& title) {
  return trapping_errors([&] { return shown_window(x_display(), title); });
}

Place place_of(Display* x, WindowId window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, window, &attributes);
  Place place{0, 0, attributes.width, attributes.height};
  Window child = 0;
  // Gives the window's origin in root coordinates, counting any frame offsets. Failed queries
  // leave the zeros in place.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &place.x, &place.y, &child);
  return place;
}

Place place_of(WindowId window) {
  return trapping_errors([&] { return place_of(x_display(), window); });
}

std::pair<int, int> screen_size() {
  Display* x = x_display();
  return {DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x))};
}

// A zero or negative size gives no pixbuf, and every query then answers as if empty.
Picture::Picture(const Place& p)
    : pixbuf_(p.width > 0 && p.height > 0
                  ? gdk_pixbuf_get_from_window(gdk_get_default_root_window(), p.x, p.y, p.width, p.height)
                  : nullptr) {}

Picture::~Picture() {
  if (pixbuf_) g_object_unref(pixbuf_);
}

bool Picture::is(int x, int y, Colour c, int within) const {
  // Coordinates outside the capture return false rather than reading past it.
  if (!pixbuf_ || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf_) || y >= gdk_pixbuf_get_height(pixbuf_))
    return false;
  const guchar* p =
      gdk_pixbuf_read_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) + x * gdk_pixbuf_get_n_channels(pixbuf_);
  // Each of red, green and blue must be within `within`: with within 8, a pixel (250, 0, 0)
  // matches (255, 0, 0).
  return std::abs(p[0] - c.r) <= within && std::abs(p[1] - c.g) <= within && std::abs(p[2] - c.b) <= within;
}

bool Picture::blank() const {
  if (!pixbuf_) return true;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf_);
  std::size_t size = gdk_pixbuf_get_byte_length(pixbuf_);
  // Every byte, padding and alpha included, must equal the first one. So uniform black or white
  // counts as blank, but a uniform colour whose channels differ does not.
  return std::all_of(pixels, pixels + size, [&](guchar b) { return b == pixels[0]; });
}

std::size_t Picture::count(Colour c) const {
  std::size_t n = 0;
  if (!pixbuf_) return n;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf_); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf_); ++x) n += is(x, y, c);
  return n;
}

std::vector<unsigned char> Picture::pixels() const {
  if (!pixbuf_) return {};
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf_);
  return {pixels, pixels + gdk_pixbuf_get_byte_length(pixbuf_)};
}

// Finds one block per band of rows. A block is a run of at least 40 matching pixels whose column x
// + 2 stays matching for at least 12 rows. Its centre is recorded, e.g. a run from x 100 to 199 at
// y 50 that stays matching to row 69 gives (150, 60).
std::vector<std::pair<int, int>> Picture::blocks(Colour c) const {
  std::vector<std::pair<int, int>> out;
  if (!pixbuf_) return out;
  const int w = gdk_pixbuf_get_width(pixbuf_), h = gdk_pixbuf_get_height(pixbuf_);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int end = x;
      while (end < w && is(end, y, c)) ++end;
      int bottom = y;
      while (end - x >= 40 && bottom < h && is(x + 2, bottom, c)) ++bottom;
      if (bottom - y >= 12) {
        out.emplace_back((x + end) / 2, (y + bottom) / 2);
        // The scan resumes below the block, because the loop's ++y follows; the rest of this row
        // is left unscanned.
        y = bottom;
        break;
      }
      // The ++x that follows steps past the pixel that ended the run.
      x = end;
    }
  }
  return out;
}

// Each poll captures the window and ignores it unless pixel (4, 4) is the page colour. It then
// counts consecutive polls with an identical block list holding at least `least` blocks. After 8
// in a row it returns that list, and otherwise an empty one.
std::vector<std::pair<int, int>> settled_buttons(WindowId window, Colour colour, Colour page, std::size_t least,
                                                 std::chrono::milliseconds limit) {
  constexpr int pictures_alike = 8;
  std::vector<std::pair<int, int>> last;
  int alike = 0;
  wait_until(
      [&] {
        Picture picture(place_of(window));
        auto now = picture.is(4, 4, page) ? picture.blocks(colour) : std::vector<std::pair<int, int>>{};
        alike = now.size() >= least && now == last ? alike + 1 : 0;
        last = std::move(now);
        return alike >= pictures_alike;
      },
      limit);
  if (alike < pictures_alike) last.clear();
  return last;
}

void click_at(WindowId window, int x, int y) {
  // Offsets within the window become screen coordinates through its origin.
  Place p = place_of(window);
  Display* d = x_display();
  XTestFakeMotionEvent(d, -1, p.x + x, p.y + y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

namespace {
// A key pressed and released, with Shift held where the symbol isn't the
// key's first.
void press(Display* d, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(d, symbol);
  if (!code) return;
  // A symbol that isn't at level 0 of its key, such as 'A' on the 'a' key, is typed with Shift
  // held.
  const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != symbol;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
}
}  // namespace

void type_into(WindowId window, const std::string& text) {
  Display* d = x_display();
  // Focus is set directly. An error, for example on an unmapped window, is trapped.
  trapping_errors([&] { return XSetInputFocus(d, window, RevertToParent, CurrentTime); });
  // Each byte is used as a keysym, which for printable ASCII is the character itself; a newline
  // becomes Return.
  for (char c : text) press(d, c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c)));
  XFlush(d);
}

void type_key(WindowId window, unsigned long keysym) {
  Place p = place_of(window);
  Display* d = x_display();
  // Without a window manager the keyboard follows the pointer.
  XTestFakeMotionEvent(d, -1, p.x + p.width / 2, p.y + p.height / 2, CurrentTime);
  press(d, keysym);
  XFlush(d);
}

// Sends ICCCM's WM_DELETE_WINDOW straight to the window with an empty event mask, so it goes to
// the client that owns it.
void ask_to_close(WindowId window) {
  Display* d = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

bool offers_icon(WindowId window, int width, int height, const std::vector<std::uint8_t>& rgba) {
  std::vector<unsigned long> wanted;
  // Packs each RGBA pixel into ARGB: bytes 11 22 33 44 become 0x44112233.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    wanted.push_back(static_cast<unsigned long>(rgba[i + 3]) << 24 | static_cast<unsigned long>(rgba[i]) << 16 |
                     static_cast<unsigned long>(rgba[i + 1]) << 8 | rgba[i + 2]);
  return trapping_errors([&] {
    Display* d = x_display();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &count, &left, &data) != Success ||
        !data)
      return false;
    // 32-bit items come as longs (sign-extended): width, height, then the
    // ARGB pixels.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    bool found = false;
    // Walks the entries of width, height and pixels in turn. It stops at an empty entry or one
    // that would run past the data.
    for (unsigned long i = 0; format == 32 && !found && i + 2 <= count;) {
      const unsigned long pixels = items[i] * items[i + 1];
      if (pixels == 0 || i + 2 + pixels > count) break;
      // Comparing the two ranges also requires rgba to hold exactly width × height pixels, and the
      // mask drops the sign extension.
      found = items[i] == static_cast<unsigned long>(width) && items[i + 1] == static_cast<unsigned long>(height) &&
              std::equal(wanted.begin(), wanted.end(), items + i + 2, items + i + 2 + pixels,
                         [](unsigned long a, unsigned long b) { return a == (b & 0xffffffffUL); });
      i += 2 + pixels;
    }
    XFree(data);
    return found;
  });
}

// Gives 0 for a widget that has no GdkWindow yet.
WindowId x_window_of(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  return window ? GDK_WINDOW_XID(window) : 0;
}

}  // namespace testing_support::x

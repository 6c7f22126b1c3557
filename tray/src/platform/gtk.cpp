#include "platform/gtk.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "platform/gtk_fit.h"
#include "state_file.h"
#include "text.h"

namespace tray::platform {
namespace {

namespace fs = std::filesystem;

// Where a menu item keeps the number it has here.
constexpr const char* item_key = "morvish-item";

// The desktop's status-notifier host, the interface of the items it shows,
// and where the indicator library serves an item on the session bus.
constexpr const char* host_name = "org.kde.StatusNotifierWatcher";
constexpr const char* host_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path_prefix = "/org/ayatana/NotificationItem/";
// When an item that hasn't reached the host is looked at, doubled each time.
constexpr unsigned first_check_ms = 250;
constexpr unsigned most_checks = 6;

// The library's path for an id: each character but a letter or digit is "_".
std::string item_path(const std::string& id) {
  std::string out = item_path_prefix;
  for (char c : id) out += g_ascii_isalnum(c) ? c : '_';
  return out;
}

bool connected(AppIndicator* indicator) {
  gboolean value = FALSE;
  g_object_get(indicator, "connected", &value, nullptr);
  return value;
}

struct Check {
  Gtk* gtk;
  std::uint64_t item;
};

std::uint64_t item_number(GtkWidget* widget) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(widget), item_key)));
}

// Whether the desktop can have the older system tray at all: it is X11's,
// and a Wayland desktop has none.
bool system_tray_possible() {
#ifdef GDK_WINDOWING_WAYLAND
  return !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return true;
#endif
}

// The status-item library's item, but for its fallback to the older system
// tray where there can be none: GTK's status icon it would make there has
// no window to show in, and each thing the library does with the icon then
// is a Gtk-CRITICAL. The fallback is the one part of the item the library
// lets a subclass replace.
GtkStatusIcon* fallback_where_possible(AppIndicator* indicator) {
  if (!system_tray_possible()) return nullptr;
  auto* library = static_cast<AppIndicatorClass*>(g_type_class_peek_parent(APP_INDICATOR_GET_CLASS(indicator)));
  return library->fallback ? library->fallback(indicator) : nullptr;
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "MorvishIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) { static_cast<AppIndicatorClass*>(klass)->fallback = &fallback_where_possible; },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

// A new item, as app_indicator_new_with_path makes one.
AppIndicator* new_indicator(const std::string& id, const std::string& icon, const std::string& folder) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const char* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
  auto* indicator = APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category", category, "icon-name",
                                               icon.c_str(), "icon-theme-path", folder.c_str(), nullptr));
  g_type_class_unref(categories);
  return indicator;
}

std::string display_name() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return fmt::format("{} {}", name, value);
  }
  return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

}  // namespace

std::string escape_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

Gtk::Gtk(Options options) : options_(std::move(options)) {
  if (options_.icon_folder.empty()) options_.icon_folder = default_icon_folder();
}

std::expected<std::unique_ptr<Gtk>, std::string> Gtk::open(Options options) {
  static bool named = false;
  if (!std::exchange(named, true)) {
    if (!g_get_prgname()) g_set_prgname("morvish-tray");
    g_set_application_name("Morvish");
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(
        fmt::format("can't open the display ({}); MORVISH_UI=headless runs without one", display_name()));
  std::unique_ptr<Gtk> gtk(new Gtk(std::move(options)));
  if (const auto& icon = gtk->options_.window_icon; icon && !icon->rgba.empty()) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  gtk->session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  gtk->cancellable_ = g_cancellable_new();
  return gtk;
}

fs::path Gtk::default_icon_folder() { return fs::path(g_get_user_runtime_dir()) / "morvish" / "icons"; }

Gtk::~Gtk() {
  while (!statuses_.empty()) do_status_remove(statuses_.begin()->first);
  while (!menus_.empty()) drop_menu(NativeMenu{menus_.begin()->first});
  // Items in no menu: all handlers off first, as destroying an item
  // destroys the items of its submenu with it.
  for (auto& [number, node] : items_)
    if (node.activate) g_signal_handler_disconnect(node.widget, std::exchange(node.activate, 0));
  for (auto& [number, node] : items_) {
    gtk_widget_destroy(node.widget);
    g_object_unref(node.widget);
  }
  if (host_timer_) g_source_remove(host_timer_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (session_bus_) g_object_unref(session_bus_);
}

// ---- the pump -------------------------------------------------------------------

void Gtk::wait(std::optional<std::chrono::nanoseconds> timeout) {
  GMainContext* context = g_main_context_default();
  if (timeout && timeout->count() <= 0) {
    g_main_context_iteration(context, FALSE);
    return;
  }
  GSource* timer = nullptr;
  if (timeout) {
    // Rounded up to whole milliseconds, so the wait never ends early for it.
    auto ms = std::min<long long>((timeout->count() + 999'999) / 1'000'000, std::numeric_limits<guint>::max());
    timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
  }
  // One iteration: it returns once anything was handled, the timer came, or
  // wake() was called (also before it began).
  g_main_context_iteration(context, TRUE);
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}

void Gtk::wake() { g_main_context_wakeup(nullptr); }

// ---- icons --------------------------------------------------------------------------

void Gtk::do_set_accessory_app() {
  // No dock here: a program without windows shows nothing but its icon.
}

std::expected<std::string, std::string> Gtk::icon_name(const IconImage& icon) {
  for (const auto& known : icons_)
    if (known.image == icon) return known.name;

  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(fmt::format("the status-bar icon doesn't encode as PNG: {}", text));
  }
  std::string bytes(png, size);
  g_free(png);

  // Named by its content, so a file already there holds the same picture
  // and is written only once, also across runs.
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  std::string name = fmt::format("morvish-{:08x}", static_cast<std::uint32_t>(crc));
  fs::path file = options_.icon_folder / (name + ".png");
  if (auto made = agent::state_file::create_private_dir(options_.icon_folder); !made)
    return std::unexpected(fmt::format("can't make the folder for the status-bar icons {}: {}",
                                       agent::text::path_text(options_.icon_folder),
                                       agent::errors::system_text(made.error())));
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    if (auto written = agent::state_file::write_atomic(file, bytes); !written)
      return std::unexpected(fmt::format("can't write the status-bar icon {}: {}", agent::text::path_text(file),
                                         agent::errors::system_text(written.error())));
  }
  icons_.push_back({icon, name});
  return name;
}

std::expected<IconImage, std::string> Gtk::do_make_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                        std::uint32_t height) {
  std::uint64_t expected = std::uint64_t(width) * height * 4;
  if (width == 0 || height == 0 || width > 4096 || height > 4096 || rgba.size() != expected)
    return std::unexpected(
        fmt::format("the icon's {} bytes don't make {} x {} RGBA pixels", rgba.size(), width, height));
  IconImage image{std::move(rgba), width, height};
  if (auto name = icon_name(image); !name) return std::unexpected(name.error());
  return image;
}

std::optional<fs::path> Gtk::icon_file(const IconImage& icon) const {
  for (const auto& known : icons_)
    if (known.image == icon) return options_.icon_folder / (known.name + ".png");
  return std::nullopt;
}

// ---- menus ------------------------------------------------------------------------------

NativeMenu Gtk::do_create_menu() {
  NativeMenu menu{next_id_++};
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  menus_[menu.id] = widget;
  return menu;
}

NativeItem Gtk::do_create_item(const ItemSpec& spec) {
  NativeItem item{next_id_++};
  Node node;
  node.kind = spec.kind;
  node.text = spec.text;
  node.id = spec.id.value_or(fmt::format("native-{}", item.id));
  std::string label = escape_mnemonics(spec.text);
  switch (spec.kind) {
    case ItemKind::Plain: node.widget = gtk_menu_item_new_with_mnemonic(label.c_str()); break;
    case ItemKind::Check:
      node.widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(node.widget), spec.checked);
      break;
    case ItemKind::Separator: node.widget = gtk_separator_menu_item_new(); break;
    case ItemKind::Submenu:
      node.widget = gtk_menu_item_new_with_mnemonic(label.c_str());
      node.submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(node.widget), node.submenu);
      break;
  }
  g_object_ref_sink(node.widget);
  g_object_set_data(G_OBJECT(node.widget), item_key, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(item.id)));
  gtk_widget_set_sensitive(node.widget, spec.enabled);
  gtk_widget_show(node.widget);
  if (spec.kind == ItemKind::Plain || spec.kind == ItemKind::Check)
    node.activate = g_signal_connect(node.widget, "activate", G_CALLBACK(&Gtk::on_activate), this);
  items_[item.id] = std::move(node);
  return item;
}

void Gtk::on_activate(GtkWidget* widget, void* data) {
  auto* self = static_cast<Gtk*>(data);
  auto it = self->items_.find(item_number(widget));
  // The desktop may ask for an item the menu shows as disabled.
  if (it == self->items_.end() || !gtk_widget_is_sensitive(widget)) return;
  if (auto handler = self->click_handler_) handler(it->second.id);
}

std::expected<void, std::string> Gtk::do_append(NativeMenu menu, NativeItem item) {
  auto m = menus_.find(menu.id);
  auto i = items_.find(item.id);
  if (m == menus_.end() || i == items_.end()) return std::unexpected(std::string("no such menu or item"));
  if (i->second.attached) return std::unexpected(std::string("the item is in a menu already"));
  i->second.attached = true;
  gtk_menu_shell_append(GTK_MENU_SHELL(m->second), i->second.widget);
  menu_changed(m->second);
  return {};
}

std::expected<void, std::string> Gtk::do_append(NativeItem submenu, NativeItem item) {
  auto s = items_.find(submenu.id);
  auto i = items_.find(item.id);
  if (s == items_.end() || i == items_.end() || s->second.kind != ItemKind::Submenu)
    return std::unexpected(std::string("no such submenu or item"));
  if (i->second.attached || submenu == item) return std::unexpected(std::string("the item is in a menu already"));
  i->second.attached = true;
  gtk_menu_shell_append(GTK_MENU_SHELL(s->second.submenu), i->second.widget);
  menu_changed(s->second.submenu);
  return {};
}

void Gtk::do_set_text(NativeItem item, const std::string& text) {
  auto it = items_.find(item.id);
  if (it == items_.end() || it->second.kind == ItemKind::Separator) return;
  it->second.text = text;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), escape_mnemonics(text).c_str());
}

void Gtk::do_set_enabled(NativeItem item, bool enabled) {
  auto it = items_.find(item.id);
  if (it == items_.end()) return;
  gtk_widget_set_sensitive(it->second.widget, enabled);
}

void Gtk::do_set_checked(NativeItem item, bool checked) {
  auto it = items_.find(item.id);
  if (it == items_.end() || it->second.kind != ItemKind::Check) return;
  // Setting the mark emits "activate", as a click does: that is no click.
  auto* check = GTK_CHECK_MENU_ITEM(it->second.widget);
  if (it->second.activate) g_signal_handler_block(check, it->second.activate);
  gtk_check_menu_item_set_active(check, checked);
  if (it->second.activate) g_signal_handler_unblock(check, it->second.activate);
}

void Gtk::do_set_menu_click_handler(std::function<void(const std::string& id)> handler) {
  click_handler_ = std::move(handler);
}

GtkWidget* Gtk::root_of(GtkWidget* shell) const {
  while (GTK_IS_MENU(shell)) {
    GtkWidget* attached_to = gtk_menu_get_attach_widget(GTK_MENU(shell));
    GtkWidget* parent = attached_to ? gtk_widget_get_parent(attached_to) : nullptr;
    if (!parent) break;
    shell = parent;
  }
  return shell;
}

void Gtk::menu_changed(GtkWidget* shell) {
  // The exported copy of a menu follows its items' changes, not new items.
  GtkWidget* root = root_of(shell);
  for (auto& [number, status] : statuses_)
    if (menus_.contains(status.menu.id) && menus_[status.menu.id] == root) show_menu(status);
}

void Gtk::show_menu(Status& status) {
  auto m = menus_.find(status.menu.id);
  if (m == menus_.end()) return;
  app_indicator_set_menu(status.indicator, GTK_MENU(m->second));
  // The exported copy takes a new item's label as shown, where "__" is
  // already "_", and a changed label as given: giving the labels that hold
  // one again keeps the "_" escaped for the desktop.
  std::function<void(GtkWidget*)> relabel = [&](GtkWidget* shell) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l; l = l->next) {
      auto it = items_.find(item_number(GTK_WIDGET(l->data)));
      if (it == items_.end()) continue;
      if (it->second.kind != ItemKind::Separator && it->second.text.find('_') != std::string::npos)
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), escape_mnemonics(it->second.text).c_str());
      if (it->second.submenu) relabel(it->second.submenu);
    }
    g_list_free(children);
  };
  relabel(m->second);
}

void Gtk::drop_item(std::uint64_t number) {
  auto it = items_.find(number);
  if (it == items_.end()) return;
  Node node = std::move(it->second);
  items_.erase(it);
  if (node.submenu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(node.submenu));
    for (GList* l = children; l; l = l->next) drop_item(item_number(GTK_WIDGET(l->data)));
    g_list_free(children);
  }
  if (node.activate) g_signal_handler_disconnect(node.widget, node.activate);
  gtk_widget_destroy(node.widget);
  g_object_unref(node.widget);
}

void Gtk::drop_menu(NativeMenu menu) {
  auto it = menus_.find(menu.id);
  if (it == menus_.end()) return;
  GtkWidget* widget = it->second;
  menus_.erase(it);
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l; l = l->next) drop_item(item_number(GTK_WIDGET(l->data)));
  g_list_free(children);
  gtk_widget_destroy(widget);
  g_object_unref(widget);
}

// ---- the status-bar item ------------------------------------------------------------------

// The library says an item isn't connected when the host's name has no
// owner, also at once on its first look; at login the panel that owns it may
// come a moment later. The fallback is told of only when there is still no
// owner after a wait.
void Gtk::on_connection_changed(AppIndicator*, int connected, void* data) {
  auto* self = static_cast<Gtk*>(data);
  if (connected) {
    if (self->host_timer_) g_source_remove(std::exchange(self->host_timer_, 0));
    return;
  }
  if (self->fallback_logged_ || self->host_timer_) return;
  auto ms = std::min<long long>(self->options_.host_wait.count(), std::numeric_limits<guint>::max());
  self->host_timer_ = g_timeout_add(static_cast<guint>(std::max<long long>(ms, 0)), &Gtk::on_host_wait, self);
}

int Gtk::on_host_wait(void* data) {
  auto* self = static_cast<Gtk*>(data);
  self->host_timer_ = 0;
  // Without a session bus no host can ever show the item.
  if (!self->session_bus_) {
    self->log_fallback();
    return G_SOURCE_REMOVE;
  }
  // Asked of the bus now: an item the library didn't connect may still have
  // reached the host (see check_later).
  g_dbus_connection_call(
      self->session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", host_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        if (!cancelled && !reply) static_cast<Gtk*>(data)->log_fallback();
      },
      self);
  return G_SOURCE_REMOVE;
}

void Gtk::log_fallback() {
  if (std::exchange(fallback_logged_, true) || !options_.log) return;
  if (system_tray_possible())
    options_.log("no status-notifier host on this desktop: the icon falls back to the system tray, where there is one");
  else
    options_.log(
        "no status-notifier host on this desktop: the icon doesn't show (a Wayland desktop has no system tray to "
        "fall back to)");
}

std::expected<StatusItem, std::string> Gtk::do_create_status_item(const StatusItemSpec& spec) {
  if (!menus_.contains(spec.menu.id)) return std::unexpected(std::string("no such menu"));
  if (spec.icon.rgba.empty()) return std::unexpected(std::string("the status-bar item has no icon"));
  auto name = icon_name(spec.icon);
  if (!name) return std::unexpected(name.error());

  std::uint64_t number = next_id_++;
  std::string id =
      indicators_made_++ == 0 ? options_.indicator_id : fmt::format("{}-{}", options_.indicator_id, indicators_made_);
  std::string folder = options_.icon_folder.string();
  // Where there is no host the library falls back to the older system tray,
  // and looks for the icons' folder in the icon theme's search path with a
  // loop that reads on past the path's end when it isn't there: it is put
  // there first, as the library would put it.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** search = nullptr;
  gint searched = 0;
  gtk_icon_theme_get_search_path(theme, &search, &searched);
  if (std::none_of(search, search + searched, [&](const gchar* p) { return folder == p; }))
    gtk_icon_theme_append_search_path(theme, folder.c_str());
  g_strfreev(search);
  AppIndicator* indicator = new_indicator(id, *name, folder);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(&Gtk::on_connection_changed), this);
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  Status& status = statuses_[number] = Status{indicator, spec.menu, item_path(id)};
  show_menu(status);
  check_later(number);
  return StatusItem(this, number);
}

// The indicator library asks for the session bus and watches for the host's
// name at the same time, and registers the item with the host when the name
// shows up, through the bus it asked for. On a loaded machine the name can
// come first: the library then has no bus to ask the host on, and doesn't
// ask again while the host stays. An item not connected a while after it was
// made is registered here, once the library serves it; registering twice is
// harmless.
void Gtk::check_later(std::uint64_t item) {
  auto it = statuses_.find(item);
  if (it == statuses_.end() || it->second.check_timer || it->second.checks >= most_checks) return;
  it->second.check_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, first_check_ms << it->second.checks, &Gtk::on_check, new Check{this, item},
                         [](void* data) { delete static_cast<Check*>(data); });
}

int Gtk::on_check(void* data) {
  auto* check = static_cast<Check*>(data);
  auto it = check->gtk->statuses_.find(check->item);
  if (it != check->gtk->statuses_.end()) {
    it->second.check_timer = 0;
    check->gtk->check(check->item);
  }
  return G_SOURCE_REMOVE;
}

void Gtk::check(std::uint64_t item) {
  auto it = statuses_.find(item);
  if (it == statuses_.end() || !session_bus_ || connected(it->second.indicator)) return;
  ++it->second.checks;
  // Whether the library serves the item yet, asked over the bus as the host
  // would ask.
  g_dbus_connection_call(
      session_bus_, g_dbus_connection_get_unique_name(session_bus_), it->second.path.c_str(),
      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", item_interface, "Id"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Check> check(static_cast<Check*>(data));
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
          g_variant_unref(reply);
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        bool served = !error;
        g_clear_error(&error);
        if (cancelled) return;
        Gtk* gtk = check->gtk;
        auto it = gtk->statuses_.find(check->item);
        if (it == gtk->statuses_.end() || connected(it->second.indicator)) return;
        if (!served) return gtk->check_later(check->item);
        // Without a host this fails; the library registers itself when one
        // comes, its bus long there by then.
        g_dbus_connection_call(gtk->session_bus_, host_name, host_path, host_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", it->second.path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               gtk->cancellable_, nullptr, nullptr);
      },
      new Check{this, item});
}

void Gtk::do_status_set_menu(std::uint64_t item, NativeMenu menu) {
  auto it = statuses_.find(item);
  if (it == statuses_.end() || !menus_.contains(menu.id)) return;
  NativeMenu old = it->second.menu;
  it->second.menu = menu;
  show_menu(it->second);
  if (old != menu) drop_menu(old);
}

std::expected<void, std::string> Gtk::do_status_set_icon(std::uint64_t item, const IconImage& icon, bool) {
  auto it = statuses_.find(item);
  if (it == statuses_.end()) return std::unexpected(std::string("the status-bar item is gone"));
  if (icon.rgba.empty()) return std::unexpected(std::string("an empty icon"));
  auto name = icon_name(icon);
  if (!name) return std::unexpected(name.error());
  app_indicator_set_icon_full(it->second.indicator, name->c_str(), "Morvish");
  return {};
}

void Gtk::do_status_set_tooltip(std::uint64_t item, const std::string& text) {
  auto it = statuses_.find(item);
  if (it == statuses_.end()) return;
  app_indicator_set_title(it->second.indicator, text.c_str());
}

void Gtk::do_status_remove(std::uint64_t item) {
  auto it = statuses_.find(item);
  if (it == statuses_.end()) return;
  Status status = it->second;
  statuses_.erase(it);
  if (status.check_timer) g_source_remove(status.check_timer);
  app_indicator_set_status(status.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_signal_handlers_disconnect_by_data(status.indicator, this);
  g_object_unref(status.indicator);
  drop_menu(status.menu);
}

// ---- the rest ---------------------------------------------------------------------------------

std::expected<void, std::string> Gtk::do_set_app_menu(const std::vector<AppSubmenu>&) {
  // There is no application menu bar here; copying in a web view works by
  // its own key bindings.
  return {};
}

void Gtk::do_attach(LoopLink link) { *link_ = std::move(link); }

// ---- web windows --------------------------------------------------------------------------

std::expected<std::unique_ptr<WebWindow>, WebWindowError> Gtk::do_open_web_window(WebWindowSpec spec) {
  auto refused = [](std::string text) {
    return std::unexpected(WebWindowError{WebWindowError::Layer::WebView, std::move(text)});
  };
  if (!open_web_) {
    if (options_.web_module.empty()) return refused("this desktop has no web view");
    // Loaded once, for good: WebKit can't be unloaded.
    void* handle = ::dlopen(options_.web_module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char* why = ::dlerror();
      return refused(fmt::format("can't load Morvish's web view part {} ({}): reinstall Morvish",
                                 agent::text::path_text(options_.web_module), why ? why : "unknown error"));
    }
    // One of another build (replaced under the running program by an
    // update) is never called: it would take these types for others. It
    // stays loaded, and refused, until the program starts again, which is
    // then what mends it; a reinstall only when that doesn't.
    const auto* interface = static_cast<const std::uint32_t*>(::dlsym(handle, web_module_interface_name));
    if (!interface || *interface != web_module_interface)
      return refused(fmt::format(
          "Morvish's web view part {} is from another version: Quit and reopen Morvish, and reinstall it if that "
          "doesn't help",
          agent::text::path_text(options_.web_module)));
    auto open = reinterpret_cast<WebModuleOpen>(::dlsym(handle, web_module_open));
    if (!open)
      return refused(fmt::format("{} isn't Morvish's web view part: reinstall Morvish",
                                 agent::text::path_text(options_.web_module)));
    open_web_ = open;
  }
  const WindowId id{next_id_++};
  WebWindowHost host{id, [link = link_, id] { link->close_requested(id); }, options_.log, &Gtk::web_window_gone,
                     options_.show_web_window_anyway};
  OpenedWebWindow opened = refused("the web view part made no window");
  const WindowSize wanted{static_cast<int>(std::lround(spec.width)), static_cast<int>(std::lround(spec.height))};
  open_web_(spec, host, opened);
  // Its size where that fits, else the work area less its frame: the page
  // scrolls within.
  if (opened) keep_inside(window_of(id), wanted);
  return opened;
}

void Gtk::web_window_gone() {
  // Once what is still being torn down has run, and again a while later,
  // when WebKit has dropped what it lets go of by its own timers.
  auto give_back = [](gpointer) -> gboolean {
    agent::platform::release_free_memory();
    return G_SOURCE_REMOVE;
  };
  g_idle_add(give_back, nullptr);
  g_timeout_add_seconds(15, give_back, nullptr);
}

GtkWindow* Gtk::window_of(std::optional<WindowId> id) {
  if (!id) return nullptr;
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    auto number = reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(l->data), window_id_key));
    if (number != 0 && number == id->value) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

WebKitWebView* web_view_of(const WebWindow& window) {
  GtkWindow* toplevel = Gtk::window_of(window.id());
  GtkWidget* child = toplevel ? gtk_bin_get_child(GTK_BIN(toplevel)) : nullptr;
  return reinterpret_cast<WebKitWebView*>(child);
}

}  // namespace tray::platform

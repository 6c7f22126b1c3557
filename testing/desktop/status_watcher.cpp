/*
 * Serves a StatusNotifierWatcher on the session bus from a thread of its own, so a test can see
 * which status items register and drive their dbusmenu. The constructor starts serve and blocks
 * until taking the bus name succeeds or fails, or 10 s pass. serve publishes its context, loop and
 * connection under mutex_ and runs a private GLib loop until the destructor quits it. The bus
 * callbacks run on that thread and record items and updated labels under the mutex, while the
 * query methods make synchronous calls on the same connection from the caller's thread.
 */
#include "testing/desktop/status_watcher.h"

#include <chrono>

namespace testing_support {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Each synchronous call to an item gives up after 5 s.
constexpr int call_timeout_ms = 5000;

// Only interfaces[0] of this description is registered. RegisterStatusNotifierHost is accepted but
// changes nothing.
constexpr const char* watcher_xml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Returns the message and frees the error; a null error becomes "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Reads one (id, properties, children) node of a GetLayout reply and recurses into each child,
// which arrives wrapped in a variant. A property of an unexpected type keeps the item's default,
// unknown keys are skipped, and every reference taken is dropped before returning.
DbusMenuItem read_item(GVariant* layout) {
  DbusMenuItem item;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &item.id, &properties, &children);
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const char* key = nullptr;
  GVariant* value = nullptr;
  // "{&sv}" borrows the key but gives a new reference to the value, hence the unref on each pass.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string_view k(key);
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      item.type = g_variant_get_string(value, nullptr);
    else if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      item.label = g_variant_get_string(value, nullptr);
    else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      item.enabled = g_variant_get_boolean(value);
    else if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      item.visible = g_variant_get_boolean(value);
    else if (k == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      item.toggle_type = g_variant_get_string(value, nullptr);
    else if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
      item.toggle_state = g_variant_get_int32(value);
    g_variant_unref(value);
  }
  g_variant_unref(properties);
  GVariantIter each;
  g_variant_iter_init(&each, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&each))) {
    GVariant* inner = g_variant_get_variant(child);
    item.children.push_back(read_item(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  return item;
}

}  // namespace

// Drops each single underscore and turns a doubled one into one underscore: "_Open__file" becomes
// "Open_file", and a lone trailing underscore is dropped.
std::string without_mnemonics(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    }
  }
  return out;
}

std::string DbusMenuItem::shown_label() const { return without_mnemonics(label); }

StatusWatcher::StatusWatcher() {
  // The thread starts before the wait, and settle, called from that thread, is what ends the wait.
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  // On timeout the constructor settles the watcher itself, so a late name callback's settle
  // changes nothing and error_ keeps the timeout message.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return settled_; })) {
    settled_ = true;
    error_ = "the watcher didn't take its name within 10 s";
  }
}

// Quits the loop from inside its own thread, then joins; serve then releases the name,
// subscription, object and connection.
StatusWatcher::~StatusWatcher() {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    context = context_;
    loop = loop_;
  }
  // Runs once the loop does, so it can't come too early.
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  // Once join returns, no bus callback can still be using this object.
  thread_.join();
}

void StatusWatcher::serve() {
  // The context is private and made thread default, so the connection's and the name's callbacks
  // all run in this thread's loop.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    context_ = context;
    loop_ = loop;
  }
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  // The connection belongs to this watcher alone rather than being the process-wide shared one, so
  // closing it at the end affects nothing else.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = address ? g_dbus_connection_new_for_address_sync(
                                              address,
                                              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                              nullptr, nullptr, &error)
                                        : nullptr;
  g_free(address);
  // Without a bus the error is settled at once, but the loop still runs so the destructor's quit
  // has a loop to end and join returns.
  if (!connection) {
    settle("no session bus: " + take_error(error));
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return;
  }

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  // Static, because GDBus keeps this pointer while the object is registered; only method calls and
  // property gets are served.
  static const GDBusInterfaceVTable vtable = {&StatusWatcher::on_method, &StatusWatcher::on_property, nullptr, {}};
  guint registration =
      g_dbus_connection_register_object(connection, watcher_path, info->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(info);
  // Listens to every sender's dbusmenu signals on any path; on_signal keeps only
  // ItemsPropertiesUpdated.
  guint subscription =
      g_dbus_connection_signal_subscribe(connection, nullptr, menu_interface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &StatusWatcher::on_signal, this, nullptr);

  guint owner = 0;
  // After a failed registration no name is requested, so the constructor's wait ends with this
  // error.
  if (registration == 0) {
    settle("can't serve the watcher: " + take_error(error));
  } else {
    // DO_NOT_QUEUE makes a name already held elsewhere fail at once through the lost callback
    // instead of waiting in line.
    owner = g_bus_own_name_on_connection(
        connection, watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer data) { static_cast<StatusWatcher*>(data)->settle(std::nullopt); },
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<StatusWatcher*>(data)->settle(std::string("another watcher holds the name"));
        },
        this, nullptr);
  }

  {
    // Published only after setup, for the query methods' calls.
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  // The name's callbacks settle it, in this loop.
  g_main_loop_run(loop);
  // After the loop quits, teardown undoes setup in reverse order.
  if (owner) g_bus_unown_name(owner);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  if (registration) g_dbus_connection_unregister_object(connection, registration);
  // Closing can leave callbacks queued on this context; the loop below runs them before the
  // context is dropped.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  // Whatever the closing left to run.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(connection);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void StatusWatcher::on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
                              const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<StatusWatcher*>(data);
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  // Any other method, such as RegisterStatusNotifierHost, gets the same empty reply and changes
  // nothing.
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    // A path names an object of the caller; a bus name, that name's item.
    NotifierItem item =
        service[0] == '/' ? NotifierItem{sender, service} : NotifierItem{service, "/StatusNotifierItem"};
    {
      std::lock_guard lock(self->mutex_);
      // Duplicates are kept: an item that registers twice is listed twice.
      self->items_.push_back(item);
    }
    // The signal and the RegisteredStatusNotifierItems property both give the bus name and path
    // joined with no separator, for example ":1.5/StatusNotifierItem".
    std::string full = item.bus_name + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, watcher_path, watcher_name, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusWatcher::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError**, void* data) {
  auto* self = static_cast<StatusWatcher*>(data);
  std::string_view n(name);
  // Any other name is answered with the registered items, which is what
  // RegisteredStatusNotifierItems asks for.
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  // items() takes the mutex itself and returns a copy, so no lock is held while the array is
  // built.
  for (const auto& item : self->items()) {
    std::string full = item.bus_name + item.path;
    g_variant_builder_add(&builder, "s", full.c_str());
  }
  return g_variant_builder_end(&builder);
}

void StatusWatcher::on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GVariant* parameters, void* data) {
  auto* self = static_cast<StatusWatcher*>(data);
  // Other signals, and bodies that don't match the (updated, removed) form, are ignored; the
  // removed list is skipped.
  if (std::string_view(name) != "ItemsPropertiesUpdated" ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a(ia{sv})a(ias))")))
    return;
  std::vector<std::string> labels;
  GVariantIter* items = nullptr;
  g_variant_get(parameters, "(a(ia{sv})@a(ias))", &items, nullptr);
  gint32 id = 0;
  GVariantIter* properties = nullptr;
  while (g_variant_iter_next(items, "(ia{sv})", &id, &properties)) {
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(properties, "{&sv}", &key, &value)) {
      if (std::string_view(key) == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        labels.push_back(without_mnemonics(g_variant_get_string(value, nullptr)));
      g_variant_unref(value);
    }
    g_variant_iter_free(properties);
  }
  g_variant_iter_free(items);
  std::lock_guard lock(self->mutex_);
  // Labels are appended in the order they arrive, without mnemonics, and are never cleared.
  self->updated_labels_.insert(self->updated_labels_.end(), labels.begin(), labels.end());
}

// Only the first call counts; a later one, after a timeout or from a second name callback, is
// ignored.
void StatusWatcher::settle(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (settled_) return;
  settled_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

std::vector<NotifierItem> StatusWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<std::string> StatusWatcher::updated_labels() const {
  std::lock_guard lock(mutex_);
  return updated_labels_;
}

std::expected<std::string, std::string> StatusWatcher::property(const NotifierItem& item,
                                                                const std::string& name) const {
  // A watcher that failed to start answers every query with that failure.
  if (error_) return std::unexpected(*error_);
  GError* error = nullptr;
  // Properties.Get on the item, whose reply must be a single variant.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", item_interface, name.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      call_timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // A value that is neither a string nor an object path gives an empty string, not an error.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::expected<std::string, std::string> StatusWatcher::menu_path(const NotifierItem& item) const {
  auto path = property(item, "Menu");
  // An empty or "/" Menu path counts as no menu; a failed property call passes its own error
  // through.
  if (path && (path->empty() || *path == "/")) return std::unexpected(std::string("the item has no menu"));
  return path;
}

std::expected<DbusMenuItem, std::string> StatusWatcher::layout(const NotifierItem& item) const {
  auto path = menu_path(item);
  if (!path) return std::unexpected(path.error());
  GError* error = nullptr;
  // GetLayout from the root (id 0) at unlimited depth (-1) with every property. The reply is a
  // revision number followed by the layout, so the layout is child 1.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.bus_name.c_str(), path->c_str(), menu_interface, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  GVariant* root = g_variant_get_child_value(reply, 1);
  DbusMenuItem menu = read_item(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return menu;
}

std::expected<void, std::string> StatusWatcher::click(const NotifierItem& item, int id) const {
  auto path = menu_path(item);
  if (!path) return std::unexpected(path.error());
  GError* error = nullptr;
  // An Event call of kind "clicked" with int32 0 as data and timestamp 0. Any reply type is
  // accepted, and the reply is checked only for failure.
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, item.bus_name.c_str(), path->c_str(), menu_interface, "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace testing_support

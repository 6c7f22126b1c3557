// A stand-in for the desktop's status-notifier watcher and its host, on the
// session bus: status-bar items register with it, and a test reads an
// item's properties and its exported menu (com.canonical.dbusmenu) and
// clicks the menu's entries, as a desktop panel does.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A label as it shows where "_" marks a mnemonic: each "__" is one "_", and
// a single "_" doesn't show.
std::string without_mnemonics(std::string_view label);

// One entry of an exported menu, as GetLayout gives it.
struct DbusMenuItem {
  int id = 0;
  std::string type;   // "separator", or empty for a standard entry
  std::string label;  // as exported: "_" marks a mnemonic, "__" is one "_"
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark", "radio", or empty
  int toggle_state = -1;    // 0 off, 1 on, -1 neither
  std::vector<DbusMenuItem> children;

  // The label as a panel shows it.
  std::string shown_label() const;
};

// A registered item: the bus name it is on and its object's path.
struct NotifierItem {
  std::string bus_name;
  std::string path;
  bool operator==(const NotifierItem&) const = default;
};

class StatusWatcher {
 public:
  // Takes the watcher's name on the session bus on a connection of its own,
  // served by its own thread; error() says why it couldn't.
  StatusWatcher();
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  const std::optional<std::string>& error() const { return error_; }

  // The items registered so far, in order.
  std::vector<NotifierItem> items() const;

  // These block on a reply: never call them on the thread that serves the
  // item, or the reply never comes.
  // A string (or object path) property of the item.
  [[nodiscard]] std::expected<std::string, std::string> property(const NotifierItem& item,
                                                                 const std::string& name) const;
  // The item's whole menu, its root holding the entries.
  [[nodiscard]] std::expected<DbusMenuItem, std::string> layout(const NotifierItem& item) const;
  // A click on the menu's entry with this id, as a panel sends it.
  [[nodiscard]] std::expected<void, std::string> click(const NotifierItem& item, int id) const;

  // The labels that exported menus' ItemsPropertiesUpdated signals carried
  // so far, in order, as a panel shows them.
  std::vector<std::string> updated_labels() const;

 private:
  void serve();
  void settle(std::optional<std::string> error);
  [[nodiscard]] std::expected<std::string, std::string> menu_path(const NotifierItem& item) const;

  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, void* data);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                               const char* name, GError** error, void* data);
  static void on_signal(GDBusConnection*, const char* sender, const char* path, const char* interface, const char* name,
                        GVariant* parameters, void* data);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool settled_ = false;
  std::optional<std::string> error_;
  std::vector<NotifierItem> items_;
  std::vector<std::string> updated_labels_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace testing_support

// The desktop backend: GTK 3 for menus and dialogs, an Ayatana AppIndicator
// for the status-bar item (its menu exported over D-Bus to the desktop's
// status-notifier host), WebKitGTK for the web window (in a module of its
// own, loaded when the first web window opens), and the default GLib main
// context as the loop's pump. Everything but wake() runs on the thread that
// opened it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk_web.h"
#include "platform/ui.h"

// GTK's types, kept out of the users of this header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _WebKitWebView WebKitWebView;

namespace tray::platform {

// GTK's labels and the desktop's menu protocol both take a "_" for a
// mnemonic; doubled, it shows as itself.
std::string escape_mnemonics(std::string_view text);

// The web view of a web window this backend opened and has on hand; null
// for another's (tests).
WebKitWebView* web_view_of(const WebWindow& window);

class Gtk final : public Ui {
 public:
  struct Options {
    // Where the backend's own log lines go (the fallback without a host).
    std::function<void(const std::string&)> log;
    // The private folder the status-bar icons are written to as PNG files,
    // for the desktop's host to read; made with mode 0700.
    std::filesystem::path icon_folder;
    // What the desktop knows the status-bar item by.
    std::string indicator_id = "morvish";
    // The web windows' module (morvish-tray-webkit.so), loaded when the
    // first web window opens; none: there are no web windows.
    std::filesystem::path web_module;
    // A web window whose page hasn't been drawn within this long of being
    // asked to show is shown all the same, so that a page that never draws
    // can still be closed.
    std::chrono::milliseconds show_web_window_anyway{10'000};
    // The icon of every window and dialog, for the desktop's task bar and
    // title bars.
    std::optional<IconImage> window_icon;
    // How long the status-bar item waits for a status-notifier host once it
    // found none, before it says there is none: at login the desktop's panel
    // may come up after Morvish.
    std::chrono::milliseconds host_wait{10'000};
  };

  // Opens the desktop's display. Call it after blocking the signals that
  // other threads wait for: threads GTK starts keep the mask.
  [[nodiscard]] static std::expected<std::unique_ptr<Gtk>, std::string> open(Options options);

  // The icons' folder when none is given: "morvish/icons" in the user's
  // runtime folder (the cache folder without one).
  static std::filesystem::path default_icon_folder();

  ~Gtk() override;
  Gtk(const Gtk&) = delete;
  Gtk& operator=(const Gtk&) = delete;

  // Pump.
  void wait(std::optional<std::chrono::nanoseconds> timeout) override;
  void wake() override;

  // The PNG file an icon was written to, once made (tests).
  std::optional<std::filesystem::path> icon_file(const IconImage& icon) const;

  // The GTK window of a web window open in this process, if any.
  static GtkWindow* window_of(std::optional<WindowId> id);

 private:
  // Ui.
  void do_set_accessory_app() override;
  std::expected<IconImage, std::string> do_make_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height) override;
  NativeMenu do_create_menu() override;
  NativeItem do_create_item(const ItemSpec& spec) override;
  std::expected<void, std::string> do_append(NativeMenu menu, NativeItem item) override;
  std::expected<void, std::string> do_append(NativeItem submenu, NativeItem item) override;
  void do_set_text(NativeItem item, const std::string& text) override;
  void do_set_enabled(NativeItem item, bool enabled) override;
  void do_set_checked(NativeItem item, bool checked) override;
  void do_set_menu_click_handler(std::function<void(const std::string& id)> handler) override;
  std::expected<StatusItem, std::string> do_create_status_item(const StatusItemSpec& spec) override;
  MessageAnswer do_show_message(const MessageDialog& dialog) override;
  std::optional<std::filesystem::path> do_pick_folder(const FolderDialog& dialog) override;
  std::optional<std::filesystem::path> do_pick_save_file(const SaveDialog& dialog) override;
  std::vector<std::filesystem::path> do_pick_files(const OpenFilesDialog& dialog) override;
  std::expected<void, std::string> do_set_app_menu(const std::vector<AppSubmenu>& submenus) override;
  std::expected<std::unique_ptr<WebWindow>, WebWindowError> do_open_web_window(WebWindowSpec spec) override;
  void do_attach(LoopLink link) override;
  void do_status_set_menu(std::uint64_t item, NativeMenu menu) override;
  std::expected<void, std::string> do_status_set_icon(std::uint64_t item, const IconImage& icon,
                                                      bool as_template) override;
  void do_status_set_tooltip(std::uint64_t item, const std::string& text) override;
  void do_status_remove(std::uint64_t item) override;

  explicit Gtk(Options options);

  struct Node {
    ItemKind kind = ItemKind::Plain;
    GtkWidget* widget = nullptr;   // the menu item, one reference held
    GtkWidget* submenu = nullptr;  // a submenu's menu, owned by its item
    std::string text;              // as given, before escaping
    std::string id;                // what a click reports
    unsigned long activate = 0;    // the click handler's connection
    bool attached = false;
  };
  struct Status {
    AppIndicator* indicator = nullptr;
    NativeMenu menu;
    std::string path;     // the item's object on the session bus
    unsigned checks = 0;  // how often it was found not connected
    unsigned check_timer = 0;
  };
  struct Icon {
    IconImage image;
    std::string name;  // the file's name without ".png"
  };

  static void on_activate(GtkWidget* widget, void* data);
  static void on_connection_changed(AppIndicator* indicator, int connected, void* data);
  static int on_check(void* data);
  static int on_host_wait(void* data);

  [[nodiscard]] std::expected<std::string, std::string> icon_name(const IconImage& icon);
  void drop_menu(NativeMenu menu);
  void drop_item(std::uint64_t item);
  // Runs a dialog modal to its parent (none: on its own), at a size that
  // fits the work area of the parent's monitor (else the pointer's).
  static int run(GtkWidget* dialog, std::optional<WindowId> parent);
  // After a web window and its context are gone: the memory the allocator
  // holds free goes back to the system.
  static void web_window_gone();

  // The top-level menu a menu shell belongs to, through its submenu items.
  GtkWidget* root_of(GtkWidget* shell) const;
  void show_menu(Status& status);
  void check_later(std::uint64_t item);
  void check(std::uint64_t item);
  // Says, once, that no host shows the item and the library fell back.
  void log_fallback();
  void menu_changed(GtkWidget* shell);

  Options options_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, GtkWidget*> menus_;
  std::map<std::uint64_t, Node> items_;
  std::map<std::uint64_t, Status> statuses_;
  std::vector<Icon> icons_;
  WebModuleOpen open_web_ = nullptr;  // the web module's, once loaded
  std::function<void(const std::string&)> click_handler_;
  // The loop's link, shared with the windows, which may be made before the
  // loop is attached.
  std::shared_ptr<LoopLink> link_ = std::make_shared<LoopLink>();
  GDBusConnection* session_bus_ = nullptr;  // none without a session bus
  GCancellable* cancellable_ = nullptr;     // ends the bus calls still out
  std::uint64_t indicators_made_ = 0;
  unsigned host_timer_ = 0;  // the wait for a host, while one runs
  bool fallback_logged_ = false;
};

}  // namespace tray::platform

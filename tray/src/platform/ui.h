// What the application shows, behind one interface: the status-bar item with
// its icon, tooltip and native menu, message and file dialogs, the
// application menu and the web window. Each backend implements it together
// with the loop's Pump. Everything here runs on the loop's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/loop.h"

namespace tray::platform {

// An icon the status-bar layer accepted: RGBA rows from the top, no padding.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const IconImage&) const = default;
};

// A native menu, and an item of one (a plain or check item, a separator or a
// submenu). The values are the backend's; zero is none.
struct NativeMenu {
  std::uint64_t id = 0;
  bool operator==(const NativeMenu&) const = default;
};
struct NativeItem {
  std::uint64_t id = 0;
  bool operator==(const NativeItem&) const = default;
};

enum class ItemKind { Plain, Check, Separator, Submenu };

struct ItemSpec {
  ItemKind kind = ItemKind::Plain;
  std::string text;
  bool enabled = true;
  bool checked = false;
  // What a click on it reports. None: the menu gives an id of its own, which
  // no action of the application matches.
  std::optional<std::string> id;
};

struct StatusItemSpec {
  NativeMenu menu;
  IconImage icon;
  bool icon_is_template = true;
  std::string tooltip;
  bool menu_on_left_click = true;
};

class Ui;

// The status-bar item; dropping it takes it out of the status bar.
class StatusItem {
 public:
  StatusItem() = default;
  StatusItem(Ui* ui, std::uint64_t id) : ui_(ui), id_(id) {}
  StatusItem(StatusItem&& other) noexcept : ui_(std::exchange(other.ui_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  StatusItem& operator=(StatusItem&& other) noexcept;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;
  ~StatusItem();

  // Replaces the item's menu.
  void set_menu(NativeMenu menu);
  [[nodiscard]] std::expected<void, std::string> set_icon(const IconImage& icon, bool as_template);
  void set_tooltip(const std::string& text);

 private:
  Ui* ui_ = nullptr;
  std::uint64_t id_ = 0;
};

enum class MessageLevel { Info, Warning, Error };

// A modal message. `buttons` holds the buttons' labels; empty gives one OK
// button.
struct MessageDialog {
  MessageLevel level = MessageLevel::Info;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  std::optional<WindowId> parent;
};

// How a message dialog was closed: a plain answer of the dialog layer, or one
// of the labelled buttons.
struct MessageAnswer {
  enum class Kind { Ok, Cancel, Yes, No, Button };
  Kind kind = Kind::Ok;
  std::string label;  // the button's, for Kind::Button

  static MessageAnswer button(std::string label) { return {Kind::Button, std::move(label)}; }
  bool operator==(const MessageAnswer&) const = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct FolderDialog {
  std::string title;
  std::optional<std::filesystem::path> start;
  std::optional<WindowId> parent;
};

struct SaveDialog {
  std::string title;
  std::string file_name;  // proposed
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start;
  std::optional<WindowId> parent;
};

// Picks several existing files.
struct OpenFilesDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start;
  std::optional<WindowId> parent;
};

// The application menu's items are the system's own.
enum class StandardItem { CloseWindow, Copy, SelectAll };
struct AppSubmenu {
  std::string title;
  std::vector<StandardItem> items;
};

// The web window: a window holding a web view of the application's own page.
struct WebRequest {
  std::string method;
  std::string url;
};
struct WebResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct WebWindowSpec {
  std::string title;
  double width = 520;  // inner size, in points
  double height = 680;
  std::filesystem::path data_folder;  // the web context's own folder
  std::string scheme;                 // the custom scheme served by `serve`
  std::function<WebResponse(const WebRequest&)> serve;
  std::string start_url;
  // Whether a navigation may go ahead; new windows and downloads are always
  // refused, no website data is kept, swipe navigation is off.
  std::function<bool(const std::string& url)> allow_navigation;
  // A message the page posted (its body and the address of the page that
  // posted it). Runs on the loop's thread, also during a modal dialog.
  std::function<void(const std::string& body, const std::string& sender)> on_message;
};

struct WebWindowError {
  enum class Layer { Window, WebView };
  Layer layer = Layer::Window;
  std::string text;
  std::string display() const { return text; }
};

// How a script given to the page went: run, or why not.
using ScriptResult = std::expected<void, std::string>;

// An open web window; dropping it closes it, with its web view and context.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual WindowId id() const = 0;
  // Visible, out of the Dock when minimised, focused and in front.
  virtual void bring_forward() = 0;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // Has the page run the script. `done` gets the outcome once, on the loop's
  // thread: before this returns, or later where the web view evaluates
  // asynchronously; perhaps never once the window is gone.
  virtual void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) = 0;
};

// The checks every backend shares are made here, once, in the public calls;
// a backend implements the private do_ hooks.
class Ui : public Pump {
 public:
  // The application runs without a Dock icon.
  void set_accessory_app() {
    on_loop_thread("set_accessory_app");
    do_set_accessory_app();
  }

  // Icons: the layer refuses pixels that don't fit the size.
  [[nodiscard]] std::expected<IconImage, std::string> make_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                                std::uint32_t height) {
    on_loop_thread("make_icon");
    return do_make_icon(std::move(rgba), width, height);
  }

  // Native menus. Items are made, then appended to a menu or to a submenu
  // item; their text, enabled state and check mark change in place.
  NativeMenu create_menu() {
    on_loop_thread("create_menu");
    return do_create_menu();
  }
  NativeItem create_item(const ItemSpec& spec) {
    on_loop_thread("create_item");
    return do_create_item(spec);
  }
  [[nodiscard]] std::expected<void, std::string> append(NativeMenu menu, NativeItem item) {
    on_loop_thread("append");
    return do_append(menu, item);
  }
  [[nodiscard]] std::expected<void, std::string> append(NativeItem submenu, NativeItem item) {
    on_loop_thread("append");
    return do_append(submenu, item);
  }
  void set_text(NativeItem item, const std::string& text) {
    on_loop_thread("set_text");
    do_set_text(item, text);
  }
  void set_enabled(NativeItem item, bool enabled) {
    on_loop_thread("set_enabled");
    do_set_enabled(item, enabled);
  }
  void set_checked(NativeItem item, bool checked) {
    on_loop_thread("set_checked");
    do_set_checked(item, checked);
  }

  // The one process-wide handler of menu clicks, given the item's id. It runs
  // on the loop's thread, also while a modal dialog runs. A check item has
  // toggled its own mark by the time the handler runs.
  void set_menu_click_handler(std::function<void(const std::string& id)> handler) {
    on_loop_thread("set_menu_click_handler");
    do_set_menu_click_handler(std::move(handler));
  }

  [[nodiscard]] std::expected<StatusItem, std::string> create_status_item(const StatusItemSpec& spec) {
    on_loop_thread("create_status_item");
    return do_create_status_item(spec);
  }

  // Modal dialogs: each runs a nested wait in which native events (menu
  // clicks, page messages) are still handled, but the loop's handler is not
  // called again until the dialog returns.
  MessageAnswer show_message(const MessageDialog& dialog) {
    on_loop_thread("show_message");
    return do_show_message(dialog);
  }
  std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) {
    on_loop_thread("pick_folder");
    return do_pick_folder(dialog);
  }
  std::optional<std::filesystem::path> pick_save_file(const SaveDialog& dialog) {
    on_loop_thread("pick_save_file");
    return do_pick_save_file(dialog);
  }
  // Empty when cancelled.
  std::vector<std::filesystem::path> pick_files(const OpenFilesDialog& dialog) {
    on_loop_thread("pick_files");
    return do_pick_files(dialog);
  }

  // Installs the application's menu bar, replacing an earlier one.
  [[nodiscard]] std::expected<void, std::string> set_app_menu(const std::vector<AppSubmenu>& submenus) {
    on_loop_thread("set_app_menu");
    return do_set_app_menu(submenus);
  }

  [[nodiscard]] std::expected<std::unique_ptr<WebWindow>, WebWindowError> open_web_window(WebWindowSpec spec) {
    on_loop_thread("open_web_window");
    return do_open_web_window(std::move(spec));
  }

  // Hands the backend the loop it feeds its own events to (window close
  // requests, the system ending the application).
  void attach(LoopLink link) {
    on_loop_thread("attach");
    do_attach(std::move(link));
  }

 protected:
  Ui() = default;

 private:
  friend class StatusItem;

  // In debug builds, a call from another thread than the running loop's (or,
  // while no loop runs, the one that made the backend) ends the process with
  // the call's name: UI toolkits corrupt their state quietly when called so.
  void on_loop_thread([[maybe_unused]] const char* call) const {
#ifndef NDEBUG
    auto loop = loop_thread();
    if (std::this_thread::get_id() != (loop != std::thread::id() ? loop : made_on_)) off_loop_thread(call);
#endif
  }
  [[noreturn]] static void off_loop_thread(const char* call);

  void status_set_menu(std::uint64_t item, NativeMenu menu) {
    on_loop_thread("StatusItem::set_menu");
    do_status_set_menu(item, menu);
  }
  [[nodiscard]] std::expected<void, std::string> status_set_icon(std::uint64_t item, const IconImage& icon,
                                                                 bool as_template) {
    on_loop_thread("StatusItem::set_icon");
    return do_status_set_icon(item, icon, as_template);
  }
  void status_set_tooltip(std::uint64_t item, const std::string& text) {
    on_loop_thread("StatusItem::set_tooltip");
    do_status_set_tooltip(item, text);
  }
  void status_remove(std::uint64_t item) {
    on_loop_thread("StatusItem (dropped)");
    do_status_remove(item);
  }

  virtual void do_set_accessory_app() = 0;
  virtual std::expected<IconImage, std::string> do_make_icon(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                             std::uint32_t height) = 0;
  virtual NativeMenu do_create_menu() = 0;
  virtual NativeItem do_create_item(const ItemSpec& spec) = 0;
  virtual std::expected<void, std::string> do_append(NativeMenu menu, NativeItem item) = 0;
  virtual std::expected<void, std::string> do_append(NativeItem submenu, NativeItem item) = 0;
  virtual void do_set_text(NativeItem item, const std::string& text) = 0;
  virtual void do_set_enabled(NativeItem item, bool enabled) = 0;
  virtual void do_set_checked(NativeItem item, bool checked) = 0;
  virtual void do_set_menu_click_handler(std::function<void(const std::string& id)> handler) = 0;
  virtual std::expected<StatusItem, std::string> do_create_status_item(const StatusItemSpec& spec) = 0;
  virtual MessageAnswer do_show_message(const MessageDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> do_pick_folder(const FolderDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> do_pick_save_file(const SaveDialog& dialog) = 0;
  virtual std::vector<std::filesystem::path> do_pick_files(const OpenFilesDialog& dialog) = 0;
  virtual std::expected<void, std::string> do_set_app_menu(const std::vector<AppSubmenu>& submenus) = 0;
  virtual std::expected<std::unique_ptr<WebWindow>, WebWindowError> do_open_web_window(WebWindowSpec spec) = 0;
  virtual void do_attach(LoopLink link) = 0;
  virtual void do_status_set_menu(std::uint64_t item, NativeMenu menu) = 0;
  virtual std::expected<void, std::string> do_status_set_icon(std::uint64_t item, const IconImage& icon,
                                                              bool as_template) = 0;
  virtual void do_status_set_tooltip(std::uint64_t item, const std::string& text) = 0;
  virtual void do_status_remove(std::uint64_t item) = 0;

  std::thread::id made_on_ = std::this_thread::get_id();
};

}  // namespace tray::platform

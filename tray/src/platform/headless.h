// The backend without a screen: a real loop whose native events are tasks
// queued from any thread, menus held in memory with a log of the native
// operations made on them, and dialogs answered from a script. Tests drive
// it directly; as a program it writes what it would show to standard error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/line_follower.h"
#include "platform/ui.h"

namespace tray::platform {

// A scripted answer for the next dialog, by the dialog's kind. A folder or
// save answer without a path, and a files answer without files, cancel.
struct PickedFolder {
  std::optional<std::filesystem::path> folder;
};
struct PickedSaveFile {
  std::optional<std::filesystem::path> file;
};
struct PickedFiles {
  std::vector<std::filesystem::path> files;
};
using DialogAnswer = std::variant<MessageAnswer, PickedFolder, PickedSaveFile, PickedFiles>;

// Reads a script of answers, one a line: "ok", "cancel", "yes", "no",
// "button <label>", "folder [<path>]", "save [<path>]", "files [<path>\t...]".
// Blank lines and lines starting with '#' are skipped.
[[nodiscard]] std::expected<std::vector<DialogAnswer>, std::string> parse_answers(std::string_view script);

// A dialog as it was asked for.
using ShownDialog = std::variant<MessageDialog, FolderDialog, SaveDialog, OpenFilesDialog>;

// A native operation, logged so tests can tell a menu left alone from one
// updated in place or rebuilt.
enum class Op {
  MenuCreated,
  ItemCreated,
  ItemAppended,
  TextSet,
  EnabledSet,
  CheckedSet,
  StatusItemCreated,
  StatusMenuSet,
  StatusIconSet,
  StatusTooltipSet,
  StatusItemRemoved,
  AppMenuSet,
  AccessorySet,
};
struct Operation {
  Op op;
  std::string detail;
};

// A menu item as it is shown.
struct ShownItem {
  ItemKind kind = ItemKind::Plain;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string id;  // the text id, or the menu's own
  std::vector<ShownItem> children;
  std::uint64_t native = 0;  // the native item's number: kept while it changes in place
  bool operator==(const ShownItem&) const = default;
};

struct ShownStatus {
  std::vector<ShownItem> menu;
  IconImage icon;
  bool icon_is_template = true;
  std::string tooltip;
};

// A web window as it was made, and what it was given since.
struct ShownWebWindow {
  WindowId id;
  std::string title;
  double width = 0;
  double height = 0;
  std::filesystem::path data_folder;
  std::string scheme;
  std::string start_url;
  std::vector<std::string> scripts;  // evaluated, in order
  std::size_t brought_forward = 0;
  bool open = true;
};

// The view in a script that hands the page one, "window.morvishRender &&
// window.morvishRender(<view>);"; none for any other script.
std::optional<std::string> rendered_view(std::string_view script);

class Headless final : public Ui {
 public:
  struct Options {
    // Where what would be shown goes, one line each; none: nowhere.
    std::function<void(const std::string&)> echo;
    // A dialog with no answer queued waits for one (tests); otherwise it is
    // dismissed at once (OK for a single button, else cancel).
    bool hold_dialogs = false;
    std::vector<DialogAnswer> answers;
    // A file of menu clicks, one text id a line, read as it grows once
    // start_following() is called; lets a script drive the program.
    std::optional<std::filesystem::path> clicks;
    // Web windows can be made; without, making one fails as on a machine
    // with no desktop.
    bool web_windows = false;
    // A file of the page's messages, one JSON text a line, read as it grows
    // once start_following() is called: each is posted to the open web
    // window from its page's own address. Each view the page is given is
    // appended, one JSON text a line, to this file's name with ".views"
    // added. Turns web windows on; lets a script drive the Settings window.
    std::optional<std::filesystem::path> page;
  };

  Headless();
  explicit Headless(Options options);
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // For the program: echoes to standard error, takes its answers from the
  // file named by MORVISH_HEADLESS_ANSWERS, its clicks from the file named by
  // MORVISH_HEADLESS_CLICKS and the page's messages from the file named by
  // MORVISH_HEADLESS_PAGE, when they are set.
  [[nodiscard]] static std::expected<Options, std::string> options_from_environment();

  // Starts following the clicks file and the page's file, if there are
  // any: each line added to the one (a text id) becomes a click, to the
  // other a message of the page. Stops when the backend goes.
  void start_following();

  // Pump.
  void wait(std::optional<std::chrono::nanoseconds> timeout) override;
  void wake() override;

  // Native events, from any thread; they run on the loop's thread in order.
  // A click on the status menu's enabled item with this text id, as the user
  // makes it: a check item toggles its mark, then the click handler runs.
  void click(std::string id);
  // The system ends the application.
  void end_application();
  // Any task, run as a native event.
  void run_native(std::function<void()> task);
  // Queues the answer for a later dialog.
  void answer(DialogAnswer answer);
  // The page in the open web window posts a message (a native event), as
  // the page at `sender`; without one, from the page's own address.
  void post_page_message(std::string body, std::optional<std::string> sender = std::nullopt);
  // The page in the open web window goes to an address: whether its
  // navigation filter lets it; none without an open window. On the loop's
  // thread, or while no loop runs.
  std::optional<bool> navigate(const std::string& url);
  // A request on the open web window's own scheme, answered as the web view
  // would have it answered; none without an open window. Same thread rule.
  std::optional<WebResponse> request(const WebRequest& request);
  // The user closes the open web window: the loop gets its close request.
  void close_web_window();
  // Scripts given to the page from now on fail with this error (none: run).
  void fail_scripts(std::optional<std::string> error);

  // How many of the latest operations and dialogs are kept: a program left
  // running keeps a recent history, not everything since it started.
  static constexpr std::size_t history_limit = 4096;

  // What is shown, from any thread.
  std::optional<ShownStatus> status() const;
  std::vector<Operation> operations() const;
  std::size_t count(Op op) const;
  void clear_operations();
  std::vector<ShownDialog> dialogs() const;
  std::optional<std::vector<AppSubmenu>> app_menu() const;
  // Every web window made, in order.
  std::vector<ShownWebWindow> web_windows() const;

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

  struct Node {
    ItemSpec spec;
    std::string native_id;
    std::vector<std::uint64_t> children;  // a submenu's
    bool attached = false;
  };
  struct Status {
    std::uint64_t id = 0;
    NativeMenu menu;
    IconImage icon;
    bool icon_is_template = true;
    std::string tooltip;
  };

  // The native event queue and the wake-up, shared with other threads.
  std::optional<std::function<void()>> next_native();
  std::optional<DialogAnswer> next_answer();
  void echo(const std::string& line) const;

  // Under state_mutex_.
  void log(Op op, std::string detail);
  ShownItem shown(std::uint64_t item) const;
  std::vector<ShownItem> shown_menu(NativeMenu menu) const;
  void drop_menu(NativeMenu menu);
  void drop_item(std::uint64_t item);
  std::optional<std::uint64_t> find_in(const std::vector<std::uint64_t>& items, const std::string& id) const;
  const Status* current_status() const;
  std::string item_name(std::uint64_t item) const;

  // The web windows: what each was made with, its handlers while open.
  class Window;
  friend class Window;
  struct WebState {
    ShownWebWindow shown;
    WebWindowSpec spec;
  };
  WebState* web_state(WindowId id);
  WebState* open_web_state();
  void window_closed(WindowId id);
  void window_forward(WindowId id);
  std::string window_title(WindowId id) const;
  void window_set_title(WindowId id, const std::string& title);
  ScriptResult window_script(WindowId id, const std::string& script);
  void record_view(const std::string& view) const;

  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::deque<std::function<void()>> natives_;
  std::deque<DialogAnswer> answers_;

  mutable std::mutex state_mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Node> items_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> menus_;
  std::vector<Status> statuses_;      // in the order made; the last is on show
  std::deque<Operation> operations_;  // the latest history_limit
  std::deque<ShownDialog> dialogs_;   // the latest history_limit
  std::optional<std::vector<AppSubmenu>> app_menu_;
  std::function<void(const std::string&)> click_handler_;
  LoopLink link_;
  std::vector<WebState> web_windows_;
  std::optional<std::string> script_error_;

  // Last, so they stop before the rest goes.
  std::optional<LineFollower> clicks_follower_;
  std::optional<LineFollower> page_follower_;
};

}  // namespace tray::platform

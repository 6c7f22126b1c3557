// The desktop backend driven as a user and the desktop drive it: its menu
// read and clicked over D-Bus through a stand-in status-notifier watcher,
// its dialogs answered with key presses and through GTK's accessibility.
// GTK runs on the test's thread; what blocks on D-Bus runs on a helper
// thread while the test's thread keeps the main context going.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "criticals.h"
#include "icons.h"
#include "platform/gtk.h"
#include "testing/desktop/status_watcher.h"
#include "testing/desktop/system_tray.h"
#include "testing/desktop/window_manager.h"
#include "testing/desktop/x_display.h"
#include "testing/log_collector.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "ui_contract.h"

namespace tray::platform::desktop {

using namespace std::chrono_literals;
using testing_support::DbusMenuItem;
using testing_support::NotifierItem;
using testing_support::StatusWatcher;

// Runs tasks one after another on a thread of its own.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// The small laptop's desktops a test of what fits runs on, named.
inline auto both_desktops() {
  return ::testing::Values(testing_support::x::WindowManager::Kind::Xfwm4,
                           testing_support::x::WindowManager::Kind::WorkAreaOnly);
}
inline std::string desktop_name(const ::testing::TestParamInfo<testing_support::x::WindowManager::Kind>& info) {
  return info.param == testing_support::x::WindowManager::Kind::Xfwm4 ? "Xfwm4" : "WorkAreaOnly";
}

// The Welcome and the Settings window: the one web window, with a title and
// a view of its own (a fixture of the page's).
struct WhichWindow {
  const char* name;
  const char* title;
  const char* view;
};
inline constexpr WhichWindow welcome_window{"Welcome", "Welcome to Morvish", "golden-welcome.json"};
inline constexpr WhichWindow settings_window{"Settings", "Morvish settings", "golden-account-signed-out.json"};
inline std::string window_name(const ::testing::TestParamInfo<WhichWindow>& info) { return info.param.name; }
inline void PrintTo(const WhichWindow& which, std::ostream* out) { *out << which.title; }

// Whether a place on the screen lies inside an area, and how it reads in a
// message.
inline bool lies_inside(const testing_support::x::Place& r, const testing_support::x::Place& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}
inline std::string place_text(const testing_support::x::Place& r) {
  return fmt::format("{},{} {} x {}", r.x, r.y, r.width, r.height);
}

// The dialog on show, if any.
inline GtkWidget* open_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(windows);
  return found;
}

// The button showing this text, anywhere inside the widget.
inline GtkWidget* find_button(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) &&
      testing_support::without_mnemonics(gtk_button_get_label(GTK_BUTTON(widget))) == text)
    return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    struct Search {
      const std::string* text;
      GtkWidget** found;
    } search{&text, &found};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* s = static_cast<Search*>(data);
          if (!*s->found) *s->found = find_button(child, *s->text);
        },
        &search);
  }
  return found;
}

// A click through GTK's accessibility, as assistive software makes it.
inline bool press(GtkWidget* button) {
  return button && atk_action_do_action(ATK_ACTION(gtk_widget_get_accessible(button)), 0);
}

// A key pressed and released on the window (or widget with a window of
// its own), with these modifiers held, queued as the display's own events
// are.
inline bool key(GtkWidget* window, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
  GdkWindow* target = gtk_widget_get_window(window);
  if (!target) return false;
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count)) return false;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gdk_event_put(event);
    gdk_event_free(event);
  }
  g_free(keys);
  return true;
}

// Whether a file chooser still reads a folder: GTK shows its busy cursor on
// it meanwhile.
inline bool still_reading(GtkWidget* dialog) {
  GdkWindow* shown = gtk_widget_get_window(dialog);
  return shown && gdk_window_get_cursor(shown);
}

inline std::string current_folder(GtkWidget* dialog) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

inline std::vector<std::string> chosen_files(GtkWidget* dialog) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* l = names; l; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
  g_slist_free_full(names, g_free);
  std::sort(out.begin(), out.end());
  return out;
}

// The file chooser's list of files: the tree view whose rows hold files.
inline GtkTreeView* file_list(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) {
    GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
    for (int c = 0; model && c < gtk_tree_model_get_n_columns(model); ++c)
      if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) return GTK_TREE_VIEW(widget);
  }
  GtkTreeView* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto** f = static_cast<GtkTreeView**>(data);
          if (!*f) *f = file_list(child);
        },
        &found);
  }
  return found;
}

// Selects the rows of these files; false while they aren't all listed.
inline bool select_rows(GtkWidget* dialog, const std::vector<std::string>& paths) {
  GtkTreeView* view = file_list(dialog);
  if (!view) return false;
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  int column = 0;
  while (gtk_tree_model_get_column_type(model, column) != G_TYPE_FILE) ++column;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
  std::vector<GtkTreeIter> rows;
  GtkTreeIter iter;
  for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    GFile* file = nullptr;
    gtk_tree_model_get(model, &iter, column, &file, -1);
    if (!file) continue;
    gchar* path = g_file_get_path(file);
    if (path && std::find(paths.begin(), paths.end(), path) != paths.end()) rows.push_back(iter);
    g_free(path);
    g_object_unref(file);
  }
  if (rows.size() != paths.size()) return false;
  gtk_tree_selection_unselect_all(selection);
  for (auto& row : rows) gtk_tree_selection_select_iter(selection, &row);
  return true;
}

// Whether a realized window offers the task bar Morvish's icon.
inline bool carries_morvish_icon(GtkWidget* window) {
  auto icon = icons::rgba(0);
  return icon && testing_support::x::offers_icon(testing_support::x::x_window_of(window), static_cast<int>(icon->width),
                                                 static_cast<int>(icon->height), icon->pixels);
}

class GtkDriver {
 public:
  struct Options {
    bool watcher = true;  // without one, the desktop has no status-notifier host
    // The web windows' module: this build's, as the program gives it.
    std::filesystem::path web_module = MORVISH_WEB_MODULE;
    // How long a web window waits for its page before it shows all the same.
    std::chrono::milliseconds show_web_window_anyway = Gtk::Options{}.show_web_window_anyway;
    // How long an item waits for a host it didn't find.
    std::chrono::milliseconds host_wait = 100ms;
    // The display has no input seat: GTK's own critical for that is let
    // through.
    bool seatless = false;
    // The desktop has the older system tray: GTK's own critical as the
    // status icon goes into it is let through.
    bool system_tray = false;
  };

  GtkDriver() : GtkDriver(Options{}) {}
  explicit GtkDriver(Options options) {
    // Criticals are fatal here (on-a-desktop), but for the ones the
    // libraries make by themselves (criticals.h).
    static DesktopHas desktop;
    desktop = DesktopHas{.no_seat = options.seatless, .system_tray = options.system_tray};
    g_test_log_set_fatal_handler(
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer has) -> gboolean {
          return !known_library_critical(message, *static_cast<const DesktopHas*>(has));
        },
        &desktop);
    if (options.watcher) start_watcher();
    static int made = 0;
    Gtk::Options o;
    o.log = logged_.sink();
    o.host_wait = options.host_wait;
    o.icon_folder = dir_ / "icons";
    o.indicator_id = fmt::format("morvish-test-{}", ++made);
    o.web_module = options.web_module;
    o.show_web_window_anyway = options.show_web_window_anyway;
    // Morvish's icon, as the program gives it.
    auto icon = icons::rgba(0);
    if (!icon) throw std::runtime_error(icon.error().display());
    o.window_icon = IconImage{std::move(icon->pixels), icon->width, icon->height};
    auto gtk = Gtk::open(std::move(o));
    if (!gtk) throw std::runtime_error(gtk.error());
    ui_ = std::move(*gtk);
  }

  ~GtkDriver() {
    ui_.reset();
    // What the items' ends and the dialogs closed last left to run, until
    // the loop has nothing left to do.
    testing_support::wait_until([] { return !g_main_context_iteration(nullptr, FALSE); }, 10s, [] {});
  }

  // The desktop's watcher, and with it its host, taking its name now.
  void start_watcher() {
    watcher_ = std::make_unique<StatusWatcher>();
    if (watcher_->error()) throw std::runtime_error("no status-notifier watcher: " + *watcher_->error());
  }

  Gtk& ui() { return *ui_; }
  StatusWatcher& watcher() { return *watcher_; }
  std::vector<std::string> logged() const { return logged_.lines(); }
  std::filesystem::path icon_folder() const { return dir_ / "icons"; }

  // Runs f on the helper thread while the main context keeps running.
  template <class F>
  auto off_loop(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    worker_.post([task] { (*task)(); });
    contract::pump_until(
        *ui_, [&] { return result.wait_for(0s) == std::future_status::ready; }, 20s);
    return result.get();
  }

  // A status-bar item as the program makes one: an icon, and a menu with
  // an entry.
  std::expected<StatusItem, std::string> status_item() {
    auto icon = ui_->make_icon(std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16);
    if (!icon) return std::unexpected(icon.error());
    auto menu = ui_->create_menu();
    if (auto added = ui_->append(menu, ui_->create_item({ItemKind::Plain, "Quit Morvish", true, false, "quit"}));
        !added)
      return std::unexpected(added.error());
    return ui_->create_status_item({menu, *icon, true, "Morvish", true});
  }

  // The item registered last with the watcher.
  std::optional<NotifierItem> item() const {
    auto items = watcher_->items();
    if (items.empty()) return std::nullopt;
    return items.back();
  }

  std::optional<DbusMenuItem> layout() {
    return off_loop([this]() -> std::optional<DbusMenuItem> {
      auto item = this->item();
      if (!item) return std::nullopt;
      auto layout = watcher_->layout(*item);
      if (!layout) return std::nullopt;
      return *layout;
    });
  }

  std::optional<std::vector<contract::Entry>> menu() {
    auto root = layout();
    if (!root) return std::nullopt;
    return entries(root->children);
  }

  std::string property(const std::string& name) {
    return off_loop([&] {
      auto item = this->item();
      if (!item) return std::string("(no item)");
      auto value = watcher_->property(*item, name);
      return value ? *value : "(" + value.error() + ")";
    });
  }

  // Sent in the order made, without waiting for the reply.
  void click(const std::string& text) {
    worker_.post([this, text] {
      auto item = this->item();
      if (!item) {
        ADD_FAILURE() << "no status-bar item to click \"" << text << "\" in";
        return;
      }
      auto layout = watcher_->layout(*item);
      if (!layout) {
        ADD_FAILURE() << "can't read the menu to click \"" << text << "\": " << layout.error();
        return;
      }
      std::function<const DbusMenuItem*(const DbusMenuItem&)> find = [&](const DbusMenuItem& entry) {
        if (entry.shown_label() == text && entry.children.empty()) return &entry;
        for (const auto& child : entry.children)
          if (auto* found = find(child)) return found;
        return static_cast<const DbusMenuItem*>(nullptr);
      };
      const DbusMenuItem* entry = find(*layout);
      if (!entry) {
        ADD_FAILURE() << "no menu entry \"" << text << "\"";
        return;
      }
      if (auto sent = watcher_->click(*item, entry->id); !sent) ADD_FAILURE() << "the click failed: " << sent.error();
    });
  }

  // Answers the next dialog once it shows: look() sees it first, then
  // meanwhile() runs, then the answer is given once ready() holds.
  void answer_next(DialogAnswer answer, std::function<void()> meanwhile, std::function<bool()> ready,
                   std::function<void(GtkWidget*)> look = {}) {
    auto* state = new Answering{std::move(answer), std::move(meanwhile), std::move(ready), std::move(look),
                                std::chrono::steady_clock::now() + 10s};
    g_timeout_add(10, &GtkDriver::step, state);
  }

 private:
  struct Answering {
    DialogAnswer answer;
    std::function<void()> meanwhile;
    std::function<bool()> ready;
    std::function<void(GtkWidget*)> look;
    std::chrono::steady_clock::time_point deadline;
    int stage = 0;
  };

  static std::vector<contract::Entry> entries(const std::vector<DbusMenuItem>& items) {
    std::vector<contract::Entry> out;
    for (const auto& item : items) {
      if (!item.visible) continue;
      contract::Entry e;
      e.kind = item.type == "separator"          ? ItemKind::Separator
               : item.toggle_type == "checkmark" ? ItemKind::Check
               : !item.children.empty()          ? ItemKind::Submenu
                                                 : ItemKind::Plain;
      e.text = item.shown_label();
      e.enabled = item.enabled;
      e.checked = item.toggle_state == 1;
      e.children = entries(item.children);
      e.identity = static_cast<std::uint64_t>(item.id);
      out.push_back(std::move(e));
    }
    return out;
  }

  static gboolean step(gpointer data) {
    auto* a = static_cast<Answering*>(data);
    if (std::chrono::steady_clock::now() > a->deadline) {
      ADD_FAILURE() << "the dialog wasn't answered within 10 s (stage " << a->stage << ")";
      if (GtkWidget* dialog = open_dialog()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      delete a;
      return G_SOURCE_REMOVE;
    }
    GtkWidget* dialog = open_dialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    if (a->stage == 0) {
      if (a->look) a->look(dialog);
      if (a->meanwhile) a->meanwhile();
      a->stage = 1;
    }
    if (a->stage == 1) {
      if (a->ready && !a->ready()) return G_SOURCE_CONTINUE;
      a->stage = 2;
    }
    if (!give(dialog, a->answer, a->stage)) return G_SOURCE_CONTINUE;
    delete a;
    return G_SOURCE_REMOVE;
  }

  // Gives the answer, in steps where a file chooser needs time to load a
  // folder; true once given. A chooser is answered as a person does, once
  // its folder shows (known, and GTK's busy cursor off): GTK loses some of
  // what it read for one closed mid-read, which the leak checker would see.
  static bool give(GtkWidget* dialog, const DialogAnswer& answer, int& stage) {
    auto* chooser = GTK_IS_FILE_CHOOSER(dialog) ? GTK_FILE_CHOOSER(dialog) : nullptr;
    auto read = [&] { return !current_folder(dialog).empty() && !still_reading(dialog); };
    auto accept = [&] {
      return read() && press(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
    };
    // A chooser's text entry may hold the keyboard and keep Escape: its
    // Cancel button closes it all the same.
    auto dismiss = [&] {
      return chooser ? read() && press(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
                     : key(dialog, GDK_KEY_Escape);
    };
    if (auto* m = std::get_if<MessageAnswer>(&answer)) {
      switch (m->kind) {
        case MessageAnswer::Kind::Button: return press(find_button(dialog, m->label));
        case MessageAnswer::Kind::Ok: return key(dialog, GDK_KEY_Return);
        default: return dismiss();
      }
    }
    if (!chooser) return false;
    if (auto* f = std::get_if<PickedFolder>(&answer)) {
      if (!f->folder) return dismiss();
      if (stage == 2) gtk_file_chooser_set_current_folder(chooser, f->folder->c_str()), stage = 3;
      return current_folder(dialog) == f->folder->string() && accept();
    }
    if (auto* f = std::get_if<PickedSaveFile>(&answer)) {
      if (!f->file) return dismiss();
      if (stage == 2) {
        gtk_file_chooser_set_current_folder(chooser, f->file->parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, f->file->filename().c_str());
        stage = 3;
      }
      return current_folder(dialog) == f->file->parent_path().string() && accept();
    }
    const auto& files = std::get<PickedFiles>(answer).files;
    if (files.empty()) return dismiss();
    std::vector<std::string> wanted;
    for (const auto& file : files) wanted.push_back(file.string());
    std::sort(wanted.begin(), wanted.end());
    if (stage == 2) gtk_file_chooser_set_current_folder(chooser, files[0].parent_path().c_str()), stage = 3;
    // Several picked as a user does, row by row in the list of files.
    if (stage == 3 && current_folder(dialog) == files[0].parent_path().string() && select_rows(dialog, wanted))
      stage = 4;
    return stage == 4 && chosen_files(dialog) == wanted && accept();
  }

  testing_support::TempDir dir_;
  testing_support::LogCollector logged_;
  std::unique_ptr<StatusWatcher> watcher_;
  std::unique_ptr<Gtk> ui_;
  Worker worker_;
};

}  // namespace tray::platform::desktop

// The desktop backend as the desktop sees it: the status-bar item and its
// menu over D-Bus, its icons, and its dialogs.
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gtk_driver.h"
#include "icons.h"
#include "menu/contents.h"
#include "menu/render.h"
#include "platform/gtk_fit.h"
#include "testing/env_var.h"
#include "ui/app.h"
#include "ui/event.h"

namespace tray::platform::desktop {
namespace {

namespace fs = std::filesystem;
namespace svc = agent::service;
using contract::Entry;
using contract::pump_until;
using menu::Item;

// The entries a model shows.
std::vector<Entry> entries_of(const std::vector<Item>& items) {
  std::vector<Entry> out;
  for (const auto& item : items) {
    std::visit(
        [&](const auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, Item::Text>) out.push_back({ItemKind::Plain, it.label, false});
          else if constexpr (std::is_same_v<T, Item::Action>) out.push_back({ItemKind::Plain, it.label, it.enabled});
          else if constexpr (std::is_same_v<T, Item::Check>)
            out.push_back({ItemKind::Check, it.label, true, it.checked});
          else if constexpr (std::is_same_v<T, Item::Separator>) out.push_back({ItemKind::Separator, ""});
          else out.push_back({ItemKind::Submenu, it.label, true, false, entries_of(it.items)});
        },
        item.kind());
  }
  return out;
}

// The labels of the second list that differ from the first's, entry by entry.
std::vector<std::string> changed_labels(const std::vector<Entry>& was, const std::vector<Entry>& is) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(was.size(), is.size()); ++i) {
    if (was[i].text != is[i].text) out.push_back(is[i].text);
    auto inner = changed_labels(was[i].children, is[i].children);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

std::vector<std::uint64_t> identities(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> out;
  contract::identities(entries, out);
  return out;
}

svc::Snapshot uploading(std::uint64_t bytes) {
  svc::Snapshot s;
  s.account = svc::Account::SignedIn{"Aria_of_Silvermoon", true};
  s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", bytes};
  s.folder = svc::Folder::Logs{"/home/aria/Games/World of Warcraft/_retail_/Logs", agent::wow_folder::Source::usual()};
  return s;
}

std::vector<IconImage> make_icons(Ui& ui) {
  std::vector<IconImage> out;
  for (std::size_t n = 0; n < icons::count; ++n) {
    auto rgba = icons::rgba(n);
    EXPECT_TRUE(rgba);
    auto made = ui.make_icon(std::move(rgba->pixels), rgba->width, rgba->height);
    EXPECT_TRUE(made) << made.error();
    out.push_back(*made);
  }
  return out;
}

TEST(GtkMenu, TheMenuOverDbusShowsEachSnapshotChangedInPlaceOrRebuiltAsTheModelSays) {
  GtkDriver d;
  auto& ui = d.ui();
  auto icons = make_icons(ui);
  auto start = menu::starting();
  auto built = menu::build_menu(ui, start.items);
  auto item = ui.create_status_item({built.menu, icons[0], true, start.tooltip, true});
  ASSERT_TRUE(item) << item.error();
  std::optional<menu::Rendered> rendered = menu::Rendered{start, std::move(built.handles)};
  std::vector<std::string> lines;
  menu::Context context;
  context.version = "0.10.0";
  context.window_unavailable = true;  // the menu carries the settings, folder and all
  auto render = [&](const svc::Snapshot& s) {
    menu::render_menu({ui, &*item, rendered, icons, [&](const std::string& l) { lines.push_back(l); }}, false, &s,
                      context);
    return entries_of(menu::build(s, context).items);
  };
  auto shows = [&](const std::vector<Entry>& wanted) {
    return pump_until(ui, [&] { return contract::looks_like(d.menu(), wanted); });
  };
  ASSERT_TRUE(shows(entries_of(start.items))) << contract::describe(d.menu());
  EXPECT_EQ(d.property("Title"), "Morvish");

  auto first = render(uploading(1024));
  ASSERT_TRUE(shows(first)) << contract::describe(d.menu());
  EXPECT_NE(contract::describe(d.menu()).find("/_retail_/Logs"), std::string::npos) << "an underscore shows as it is";
  EXPECT_EQ(d.property("Title"), menu::build(uploading(1024), context).tooltip);
  auto before = identities(*d.menu());

  // Only a byte count: the same entries, one label changed.
  auto second = render(uploading(4096));
  auto changed = changed_labels(first, second);
  ASSERT_FALSE(changed.empty());
  ASSERT_TRUE(shows(second)) << contract::describe(d.menu());
  EXPECT_EQ(identities(*d.menu()), before) << "updated in place";
  // The exported menu answers with its items as they are at once, and tells
  // of their changes in a signal sent once it is idle: a panel that keeps a
  // copy hears of the new label too.
  EXPECT_TRUE(pump_until(ui,
                         [&] {
                           auto heard = d.watcher().updated_labels();
                           return std::ranges::all_of(changed,
                                                      [&](const auto& l) { return std::ranges::count(heard, l) > 0; });
                         }))
      << "no property update carried \"" << changed.front() << "\"";

  // Paused: a label, a mark, the icon and the title, still in place.
  auto paused = uploading(4096);
  paused.upload = svc::Upload::Off{};
  ASSERT_TRUE(shows(render(paused))) << contract::describe(d.menu());
  EXPECT_EQ(identities(*d.menu()), before);
  EXPECT_EQ(d.property("IconName"),
            ui.icon_file(icons.at(static_cast<std::size_t>(menu::build(paused, context).icon)))->stem().string());

  // A problem adds a line: a new menu.
  auto problem = paused;
  problem.problem = svc::Problem::other("the archive folder can't be made");
  ASSERT_TRUE(shows(render(problem))) << contract::describe(d.menu());
  for (auto id : identities(*d.menu())) EXPECT_EQ(std::count(before.begin(), before.end(), id), 0);
  EXPECT_TRUE(lines.empty());
}

TEST(GtkMenu, AClickOverDbusReachesTheLoopAsAMenuClickAndTheAppsMarkHolds) {
  GtkDriver d;
  auto& ui = d.ui();
  auto icons = make_icons(ui);
  platform::EventLoop<ui::UserEvent> loop(ui);
  auto dialog_open = std::make_shared<std::atomic<bool>>(true);
  ui::listen_for_menu_clicks(ui, loop.proxy(), dialog_open);

  menu::Context context;
  context.version = "0.10.0";
  context.window_unavailable = true;
  auto model = menu::build(uploading(1), context);
  auto built = menu::build_menu(ui, model.items);
  auto item = ui.create_status_item({built.menu, icons[0], true, model.tooltip, true});
  ASSERT_TRUE(item);
  menu::Rendered rendered{model, std::move(built.handles)};

  std::vector<std::string> clicked;
  loop.run([&](platform::Event<ui::UserEvent>&& event, platform::ControlFlow& flow) {
    if (std::holds_alternative<platform::Init>(event)) {
      ASSERT_TRUE(pump_until(ui, [&] { return contract::looks_like(d.menu(), entries_of(model.items)); }))
          << contract::describe(d.menu());
      // While a dialog is open, one that opens another is dropped.
      d.click("Change folder\u2026");
      d.click("Upload my combat log");
      d.click("Quit Morvish");
      return;
    }
    auto* user = std::get_if<ui::UserEvent>(&event);
    if (!user) return;
    if (auto* click = user->get_if<ui::UserEvent::MenuClicked>()) {
      clicked.push_back(click->id);
      // The check item marked itself; the application puts its model back.
      if (click->id == "toggle-upload") menu::refresh_items(ui, rendered.handles, rendered.model.items);
      if (click->id == "quit") flow.exit(0);
    }
  });
  EXPECT_EQ(clicked, (std::vector<std::string>{"toggle-upload", "quit"}));
  EXPECT_TRUE(pump_until(ui, [&] { return contract::looks_like(d.menu(), entries_of(model.items)); }))
      << "the mark is the model's again: " << contract::describe(d.menu());
}

TEST(GtkIcons, EachIconIsWrittenOnceAsAPrivatePngTheDesktopFindsAndTheTooltipIsTheTitle) {
  GtkDriver d;
  auto& ui = d.ui();
  auto icons = make_icons(ui);
  struct stat folder {};
  ASSERT_EQ(::stat(d.icon_folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  std::vector<fs::path> files;
  for (const auto& icon : icons) {
    auto file = ui.icon_file(icon);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), d.icon_folder());
    files.push_back(*file);
    // The file holds the same picture.
    GError* error = nullptr;
    GdkPixbuf* read = gdk_pixbuf_new_from_file(file->c_str(), &error);
    ASSERT_TRUE(read) << error->message;
    ASSERT_EQ(gdk_pixbuf_get_width(read), 32);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(read), 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(read);
    int stride = gdk_pixbuf_get_rowstride(read);
    for (std::uint32_t row = 0; row < icon.height; ++row)
      ASSERT_TRUE(std::equal(icon.rgba.begin() + row * icon.width * 4, icon.rgba.begin() + (row + 1) * icon.width * 4,
                             pixels + row * stride))
          << "row " << row;
    g_object_unref(read);
  }
  EXPECT_EQ(std::set<fs::path>(files.begin(), files.end()).size(), 4u);

  // Made again, by this backend or the next run's: the file stays as it is.
  struct stat was {};
  ASSERT_EQ(::stat(files[1].c_str(), &was), 0);
  {
    Gtk::Options options;
    options.icon_folder = d.icon_folder();
    auto again = Gtk::open(options);
    ASSERT_TRUE(again);
    auto rgba = icons::rgba(1);
    ASSERT_TRUE((*again)->make_icon(std::move(rgba->pixels), rgba->width, rgba->height));
    EXPECT_EQ((*again)->icon_file(icons[1]), files[1]);
  }
  struct stat is {};
  ASSERT_EQ(::stat(files[1].c_str(), &is), 0);
  EXPECT_EQ(is.st_ino, was.st_ino) << "not written again";

  auto menu = ui.create_menu();
  ASSERT_TRUE(ui.append(menu, ui.create_item({ItemKind::Plain, "Quit Morvish", true, false, "quit"})));
  auto item = ui.create_status_item({menu, icons[0], true, "Morvish", true});
  ASSERT_TRUE(item);
  ASSERT_TRUE(pump_until(ui, [&] { return d.item().has_value(); }));
  EXPECT_EQ(d.property("IconThemePath"), d.icon_folder().string());
  EXPECT_EQ(d.property("IconName"), files[0].stem().string());
  EXPECT_EQ(d.property("Title"), "Morvish");

  ASSERT_TRUE(item->set_icon(icons[3], true));
  item->set_tooltip("Morvish: Can't reach Morvish. Retrying");
  EXPECT_EQ(d.property("IconName"), files[3].stem().string());
  EXPECT_EQ(d.property("Title"), "Morvish: Can't reach Morvish. Retrying");
  EXPECT_EQ(d.property("Status"), "Active");
}

TEST(GtkIcons, AFolderThatCantBeMadeRefusesTheIcon) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "icons", "a file in the folder's place");
  Gtk::Options options;
  options.icon_folder = dir / "icons";
  auto ui = Gtk::open(options);
  ASSERT_TRUE(ui);
  auto made = (*ui)->make_icon(std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find((dir / "icons").string()), std::string::npos) << made.error();
  EXPECT_FALSE((*ui)->make_icon(std::vector<std::uint8_t>(10), 16, 16));
}

TEST(GtkIcons, WithoutAStatusNotifierHostTheIconFallsBackAndSaysSoOnce) {
  testing_support::TempDir dir;
  // A desktop with no session bus at all, and one whose session bus has no
  // host on it (after it: GLib keeps a bus it connected to for the process).
  const std::pair<const char*, std::optional<std::string>> desktops[] = {
      {"no session bus", "unix:path=" + (dir / "no-bus").string()},
      {"no host", std::nullopt},
  };
  for (const auto& [name, bus] : desktops) {
    SCOPED_TRACE(name);
    std::optional<testing_support::EnvVar> no_bus;
    if (bus) {
      no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", *bus);
      GDBusConnection* connected = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (connected) g_object_unref(connected);
      ASSERT_FALSE(connected) << "an earlier test's session bus is still held";
    }
    GtkDriver d(GtkDriver::Options{.watcher = false});
    auto& ui = d.ui();
    auto first = d.status_item();
    ASSERT_TRUE(first) << "made all the same";
    ASSERT_TRUE(pump_until(ui, [&] { return !d.logged().empty(); }));
    auto second = d.status_item();
    ASSERT_TRUE(second);
    ui.wait(300ms);
    pump_until(
        ui, [] { return false; }, 300ms);
    EXPECT_EQ(d.logged(), std::vector<std::string>{"no status-notifier host on this desktop: the icon falls back to "
                                                   "the system tray, where there is one"});
  }
}

// The library's fallback for an item no host shows: an icon in the older
// system tray, a window of its own.
bool fell_back() {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = windows; l; l = l->next) found = found || std::string(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
  g_list_free(windows);
  return found;
}

TEST(GtkIcons, AHostThatComesAfterTheIconWasMadeShowsItWithoutAWordOfAFallback) {
  // As at login, when the desktop's panel comes up after Morvish.
  GtkDriver d(GtkDriver::Options{.watcher = false, .host_wait = 1h});
  auto& ui = d.ui();
  auto item = d.status_item();
  ASSERT_TRUE(item) << item.error();
  // The library found no host and fell back.
  ASSERT_TRUE(pump_until(ui, fell_back));
  d.start_watcher();
  ASSERT_TRUE(pump_until(ui, [&] { return d.item().has_value(); }));
  EXPECT_EQ(d.property("Title"), "Morvish");
  EXPECT_EQ(d.logged(), std::vector<std::string>{});
}

// Whether the tray shows the icon of the item no host shows.
bool in_the_system_tray(const testing_support::x::SystemTray& tray) {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = windows; l; l = l->next)
    if (std::string(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon" && gtk_widget_get_realized(GTK_WIDGET(l->data)))
      found = found || tray.shows(testing_support::x::x_window_of(GTK_WIDGET(l->data)));
  g_list_free(windows);
  return found;
}

gboolean on_tray_icon_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer mapped) {
  if (std::string(G_OBJECT_TYPE_NAME(g_value_get_object(values))) == "GtkTrayIcon") *static_cast<bool*>(mapped) = true;
  return TRUE;
}

TEST(GtkIcons, OnADesktopWithOnlyTheOlderSystemTrayTheIconShowsThere) {
  testing_support::x::SystemTray tray;
  ASSERT_FALSE(tray.error()) << *tray.error();
  GtkDriver d(GtkDriver::Options{.watcher = false, .system_tray = true});
  auto& ui = d.ui();
  // The tray maps the icon's window: once GTK has heard of that, it has
  // said what it says of it.
  bool mapped = false;
  const guint map_event = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(map_event, 0, &on_tray_icon_mapped, &mapped, nullptr);
  auto item = d.status_item();
  ASSERT_TRUE(item) << item.error();
  EXPECT_TRUE(pump_until(
      ui, [&] { return in_the_system_tray(tray) && mapped && !d.logged().empty(); }, 20s))
      << "shown in the tray: " << in_the_system_tray(tray) << ", mapped: " << mapped
      << ", lines logged: " << d.logged().size();
  g_signal_remove_emission_hook(map_event, hook);
  EXPECT_EQ(d.logged(), std::vector<std::string>{"no status-notifier host on this desktop: the icon falls back to "
                                                 "the system tray, where there is one"});
}

// ---- dialogs --------------------------------------------------------------------------

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  // The buttons' row, found through the first button given.
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  if (!first) first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* area = first ? gtk_widget_get_parent(first) : nullptr;
  if (!area) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_BUTTON(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      out.push_back(testing_support::without_mnemonics(gtk_button_get_label(GTK_BUTTON(l->data))));
  g_list_free(children);
  return out;
}

std::string property_text(GtkWidget* widget, const char* name) {
  gchar* value = nullptr;
  g_object_get(widget, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

TEST(GtkDialogs, AMessageShowsItsTitleTextAndButtonsTheFirstOnTheRightAndTakenByReturn) {
  GtkDriver d;
  auto& ui = d.ui();
  std::string title, primary, secondary;
  std::vector<std::string> buttons;
  GtkMessageType type{};
  d.answer_next(MessageAnswer{MessageAnswer::Kind::Ok}, {}, {}, [&](GtkWidget* dialog) {
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    primary = property_text(dialog, "text");
    secondary = property_text(dialog, "secondary-text");
    buttons = button_labels(dialog);
    g_object_get(dialog, "message-type", &type, nullptr);
  });
  // Return takes the default button: the first one given.
  auto answer = ui.show_message({MessageLevel::Warning,
                                 "Install the Morvish logging addon?",
                                 "It goes into /games/_retail_/Interface/AddOns.\n\n<b>Not bold</b>",
                                 {"Install_now", "Cancel"}});
  EXPECT_EQ(answer, MessageAnswer::button("Install_now"));
  EXPECT_EQ(title, "Install the Morvish logging addon?");
  EXPECT_EQ(primary, title);
  EXPECT_EQ(secondary, "It goes into /games/_retail_/Interface/AddOns.\n\n<b>Not bold</b>") << "plain text";
  EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Install_now"}));
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);

  d.answer_next(MessageAnswer{MessageAnswer::Kind::Ok}, {}, {}, [&](GtkWidget* dialog) {
    buttons = button_labels(dialog);
    g_object_get(dialog, "message-type", &type, nullptr);
  });
  EXPECT_EQ(ui.show_message({MessageLevel::Error, "Morvish", "Morvish can't start: no settings folder", {}}).kind,
            MessageAnswer::Kind::Ok);
  EXPECT_EQ(buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  // Closed without a button: OK is all it could say.
  d.answer_next(MessageAnswer{MessageAnswer::Kind::Cancel}, {}, {});
  EXPECT_EQ(ui.show_message({MessageLevel::Info, "Morvish", "Morvish is already running.", {}}).kind,
            MessageAnswer::Kind::Ok);
}

TEST(GtkDialogs, FileDialogsStartWhereAskedProposeTheNameAndFilterByExtensionInAnyCase) {
  GtkDriver d;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  fs::create_directories(dir / "Downloads");

  std::string title, folder, name;
  std::vector<std::string> filters;
  bool zip = false, upper_zip = false, text = false, multiple = true;
  GtkFileChooserAction action{};
  auto look = [&](GtkWidget* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    action = gtk_file_chooser_get_action(chooser);
    multiple = gtk_file_chooser_get_select_multiple(chooser);
    // Known once the chooser has taken it in.
    pump_until(
        ui, [&] { return !current_folder(dialog).empty(); }, 5s);
    folder = current_folder(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* current = gtk_file_chooser_get_current_name(chooser);
      name = current ? current : "";
      g_free(current);
    }
    filters.clear();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* l = list; l; l = l->next) {
      auto* filter = GTK_FILE_FILTER(l->data);
      filters.push_back(gtk_file_filter_get_name(filter));
      auto takes = [&](const char* file) {
        GtkFileFilterInfo info{GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME), nullptr, nullptr, file, nullptr};
        return static_cast<bool>(gtk_file_filter_filter(filter, &info));
      };
      zip = takes("Morvish-logs.zip");
      upper_zip = takes("MORVISH.ZIP");
      text = takes("notes.txt");
    }
    g_slist_free(list);
  };

  d.answer_next(PickedSaveFile{}, {}, {}, look);
  EXPECT_FALSE(ui.pick_save_file({"Save Morvish's log file for support",
                                  "Morvish-logs-0.10.0-20251203-2015.zip",
                                  {{"Zip archive", {"zip"}}},
                                  dir / "Downloads",
                                  {}}));
  EXPECT_EQ(title, "Save Morvish's log file for support");
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(folder, (dir / "Downloads").string());
  EXPECT_EQ(name, "Morvish-logs-0.10.0-20251203-2015.zip");
  EXPECT_EQ(filters, std::vector<std::string>{"Zip archive"});
  EXPECT_TRUE(zip);
  EXPECT_TRUE(upper_zip);
  EXPECT_FALSE(text);

  d.answer_next(PickedFolder{}, {}, {}, look);
  EXPECT_FALSE(
      ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path(), {}}));
  EXPECT_EQ(title, "Choose the World of Warcraft folder (or its _retail_ or Logs folder)");
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(folder, dir.path().string());

  d.answer_next(PickedFiles{}, {}, {}, look);
  EXPECT_TRUE(ui.pick_files({"Choose combat logs to upload", {{"Combat logs", {"txt"}}}, dir.path(), {}}).empty());
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(multiple);
  EXPECT_EQ(filters, std::vector<std::string>{"Combat logs"});
  EXPECT_TRUE(text);
  EXPECT_FALSE(zip);
}

// Without a folder to start in, or with one that is gone, each file dialog
// opens at home, never on the list of recent files, where nothing can be
// chosen: the folder dialog's Select works at once, and a path typed there
// and taken with Return is the folder chosen.
TEST(GtkDialogs, FileDialogsWithoutAFolderToStartInOpenAtHomeAndTakeATypedPath) {
  GtkDriver d;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  fs::create_directories(dir / "Logs");
  const std::string home = g_get_home_dir();

  std::string opened_at;
  bool can_choose = false;
  auto look = [&](GtkWidget* dialog) {
    opened_at.clear();
    pump_until(
        ui, [&] { return !(opened_at = current_folder(dialog)).empty(); }, 5s);
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) return;
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    can_choose = accept && pump_until(
                               ui, [&] { return gtk_widget_is_sensitive(accept); }, 5s);
  };
  for (const std::optional<fs::path>& start : {std::optional<fs::path>{}, std::optional{dir / "gone"}}) {
    SCOPED_TRACE(start ? "a folder that is gone" : "none");
    d.answer_next(PickedFolder{}, {}, {}, look);
    EXPECT_FALSE(ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", start}));
    EXPECT_EQ(opened_at, home);
    EXPECT_TRUE(can_choose);
    d.answer_next(PickedSaveFile{}, {}, {}, look);
    EXPECT_FALSE(ui.pick_save_file({"Save Morvish's log file for support", "Morvish-logs.zip", {}, start}));
    EXPECT_EQ(opened_at, home);
    d.answer_next(PickedFiles{}, {}, {}, look);
    EXPECT_TRUE(ui.pick_files({"Choose combat logs to upload", {}, start}).empty());
    EXPECT_EQ(opened_at, home);
  }

  // The user types the path where the dialog opened and presses Return;
  // a dialog that doesn't take it is closed after a while.
  struct Typing {
    std::string path;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 10s;
    bool typed = false;
  } typing{(dir / "Logs").string()};
  const guint typist = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Typing*>(data);
        GtkWidget* dialog = open_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        if (std::chrono::steady_clock::now() > t.deadline) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        } else if (!t.typed && !current_folder(dialog).empty()) {
          testing_support::x::type_into(testing_support::x::x_window_of(dialog), t.path + "\n");
          t.typed = true;
        }
        return G_SOURCE_CONTINUE;
      },
      &typing);
  const auto chosen = ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", {}});
  g_source_remove(typist);
  EXPECT_EQ(chosen, std::optional<fs::path>(dir / "Logs"));
  EXPECT_TRUE(typing.typed);
}

// The text entry with the keyboard's focus inside a dialog, if any.
GtkEntry* focused_entry(GtkWidget* dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  return focus && GTK_IS_ENTRY(focus) ? GTK_ENTRY(focus) : nullptr;
}

TEST(GtkDialogs, APathTypedIntoTheFolderChooserShowsAsTypedAlsoInAFolderThatDoesntExist) {
  GtkDriver d;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  // A slip of the finger: the folder the rest is typed in isn't there.
  const std::string slip = "/morvish-no-such-folder/";
  ASSERT_FALSE(fs::exists(slip));
  const std::string typed = slip + "_ret";
  std::size_t sent = 0;
  // A key at a time, as a user types, each once the chooser took the one
  // before; the "/" opens the chooser's location entry. After the slip,
  // once the chooser has found that the folder isn't there: its entry then
  // has no names to complete from.
  auto type_next = [&](GtkWidget* dialog) {
    GtkEntry* entry = focused_entry(dialog);
    if (sent > 0 && (!entry || gtk_entry_get_text(entry) != typed.substr(0, sent))) return false;
    GtkEntryCompletion* completion = entry ? gtk_entry_get_completion(entry) : nullptr;
    if (sent == slip.size() && (!completion || gtk_entry_completion_get_model(completion))) return false;
    if (sent == typed.size()) return true;
    testing_support::x::type_key(testing_support::x::x_window_of(dialog),
                                 gdk_unicode_to_keyval(static_cast<unsigned char>(typed[sent++])));
    return false;
  };
  GtkWidget* shown = nullptr;
  d.answer_next(
      PickedFolder{}, {}, [&] { return shown && type_next(shown); }, [&](GtkWidget* dialog) { shown = dialog; });
  EXPECT_FALSE(
      ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path(), {}}));
  EXPECT_EQ(sent, typed.size());
}

// Where a widget is on the screen.
GdkRectangle on_screen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkRectangle place{};
  gdk_window_get_origin(gtk_widget_get_window(top), &place.x, &place.y);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  place.x += x;
  place.y += y;
  place.width = gtk_widget_get_allocated_width(widget);
  place.height = gtk_widget_get_allocated_height(widget);
  return place;
}

TEST(GtkDialogs, EachIsModalToTheWindowItBelongsToCarriesMorvishsIconAndFitsASmallScreen) {
  GtkDriver d;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  // A small laptop's screen, and a file chooser that remembers a size it
  // was given on a larger one.
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  ASSERT_LT(screen.height, 822) << "the desktop's screen is too large to show the fault";
  GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
  g_settings_set(chooser, "window-size", "(ii)", 1096, 822);

  // The window the dialogs belong to, as a web window of the backend's
  // keeps its id.
  const WindowId parent{4242};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(window), window_id_key, reinterpret_cast<gpointer>(std::uintptr_t{parent.value}));
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 680);
  gtk_widget_show(window);
  ASSERT_EQ(Gtk::window_of(parent), GTK_WINDOW(window));

  struct Seen {
    GtkWindow* parent = nullptr;
    bool modal = false;
    bool icon = false;
    GdkRectangle dialog{};
    std::vector<GdkRectangle> buttons;
  };
  Seen looked;
  auto look = [&](GtkWidget* dialog) {
    looked.parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    looked.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    looked.icon = pump_until(
        ui, [&] { return carries_morvish_icon(dialog); }, 5s);
    looked.dialog = on_screen(dialog);
    for (int response : {int{GTK_RESPONSE_ACCEPT}, int{GTK_RESPONSE_CANCEL}, int{GTK_RESPONSE_OK}, 1, 2})
      if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
        looked.buttons.push_back(on_screen(button));
  };
  auto inside = [&](const GdkRectangle& r) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= screen.width && r.y + r.height <= screen.height;
  };

  const std::vector<std::pair<std::string, std::function<void()>>> dialogs = {
      {"message",
       [&] {
         d.answer_next(MessageAnswer{MessageAnswer::Kind::Cancel}, {}, {}, look);
         ui.show_message(
             {MessageLevel::Info, "Tidy up old combat logs?", "Morvish keeps them.", {"Turn on", "Cancel"}, parent});
       }},
      {"folder",
       [&] {
         d.answer_next(PickedFolder{}, {}, {}, look);
         ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path(), parent});
       }},
      {"save",
       [&] {
         d.answer_next(PickedSaveFile{}, {}, {}, look);
         ui.pick_save_file({"Save Morvish's log file for support",
                            "Morvish-logs.zip",
                            {{"Zip archive", {"zip"}}},
                            dir.path(),
                            parent});
       }},
      {"open files",
       [&] {
         d.answer_next(PickedFiles{}, {}, {}, look);
         ui.pick_files({"Choose combat logs to upload", {{"Combat logs", {"txt", "gz"}}}, dir.path(), parent});
       }},
  };
  for (const auto& [name, show] : dialogs) {
    SCOPED_TRACE(name);
    looked = Seen{};  // a dialog that never shows has no parent
    show();
    EXPECT_EQ(looked.parent, GTK_WINDOW(window));
    EXPECT_TRUE(looked.modal);
    EXPECT_TRUE(looked.icon);
    EXPECT_TRUE(inside(looked.dialog)) << looked.dialog.x << "," << looked.dialog.y << " " << looked.dialog.width
                                       << " x " << looked.dialog.height;
    ASSERT_GE(looked.buttons.size(), 2u);
    for (const auto& b : looked.buttons)
      EXPECT_TRUE(inside(b)) << "a button at " << b.x << "," << b.y << " " << b.width << " x " << b.height;
  }
  // The size the file chooser keeps for next time fits too.
  int width = 0, height = 0;
  g_settings_get(chooser, "window-size", "(ii)", &width, &height);
  EXPECT_LE(width, screen.width);
  EXPECT_LE(height, screen.height);
  g_object_unref(chooser);
  gtk_widget_destroy(window);
}

// A small laptop's desktop, a panel along the top that the work area lies
// below: with a window manager that frames and places the dialogs, and with
// one that only announces the work area and leaves each window where and as
// it asks. Each dialog lies inside the work area with its frame and title
// bar, its buttons within reach, whatever size the file chooser remembers
// from a larger screen or is given as it opens.
class GtkDialogsOnADesktop : public ::testing::TestWithParam<testing_support::x::WindowManager::Kind> {};

TEST_P(GtkDialogsOnADesktop, EachLiesWithItsFrameInsideTheWorkAreaBelowAPanelWhateverSizeTheChooserRemembers) {
  testing_support::x::WindowManager desktop(GetParam());
  ASSERT_FALSE(desktop.error()) << *desktop.error();
  GtkDriver d;
  auto& ui = d.ui();
  testing_support::TempDir dir;
  const auto area = desktop.work_area();
  auto inside = [&](const testing_support::x::Place& r) { return lies_inside(r, area); };

  // What was seen of the dialog last shown.
  struct Seen {
    bool shown = false;
    testing_support::x::Place frame;
    std::vector<testing_support::x::Place> buttons;
  } seen;
  auto look = [&](GtkWidget* dialog) {
    // Once shown, framed where the window manager frames, and laid out at
    // the size it settled at.
    const auto xid = testing_support::x::x_window_of(dialog);
    auto settled = [&] {
      seen.shown = desktop.shows(xid);
      seen.frame = testing_support::x::frame_of(xid);
      seen.buttons.clear();
      for (int response : {int{GTK_RESPONSE_ACCEPT}, int{GTK_RESPONSE_CANCEL}, int{GTK_RESPONSE_OK}, 1, 2})
        if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) {
          GdkRectangle r = on_screen(button);
          seen.buttons.push_back({r.x, r.y, r.width, r.height});
        }
      return seen.shown && inside(seen.frame) && std::all_of(seen.buttons.begin(), seen.buttons.end(), inside);
    };
    pump_until(ui, settled, 5s);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> dialogs = {
      {"message",
       [&] {
         d.answer_next(MessageAnswer{MessageAnswer::Kind::Cancel}, {}, {}, look);
         ui.show_message(
             {MessageLevel::Info, "Tidy up old combat logs?", "Morvish keeps them.", {"Turn on", "Cancel"}});
       }},
      {"folder",
       [&] {
         d.answer_next(PickedFolder{}, {}, {}, look);
         ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", dir.path()});
       }},
      {"save",
       [&] {
         d.answer_next(PickedSaveFile{}, {}, {}, look);
         ui.pick_save_file(
             {"Save Morvish's log file for support", "Morvish-logs.zip", {{"Zip archive", {"zip"}}}, dir.path()});
       }},
      {"open files",
       [&] {
         d.answer_next(PickedFiles{}, {}, {}, look);
         ui.pick_files({"Choose combat logs to upload", {{"Combat logs", {"txt", "gz"}}}, dir.path()});
       }},
  };
  // The sizes GTK kept on larger screens, on X11 and on Wayland: kept
  // before the dialog opens, or written by another program as it opens.
  struct Remembered {
    GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
    int width = 0, height = 0;
    bool as_it_opens = false;
    void write(int w, int h) const {
      g_settings_set(chooser, "window-position", "(ii)", 0, 0);
      g_settings_set(chooser, "window-size", "(ii)", w, h);
    }
  } remembered;
  const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        const auto& r = *static_cast<Remembered*>(data);
        if (r.as_it_opens && GTK_IS_FILE_CHOOSER_DIALOG(g_value_get_object(values))) r.write(r.width, r.height);
        return TRUE;
      },
      &remembered, nullptr);
  for (auto [width, height] : {std::pair{1096, 822}, std::pair{1203, 902}}) {
    for (bool as_it_opens : {false, true}) {
      SCOPED_TRACE(fmt::format("{} x {}{}", width, height, as_it_opens ? " written as the dialog opens" : ""));
      remembered.width = width;
      remembered.height = height;
      remembered.as_it_opens = as_it_opens;
      for (const auto& [name, show] : dialogs) {
        SCOPED_TRACE(name);
        // Nothing kept (GTK's own guess), or the large size.
        remembered.write(as_it_opens ? 0 : width, as_it_opens ? 0 : height);
        seen = Seen{};
        show();
        ASSERT_TRUE(seen.shown) << "the dialog never showed";
        EXPECT_TRUE(inside(seen.frame)) << place_text(seen.frame) << " in " << place_text(area);
        ASSERT_GE(seen.buttons.size(), 2u);
        for (const auto& b : seen.buttons) EXPECT_TRUE(inside(b)) << "a button at " << place_text(b);
      }
    }
  }
  g_signal_remove_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), hook);
  g_object_unref(remembered.chooser);
}

INSTANTIATE_TEST_SUITE_P(Desktops, GtkDialogsOnADesktop, both_desktops(), desktop_name);

// A window kept inside the work area that is made taller than the work area
// after it showed, as a file chooser makes itself when it changes mode: cut
// back to fit each time, however often it grows.
class KeptInsideOnADesktop : public ::testing::TestWithParam<testing_support::x::WindowManager::Kind> {};

TEST_P(KeptInsideOnADesktop, AWindowThatGrowsPastTheWorkAreaIsCutBackEachTime) {
  testing_support::x::WindowManager desktop(GetParam());
  ASSERT_FALSE(desktop.error()) << *desktop.error();
  GtkDriver d;
  auto& ui = d.ui();
  const auto area = desktop.work_area();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 400);
  keep_inside(GTK_WINDOW(window));
  // The tallest size the window was given since it was last made taller.
  int tallest = 0;
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer data) {
                     int& t = *static_cast<int*>(data);
                     t = std::max(t, e->height);
                     return FALSE;
                   }),
                   &tallest);
  gtk_widget_show(window);
  const auto xid = testing_support::x::x_window_of(window);
  testing_support::x::Place frame;
  auto inside = [&] {
    frame = testing_support::x::frame_of(xid);
    return desktop.shows(xid) && lies_inside(frame, area);
  };
  ASSERT_TRUE(pump_until(ui, inside, 5s));
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(fmt::format("made taller {} times", time));
    tallest = 0;
    // Each time to a size of its own: GTK asks for no size equal to the last
    // one it asked for, and the cut, asked for past GTK, may not have
    // reached GTK's record of it yet.
    gtk_window_resize(GTK_WINDOW(window), 520, 1000 + 100 * time);
    ASSERT_TRUE(pump_until(
        ui, [&] { return tallest > area.height; }, 5s))
        << "it never grew";
    ASSERT_TRUE(pump_until(ui, inside, 5s)) << place_text(frame) << " in the work area " << place_text(area);
  }
  gtk_widget_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Desktops, KeptInsideOnADesktop, both_desktops(), desktop_name);

// A file chooser answered while it still reads a folder: the user went
// into another folder and answered at once, before it was read (and, with
// many files, before the folder they left was). GTK goes on reading on the
// main loop after the answer, and the chooser is closed so that GTK has
// nothing left to hand it then (a critical, which on-a-desktop makes fatal,
// shows it did). A chooser that had read all when answered shows nothing.
struct AnsweredWhileReading {
  static constexpr int files = 300;
#if defined(__SANITIZE_ADDRESS__)
  // GTK loses some of what it read for a chooser closed mid-read: not ours
  // to free, and what these tests do on purpose. (Made before the GTK the
  // choosers run on, and gone after it.)
  __lsan::ScopedDisabler gtk_loses_some;
#endif
  testing_support::TempDir dir;
  int answered = 0;
  int reading = 0;            // of those answered, the ones that still read then
  GtkWidget* last = nullptr;  // the chooser answered last, while it is there
  bool last_destroyed = false;

  AnsweredWhileReading() {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "other");
    for (int i = 0; i < files; ++i)
      testing_support::write_file(dir / "logs" / fmt::format("WoWCombatLog-{:03}.txt", i), "");
  }
  ~AnsweredWhileReading() { g_clear_weak_pointer(&last); }
  fs::path logs() const { return dir / "logs"; }

  // As soon as the next chooser shows: into the other folder, and
  // cancelled.
  void answer_next() { g_idle_add(&AnsweredWhileReading::answer, this); }
  static gboolean answer(gpointer data) {
    GtkWidget* dialog = open_dialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    auto& self = *static_cast<AnsweredWhileReading*>(data);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (self.dir / "other").c_str());
    self.reading += still_reading(dialog);
    g_set_weak_pointer(&self.last, dialog);
    self.last_destroyed = false;
    g_signal_connect(dialog, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer destroyed) { *static_cast<bool*>(destroyed) = true; }),
                     &self.last_destroyed);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ++self.answered;
    return G_SOURCE_REMOVE;
  }

  // The program's three file choosers on the logs folder, from a window or
  // from the menu.
  std::vector<std::function<void()>> choosers(Ui& ui, std::optional<WindowId> parent = std::nullopt) const {
    return {
        [&ui, parent, this] {
          ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", logs(), parent});
        },
        [&ui, parent, this] {
          ui.pick_save_file({"Save Morvish's log file for support", "Morvish-logs.zip", {}, logs(), parent});
        },
        [&ui, parent, this] {
          ui.pick_files({"Choose combat logs to upload", {}, logs(), parent});
        },
    };
  }
};

TEST(GtkDialogs, AChooserAnsweredWhileAFolderStillLoadsLeavesGtkNothingToDoOnIt) {
  AnsweredWhileReading leaving;
  GtkDriver d;
  auto& ui = d.ui();
  for (int time = 0; time < 8; ++time)
    for (const auto& choose : leaving.choosers(ui)) {
      leaving.answer_next();
      choose();
    }
  EXPECT_EQ(leaving.answered, 24);
  EXPECT_EQ(leaving.reading, leaving.answered) << "not shown: some choosers had read all when answered";
  // Until a last chooser has read the folder whole: the ones before had as
  // long to finish theirs.
  std::size_t listed = 0;
  d.answer_next(PickedFolder{}, {}, [&] {
    GtkWidget* dialog = open_dialog();
    GtkTreeView* list = dialog ? file_list(dialog) : nullptr;
    GtkTreeModel* model = list ? gtk_tree_view_get_model(list) : nullptr;
    listed = model ? static_cast<std::size_t>(gtk_tree_model_iter_n_children(model, nullptr)) : 0;
    return listed == AnsweredWhileReading::files;
  });
  ui.pick_folder({"Choose the World of Warcraft folder (or its _retail_ or Logs folder)", leaving.logs()});
  EXPECT_EQ(listed, std::size_t{AnsweredWhileReading::files});
}

// The file choosers answered but kept, hidden, until they have read all.
int kept_choosers() {
  int kept = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    kept += GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !gtk_widget_get_visible(GTK_WIDGET(l->data));
  g_list_free(windows);
  return kept;
}

// The window a chooser was opened from (the Settings window) closed while
// the chooser it answered still reads: the chooser, hidden by then, is none
// of the window's, and goes only once GTK has nothing left to hand it.
TEST(GtkDialogs, AWindowClosedWhileTheChooserItAnsweredStillReadsLeavesGtkNothingToDoOnIt) {
  AnsweredWhileReading leaving;
  GtkDriver d;
  auto& ui = d.ui();
  const WindowId parent{4243};
  int closed_while_reading = 0, gone_with_it = 0;
  for (int time = 0; time < 2; ++time)
    for (const auto& choose : leaving.choosers(ui, parent)) {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      g_object_set_data(G_OBJECT(window), window_id_key, reinterpret_cast<gpointer>(std::uintptr_t{parent.value}));
      gtk_widget_show(window);
      leaving.answer_next();
      choose();
      // Closed as its chooser, answered, still reads.
      const bool reading = leaving.last && !leaving.last_destroyed && still_reading(leaving.last);
      closed_while_reading += reading;
      gtk_widget_destroy(window);
      gone_with_it += reading && leaving.last_destroyed;
    }
  EXPECT_EQ(leaving.answered, 6);
  EXPECT_EQ(leaving.reading, leaving.answered) << "not shown: some choosers had read all when answered";
  EXPECT_EQ(closed_while_reading, leaving.answered) << "not shown: some windows closed after their chooser had read";
  EXPECT_EQ(gone_with_it, 0) << "choosers destroyed with their window in the middle of a reading";
  EXPECT_TRUE(pump_until(
      ui, [] { return kept_choosers() == 0; }, 20s))
      << kept_choosers() << " choosers are still kept";
}

TEST(GtkAppMenu, ThereIsNoMenuBarToMakeAndAskingForOneSucceeds) {
  GtkDriver d;
  EXPECT_TRUE(d.ui().set_app_menu({{"Edit", {StandardItem::Copy, StandardItem::SelectAll}}}));
}

}  // namespace
}  // namespace tray::platform::desktop

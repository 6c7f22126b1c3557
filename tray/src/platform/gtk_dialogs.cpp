// The desktop backend's modal dialogs. gtk_dialog_run iterates the GLib
// main context, never the loop's core: menu clicks and other native events
// are handled meanwhile, the loop's handler is not called again. Each is
// modal to the window it belongs to and fits the screen it opens on.
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/gtk.h"
#include "platform/gtk_fit.h"

namespace tray::platform {
namespace {

namespace fs = std::filesystem;

bool ends_with_extension(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || name[name.size() - extension.size() - 1] != '.') return false;
  return std::equal(extension.begin(), extension.end(), name.end() - static_cast<std::ptrdiff_t>(extension.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

// A filter that takes a file by its extension, in any letter case.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    auto* extensions = new std::vector<std::string>(filter.extensions);
    gtk_file_filter_add_custom(
        f, GTK_FILE_FILTER_DISPLAY_NAME,
        [](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
          const char* name = info->display_name;
          if (!name) return FALSE;
          for (const auto& extension : *static_cast<std::vector<std::string>*>(data))
            if (ends_with_extension(name, extension)) return TRUE;
          return FALSE;
        },
        extensions, [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
    gtk_file_chooser_add_filter(chooser, f);
  }
}

// A file chooser opens at the size it last had, which GTK keeps in the
// chooser's settings, if it also kept a place on screen; otherwise at a size
// it guesses from the font, for a screen of any size. Either may be more
// than this screen's work area: the chooser is given a kept size that fits
// (its own cut to fit, or at most 800 x 600) before it reads its settings,
// so that it opens and is kept at a size that fits. That alone is not
// enough: another program may write a size as it opens, and a size set
// before it maps gives way to the one it reads then; the shown dialog is
// cut to fit as well (keep_inside). Gives the size the chooser takes from
// its settings, when they are known.
std::optional<WindowSize> fit_remembered_size(const GdkRectangle& area) {
  constexpr const char* schema_id = "org.gtk.Settings.FileChooser";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr;
  if (!schema) return std::nullopt;
  const bool known =
      g_settings_schema_has_key(schema, "window-size") && g_settings_schema_has_key(schema, "window-position");
  g_settings_schema_unref(schema);
  if (!known) return std::nullopt;
  GSettings* settings = g_settings_new(schema_id);
  int x = 0, y = 0, width = 0, height = 0;
  g_settings_get(settings, "window-position", "(ii)", &x, &y);
  g_settings_get(settings, "window-size", "(ii)", &width, &height);
  const int fit_width = std::min(width > 0 && height > 0 ? width : 800, std::max(area.width - frame_room, 1));
  const int fit_height = std::min(width > 0 && height > 0 ? height : 600, std::max(area.height - frame_room, 1));
  if (x < 0 || y < 0) g_settings_set(settings, "window-position", "(ii)", std::max(x, 0), std::max(y, 0));
  if (fit_width != width || fit_height != height)
    g_settings_set(settings, "window-size", "(ii)", fit_width, fit_height);
  g_object_unref(settings);
  return WindowSize{fit_width, fit_height};
}

// Marks a text entry's completion as kept by no_inline_without_names.
constexpr const char* inline_kept_key = "morvish-inline-kept";

void no_inline_without_names(GtkEntryCompletion* completion, GParamSpec*, gpointer) {
  if (!gtk_entry_completion_get_model(completion) && gtk_entry_completion_get_inline_completion(completion))
    gtk_entry_completion_set_inline_completion(completion, FALSE);
}

GtkWidget* file_dialog(const std::string& title, GtkFileChooserAction action, const char* accept,
                       const std::optional<fs::path>& start, std::optional<WindowId> parent) {
  // Before the chooser is made: it reads its settings as it is.
  std::optional<WindowSize> size;
  if (auto area = work_area(Gtk::window_of(parent))) size = fit_remembered_size(*area);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Some choosers take their kept size only once shown (to open files): each
  // shows at it from the start, where the desktop places it.
  if (size) gtk_window_set_default_size(GTK_WINDOW(dialog), size->width, size->height);
  // A chooser's text entry turns GTK's inline completion on once a folder's
  // names are loaded, and on a folder that isn't there drops the names but
  // leaves it on: each key typed then fails an assertion (a Gtk-CRITICAL)
  // in the completion's idle. It is kept off while there are no names. The
  // entries are made when first needed, so each is found as it takes the
  // focus.
  g_signal_connect(dialog, "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget* focus, gpointer) {
                     GtkEntryCompletion* completion =
                         focus && GTK_IS_ENTRY(focus) ? gtk_entry_get_completion(GTK_ENTRY(focus)) : nullptr;
                     if (!completion || g_object_get_data(G_OBJECT(completion), inline_kept_key)) return;
                     g_object_set_data(G_OBJECT(completion), inline_kept_key, GINT_TO_POINTER(1));
                     g_signal_connect(completion, "notify::model", G_CALLBACK(&no_inline_without_names), nullptr);
                     g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(&no_inline_without_names),
                                      nullptr);
                     no_inline_without_names(completion, nullptr, nullptr);
                   }),
                   nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // A folder to start in, always: without one the chooser opens on its list
  // of recent files, where nothing can be chosen and a typed path goes
  // nowhere.
  std::error_code error;
  const fs::path folder = start && fs::is_directory(*start, error) ? *start : fs::path(g_get_home_dir());
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  return dialog;
}

// Whether a file chooser is still reading a folder: GTK shows its busy
// cursor on it meanwhile.
bool reading_folder(GtkWidget* dialog) {
  GdkWindow* shown = gtk_widget_get_window(dialog);
  return shown && gdk_window_get_cursor(shown);
}

// A file chooser destroyed while it still reads a folder (one the user just
// went into, say) has GTK hand the end of the reading to the chooser after
// it is gone (a Gtk-CRITICAL). Such a chooser is hidden at once and
// destroyed once the reading is over (or, should it never end, a while
// later); one that reads nothing is destroyed at once, as GTK's work for a
// chooser kept past its answer is partly lost. A hidden chooser belongs to
// no window: the window it was made for may close meanwhile, and would
// destroy it with itself.
void close_chooser(GtkWidget* dialog) {
  if (!reading_folder(dialog)) {
    gtk_widget_destroy(dialog);
    return;
  }
  gtk_widget_hide(dialog);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), nullptr);
  struct Closing {
    GtkWidget* dialog;
    int looks = 0;
  };
  constexpr int look_every_ms = 50, most_looks = 200;
  g_timeout_add_full(
      G_PRIORITY_LOW, look_every_ms,
      [](gpointer data) -> gboolean {
        auto& closing = *static_cast<Closing*>(data);
        if (reading_folder(closing.dialog) && ++closing.looks < most_looks) return G_SOURCE_CONTINUE;
        gtk_widget_destroy(closing.dialog);
        return G_SOURCE_REMOVE;
      },
      new Closing{GTK_WIDGET(g_object_ref(dialog))},
      [](gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        g_object_unref(closing->dialog);
        delete closing;
      });
}

std::optional<fs::path> chosen_file(GtkWidget* dialog, int response) {
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  close_chooser(dialog);
  return chosen;
}

}  // namespace

int Gtk::run(GtkWidget* dialog, std::optional<WindowId> parent) {
  auto* window = GTK_WINDOW(dialog);
  GtkWindow* owner = window_of(parent);
  if (owner) {
    gtk_window_set_transient_for(window, owner);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  } else if (pointer_of(gdk_display_get_default())) {
    // (GTK centres it on the pointer's monitor: without a pointer, it is
    // left where the display puts it.)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_modal(window, TRUE);
  gtk_widget_realize(dialog);
  keep_inside(window);
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

MessageAnswer Gtk::do_show_message(const MessageDialog& d) {
  GtkMessageType type = d.level == MessageLevel::Error     ? GTK_MESSAGE_ERROR
                        : d.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.title.c_str());
  if (!d.text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (d.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  } else {
    // The first button is the main one: rightmost, as the desktop places the
    // affirmative answer, and taken by Return. Responses count from 1.
    for (auto i = d.buttons.size(); i > 0; --i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), escape_mnemonics(d.buttons[i - 1]).c_str(), static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  }
  int response = run(dialog, d.parent);
  gtk_widget_destroy(dialog);
  if (response >= 1 && static_cast<std::size_t>(response) <= d.buttons.size())
    return MessageAnswer::button(d.buttons[static_cast<std::size_t>(response - 1)]);
  if (response == GTK_RESPONSE_OK) return MessageAnswer{MessageAnswer::Kind::Ok};
  // Closed without a button (Escape, the window's close box).
  return MessageAnswer{d.buttons.size() > 1 ? MessageAnswer::Kind::Cancel : MessageAnswer::Kind::Ok};
}

std::optional<fs::path> Gtk::do_pick_folder(const FolderDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", d.start, d.parent);
  return chosen_file(dialog, run(dialog, d.parent));
}

std::optional<fs::path> Gtk::do_pick_save_file(const SaveDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", d.start, d.parent);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
  add_filters(chooser, d.filters);
  return chosen_file(dialog, run(dialog, d.parent));
}

std::vector<fs::path> Gtk::do_pick_files(const OpenFilesDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", d.start, d.parent);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  add_filters(chooser, d.filters);
  std::vector<fs::path> chosen;
  if (run(dialog, d.parent) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = names; l; l = l->next) chosen.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(names, g_free);
  }
  close_chooser(dialog);
  return chosen;
}

}  // namespace tray::platform

// The desktop backend's modal dialogs. gtk_dialog_run iterates the GLib
// main context, never the loop's core: menu clicks and other native events
// are handled meanwhile, the loop's handler is not called again.
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>

#include "platform/gtk.h"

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

int run(GtkWidget* dialog) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

GtkWidget* file_dialog(const std::string& title, GtkFileChooserAction action, const char* accept,
                       const std::optional<fs::path>& start) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  return dialog;
}

std::optional<fs::path> chosen_file(GtkWidget* dialog, int response) {
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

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
  int response = run(dialog);
  gtk_widget_destroy(dialog);
  if (response >= 1 && static_cast<std::size_t>(response) <= d.buttons.size())
    return MessageAnswer::button(d.buttons[static_cast<std::size_t>(response - 1)]);
  if (response == GTK_RESPONSE_OK) return MessageAnswer{MessageAnswer::Kind::Ok};
  // Closed without a button (Escape, the window's close box).
  return MessageAnswer{d.buttons.size() > 1 ? MessageAnswer::Kind::Cancel : MessageAnswer::Kind::Ok};
}

std::optional<fs::path> Gtk::do_pick_folder(const FolderDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", d.start);
  return chosen_file(dialog, run(dialog));
}

std::optional<fs::path> Gtk::do_pick_save_file(const SaveDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", d.start);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
  add_filters(chooser, d.filters);
  return chosen_file(dialog, run(dialog));
}

std::vector<fs::path> Gtk::do_pick_files(const OpenFilesDialog& d) {
  GtkWidget* dialog = file_dialog(d.title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", d.start);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  add_filters(chooser, d.filters);
  std::vector<fs::path> chosen;
  if (run(dialog) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = names; l; l = l->next) chosen.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace tray::platform

// The entry of the desktop module: the program looks it up by name.
#include "platform/gtk_module.h"

extern "C" void morvish_open_gtk(tray::platform::Gtk::Options& options, tray::platform::OpenedUi& opened) {
  auto gtk = tray::platform::Gtk::open(std::move(options));
  if (gtk) {
    opened = std::move(*gtk);
  } else {
    opened = std::unexpected(std::move(gtk.error()));
  }
}

// The type the program calls it through.
[[maybe_unused]] static constexpr tray::platform::GtkModuleOpen checked = &morvish_open_gtk;

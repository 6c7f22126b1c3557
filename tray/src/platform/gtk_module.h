// The desktop backend as the program loads it: a module beside the program
// (only when the desktop is chosen, so that a headless run never maps GTK,
// the indicator and WebKit) with one function that opens it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/gtk.h"
#include "platform/ui.h"

namespace tray::platform {

// The module's file name, in the program's own folder.
inline constexpr const char* gtk_module_name = "morvish-tray-gtk.so";
// The name the opening function is exported under, and its type: Gtk::open
// with its answer handed back through `opened`.
inline constexpr const char* gtk_module_open = "morvish_open_gtk";
using OpenedUi = std::expected<std::unique_ptr<Ui>, std::string>;
using GtkModuleOpen = void (*)(Gtk::Options& options, OpenedUi& opened);

}  // namespace tray::platform

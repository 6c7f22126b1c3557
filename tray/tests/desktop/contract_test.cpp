/*
 * Runs the typed UiContract suite against the desktop backend through GtkDriver.
 */
#include "gtk_driver.h"

namespace tray::platform::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, UiContract, desktop::GtkDriver);

}  // namespace tray::platform::contract

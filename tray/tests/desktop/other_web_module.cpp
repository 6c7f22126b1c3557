// A web view part of another build, for the backend's check: built with an
// interface number other than this build's, or with none (as one built
// before parts had one). The backend must never call it; called, it answers
// with an error that says so.
#include "platform/gtk_web.h"

#ifdef MORVISH_OTHER_INTERFACE
extern "C" const std::uint32_t morvish_web_module_interface = tray::platform::web_module_interface + 1;
#endif

extern "C" void morvish_open_web_window(tray::platform::WebWindowSpec&, tray::platform::WebWindowHost&,
                                        tray::platform::OpenedWebWindow& opened) {
  opened = std::unexpected(tray::platform::WebWindowError{tray::platform::WebWindowError::Layer::WebView,
                                                          "another build's part was called"});
}

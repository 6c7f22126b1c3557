// Answers the Settings window's requests on the page's own scheme.
#pragma once

#include "platform/ui.h"

namespace tray::ui {

// The answer tray::window::serve gives for the request's method and the path
// of its address (the query left out), with the content type, the content
// security policy, "nosniff" and "no-store", in that order, on every answer.
// The request's body is not read.
platform::WebResponse serve(const platform::WebRequest& request);

}  // namespace tray::ui

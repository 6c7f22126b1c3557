// The Settings page's three built-in files, and which of them (or which
// refusal) answers a request on the page's own scheme.
#pragma once

#include <string_view>

namespace tray::window {

// Every answer carries this policy; the page's own meta element repeats it.
inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A status with its content type and body; the body is built into the
// program and lives as long as it.
struct Served {
  int status = 200;
  std::string_view content_type;
  std::string_view body;
};

// "GET" only (any other method, letter case counting, is 405); the empty
// path, "/" and "/index.html" give the document, "/settings.css" and
// "/settings.js" the stylesheet and the script, any other path 404. Paths are
// compared exactly; refusals are empty plain text.
Served serve(std::string_view method, std::string_view path);

}  // namespace tray::window

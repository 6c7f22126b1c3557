#include "ui/serve.h"

#include <string>
#include <string_view>

#include "window/serve.h"

namespace tray::ui {
namespace {

// The length of the address's scheme and its ":" (a letter, then letters,
// digits, "+", "-" and "."), or 0 when it has none.
std::size_t scheme_length(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = address[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return 0;
  }
  return colon + 1;
}

// The path of an address by the generic syntax of URIs, without its query or
// fragment: what follows the scheme and the authority, if there are any. "/"
// for an address with a scheme and no path, and empty only for one with
// neither. So "morvish:/settings.js" has the path "/settings.js" and
// "morvish:settings.js" the path "settings.js"; an address in origin form
// ("/settings.js?v=1") is all path.
std::string path_of(std::string_view address) {
  std::string_view rest = address.substr(0, address.find_first_of("?#"));
  const std::size_t scheme = scheme_length(rest);
  rest.remove_prefix(scheme);
  if (rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (rest.empty() && scheme > 0) return "/";
  return std::string(rest);
}

}  // namespace

platform::WebResponse serve(const platform::WebRequest& request) {
  const window::Served served = window::serve(request.method, path_of(request.url));
  platform::WebResponse response;
  response.status = served.status;
  response.headers = {
      {"Content-Type", std::string(served.content_type)},
      {"Content-Security-Policy", std::string(window::content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  response.body = std::string(served.body);
  return response;
}

}  // namespace tray::ui

#include "ui/serve.h"

#include <memory>
#include <string>

#include <curl/curl.h>

#include "window/serve.h"

namespace tray::ui {
namespace {

// The path of an address, without its query or fragment: "/" for an address
// with a scheme and no path, and empty only for one with neither. An address
// in origin form ("/settings.js?v=1") has no scheme for the parser to read, so
// its path is what comes before the query.
std::string path_of(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  if (url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(), flags) == CURLUE_OK) {
    char* path = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      std::string out = path;
      curl_free(path);
      return out;
    }
  }
  if (!address.starts_with('/')) return {};
  return address.substr(0, address.find_first_of("?#"));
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

/*
 * Answers requests for the Settings page from three files linked into the program as byte arrays.
 * A request path is looked up in a fixed table after the index paths are mapped to "/".
 */
#include "window/serve.h"

#include <array>

extern "C" {
extern const unsigned char morvish_page_html[];
extern const unsigned long morvish_page_html_size;
extern const unsigned char morvish_page_css[];
extern const unsigned long morvish_page_css_size;
extern const unsigned char morvish_page_js[];
extern const unsigned long morvish_page_js_size;
}

namespace tray::window {
namespace {

std::string_view bytes(const unsigned char* data, unsigned long size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

const std::array<Asset, 3>& assets() {
  // A function-local static, built on first call; its views point into the linked arrays, so the
  // bodies are never copied.
  static const std::array<Asset, 3> table = {{
      {"/", "text/html; charset=utf-8", bytes(morvish_page_html, morvish_page_html_size)},
      {"/settings.css", "text/css; charset=utf-8", bytes(morvish_page_css, morvish_page_css_size)},
      {"/settings.js", "text/javascript; charset=utf-8", bytes(morvish_page_js, morvish_page_js_size)},
  }};
  return table;
}

constexpr std::string_view refusal_type = "text/plain; charset=utf-8";

}  // namespace

Served serve(std::string_view method, std::string_view path) {
  if (method != "GET") return {405, refusal_type, {}};
  // The empty path and "/index.html" are served as "/"; no other path is rewritten.
  if (path.empty() || path == "/index.html") path = "/";
  for (const Asset& asset : assets()) {
    if (asset.path == path) return {200, asset.content_type, asset.body};
  }
  return {404, refusal_type, {}};
}

}  // namespace tray::window

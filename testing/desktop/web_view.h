// Asking a WebKitGTK web view for what the desktop tests read back: a
// script's value and a snapshot of the page. Both answer asynchronously on
// the main context; `pump_until` keeps it going until its condition holds
// (false once it gave up waiting).
#pragma once

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace testing_support {

// The script's value as JSON text ("undefined" for none), or "error: " and
// why it failed.
template <class PumpUntil>
std::string evaluate_script(WebKitWebView* view, const std::string& script, PumpUntil pump_until) {
  struct Outcome {
    bool done = false;
    std::string value;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          (*o)->value = json ? std::string(json) : std::string("undefined");
          g_free(json);
          g_object_unref(value);
        } else {
          (*o)->value = std::string("error: ") + (error ? error->message : "no value");
          g_clear_error(&error);
        }
        (*o)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; })) return "error: no answer";
  return outcome->value;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The whole document as WebKitGTK draws it; empty when it gave none.
template <class PumpUntil>
Surface snapshot(WebKitWebView* view, PumpUntil pump_until) {
  struct Outcome {
    bool done = false;
    bool abandoned = false;
    cairo_surface_t* surface = nullptr;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // One that comes after the wait gave up has no one to take it.
        if ((*o)->abandoned && surface) cairo_surface_destroy(surface);
        if (!(*o)->abandoned) (*o)->surface = surface;
        (*o)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; })) {
    outcome->abandoned = true;
    return {nullptr, cairo_surface_destroy};
  }
  return {outcome->surface, cairo_surface_destroy};
}

}  // namespace testing_support

// The desktop backend's web window, in the module of its own that alone
// links WebKitGTK: a web view in a GTK window, with a web context of its own
// that keeps no website data. The page comes from the application's own
// scheme, talks back through window.ipc, and may go nowhere else: other
// navigations, new windows and downloads are refused. The window shows once
// its page is drawn; closed, it takes its view and context with it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/gtk_web.h"

namespace tray::platform {
namespace {

// The page's messages reach the application through a script world of
// their own, whose scripts the page can't reach, in the top frame only: no
// other frame has a way to post, and each message carries the address of
// the document that posted it.
constexpr const char* message_world = "morvish-ipc";
constexpr const char* message_channel = "ipc";

// Gives the page window.ipc.postMessage before its own scripts run: a
// message goes as text, in an event on the page's own document.
constexpr const char* page_ipc_script = R"((() => {
  const post = (message) =>
    document.dispatchEvent(new CustomEvent("morvish-ipc", { detail: String(message) }));
  const ipc = Object.freeze({ postMessage: post });
  Object.defineProperty(window, "ipc", { value: ipc, enumerable: false, configurable: false, writable: false });
})();)";

// In the message world: hands each such event's text on, after the address
// of the document it came from.
constexpr const char* world_ipc_script = R"((() => {
  const channel = window.webkit.messageHandlers.ipc;
  document.addEventListener("morvish-ipc", (event) =>
    channel.postMessage([String(location.href), String(event.detail)]));
})();)";

// The page's own background, asked of it before the window shows: the web
// view is painted in it until its first frame comes.
constexpr const char* background_script = "getComputedStyle(document.documentElement).backgroundColor";

using Serve = std::function<WebResponse(const WebRequest&)>;
using Done = std::function<void(ScriptResult)>;

std::string reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used too much memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended";
  }
  return "for no reason given";
}

// Answers one request of the scheme with what `serve` gives: its status, its
// headers (the content type among them) and its body.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const Serve& serve = *static_cast<const Serve*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  WebResponse response = serve(WebRequest{method ? method : "GET", uri ? uri : ""});

  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A JavaScript string's UTF-8 bytes, all of them: a NUL inside stays.
std::string string_bytes(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return out;
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(WebWindowSpec spec, WebWindowHost host)
      : host_(std::move(host)),
        allow_(std::move(spec.allow_navigation)),
        on_message_(std::move(spec.on_message)),
        cancellable_(g_cancellable_new()) {
    // No website data kept: nothing of the page's is written anywhere, so
    // the context needs no folder of its own and the data folder asked for
    // stays unused.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme's handler lives as long as the context, which may still
    // have a request under way when this window is gone.
    webkit_web_context_register_uri_scheme(context_, spec.scheme.c_str(), &answer, new Serve(std::move(spec.serve)),
                                           [](gpointer p) { delete static_cast<Serve*>(p); });
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkWebWindow::on_download), this);
    // Told when the context, the last of what WebKit holds for the window,
    // is gone.
    if (host_.gone) g_object_weak_ref(G_OBJECT(context_), &GtkWebWindow::context_gone, new Gone(host_.gone));

    content_ = webkit_user_content_manager_new();
    channel_ =
        webkit_user_content_manager_register_script_message_handler_in_world(content_, message_channel, message_world);
    WebKitUserScript* page_script =
        webkit_user_script_new(page_ipc_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* world_script =
        webkit_user_script_new_for_world(world_ipc_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, message_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, world_script);
    webkit_user_content_manager_add_script(content_, page_script);
    webkit_user_script_unref(world_script);
    webkit_user_script_unref(page_script);
    g_signal_connect(content_, "script-message-received::ipc", G_CALLBACK(&GtkWebWindow::on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is a few panels of text: drawn on the CPU, its first frame
    // needs no GL surfaces set up between the page's process and the window,
    // which is what kept a window blank longest after it appeared.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebWindow::on_context_menu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebWindow::on_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    g_object_set_data(G_OBJECT(window_), window_id_key,
                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(host_.id.value)));
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Made but not shown: it shows once its page is drawn.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, spec.start_url.c_str());
  }

  ~GtkWebWindow() override {
    // Scripts still running report to nobody.
    g_cancellable_cancel(cancellable_);
    if (show_anyway_) g_source_remove(show_anyway_);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    if (channel_)
      webkit_user_content_manager_unregister_script_message_handler_in_world(content_, message_channel, message_world);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
    g_object_unref(cancellable_);
  }

  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  // Why the window can't work, if it can't.
  std::optional<WebWindowError> fault() const {
    if (!channel_) return WebWindowError{WebWindowError::Layer::WebView, "the page's message channel can't be made"};
    return std::nullopt;
  }

  WindowId id() const override { return host_.id; }

  // Before its page is drawn the window is only asked for: it shows once
  // drawn, or a while later all the same.
  void bring_forward() override {
    if (!drawn_) {
      wanted_ = true;
      if (!show_anyway_)
        show_anyway_ =
            g_timeout_add(static_cast<guint>(host_.show_anyway.count()), &GtkWebWindow::on_show_anyway, this);
      return;
    }
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  std::string title() const override {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return title ? title : "";
  }

  void set_title(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  // A script given once the page has spoken draws the page: the page
  // speaks once it has loaded and can take a view, and is given one in
  // answer.
  void evaluate_script(const std::string& script, Done done) override {
    auto* call = new Call{this, std::move(done), spoken_ && !viewed_};
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        cancellable_, &GtkWebWindow::evaluated, call);
  }

 private:
  using Gone = std::function<void()>;

  // A script under way; `draws` when it is the first the page takes once
  // it has spoken.
  struct Call {
    GtkWebWindow* window;
    Done done;
    bool draws = false;
  };

  static void context_gone(gpointer data, GObject*) {
    std::unique_ptr<Gone> gone(static_cast<Gone*>(data));
    (*gone)();
  }

  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    // Cancelled: the window is gone, and its outcome with it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    ScriptResult outcome;
    if (error) outcome = std::unexpected(std::string(error->message));
    g_clear_error(&error);
    if (call->draws && outcome) {
      call->window->viewed_ = true;
      call->window->show_if_drawn();
    }
    if (call->done) call->done(std::move(outcome));
  }

  // Asked for once the page has spoken, while its first view is on its way.
  void ask_background() {
    if (asked_background_) return;
    asked_background_ = true;
    webkit_web_view_evaluate_javascript(view_, background_script, -1, nullptr, nullptr, cancellable_,
                                        &GtkWebWindow::painted, this);
  }

  static void painted(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      if (value) g_object_unref(value);
      return;
    }
    g_clear_error(&error);
    auto* self = static_cast<GtkWebWindow*>(data);
    GdkRGBA background{};
    gchar* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    if (text && gdk_rgba_parse(&background, text) && background.alpha > 0) self->paint_background(background);
    g_free(text);
    if (value) g_object_unref(value);
    self->has_background_ = true;
    self->show_if_drawn();
  }

  // Until the page's first frame comes, the window shows the page's own
  // background: the display paints it as the window appears, and the web
  // view paints it until it has a frame. Only inside the window: where GTK
  // draws the window's frame itself (on Wayland), the top level's surface
  // also holds the margins of its shadow, which stay clear.
  void paint_background(GdkRGBA background) {
    background.alpha = 1;
    webkit_web_view_set_background_color(view_, &background);
    const bool own_frame = gtk_style_context_has_class(gtk_widget_get_style_context(window_), GTK_STYLE_CLASS_CSD);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (GtkWidget* widget : {own_frame ? nullptr : window_, GTK_WIDGET(view_)})
      if (GdkWindow* shown = widget ? gtk_widget_get_window(widget) : nullptr)
        gdk_window_set_background_rgba(shown, &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void show_if_drawn() {
    if (viewed_ && has_background_) show();
  }

  // Drawn, or no longer waited for: shown if it was asked for.
  void show() {
    if (drawn_) return;
    drawn_ = true;
    if (show_anyway_) g_source_remove(std::exchange(show_anyway_, 0));
    if (wanted_) bring_forward();
  }

  static gboolean on_show_anyway(gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->show_anyway_ = 0;
    self->show();
    return G_SOURCE_REMOVE;
  }

  // The page's message: the address of the document that posted it, and
  // its text.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_array(message)) return;
    JSCValue* sender = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* body = jsc_value_object_get_property_at_index(message, 1);
    std::string sender_text = string_bytes(sender);
    std::string body_text = string_bytes(body);
    g_object_unref(sender);
    g_object_unref(body);
    self->spoken_ = true;
    if (!self->drawn_) self->ask_background();
    if (auto handler = self->on_message_) handler(body_text, sender_text);
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->allow_ && self->allow_(uri ? uri : "")) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Shown when the view can show it; never saved as a download.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
          webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // A new document hasn't spoken yet, nor had its view.
    if (event == WEBKIT_LOAD_STARTED) self->spoken_ = self->viewed_ = false;
    if (event == WEBKIT_LOAD_FINISHED) self->reloading_ = false;
  }

  // The page's process ended: the page loads again, posts "ready" and gets
  // its view. Should it end again before it has loaded, it is left alone
  // rather than started over and over.
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->reloading_) {
      self->log(
          fmt::format("the settings window's page ended again before it loaded ({}): close the window and "
                      "open it again",
                      reason_text(reason)));
      return;
    }
    self->log(fmt::format("the settings window's page ended ({}): loading it again", reason_text(reason)));
    self->reloading_ = true;
    webkit_web_view_reload(self->view_);
  }

  // The close button: the application decides, and drops the window.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->host_.close_requested) self->host_.close_requested();
    return TRUE;
  }

  void log(const std::string& line) const {
    if (host_.log) host_.log(line);
  }

  WebWindowHost host_;
  std::function<bool(const std::string&)> allow_;
  std::function<void(const std::string&, const std::string&)> on_message_;
  GCancellable* cancellable_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool channel_ = false;
  bool reloading_ = false;
  bool spoken_ = false;            // the document on show has posted a message
  bool viewed_ = false;            // it has run a script since
  bool asked_background_ = false;  // its background is asked for
  bool has_background_ = false;    // and known (or not to be had)
  bool drawn_ = false;             // all of that (or the wait for it ended)
  bool wanted_ = false;            // asked to show before it was drawn
  unsigned show_anyway_ = 0;
};

}  // namespace
}  // namespace tray::platform

// The interface this module was built with, checked before the call below.
extern "C" const std::uint32_t morvish_web_module_interface = tray::platform::web_module_interface;

extern "C" void morvish_open_web_window(tray::platform::WebWindowSpec& spec, tray::platform::WebWindowHost& host,
                                        tray::platform::OpenedWebWindow& opened) {
  auto window = std::make_unique<tray::platform::GtkWebWindow>(std::move(spec), std::move(host));
  if (auto fault = window->fault()) {
    opened = std::unexpected(*fault);
  } else {
    opened = std::move(window);
  }
}

// The type the desktop backend calls it through.
[[maybe_unused]] static constexpr tray::platform::WebModuleOpen checked = &morvish_open_web_window;

// The desktop backend's web window: a WebKitGTK web view in a GTK window,
// with a web context of its own that keeps no website data. The page comes
// from the application's own scheme, talks back through window.ipc, and may
// go nowhere else: other navigations, new windows and downloads are refused.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/gtk.h"

namespace tray::platform {
namespace {

// The name the page's messages arrive under.
constexpr const char* message_channel = "ipc";

// Gives the page window.ipc.postMessage before its own scripts run; the page
// posts its messages as text.
constexpr const char* ipc_script = R"((() => {
  const channel = window.webkit.messageHandlers.ipc;
  const ipc = Object.freeze({ postMessage: (message) => channel.postMessage(String(message)) });
  Object.defineProperty(window, "ipc", { value: ipc, enumerable: false, configurable: false, writable: false });
})();)";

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

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(WebWindowSpec spec, WindowId id, std::shared_ptr<const LoopLink> link,
               std::function<void(const std::string&)> log)
      : id_(id),
        link_(std::move(link)),
        log_(std::move(log)),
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

    content_ = webkit_user_content_manager_new();
    channel_ = webkit_user_content_manager_register_script_message_handler(content_, message_channel);
    WebKitUserScript* script = webkit_user_script_new(ipc_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    g_signal_connect(content_, "script-message-received::ipc", G_CALLBACK(&GtkWebWindow::on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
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
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, spec.start_url.c_str());
  }

  ~GtkWebWindow() override {
    // Scripts still running report to nobody.
    g_cancellable_cancel(cancellable_);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    if (channel_) webkit_user_content_manager_unregister_script_message_handler(content_, message_channel);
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

  WebKitWebView* view() const { return view_; }

  WindowId id() const override { return id_; }

  void bring_forward() override {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  std::string title() const override {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return title ? title : "";
  }

  void set_title(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  void evaluate_script(const std::string& script, Done done) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        cancellable_, &GtkWebWindow::evaluated, new Done(std::move(done)));
  }

 private:
  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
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
    if (*done) (*done)(std::move(outcome));
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // As bytes: a NUL inside the text is kept, for the reader to refuse.
    std::string body;
    if (GBytes* bytes = jsc_value_to_string_as_bytes(webkit_javascript_result_get_js_value(result))) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (data) body.assign(data, size);
      g_bytes_unref(bytes);
    }
    // The sender is the page on show.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (auto handler = self->on_message_) handler(body, uri ? uri : "");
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
    if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkWebWindow*>(data)->reloading_ = false;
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
    self->link_->close_requested(self->id_);
    return TRUE;
  }

  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  WindowId id_;
  std::shared_ptr<const LoopLink> link_;
  std::function<void(const std::string&)> log_;
  std::function<bool(const std::string&)> allow_;
  std::function<void(const std::string&, const std::string&)> on_message_;
  GCancellable* cancellable_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool channel_ = false;
  bool reloading_ = false;
};

}  // namespace

WebKitWebView* web_view_of(const WebWindow& window) {
  auto* ours = dynamic_cast<const GtkWebWindow*>(&window);
  return ours ? ours->view() : nullptr;
}

std::expected<std::unique_ptr<WebWindow>, WebWindowError> Gtk::do_open_web_window(WebWindowSpec spec) {
  auto window = std::make_unique<GtkWebWindow>(std::move(spec), WindowId{next_id_++}, link_, options_.log);
  if (auto fault = window->fault()) return std::unexpected(*fault);
  return window;
}

}  // namespace tray::platform

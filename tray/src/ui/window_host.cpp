// GCC 12 at -O1 takes the moved-from unique_ptr inside a posted event's
// variant for an uninitialised one (a false positive in the standard
// headers, hence before every include).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ui/window_host.h"

#include <exception>

#include <fmt/format.h>

#include "http.h"
#include "menu/model.h"
#include "ui/app.h"
#include "ui/serve.h"
#include "window/builder.h"
#include "window/message.h"

namespace tray::ui {
namespace {

namespace service = agent::service;

constexpr std::string_view page_address = "morvish://localhost/";
constexpr std::size_t blocked_address_shown = 100;

}  // namespace

std::string WindowError::display() const {
  return layer == platform::WebWindowError::Layer::Window ? fmt::format("can't make the window: {}", text)
                                                          : fmt::format("can't make the web view: {}", text);
}

std::string render_script(const std::string& view_json) {
  return fmt::format("window.morvishRender && window.morvishRender({});", view_json);
}

void App::open_window() {
  if (window_) {
    window_->window->bring_forward();
    return;
  }
  if (window_unavailable_) return;
  platform::WebWindowSpec spec;
  // The welcome has a title of its own; the size is the same.
  spec.title = window_view().title;
  spec.width = 520;
  spec.height = 680;
  spec.data_folder = settings_dir_ / "webview";
  spec.scheme = "morvish";
  spec.serve = serve;
  spec.start_url = std::string(page_address);
  spec.allow_navigation = [log = log_](const std::string& url) {
    if (window::allowed_url(url)) return true;
    log.line(fmt::format("the settings window can't go to {}: blocked",
                         menu::shorten_end(agent::http::shown_address(url), blocked_address_shown)));
    return false;
  };
  spec.on_message = message_handler(log_, dialog_open_, proxy_);
  auto made = ui_.open_web_window(std::move(spec));
  if (!made) {
    WindowError error{made.error().layer, made.error().text};
    line(fmt::format("can't open the settings window ({}): the menu keeps the settings", error.display()));
    window_unavailable_ = true;
    page_.reset();
    render_menu();
    show_view(false);
    return;
  }
  (*made)->bring_forward();
  line(page_.welcome ? "the welcome opened" : "the settings window opened");
  window_ = SettingsWindow{std::move(*made)};
  if (page_.welcome) send(service::Command::Welcomed{});
  send(service::Command::ChooseLogs{page_.chosen});
}

void App::close_window() {
  if (window_) {
    window_.reset();
    line("the settings window closed");
  }
  page_.reset();
  render_menu();
  show_view(false);
  install_if_idle();
}

window::View App::window_view() const {
  window::Page page = page_;
  page.service_stopped = service_stopped_;
  return window::view(snapshot_, context(), page, clock_.system());
}

void App::show_view(bool force) {
  if (!window_) return;
  window::View view;
  std::string json;
  try {
    view = window_view();
    json = window::json_text(view);
  } catch (const std::exception& e) {
    line(fmt::format("can't send the settings window its view: {}", e.what()));
    return;
  }
  auto& delivered = window_->delivered;
  if (!force && delivered->view == json) return;
  platform::WebWindow& window = *window_->window;
  if (window.title() != view.title) window.set_title(view.title);
  // The web view may run the script later: its outcome finds the record of
  // this window, if it is still open, and a later delivery that already ran
  // stays the last one.
  const std::uint64_t n = ++delivered->begun;
  std::string script = render_script(json);
  window.evaluate_script(script, [weak = std::weak_ptr<Delivered>(delivered), log = log_, n,
                                  json = std::move(json)](platform::ScriptResult result) mutable {
    auto record = weak.lock();
    if (!record) return;
    if (!result) {
      // The last view delivered stays as it was, so the next call delivers again.
      log.line(fmt::format("can't send the settings window its view: {}", result.error()));
      return;
    }
    if (n < record->confirmed) return;
    record->confirmed = n;
    record->view = std::move(json);
  });
}

bool App::is_window(platform::WindowId id) const { return window_ && window_->window && window_->window->id() == id; }

std::function<void(const std::string& body, const std::string& sender)> message_handler(logfile::Log log,
                                                                                        DialogFlag dialog_open,
                                                                                        Proxy proxy) {
  return [log = std::move(log), dialog_open = std::move(dialog_open), proxy = std::move(proxy)](
             const std::string& body, const std::string& sender) {
    if (!window::allowed_url(sender)) {
      log.line("a message not from the settings page: ignored");
      return;
    }
    auto message = body.size() > window::message_limit
                       ? std::expected<window::Message, window::MessageError>(
                             std::unexpected(window::MessageError{window::MessageError::TooLong{body.size()}}))
                       : window::read_message(body);
    if (!message) {
      log.line(fmt::format("a message from the settings window ignored: {}", message.error()));
      return;
    }
    // A modal dialog runs its own loop meanwhile: these would open a second one.
    const bool opens_dialog =
        message->kind == window::Message::Kind::ChangeFolder || message->kind == window::Message::Kind::ChooseLogs;
    if (opens_dialog && dialog_open->load()) return;
    proxy.post(UserEvent{UserEvent::Window{std::move(*message)}});
  };
}

}  // namespace tray::ui

// The headless backend's web windows: each records what it was made with and
// every script it is given, and its page is whatever a test or the page file
// says it posts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform.h"
#include "platform/headless.h"
#include "state_file.h"
#include "text.h"

namespace tray::platform {

// Gives the argument text of a script that is exactly a guarded call of the page's render
// function: "window.morvishRender && window.morvishRender(X);" gives "X". Any other text before or
// after gives nullopt. The size check keeps the substring's length from going below zero.
std::optional<std::string> rendered_view(std::string_view script) {
  constexpr std::string_view head = "window.morvishRender && window.morvishRender(";
  constexpr std::string_view tail = ");";
  if (script.size() < head.size() + tail.size() || !script.starts_with(head) || !script.ends_with(tail))
    return std::nullopt;
  return std::string(script.substr(head.size(), script.size() - head.size() - tail.size()));
}

// An open window; its state stays with the backend, for tests to read.
class Headless::Window final : public WebWindow {
 public:
  Window(Headless& ui, WindowId id) : ui_(ui), id_(id) {}
  // Dropping the handle is what marks the window closed in the backend's record, so the backend
  // must outlive every Window it hands out.
  ~Window() override { ui_.window_closed(id_); }
  WindowId id() const override { return id_; }
  void bring_forward() override { ui_.window_forward(id_); }
  std::string title() const override { return ui_.window_title(id_); }
  void set_title(const std::string& title) override { ui_.window_set_title(id_, title); }
  // `done` is always called before this returns; the outcome comes from window_script.
  void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) override {
    auto result = ui_.window_script(id_, script);
    if (done) done(std::move(result));
  }

 private:
  Headless& ui_;
  WindowId id_;
};

// Refused unless the options allow web windows or name a page file. Ids come from next_id_ under
// the lock, so each window gets a fresh one. The handle carries only that id, and the backend
// keeps the spec with its handlers.
std::expected<std::unique_ptr<WebWindow>, WebWindowError> Headless::do_open_web_window(WebWindowSpec spec) {
  if (!options_.web_windows && !options_.page)
    return std::unexpected(WebWindowError{WebWindowError::Layer::Window, "there are no windows without a desktop"});
  std::lock_guard lock(state_mutex_);
  WindowId id{next_id_++};
  ShownWebWindow shown{id, spec.title, spec.width, spec.height, spec.data_folder, spec.scheme, spec.start_url};
  echo(fmt::format("web window \"{}\" opened on {}", spec.title, spec.start_url));
  // spec is moved only after `shown` and the echo have copied from it.
  web_windows_.push_back(WebState{std::move(shown), std::move(spec)});
  return std::make_unique<Window>(*this, id);
}

// Linear search that also finds closed windows, which stay in the list; callers hold state_mutex_.
Headless::WebState* Headless::web_state(WindowId id) {
  for (auto& w : web_windows_)
    if (w.shown.id == id) return &w;
  return nullptr;
}

// Searches from the back, so messages, navigations and requests go to the most recently opened
// window that is still open.
Headless::WebState* Headless::open_web_state() {
  for (auto it = web_windows_.rbegin(); it != web_windows_.rend(); ++it)
    if (it->shown.open) return &*it;
  return nullptr;
}

void Headless::window_closed(WindowId id) {
  std::lock_guard lock(state_mutex_);
  if (WebState* w = web_state(id)) {
    w->shown.open = false;
    // Its handlers hold the application's handles: they go with the window.
    w->spec = WebWindowSpec{};
    echo(fmt::format("web window \"{}\" closed", w->shown.title));
  }
}

void Headless::window_forward(WindowId id) {
  std::lock_guard lock(state_mutex_);
  if (WebState* w = web_state(id)) {
    ++w->shown.brought_forward;
    echo(fmt::format("web window \"{}\" brought forward", w->shown.title));
  }
}

// Still gives the title after the window closed; an unknown id gives an empty string.
std::string Headless::window_title(WindowId id) const {
  std::lock_guard lock(state_mutex_);
  for (const auto& w : web_windows_)
    if (w.shown.id == id) return w.shown.title;
  return {};
}

void Headless::window_set_title(WindowId id, const std::string& title) {
  std::lock_guard lock(state_mutex_);
  if (WebState* w = web_state(id)) {
    // Echoed before the overwrite so the message can show both the old and the new title.
    echo(fmt::format("web window \"{}\" now titled \"{}\"", w->shown.title, title));
    w->shown.title = title;
  }
}

// A closed window is reported before any injected failure. A failed script is not recorded, and a
// rendered view is written only after its script is stored.
ScriptResult Headless::window_script(WindowId id, const std::string& script) {
  std::lock_guard lock(state_mutex_);
  WebState* w = web_state(id);
  if (!w || !w->shown.open) return std::unexpected(std::string("the web window is closed"));
  if (script_error_) return std::unexpected(*script_error_);
  w->shown.scripts.push_back(script);
  if (auto view = rendered_view(script)) record_view(*view);
  return {};
}

// Appends a view the page got to the views file, if there is a page file.
void Headless::record_view(const std::string& view) const {
  // With no page file, views are not kept anywhere but in the recorded scripts.
  if (!options_.page) return;
  std::filesystem::path file = *options_.page;
  // For example, a page file "page.json" gives "page.json.views".
  file += ".views";
  // Opened for appending on each call, so every view lands at the end as one line. The file is
  // made 0600 if missing, and failures are only echoed.
  int fd = agent::platform::open_cloexec(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) {
    echo(fmt::format("can't write the page's view to {}: {}", agent::text::path_text(file),
                     std::error_code(errno, std::generic_category()).message()));
    return;
  }
  if (auto written = agent::state_file::write_all(fd, view + "\n"); !written)
    echo(fmt::format("can't write the page's view to {}: {}", agent::text::path_text(file), written.error().message()));
  ::close(fd);
}

// Looks up the newest open window under the lock, copies its handler and works out the sender,
// defaulting to its start_url. It calls the handler outside the lock, so the handler can call back
// into the backend, which takes state_mutex_ again.
void Headless::post_page_message(std::string body, std::optional<std::string> sender) {
  run_native([this, body = std::move(body), sender = std::move(sender)] {
    std::function<void(const std::string&, const std::string&)> handler;
    std::string from;
    {
      std::lock_guard lock(state_mutex_);
      WebState* w = open_web_state();
      if (!w) {
        echo(fmt::format("no web window for the page's message: {}", body));
        return;
      }
      handler = w->spec.on_message;
      from = sender.value_or(w->spec.start_url);
      echo(fmt::format("the page posts {}", body));
    }
    if (handler) handler(body, from);
  });
}

// nullopt when no window is open, false when it has no navigation filter, otherwise the filter's
// answer.
std::optional<bool> Headless::navigate(const std::string& url) {
  std::function<bool(const std::string&)> filter;
  {
    std::lock_guard lock(state_mutex_);
    WebState* w = open_web_state();
    if (!w) return std::nullopt;
    filter = w->spec.allow_navigation;
  }
  return filter && filter(url);
}

std::optional<WebResponse> Headless::request(const WebRequest& request) {
  std::function<WebResponse(const WebRequest&)> serve;
  {
    std::lock_guard lock(state_mutex_);
    WebState* w = open_web_state();
    if (!w) return std::nullopt;
    serve = w->spec.serve;
  }
  // A window that serves nothing answers every request with an empty 404.
  if (!serve) return WebResponse{404, {}, {}};
  return serve(request);
}

// Doesn't close anything itself: it asks the loop to close the newest open window, leaving the
// choice to the application. Nothing happens when no window is open or no loop is attached.
void Headless::close_web_window() {
  LoopLink link;
  std::optional<WindowId> id;
  {
    std::lock_guard lock(state_mutex_);
    if (WebState* w = open_web_state()) id = w->shown.id;
    link = link_;
  }
  if (id) link.close_requested(*id);
}

// While set, every later script in any window fails with this text; nullopt lets scripts run
// again.
void Headless::fail_scripts(std::optional<std::string> error) {
  std::lock_guard lock(state_mutex_);
  script_error_ = std::move(error);
}

std::vector<ShownWebWindow> Headless::web_windows() const {
  std::lock_guard lock(state_mutex_);
  std::vector<ShownWebWindow> out;
  // Copies of every window's record, closed ones included, in the order they were opened.
  for (const auto& w : web_windows_) out.push_back(w.shown);
  return out;
}

}  // namespace tray::platform

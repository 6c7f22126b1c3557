// The desktop backend on a Wayland desktop: weston, on a runtime folder of
// the test's own, and GTK in this process on it. GTK opens one display per
// process: each test runs in a process of its own, as CTest runs them.
#pragma once

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/gtk_driver.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tray::platform::desktop {

// How long weston and the page's process may take, on a busy machine.
inline constexpr std::chrono::seconds wayland_limit{30};

// What is left of the time until the deadline, in whole milliseconds.
inline std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Whether a compositor answers on this socket within the limit: it takes a
// client and answers its first round trip. Its socket alone may be there
// before it answers, or after it has gone.
inline bool wayland_answers(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  wl_display* display = wl_display_connect(socket.c_str());
  if (!display) return false;
  bool answered = false;
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener listener = {
      [](void* done, wl_callback*, uint32_t) { *static_cast<bool*>(done) = true; }};
  wl_callback_add_listener(sync, &listener, &answered);
  // A round trip that gives up at the deadline (wl_display_roundtrip waits
  // for good).
  while (!answered) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    const auto left = left_until(deadline);
    pollfd in{wl_display_get_fd(display), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      break;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
  }
  wl_callback_destroy(sync);
  wl_display_disconnect(display);
  return answered;
}

// weston on its headless backend, a display without an input seat; or
// nested in the test's X display as a window of it, 1024 x 700, with that
// display's keyboard and pointer as its seat, as a player runs it.
class Weston {
 public:
  enum class Kind { Headless, Nested };

  explicit Weston(Kind kind) : kind_(kind), runtime_(std::filesystem::temp_directory_path()) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(),
                                    "XDG_CONFIG_HOME=" + home_.path().string(),
                                    "XDG_RUNTIME_DIR=" + runtime_.path().string()};
    std::ofstream config(home_ / "weston.ini");
    if (kind == Kind::Headless) {
      config << "[core]\nbackend=headless-backend.so\nidle-time=0\n";
    } else {
      config << "[core]\nbackend=x11-backend.so\nuse-pixman=true\nidle-time=0\n"
             << "[output]\nname=X1\nmode=1024x700\n";
      for (const char* name : {"DISPLAY", "XAUTHORITY"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    config.close();
    weston_ = std::make_unique<testing_support::Program>("/usr/bin/weston", home_.path(), std::move(env));
  }

  Kind kind() const { return kind_; }
  const std::filesystem::path& runtime() const { return runtime_.path(); }

  // Its socket's name, once weston answers on it; else why not, with what
  // weston said.
  std::expected<std::string, std::string> ready() {
    std::optional<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + wayland_limit;
    testing_support::wait_until(
        [&] {
          if (weston_->wait(std::chrono::milliseconds(0))) return true;
          for (const auto& entry : std::filesystem::directory_iterator(runtime_.path()))
            if (entry.is_socket() && entry.path().filename().string().starts_with("wayland-") &&
                wayland_answers(entry.path(), std::max(left_until(deadline), std::chrono::milliseconds(1))))
              found = entry.path().filename().string();
          return found.has_value();
        },
        wayland_limit);
    if (found) return *found;
    return std::unexpected(report("weston didn't answer on a socket in " + runtime_.path().string()));
  }

  // What went wrong, and weston's state and log, which say why.
  std::string report(const std::string& what) {
    auto ended = weston_->wait(std::chrono::milliseconds(0));
    return fmt::format("{}: weston {}; its log:\n{}", what,
                       ended ? fmt::format("ended with exit status {}", *ended) : std::string("is still running"),
                       weston_->stderr_text());
  }

  testing_support::Program& program() { return *weston_; }

 private:
  Kind kind_;
  testing_support::TempDir runtime_;
  testing_support::TempDir home_;
  std::unique_ptr<testing_support::Program> weston_;
};

// GTK in this process, and the page's process after it, on weston's
// display at this socket; else why it can't be opened, with what weston
// said. The criticals GTK makes on its own without a seat are let through
// on a display without one, and every other fails the test.
inline std::expected<std::unique_ptr<GtkDriver>, std::string> open_gtk_on(Weston& weston, const std::string& socket) {
  ::setenv("XDG_RUNTIME_DIR", weston.runtime().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  const bool seatless = weston.kind() == Weston::Kind::Headless;
  // Criticals stay fatal in this process (GLib read G_DEBUG as it
  // started); the page's process, which runs none of our code, would end
  // at GTK's own without a seat.
  if (seatless) ::unsetenv("G_DEBUG");
  // A web window waits for its page longer than the test: it shows drawn.
  try {
    return std::make_unique<GtkDriver>(
        GtkDriver::Options{.watcher = false, .show_web_window_anyway = std::chrono::hours(1), .seatless = seatless});
  } catch (const std::runtime_error& e) {
    return std::unexpected(weston.report(e.what()));
  }
}

// A test on weston, with GTK in this process on it.
class OnWeston : public ::testing::Test {
 protected:
  explicit OnWeston(Weston::Kind kind) : weston_(kind) {}

  void SetUp() override {
    auto socket = weston_.ready();
    ASSERT_TRUE(socket) << socket.error();
    auto opened = open_gtk_on(weston_, *socket);
    ASSERT_TRUE(opened) << opened.error();
    d_ = std::move(*opened);
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
  }

  Weston weston_;
  std::unique_ptr<GtkDriver> d_;
};

}  // namespace tray::platform::desktop

// The desktop backend on a Wayland desktop: weston, on a runtime folder of
// the test's own, and GTK in this process on it. GTK opens one display per
// process: each test runs in a process of its own, as CTest runs them.
#pragma once

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/gtk_driver.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tray::platform::desktop {

// How long weston and the page's process may take, on a busy machine.
inline constexpr std::chrono::seconds wayland_limit{30};

// weston on its headless backend, a display without an input seat; or
// nested in the test's X display as a window of it, 1024 x 700, with that
// display's keyboard and pointer as its seat, as a player runs it.
class Weston {
 public:
  enum class Kind { Headless, Nested };

  explicit Weston(Kind kind) : runtime_(std::filesystem::temp_directory_path()) {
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

  const std::filesystem::path& runtime() const { return runtime_.path(); }

  // Its socket's name, once it listens.
  std::optional<std::string> socket() {
    std::optional<std::string> found;
    testing_support::wait_until(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator(runtime_.path()))
            if (entry.is_socket() && entry.path().filename().string().starts_with("wayland-"))
              found = entry.path().filename().string();
          return found.has_value();
        },
        wayland_limit);
    return found;
  }

  std::string log() const { return weston_->stderr_text(); }

 private:
  testing_support::TempDir runtime_;
  testing_support::TempDir home_;
  std::unique_ptr<testing_support::Program> weston_;
};

// GTK in this process, and the page's process after it, on weston. The
// criticals GTK makes on its own without a seat are let through on a
// display without one, and every other fails the test.
class OnWeston : public ::testing::Test {
 protected:
  explicit OnWeston(Weston::Kind kind) : kind_(kind), weston_(kind) {}

  void SetUp() override {
    auto socket = weston_.socket();
    ASSERT_TRUE(socket) << weston_.log();
    ::setenv("XDG_RUNTIME_DIR", weston_.runtime().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket->c_str(), 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    const bool seatless = kind_ == Weston::Kind::Headless;
    // Criticals stay fatal in this process (GLib read G_DEBUG as it
    // started); the page's process, which runs none of our code, would end
    // at GTK's own without a seat.
    if (seatless) ::unsetenv("G_DEBUG");
    // A web window waits for its page longer than the test: it shows drawn.
    d_ = std::make_unique<GtkDriver>(
        GtkDriver::Options{.watcher = false, .show_web_window_anyway = std::chrono::hours(1), .seatless = seatless});
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
  }

  Weston::Kind kind_;
  Weston weston_;
  std::unique_ptr<GtkDriver> d_;
};

}  // namespace tray::platform::desktop

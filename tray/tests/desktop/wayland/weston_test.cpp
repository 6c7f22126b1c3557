// The tests' weston: taken as ready only once it answers on its socket, and
// a display that can't be opened says why, with weston's exit status and
// log.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "desktop/wayland/weston.h"
#include "testing/env_var.h"

namespace tray::platform::desktop {
namespace {

using namespace std::chrono_literals;

// A socket that takes clients and never answers them, as a compositor's
// may before it runs, or while it is stuck.
class SilentSocket {
 public:
  explicit SilentSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SilentSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(WestonOfTheTests, IsReadyOnlyOnceItAnswersOnItsSocket) {
  testing_support::TempDir dir;
  SilentSocket silent(dir / "wayland-0");
  ASSERT_TRUE(silent.listening());
  EXPECT_FALSE(wayland_answers(dir / "wayland-0", 300ms)) << "a socket that takes a client and says nothing";
  silent.close();
  EXPECT_FALSE(wayland_answers(dir / "wayland-0", 300ms)) << "a socket left behind";

  Weston weston(Weston::Kind::Headless);
  auto socket = weston.ready();
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_TRUE(wayland_answers(weston.runtime() / *socket, wayland_limit));
}

TEST(WestonOfTheTests, AWestonThatEndsAsItStartsSaysSoWithItsExitStatusAndLog) {
  // Nested in a display it can't open.
  testing_support::EnvVar no_display("DISPLAY", std::nullopt);
  Weston weston(Weston::Kind::Nested);
  auto socket = weston.ready();
  ASSERT_FALSE(socket) << "answered on " << *socket;
  EXPECT_NE(socket.error().find("weston ended with exit status 1;"), std::string::npos) << socket.error();
  EXPECT_NE(socket.error().find("failed to create compositor backend"), std::string::npos) << socket.error();
}

TEST(WestonOfTheTests, ADisplayThatCantBeOpenedSaysWhyWithWestonsExitStatusAndLog) {
  Weston weston(Weston::Kind::Headless);
  auto socket = weston.ready();
  ASSERT_TRUE(socket) << socket.error();
  // Gone after it answered; its socket stays behind.
  weston.program().signal(SIGKILL);
  ASSERT_EQ(weston.program().wait(), 128 + SIGKILL);
  auto opened = open_gtk_on(weston, *socket);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("can't open the display (WAYLAND_DISPLAY " + *socket + ")"), std::string::npos)
      << opened.error();
  EXPECT_NE(opened.error().find(fmt::format("weston ended with exit status {};", 128 + SIGKILL)), std::string::npos)
      << opened.error();
  EXPECT_NE(opened.error().find(weston.program().stderr_text()), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace tray::platform::desktop

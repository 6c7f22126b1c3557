#include "login.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

TEST(WebAddress, OnlyHttpAndHttpsAfterLeadingBlanks) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {
      {"https://morvish.example/activate?code=AB", true},
      {"http://127.0.0.1:4748", true},
      {"HTTPS://MORVISH.EXAMPLE", true},
      {"HtTp://x", true},
      {"  \t\nhttps://x", true},
      {"\u00a0\u3000https://x", true},
      {"http://", true},
      {"https:/x", false},
      {"ftp://x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/activate", false},
      {"morvish.example", false},
      {"x https://x", false},
      {"", false},
      {"\x80 https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::login::is_web_address(c.text), c.web) << c.text;
}

TEST(DeviceName, IsTidied) {
  struct Case {
    std::string raw;
    std::string name;
  } cases[] = {
      {"studio-mac", "studio-mac"},
      {"  studio-mac \n", "studio-mac"},
      {"studio-mac.local\n", "studio-mac"},
      {"studio-mac.LOCAL", "studio-mac.LOCAL"},
      {".local", "this computer"},
      {"a.local.local", "a.local"},
      {"", "this computer"},
      {" \t ", "this computer"},
      {"stu\tdio", "studio"},
      {"\x7f\xc2\x85", "this computer"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"\u00e9" + std::string(70, 'x'), "\u00e9" + std::string(63, 'x')},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::login::device_name_from(c.raw), c.name) << c.raw;
}

class DeviceNameEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("COMPUTERNAME")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) setenv("COMPUTERNAME", saved_->c_str(), 1);
    else unsetenv("COMPUTERNAME");
  }
  std::optional<std::string> saved_;
};

TEST_F(DeviceNameEnv, ComesFromComputernameEvenWhenEmpty) {
  setenv("COMPUTERNAME", " raid-pc.local ", 1);
  EXPECT_EQ(agent::login::device_name(), "raid-pc");
  setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(agent::login::device_name(), "this computer");
}

TEST_F(DeviceNameEnv, ElseFromHostname) {
  unsetenv("COMPUTERNAME");
  auto ran = agent::platform::run("hostname", {});
  std::string expected = ran && ran->success() ? agent::login::device_name_from(ran->out) : "this computer";
  EXPECT_EQ(agent::login::device_name(), expected);
  // Not valid Unicode: ignored in favour of hostname.
  setenv("COMPUTERNAME", "bad\xff", 1);
  EXPECT_EQ(agent::login::device_name(), expected);
}

}  // namespace

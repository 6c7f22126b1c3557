#include "character_data/watcher.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

namespace cd = agent::character_data;
using namespace std::chrono_literals;

cd::SignIn sign_in() {
  return {agent::api::Server("http://127.0.0.1:9", agent::http::Client::Tray), "token", "u1"};
}

TEST(CharacterData, LookNowMakesThePollDue) {
  cd::Watcher watcher("/agent", 5s);
  const auto now = agent::clock::Monotonic::time_point{} + 100s;
  EXPECT_EQ(watcher.due(now), std::nullopt);
  watcher.look_now();
  EXPECT_EQ(watcher.due(now), now);

  std::vector<std::string> lines;
  auto sink = [&](std::string line) { lines.push_back(std::move(line)); };
  EXPECT_FALSE(watcher.poll(std::nullopt, true, sign_in(), now, sink));
  EXPECT_FALSE(watcher.look_now_asked());
  EXPECT_EQ(watcher.due(now), std::nullopt);
  EXPECT_TRUE(watcher.enabled());

  EXPECT_FALSE(watcher.poll(std::nullopt, false, sign_in(), now, sink));
  EXPECT_FALSE(watcher.enabled());
  EXPECT_FALSE(watcher.poll(std::nullopt, true, std::nullopt, now, sink));
  EXPECT_FALSE(watcher.enabled());
}

TEST(CharacterData, StatusCarriesTheSharingSetting) {
  cd::Watcher watcher("/agent", 5s);
  auto on = watcher.status(true);
  EXPECT_TRUE(on.sharing_on());
  EXPECT_TRUE(on.chosen());
  auto unchosen = watcher.status(std::nullopt);
  EXPECT_FALSE(unchosen.sharing_on());
  EXPECT_FALSE(unchosen.chosen());
  auto off = watcher.status(false);
  EXPECT_FALSE(off.sharing_on());
  EXPECT_TRUE(off.chosen());
  EXPECT_NE(on, off);
  EXPECT_NE(off, unchosen);
  EXPECT_EQ(on, watcher.status(true));
}

// Nothing is uploaded in this copy: while uploads are wanted the status says
// so, and the log says it once; signed out or not sharing, nothing is said.
TEST(CharacterData, UploadsNotBuiltAreShownAsAProblem) {
  cd::Watcher watcher("/agent", 5s);
  const auto now = agent::clock::Monotonic::time_point{} + 100s;
  std::vector<std::string> lines;
  auto sink = [&](std::string line) { lines.push_back(std::move(line)); };

  EXPECT_FALSE(watcher.poll(std::nullopt, true, std::nullopt, now, sink));
  EXPECT_FALSE(watcher.poll(std::nullopt, false, sign_in(), now, sink));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(watcher.status(true).problem, std::nullopt);

  const std::string text = "uploading character data isn't built into this version of Morvish yet";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(watcher.poll(std::nullopt, true, sign_in(), now, sink));
  EXPECT_EQ(lines, std::vector<std::string>{"character data: " + text});
  auto status = watcher.status(true);
  EXPECT_EQ(status.problem, (cd::Trouble{cd::Trouble::Kind::Failed, text}));
  EXPECT_EQ(status.last_sent, std::nullopt);
  EXPECT_EQ(status.files, 0u);
  EXPECT_EQ(watcher.due(now), std::nullopt) << "nothing is pending";
}

}  // namespace

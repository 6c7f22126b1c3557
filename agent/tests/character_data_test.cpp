#include "character_data/watcher.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

namespace cd = agent::character_data;
using namespace std::chrono_literals;

cd::SignIn sign_in() {
  return {agent::api::Server("http://127.0.0.1:9", agent::user_agent::Client::Tray), "token", "u1"};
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

}  // namespace

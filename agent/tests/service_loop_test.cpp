#include "service/handle.h"
#include "service/loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using agent::service::Receiver;

struct Snap {
  std::string state;
  int bytes = 0;
  bool operator==(const Snap&) const = default;
};

// A service whose ticks follow a script of states, for driving the loop.
struct ScriptedService {
  Snap now;
  std::vector<Snap> script;
  std::size_t next = 0;
  std::vector<std::string> handled;
  bool quit = false;
  std::chrono::nanoseconds tick_wait = 60s;

  Snap snapshot() { return now; }
  std::chrono::nanoseconds tick() {
    if (next < script.size()) now = script[next++];
    return tick_wait;
  }
  void handle(std::string command) {
    if (quit) return;  // everything after Quit is dropped
    handled.push_back(command);
    if (command == "quit") quit = true;
  }
  bool quitting() const { return quit; }
};

struct Harness {
  testing_support::FakeClock clock;
  std::vector<Snap> sent;
  std::vector<std::chrono::nanoseconds> waits;
  // What each wait gives: a command, or nothing (the wait ran out).
  std::vector<std::optional<std::string>> arrivals;
  std::size_t arrival = 0;
  // Time that passes during each wait that runs out.
  std::chrono::nanoseconds step = 200ms;

  void run(ScriptedService& service) {
    auto [tx, rx] = agent::service::make_queue<std::string>();
    using Got = Receiver<std::string>::Got;
    agent::service::run_loop<ScriptedService, Snap, std::string>({
        service,
        rx,
        clock,
        [&](Snap s) { sent.push_back(s); },
        [](const Snap& a, const Snap& b) { return a.state == b.state; },
        "quit",
        [&](std::chrono::nanoseconds wait, std::optional<std::string>& out) {
          waits.push_back(wait);
          clock.advance(std::min(wait, step));
          if (arrival < arrivals.size() && arrivals[arrival]) {
            out = *arrivals[arrival++];
            return Got::Item;
          }
          if (arrival >= arrivals.size()) return Got::Closed;
          ++arrival;
          return Got::Empty;
        },
    });
  }
};

TEST(ServiceLoop, FirstSnapshotAlwaysAndProgressHeldBackForASecond) {
  ScriptedService service;
  service.now = {"idle", 0};
  // Each tick moves the byte count; one changes the state.
  service.script = {{"idle", 0},    {"active", 10}, {"active", 20}, {"active", 30},
                    {"active", 40}, {"active", 50}, {"active", 60}, {"done", 60}};
  Harness h;
  h.arrivals = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, std::nullopt, std::string("quit")};
  h.run(service);

  // Ticks come 0.2 s apart: 10 changes the state and goes at once; 20 to 50
  // arrive within a second of it and are held back; 60 is sent once the
  // second is over, carrying the newest count.
  std::vector<Snap> expected = {{"idle", 0}, {"active", 10}, {"active", 60}, {"done", 60}};
  EXPECT_EQ(h.sent, expected);
  // While held back the wait is cut to what remains of the second.
  EXPECT_EQ(h.waits[2], std::chrono::nanoseconds(800ms));
}

TEST(ServiceLoop, CommandsBehindQuitAreDroppedAndAClosedQueueIsQuit) {
  ScriptedService service;
  service.now = {"idle", 0};
  auto [tx, rx] = agent::service::make_queue<std::string>();
  tx.send("a");
  tx.send("quit");
  tx.send("b");
  testing_support::FakeClock clock;
  std::vector<Snap> sent;
  agent::service::run_loop<ScriptedService, Snap, std::string>(
      {service, rx, clock, [&](Snap s) { sent.push_back(s); }, [](const Snap&, const Snap&) { return false; }, "quit",
       [&](std::chrono::nanoseconds, std::optional<std::string>& out) { return rx.try_pop(out); }});
  EXPECT_EQ(service.handled, (std::vector<std::string>{"a", "quit"}));
  EXPECT_EQ(sent.size(), 1u) << "nothing changed, so no final snapshot";

  ScriptedService closed;
  closed.script = {{"x", 1}};
  auto [tx2, rx2] = agent::service::make_queue<std::string>();
  tx2.reset();
  sent.clear();
  agent::service::run_loop<ScriptedService, Snap, std::string>(
      {closed, rx2, clock, [&](Snap s) { sent.push_back(s); }, [](const Snap&, const Snap&) { return false; }, "quit",
       [&](std::chrono::nanoseconds, std::optional<std::string>& out) { return rx2.try_pop(out); }});
  EXPECT_EQ(closed.handled, (std::vector<std::string>{"quit"}));
  EXPECT_EQ(sent.size(), 2u);
}

TEST(ServiceHandle, QuitWithNoTimeLetsABusyThreadGo) {
  auto [tx, rx] = agent::service::make_queue<int>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> release{false};
  std::thread worker([rx = std::move(rx), finished, &release]() mutable {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished->store(true);
  });
  agent::service::BasicHandle<int> handle(std::move(tx), std::move(worker), finished);
  EXPECT_FALSE(handle.quit(-1, 0ms));
  release = true;
  // The thread was let go; it still ends by itself.
  for (int k = 0; k < 2000 && !finished->load(); ++k) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(ServiceHandle, SendFailsOnceTheThreadsEndIsGone) {
  auto [tx, rx] = agent::service::make_queue<int>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([rx = std::move(rx), finished]() mutable {
    std::optional<int> got;
    rx.pop_until(std::chrono::steady_clock::now() + 5s, got);
    finished->store(true);
  });
  agent::service::BasicHandle<int> handle(std::move(tx), std::move(worker), finished);
  EXPECT_TRUE(handle.send(1));
  for (int k = 0; k < 2000 && !finished->load(); ++k) std::this_thread::sleep_for(1ms);
  // The worker has ended; give its receiver a moment to be dropped.
  for (int k = 0; k < 2000 && handle.send(2); ++k) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(handle.send(3));
  EXPECT_TRUE(handle.quit(-1, 1000ms));
}

// A handle on a thread that ends at its first command or once its queue is
// closed.
agent::service::BasicHandle<int> closing_worker(std::shared_ptr<std::atomic<bool>> finished) {
  auto [tx, rx] = agent::service::make_queue<int>();
  std::thread worker([rx = std::move(rx), finished]() mutable {
    std::optional<int> got;
    for (int k = 0; k < 100; ++k) {
      got.reset();
      if (rx.pop_until(std::chrono::steady_clock::now() + 100ms, got) != Receiver<int>::Got::Empty) break;
    }
    finished->store(true);
  });
  return agent::service::BasicHandle<int>(std::move(tx), std::move(worker), finished);
}

TEST(ServiceHandle, AReplacedHandleIsDroppedAndItsThreadEndsAsByQuit) {
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto handle = closing_worker(first);
  handle = closing_worker(second);
  for (int k = 0; k < 2000 && !first->load(); ++k) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(first->load()) << "the replaced handle closed its queue";
  EXPECT_FALSE(second->load());
  EXPECT_TRUE(handle.quit(-1, 2000ms));
  EXPECT_TRUE(second->load());
}

}  // namespace

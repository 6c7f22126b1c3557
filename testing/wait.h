// The one bounded wait of the tests: a condition checked until it holds or a
// limit passes, never a sleep for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Checks the condition until it holds, doing `between` between two checks;
// false once the limit passed without it holding.
template <class Condition, class Between>
bool wait_until(Condition condition, std::chrono::milliseconds limit, Between between) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    between();
  }
  return true;
}

// The same with a short sleep between two checks.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_until(std::move(condition), limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

}  // namespace testing_support

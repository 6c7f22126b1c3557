// A bounded wait in a test for what another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Looks at the condition every 2 ms until it holds (true) or the limit
// passes (false).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support

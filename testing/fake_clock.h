// A clock that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "clock.h"

namespace testing_support {

class FakeClock final : public agent::clock::Clock {
 public:
  FakeClock();

  agent::clock::Monotonic::time_point monotonic() const override;
  agent::clock::System::time_point system() const override;
  // Moves both clocks forward by d at once, from any thread.
  void sleep_for(agent::clock::Monotonic::duration d) const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the system clock alone (it may go back); the monotonic one stays.
  void set_system(agent::clock::System::time_point t);

 private:
  mutable std::atomic<long long> mono_ns_;
  mutable std::atomic<long long> system_ns_;
};

// The machine's clocks, except that a wait takes no time: it moves both
// clocks on by its length at once. For code on threads of its own whose
// waits a test mustn't sit through; the waits are kept for the test to read.
class QuickClock final : public agent::clock::Clock {
 public:
  agent::clock::Monotonic::time_point monotonic() const override;
  agent::clock::System::time_point system() const override;
  void sleep_for(agent::clock::Monotonic::duration d) const override;

  // Every wait so far, in order.
  std::vector<agent::clock::Monotonic::duration> waits() const;

  // Called on the waiting thread after each wait is noted: a test's way in
  // at a known step of the code it runs. Set it before the clock is used.
  std::function<void()> on_wait;

 private:
  mutable std::mutex mutex_;
  mutable agent::clock::Monotonic::duration ahead_{0};
  mutable std::vector<agent::clock::Monotonic::duration> waits_;
};

}  // namespace testing_support

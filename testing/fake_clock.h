// A clock that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "clock.h"

namespace testing_support {

class FakeClock final : public agent::clock::Clock {
 public:
  FakeClock();

  agent::clock::Monotonic::time_point monotonic() const override;
  agent::clock::System::time_point system() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the system clock alone (it may go back); the monotonic one stays.
  void set_system(agent::clock::System::time_point t);

 private:
  std::atomic<long long> mono_ns_;
  std::atomic<long long> system_ns_;
};

}  // namespace testing_support

/*
 * Two test clocks behind the agent's Clock interface. FakeClock keeps both times as atomic
 * nanosecond counts that move only through advance, sleep_for and set_system, so threads may read
 * and move it without a lock. QuickClock adds a shared offset, guarded by a mutex, to the
 * machine's clocks; each sleep_for grows that offset and records the wait instead of blocking.
 */
#include "testing/fake_clock.h"

namespace testing_support {

// Starts at a fixed, realistic moment so stored times look like real ones.
FakeClock::FakeClock() : mono_ns_(1'000'000'000'000LL), system_ns_(1'780'000'000LL * 1'000'000'000LL) {}

agent::clock::Monotonic::time_point FakeClock::monotonic() const {
  return agent::clock::Monotonic::time_point(
      std::chrono::duration_cast<agent::clock::Monotonic::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

agent::clock::System::time_point FakeClock::system() const {
  return agent::clock::System::time_point(
      std::chrono::duration_cast<agent::clock::System::duration>(std::chrono::nanoseconds(system_ns_.load())));
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  // The two atomics are added to one after the other, so a reader on another thread may briefly
  // see the monotonic time moved and the system time not yet.
  mono_ns_ += by.count();
  system_ns_ += by.count();
}

void FakeClock::sleep_for(agent::clock::Monotonic::duration d) const {
  const auto by = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  mono_ns_ += by;
  system_ns_ += by;
}

void FakeClock::set_system(agent::clock::System::time_point t) {
  system_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

agent::clock::Monotonic::time_point QuickClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return agent::clock::Monotonic::now() + ahead_;
}

agent::clock::System::time_point QuickClock::system() const {
  std::lock_guard lock(mutex_);
  // The offset is cast to the system clock's duration, which drops any finer part if that clock
  // ticks more coarsely.
  return agent::clock::System::now() + std::chrono::duration_cast<agent::clock::System::duration>(ahead_);
}

void QuickClock::sleep_for(agent::clock::Monotonic::duration d) const {
  {
    std::lock_guard lock(mutex_);
    ahead_ += d;
    waits_.push_back(d);
  }
  // on_wait runs after the lock is released, so it may call waits() or read the clock without
  // deadlocking on mutex_.
  if (on_wait) on_wait();
}

std::vector<agent::clock::Monotonic::duration> QuickClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

}  // namespace testing_support

// Clocks are injected: deadlines and waits follow the monotonic clock, file
// times and stored times the system clock. Tests move a fake one.
#pragma once

#include <chrono>

namespace agent::clock {

using Monotonic = std::chrono::steady_clock;
using System = std::chrono::system_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Monotonic::time_point monotonic() const = 0;
  virtual System::time_point system() const = 0;
  // Waits that long on this clock: the real one sleeps, a test's moves on.
  virtual void sleep_for(Monotonic::duration d) const = 0;
};

// The machine's own clocks; lives for the whole process.
const Clock& real();

// Unix seconds of a system time, 0 for times before 1970.
long long unix_seconds(System::time_point t);

}  // namespace agent::clock

/*
 * Backs the clock interface with the machine's steady and system clocks and real sleeping, as one
 * instance shared for the whole process.
 */
#include "clock.h"

#include <thread>

namespace agent::clock {
namespace {

class RealClock final : public Clock {
 public:
  Monotonic::time_point monotonic() const override { return Monotonic::now(); }
  System::time_point system() const override { return System::now(); }
  void sleep_for(Monotonic::duration d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

const Clock& real() {
  // A function-local static: it is built on the first call, and its construction is thread-safe.
  static const RealClock clock;
  return clock;
}

long long unix_seconds(System::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace agent::clock

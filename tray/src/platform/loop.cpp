#include "platform/loop.h"

#include <algorithm>
#include <stdexcept>

namespace tray::platform::detail {

bool Shared::post(Entry entry) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(entry));
  // Woken under the lock, so the pump can't go away meanwhile (end() clears it).
  if (pump_) pump_->wake();
  return true;
}

bool Shared::wake() {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  if (pump_) pump_->wake();
  return true;
}

std::optional<Entry> Shared::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void Shared::end() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    pump_ = nullptr;
    dropped.swap(queue_);
  }
  // Payloads are freed outside the lock: their destructors may be slow.
}

bool Shared::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

Core::Core(Pump& pump, const agent::clock::Clock& clock)
    : pump_(pump), clock_(clock), shared_(std::make_shared<Shared>(&pump)) {}

Core::~Core() { shared_->end(); }

int Core::run(const Dispatch& dispatch) {
  if (running_ || shared_->ended()) throw std::logic_error("an event loop runs once, never inside itself");
  running_ = true;
  // Whose calls the backend takes while the loop runs.
  struct Running {
    Pump& pump;
    explicit Running(Pump& p) : pump(p) { pump.loop_thread_ = std::this_thread::get_id(); }
    ~Running() { pump.loop_thread_ = std::thread::id(); }
  } running(pump_);
  ControlFlow flow;
  // The deadline a Timer event was given for: it fires once, so a handler that
  // leaves a past deadline in place doesn't make the loop spin.
  std::optional<Instant> fired;
  dispatch(nullptr, false, flow);
  while (!flow.exit_code()) {
    auto deadline = flow.deadline();
    bool pending = deadline && deadline != fired;
    if (pending && clock_.monotonic() >= *deadline) {
      fired = deadline;
      dispatch(nullptr, true, flow);
      continue;
    }
    if (auto entry = shared_->take()) {
      bool ending = std::holds_alternative<Ending>(*entry);
      dispatch(&*entry, false, flow);
      if (ending) break;
      continue;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (pending) timeout = std::max(std::chrono::nanoseconds(0), *deadline - clock_.monotonic());
    pump_.wait(timeout);
  }
  shared_->end();
  running_ = false;
  return flow.exit_code().value_or(0);
}

}  // namespace tray::platform::detail

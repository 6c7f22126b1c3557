// The application's event loop: one thread runs it and calls one handler for
// each event, one at a time; any thread may post events into it. While the
// handler runs (also while it shows a modal dialog, whose nested wait runs
// native events only) posted events wait in the queue, so the handler is
// never re-entered. Once the loop has ended, posts are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "clock.h"

namespace tray::platform {

using Instant = agent::clock::Monotonic::time_point;

// Identifies a window the backend made; a close request names it.
struct WindowId {
  std::uint64_t value = 0;
  bool operator==(const WindowId&) const = default;
};

// The loop's own events, beside the application's.
struct Init {};   // the first event of a run
struct Timer {};  // the time set by ControlFlow::wait_until came
struct CloseRequested {
  WindowId window;
};                 // the user asked to close a window
struct Ending {};  // the system ends the application; the loop ends after it

// What the loop does once the handler returns. It keeps its setting from one
// event to the next; an exit is final.
class ControlFlow {
 public:
  // Wait for the next event, with no time limit.
  void wait() { deadline_.reset(); }
  // Wait for the next event, or until `when` (then a Timer event comes).
  void wait_until(Instant when) { deadline_ = when; }
  // End the loop with this exit code after the handler returns.
  void exit(int code) {
    if (!exit_code_) exit_code_ = code;
  }

  std::optional<Instant> deadline() const { return deadline_; }
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::optional<Instant> deadline_;
  std::optional<int> exit_code_;
};

namespace detail {
class Core;
}

// The native side of a loop, which each backend gives: how the loop's thread
// waits while native events (menu clicks, window events) keep being handled.
class Pump {
 public:
  virtual ~Pump() = default;
  // On the loop's thread: runs native events until wake() is called or the
  // timeout passes (none: no limit). May return early; the caller re-checks.
  virtual void wait(std::optional<std::chrono::nanoseconds> timeout) = 0;
  // From any thread, never blocking for long: makes the current or the next
  // wait return.
  virtual void wake() = 0;

 protected:
  // The thread running a loop over this pump; none while no loop runs.
  std::thread::id loop_thread() const { return loop_thread_.load(); }

 private:
  friend class detail::Core;
  std::atomic<std::thread::id> loop_thread_;
};

namespace detail {

struct Boxed {
  virtual ~Boxed() = default;
};

template <class U>
struct BoxOf final : Boxed {
  explicit BoxOf(U v) : value(std::move(v)) {}
  U value;
};

using Entry = std::variant<CloseRequested, Ending, std::unique_ptr<Boxed>>;

// The queue every poster shares with the loop; lives as long as the last of
// them, so a poster that outlives the loop finds it ended.
class Shared {
 public:
  explicit Shared(Pump* pump) : pump_(pump) {}
  // False when the loop has ended (the entry is then dropped).
  bool post(Entry entry);
  bool wake();
  std::optional<Entry> take();
  // Ends the loop for posters: later posts are dropped, queued ones too.
  void end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> queue_;
  Pump* pump_;
  bool ended_ = false;
};

// The loop without its event type, so that the waiting lives in one place.
class Core {
 public:
  Core(Pump& pump, const agent::clock::Clock& clock);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  using Dispatch = std::function<void(Entry*, bool timer, ControlFlow&)>;
  // Runs until the handler exits, or after an Ending event; gives the code.
  // Entry* null with timer false is the Init event.
  int run(const Dispatch& dispatch);

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Pump& pump_;
  const agent::clock::Clock& clock_;
  std::shared_ptr<Shared> shared_;
  bool running_ = false;
};

}  // namespace detail

// Posts events into a loop from any thread. Copies share the loop.
template <class U>
class Proxy {
 public:
  Proxy() = default;
  // Queues the event and wakes the loop; never blocks for long. False when
  // the loop has ended: the event is then dropped with its payload.
  bool post(U event) const {
    if (!shared_) return false;
    return shared_->post(std::make_unique<detail::BoxOf<U>>(std::move(event)));
  }
  // Wakes the loop without an event, so it looks at its clock again. False
  // when the loop has ended.
  bool wake() const { return shared_ && shared_->wake(); }

 private:
  template <class>
  friend class EventLoop;
  explicit Proxy(std::shared_ptr<detail::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// How a backend hands the loop its own events (window close requests, the
// system ending the application). Copyable; works from any thread.
class LoopLink {
 public:
  LoopLink() = default;
  explicit LoopLink(std::shared_ptr<detail::Shared> s) : shared_(std::move(s)) {}
  bool close_requested(WindowId window) const { return shared_ && shared_->post(CloseRequested{window}); }
  bool ending() const { return shared_ && shared_->post(Ending{}); }

 private:
  std::shared_ptr<detail::Shared> shared_;
};

template <class U>
using Event = std::variant<Init, Timer, CloseRequested, Ending, U>;

// The loop for the application's event type U (moved, never copied).
template <class U>
class EventLoop {
 public:
  explicit EventLoop(Pump& pump, const agent::clock::Clock& clock = agent::clock::real()) : core_(pump, clock) {}

  Proxy<U> proxy() const { return Proxy<U>(core_.shared()); }
  LoopLink link() const { return LoopLink(core_.shared()); }

  // Runs the loop on the calling thread, calling handler(event, flow) for each
  // event: first Init, then the posted events in order, a Timer when the
  // deadline came, CloseRequested and Ending from the backend. Gives the exit
  // code (0 after an Ending without one). Posts made afterwards are dropped.
  template <class Handler>
  int run(Handler&& handler) {
    return core_.run([&](detail::Entry* entry, bool timer, ControlFlow& flow) {
      if (!entry) {
        if (timer) handler(Event<U>(Timer{}), flow);
        else handler(Event<U>(Init{}), flow);
        return;
      }
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<detail::Boxed>>) {
              auto& box = static_cast<detail::BoxOf<U>&>(*e);
              handler(Event<U>(std::in_place_index<4>, std::move(box.value)), flow);
            } else {
              handler(Event<U>(e), flow);
            }
          },
          *entry);
    });
  }

 private:
  detail::Core core_;
};

}  // namespace tray::platform

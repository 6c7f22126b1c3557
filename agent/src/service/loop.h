// The service thread's loop, apart from what the service does: tick, publish
// a snapshot unless it is unchanged or only progress changed within the last
// second, wait for commands until the tick's deadline, apply them.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "clock.h"
#include "service/queue.h"

namespace agent::service {

// Progress-only changes are sent at most this often.
inline constexpr std::chrono::milliseconds hold_back{1000};

// What the loop needs of the service:
//   Snapshot snapshot();           the state as the application sees it
//   std::chrono::nanoseconds tick();  due work; the wait until the next deadline
//   void handle(Command);          one command
//   bool quitting() const;         set once Quit was handled
template <class Service, class Snapshot, class Command>
struct LoopParts {
  Service& service;
  Receiver<Command>& commands;
  const clock::Clock& clock;
  std::function<void(Snapshot)> on_snapshot;
  // Whether two different snapshots differ only in progress counts.
  std::function<bool(const Snapshot&, const Snapshot&)> only_progress;
  Command quit_command;
  // Waits for the first command for at most the given time. Production
  // waits on the queue; tests may move a fake clock instead.
  std::function<typename Receiver<Command>::Got(std::chrono::nanoseconds, std::optional<Command>&)> wait;
};

template <class Service, class Snapshot, class Command>
void run_loop(LoopParts<Service, Snapshot, Command> parts) {
  using Got = typename Receiver<Command>::Got;
  auto& service = parts.service;

  Snapshot last_sent = service.snapshot();
  auto sent_at = parts.clock.monotonic();
  parts.on_snapshot(last_sent);

  while (true) {
    std::chrono::nanoseconds wait = service.tick();

    Snapshot next = service.snapshot();
    if (!(next == last_sent)) {
      auto since = parts.clock.monotonic() - sent_at;
      if (since < hold_back && parts.only_progress(next, last_sent)) {
        auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(hold_back - since);
        wait = std::min(wait, std::max(remaining, std::chrono::nanoseconds::zero()));
      } else {
        last_sent = next;
        sent_at = parts.clock.monotonic();
        parts.on_snapshot(std::move(next));
      }
    }

    std::optional<Command> command;
    Got got = parts.wait(wait, command);
    if (got == Got::Item) {
      service.handle(std::move(*command));
      // Everything already queued is applied at once, in arrival order.
      while (true) {
        command.reset();
        Got more = parts.commands.try_pop(command);
        if (more == Got::Item) {
          service.handle(std::move(*command));
        } else {
          // A closed queue ends the draining; the next wait sees it closed.
          break;
        }
      }
    } else if (got == Got::Closed) {
      service.handle(parts.quit_command);
    }

    if (service.quitting()) break;
  }

  Snapshot last = service.snapshot();
  if (!(last == last_sent)) parts.on_snapshot(std::move(last));
}

}  // namespace agent::service

// Starting, driving and stopping the service thread: spawn starts it, run is
// its loop, and the Handle is the application's only way to reach it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <system_error>

#include "service/command.h"
#include "service/config.h"
#include "service/handle.h"
#include "service/queue.h"
#include "service/snapshot.h"

namespace agent::service {

// Called on the service thread with each snapshot the loop publishes.
using OnSnapshot = std::function<void(Snapshot)>;
// Called once on the service thread when its loop ended: true when it
// crashed.
using OnEnd = std::function<void(bool crashed)>;

// The application's handle on the service thread.
class Handle {
 public:
  Handle() = default;
  explicit Handle(BasicHandle<Command> inner) : inner_(std::move(inner)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  // Queues the command; false once the service thread has ended (the
  // command is dropped then). Never blocks.
  bool send(Command command) { return inner_.send(std::move(command)); }

  // Sends Quit and waits up to the timeout, looking every 10 ms, for the
  // thread to end: true when it ended and was joined. The handle is spent
  // either way; a thread still running is left to end by itself.
  bool quit(std::chrono::milliseconds timeout);

 private:
  BasicHandle<Command> inner_;
};

// Starts the thread "morvish-service" and returns at once. When the thread
// can't be started, neither callback is ever called.
[[nodiscard]] std::expected<Handle, std::error_code> spawn(Config config, OnSnapshot on_snapshot, OnEnd on_end);

// The service thread's loop: build the service, send the first snapshot,
// then tick, publish and apply commands until Quit.
void run(Config config, Receiver<Command>& commands, const OnSnapshot& on_snapshot);

}  // namespace agent::service

/*
 * Runs the Service on its own thread: spawn starts the thread with the receiving end of a command
 * queue, run drives run_loop, which ticks the service, waits for commands and publishes snapshots,
 * and Handle::quit sends Quit and waits up to a timeout. A shared finished flag is set last, after
 * the thread has dropped its queue end and callbacks.
 */
#include "service/thread.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "platform.h"
#include "service/loop.h"
#include "service/service.h"

namespace agent::service {

bool Handle::quit(std::chrono::milliseconds timeout) {
  // Moving inner_ out leaves this Handle without its sender and thread once quit has been called.
  BasicHandle<Command> spent = std::move(inner_);
  return spent.quit(Command::Quit{}, timeout);
}

void run(Config config, Receiver<Command>& commands, const OnSnapshot& on_snapshot) {
  Service service(std::move(config));
  const clock::Clock& clock = service.clock();
  run_loop<Service, Snapshot, Command>({
      service,
      commands,
      clock,
      on_snapshot,
      [](const Snapshot& a, const Snapshot& b) { return only_progress(a, b); },
      Command::Quit{},
      [&](std::chrono::nanoseconds wait, std::optional<Command>& out) {
        // Waits at most the tick's wait, returning sooner when a command arrives.
        return commands.pop_until(std::chrono::steady_clock::now() + wait, out);
      },
  });
}

std::expected<Handle, std::error_code> spawn(Config config, OnSnapshot on_snapshot, OnEnd on_end) {
  auto [sender, receiver] = make_queue<Command>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Kept apart from the configuration, which the loop takes over, so that a
  // crash can still be logged.
  auto log = config.log;
  auto body = [config = std::move(config), receiver = std::move(receiver), on_snapshot = std::move(on_snapshot),
               on_end = std::move(on_end), log = std::move(log), finished]() mutable {
    platform::set_thread_name("morvish-service");
    bool crashed = false;
    // Any exception ends the loop here instead of ending the program, so on_end still runs, told
    // crashed is true.
    try {
      run(std::move(config), receiver, on_snapshot);
    } catch (const std::exception& e) {
      crashed = true;
      if (log) log(std::string("panic: ") + e.what());
    } catch (...) {
      crashed = true;
      if (log) log("panic: an unknown error");
    }
    if (on_end) on_end(crashed);
    // From here on Handle::send answers false.
    { auto dropped = std::move(receiver); }
    // The callbacks' captured state is released on this thread before finished reports the end.
    on_snapshot = nullptr;
    on_end = nullptr;
    finished->store(true);
  };
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // Only failure to start the thread is reported here; the queue and body are then dropped.
    return std::unexpected(e.code());
  }
  return Handle(BasicHandle<Command>(std::move(sender), std::move(thread), finished));
}

}  // namespace agent::service

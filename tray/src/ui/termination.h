// Being asked to end from outside: SIGINT, SIGTERM and SIGHUP, handled
// alike. The first asks the loop to quit; a second ends the process at once,
// also when it is already waiting with the first; and if the loop hasn't
// ended 3 s after the first (a modal dialog holds it), the process ends anyway. Every ending has exit code 0. The crash
// hook lives here too: it logs a crash before the usual report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "logfile.h"
#include "ui/event.h"

namespace tray::ui {

// Blocks the three signals in the calling thread. Called first thing in
// main, before any thread of ours starts, so that every such thread inherits
// the mask and only the listener takes them. A thread a library started
// before main that gets one passes it on to the listener.
void block_termination_signals();

// What the listener does on each signal.
class Termination {
 public:
  struct Parts {
    // Posts the request to quit into the loop.
    std::function<void()> ask_to_end;
    logfile::Log log = logfile::Log::discard();
    // Ends the process with the code; _exit in the program.
    std::function<void(int)> end;
    // How long the loop gets to quit after the first signal, and how the
    // ending thread waits it out (tests don't wait).
    std::chrono::milliseconds grace{3000};
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit Termination(Parts parts);
  // Signals received: one, or several that were waiting together.
  void on_signal(unsigned together = 1);

 private:
  Parts parts_;
  unsigned count_ = 0;
};

// Starts a detached thread running the function; throws std::system_error
// when it can't.
using ThreadStarter = std::function<void(std::function<void()>)>;

// Starts the listener thread for the loop. If it can't, logs "can't listen
// for being asked to end: {}", gives the three signals their default action
// and unblocks them in the calling thread so that one still ends the
// process, and carries on.
void listen_for_termination(Proxy proxy, const logfile::Log& log, const ThreadStarter& start = {});

// Installs a terminate handler that logs "panic: " and the crash's
// description, then runs the handler it replaced.
void install_crash_hook(const logfile::Log& log);

// The crash's description: the thread's name and the exception's message.
std::string crash_description();

}  // namespace tray::ui

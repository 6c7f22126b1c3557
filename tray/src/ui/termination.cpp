#include "ui/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"

namespace tray::ui {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A library may start a thread of its own before main blocks the signals
// (WebKit's JavaScript engine does, as it loads), and the system may hand a
// signal to that thread. There the signal is passed on to the listener,
// which takes it as if it had come to it; one that comes before the listener
// waits for it. 0: no listener yet; -1: the listener is there; otherwise the
// signal that came first.
std::atomic<int> before_listener{0};
pthread_t listener_thread;

void pass_on(int signal) {
  int state = 0;
  if (before_listener.compare_exchange_strong(state, signal)) return;
  if (state == -1) pthread_kill(listener_thread, signal);
}

// The crash hook's state: the log and the handler it replaced.
struct CrashHook {
  std::mutex mutex;
  std::unique_ptr<logfile::Log> log;
  std::terminate_handler previous = nullptr;
};

CrashHook& crash_hook() {
  static CrashHook* hook = new CrashHook;  // never destroyed: a crash may come at exit
  return *hook;
}

[[noreturn]] void on_terminate() {
  CrashHook& hook = crash_hook();
  std::terminate_handler previous = nullptr;
  {
    std::lock_guard lock(hook.mutex);
    if (hook.log) hook.log->line(fmt::format("panic: {}", crash_description()));
    previous = hook.previous;
  }
  if (previous) previous();
  std::abort();
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = pass_on;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

Termination::Termination(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.end) parts_.end = [](int code) { ::_exit(code); };
  if (!parts_.sleep) parts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void Termination::on_signal(unsigned together) {
  unsigned before = count_;
  count_ += together;
  if (before != 0 || together > 1) {
    parts_.log.line("asked to end again: ending now");
    parts_.end(0);
    return;
  }
  if (parts_.ask_to_end) parts_.ask_to_end();
  try {
    std::thread([log = parts_.log, end = parts_.end, grace = parts_.grace, sleep = parts_.sleep] {
      agent::platform::set_thread_name("morvish-ending");
      sleep(grace);
      log.line(fmt::format("still running {} s after being asked to end (a dialog open?): ending now",
                           std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
      end(0);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the loop's own quitting is the only way out.
  }
}

void listen_for_termination(Proxy proxy, const logfile::Log& log, const ThreadStarter& start) {
  Termination::Parts parts;
  parts.ask_to_end = [proxy] { proxy.post(UserEvent{UserEvent::AskedToEnd{}}); };
  parts.log = log;
  const ThreadStarter detached = [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
  try {
    (start ? start : detached)([termination = std::make_shared<Termination>(std::move(parts)), log] {
      agent::platform::set_thread_name("morvish-signals");
      sigset_t set = termination_signals();
      listener_thread = pthread_self();
      if (int first = 0; !before_listener.compare_exchange_strong(first, -1)) {
        before_listener.store(-1);
        termination->on_signal();
      }
      while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        // Those already waiting came with it, whatever the threads do next.
        unsigned together = 1;
        const timespec now{};
        while (sigtimedwait(&set, nullptr, &now) > 0) ++together;
        try {
          termination->on_signal(together);
        } catch (const std::exception& e) {
          log.line(fmt::format("panic: {}", e.what()));
        }
      }
    });
  } catch (const std::system_error& e) {
    log.line(fmt::format("can't listen for being asked to end: {}", agent::errors::system_text(e.code())));
    // With no thread taking them, the signals would be kept or stay pending
    // for ever: their default action is back, and this thread takes them, so
    // that one still ends the process.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    sigset_t set = termination_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

std::string crash_description() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  std::string message = "the program ended without an exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an exception of an unknown type";
    }
  }
  return fmt::format("in thread '{}': {}", name, message);
}

void install_crash_hook(const logfile::Log& log) {
  CrashHook& hook = crash_hook();
  std::lock_guard lock(hook.mutex);
  hook.log = std::make_unique<logfile::Log>(log);
  std::terminate_handler old = std::set_terminate(on_terminate);
  if (old != on_terminate) hook.previous = old;
}

}  // namespace tray::ui

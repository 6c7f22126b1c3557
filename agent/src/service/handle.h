// The application's handle on a worker thread that takes commands: send a
// command, or quit and wait a while for the thread to end.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "service/queue.h"

namespace agent::service {

template <class Command>
class BasicHandle {
 public:
  BasicHandle() = default;
  BasicHandle(Sender<Command> sender, std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
      : sender_(std::move(sender)), thread_(std::move(thread)), finished_(std::move(finished)) {}
  BasicHandle(BasicHandle&&) noexcept = default;
  // The handle replaced is dropped, as by its destructor.
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) {
      let_go();
      sender_ = std::move(other.sender_);
      thread_ = std::move(other.thread_);
      finished_ = std::move(other.finished_);
    }
    return *this;
  }
  ~BasicHandle() { let_go(); }

  // Queues a command; false once the thread's end of the queue is gone.
  bool send(Command command) { return sender_.send(std::move(command)); }

  // Sends quit and waits up to the timeout, looking every 10 ms, for the
  // thread to end. True when it ended and was joined.
  bool quit(Command quit_command, std::chrono::milliseconds timeout) {
    sender_.send(std::move(quit_command));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (finished_ && finished_->load()) {
        if (thread_.joinable()) thread_.join();
        sender_.reset();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        sender_.reset();
        if (thread_.joinable()) thread_.detach();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Dropping the handle closes the queue, which the thread takes as Quit;
  // it is left to finish by itself.
  void let_go() {
    sender_.reset();
    if (thread_.joinable()) thread_.detach();
  }

  Sender<Command> sender_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace agent::service

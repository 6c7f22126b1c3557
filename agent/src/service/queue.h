// The service's command queue: unbounded, any number of senders, one
// receiver. The receiver sees the queue closed once every sender is gone; a
// sender sees it closed once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace agent::service {

template <class T>
class QueueCore {
 public:
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  enum class Got { Item, Empty, Closed };

  // Waits until an item arrives, every sender is gone, or the deadline.
  template <class Clock, class Duration>
  Got pop_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
    return take(out);
  }

  Got try_pop(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    return take(out);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    ready_.notify_all();
  }

  // The receiver is gone: later pushes fail and queued items are dropped.
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(items_);
  }

 private:
  Got take(std::optional<T>& out) {
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      return Got::Item;
    }
    return senders_ == 0 ? Got::Closed : Got::Empty;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  int senders_ = 0;
  bool receiver_alive_ = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender was let go).
  bool send(T value) { return core_ && core_->push(std::move(value)); }
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  using Got = typename QueueCore<T>::Got;
  template <class Clock, class Duration>
  Got pop_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    return core_->pop_until(deadline, out);
  }
  Got try_pop(std::optional<T>& out) { return core_->try_pop(out); }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto core = std::make_shared<QueueCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace agent::service

// The one collector of the lines a log callback is given: tests hand its sink
// to the code under test and read the lines back, from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class LogCollector {
 public:
  // The callback to pass as the log. It shares the lines with the collector,
  // so a copy kept by a thread that outlives the collector stays safe.
  std::function<void(std::string_view)> sink() const {
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
  }

  // The lines so far, in the order they came.
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // How many lines are exactly this text.
  int count(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(std::count(state_->lines.begin(), state_->lines.end(), text));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support

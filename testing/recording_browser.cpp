/*
 * open appends each address under the mutex before it checks the refusal, so refused addresses are
 * recorded too. opened returns a copy, so callers read it without holding the lock.
 */
#include "testing/recording_browser.h"

namespace testing_support {

std::expected<void, std::string> RecordingBrowser::open(std::string_view address) const {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(address);
  if (refusal_) return std::unexpected(*refusal_);
  return {};
}

std::vector<std::string> RecordingBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingBrowser::refuse(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

}  // namespace testing_support

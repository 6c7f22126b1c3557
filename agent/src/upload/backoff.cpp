#include "upload/backoff.h"

#include <algorithm>
#include <utility>

namespace agent::upload {

Backoff::Failure Backoff::fail(std::string_view text, std::optional<std::uint64_t> asked) {
  Failure failure;
  failure.tell = !last_ || *last_ != text;
  last_ = std::string(text);
  wait_ = wait_ ? std::min(*wait_ * 2, max_backoff) : std::chrono::seconds(1);
  failure.wait = *wait_;
  if (asked) {
    // The server's own wish, within the longest back-off, for this wait
    // alone: the next failure goes on doubling from the back-off.
    failure.wait = std::max(failure.wait, std::chrono::seconds(std::min<std::uint64_t>(*asked, max_backoff.count())));
  }
  return failure;
}

bool Backoff::succeed() {
  wait_.reset();
  return std::exchange(last_, std::nullopt).has_value();
}

}  // namespace agent::upload

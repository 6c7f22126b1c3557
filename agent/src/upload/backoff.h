// The back-off the uploaders share after a transient failure: waits of 1 s,
// then twice the last, up to a cap; a failure is told once while its text
// repeats, and the first success after it is a recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::upload {

// The longest back-off between tries.
inline constexpr std::chrono::seconds max_backoff{30};

class Backoff {
 public:
  struct Failure {
    // The text differs from the last failure kept (or none was): tell it.
    bool tell = false;
    // How long to wait before trying again.
    std::chrono::seconds wait{0};
  };

  // A failure with its text. `asked` is the "retry-after" of the answer, in
  // whole seconds, honoured up to the cap for this wait alone.
  Failure fail(std::string_view text, std::optional<std::uint64_t> asked = std::nullopt);
  // A success: the wait starts at 1 s again. True when a failure was kept,
  // which is now cleared: a recovery to tell.
  bool succeed();

  const std::optional<std::string>& last() const { return last_; }

 private:
  std::optional<std::string> last_;
  std::optional<std::chrono::seconds> wait_;
};

}  // namespace agent::upload

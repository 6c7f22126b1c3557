// A browser for tests: it records every address it is asked to open and
// opens nothing, or refuses with a given reason.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login.h"

namespace testing_support {

class RecordingBrowser final : public agent::login::Browser {
 public:
  [[nodiscard]] std::expected<void, std::string> open(std::string_view address) const override;

  // Every address asked for, in order (also those refused).
  std::vector<std::string> opened() const;
  // From now on, refuse with this reason (none: open again).
  void refuse(std::optional<std::string> reason);

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

}  // namespace testing_support

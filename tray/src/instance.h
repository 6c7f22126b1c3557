// The single-instance lock: an exclusive advisory lock on tray.lock in the
// agent's folder, held for as long as the open file is kept. The system drops
// it when the process ends, so a crashed copy never blocks the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "platform.h"

namespace tray::instance {

inline constexpr std::string_view lock_name = "tray.lock";

// Another process holds the lock.
struct HeldElsewhere {};

// The lock is held while the FileLock lives.
using Acquired = std::variant<agent::platform::FileLock, HeldElsewhere>;

struct LockError {
  std::filesystem::path path;
  std::error_code error;
  std::string display() const;
};

// Creates the folder with its parents, opens tray.lock in it (never
// truncated, close-on-exec) and takes the lock without waiting.
[[nodiscard]] std::expected<Acquired, LockError> acquire(const std::filesystem::path& folder);

}  // namespace tray::instance

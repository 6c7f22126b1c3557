/*
 * Takes the single-instance lock. It creates the folder, then tries the lock on tray.lock without
 * waiting. A lock held by another process becomes HeldElsewhere, and a system failure becomes a
 * LockError naming the folder or file that failed.
 */
#include "instance.h"

#include <fmt/format.h>

#include "errors.h"
#include "text.h"

namespace tray::instance {

std::string LockError::display() const {
  return fmt::format("{}: {}", agent::text::path_text(path), agent::errors::system_text(error));
}

std::expected<Acquired, LockError> acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(LockError{folder, ec});
  auto path = folder / lock_name;
  auto locked = agent::platform::try_lock(path);
  if (!locked) return std::unexpected(LockError{path, locked.error()});
  if (!*locked) return HeldElsewhere{};
  return Acquired(std::move(**locked));
}

}  // namespace tray::instance

#include "character_data/watcher.h"

#include <fmt/format.h>

namespace agent::character_data {

Watcher::Watcher(std::filesystem::path folder, clock::Monotonic::duration quiet)
    : folder_(std::move(folder)), quiet_(quiet) {}

std::optional<Watcher::Instant> Watcher::due(Instant now) const {
  if (rescan_) return now;
  // No account file is watched yet, so nothing else comes due.
  return std::nullopt;
}

bool Watcher::poll(const std::optional<std::filesystem::path>&, bool sharing, const std::optional<SignIn>& sign_in,
                   Instant, const std::function<void(std::string)>& log) {
  rescan_ = false;
  enabled_ = sign_in.has_value() && sharing;
  if (!enabled_) {
    last_sent_.reset();
    return false;
  }
  // This copy doesn't send character data yet: no file is watched or sent,
  // and while uploads are wanted the watcher says why, logged once.
  Trouble trouble{Trouble::Kind::Failed, "uploading character data isn't built into this version of Morvish yet"};
  if (trouble_ != trouble) log(fmt::format("character data: {}", trouble.text));
  trouble_ = std::move(trouble);
  return false;
}

Status Watcher::status(std::optional<bool> sharing) const {
  return Status{trouble_, last_sent_, 0, sharing};
}

}  // namespace agent::character_data

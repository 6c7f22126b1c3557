// The game accounts' saved-variables files the logging addon's record goes
// into (WTF/Account/<account>/SavedVariables/Morvish.lua under _retail_),
// and what the watcher looks at to see one change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"

namespace agent::character_data {

// A file as last seen: its modification time (absent when the system can't
// give it) and its size.
struct Stat {
  std::optional<clock::System::time_point> modified;
  std::uint64_t size = 0;
  bool operator==(const Stat&) const = default;
};

// The file's stat, following links; none when it can't be taken.
std::optional<Stat> stat(const std::filesystem::path& path);

// One account's file.
struct Found {
  std::string account;  // the account folder's name as UTF-8, invalid bytes replaced
  std::filesystem::path path;
  bool operator==(const Found&) const = default;
};

// The account files under the game's _retail_ folder, the logs folder's
// parent, sorted by account name; empty when there is none or the accounts
// can't be listed. A link to an account folder doesn't count.
std::vector<Found> find(const std::filesystem::path& logs);

}  // namespace agent::character_data

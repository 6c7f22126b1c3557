/*
 * Lists each game account folder under _retail_/WTF/Account that holds a
 * SavedVariables/Morvish.lua file, and gives a file's modification time and size through the
 * platform's identity. find walks the accounts folder without throwing, skipping links and the
 * game's own SavedVariables folder, then sorts what it found by name.
 */
#include "character_data/files.h"

#include <algorithm>
#include <system_error>

#include "platform.h"
#include "setup_check/report.h"
#include "text.h"

namespace agent::character_data {

std::optional<Stat> stat(const std::filesystem::path& path) {
  auto identity = platform::identity(path);
  if (!identity) return std::nullopt;
  return Stat{identity->modified(), identity->size};
}

std::vector<Found> find(const std::filesystem::path& logs) {
  namespace fs = std::filesystem;
  std::vector<Found> found;
  auto retail = setup_check::retail_folder(logs);
  if (!retail) return found;

  std::error_code ec;
  fs::directory_iterator it(*retail / "WTF" / "Account", ec);
  if (ec) return found;
  // An error while advancing ends the listing, keeping the accounts already found.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code entry_ec;
    if (entry.symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec) continue;
    const std::string name = entry.path().filename().string();
    // SavedVariables beside the accounts holds the game's own account-wide files.
    if (text::ascii_iequal(name, "SavedVariables")) continue;
    auto file = entry.path() / "SavedVariables" / "Morvish.lua";
    if (!fs::is_regular_file(file, entry_ec)) continue;
    found.push_back(Found{text::lossy_utf8(name), std::move(file)});
  }
  // std::string's < compares bytes; the stable sort keeps listing order for names that the lossy
  // UTF-8 conversion made equal.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.account < b.account; });
  return found;
}

}  // namespace agent::character_data

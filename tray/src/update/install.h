// The parts of the bundle replacement that start-up uses: the running copy's
// designated code requirement, and the removal of what an interrupted
// update left beside the bundle. Replacing the bundle itself isn't built into
// this copy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray::update::install {

// The requirement after "designated => " in the code-signing tool's text (a
// line commented out with "#" counts), trimmed; none without one.
std::optional<std::string> designated_requirement(std::string_view text);

// Whether a requirement names a Developer ID team.
bool names_a_team(std::string_view requirement);

// Whether a folder name is a staging folder or a replaced bundle of the
// bundle named `bundle_name` (".Morvish.app.update-3fa9", ".Morvish.app.old-00FF").
bool is_bundle_leftover(std::string_view name, std::string_view bundle_name);

// Removes each folder in `folder` (not a link) whose name the test accepts;
// the paths removed. Failures are passed over.
std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& folder,
                                                    const std::function<bool(std::string_view)>& is_leftover);

}  // namespace tray::update::install

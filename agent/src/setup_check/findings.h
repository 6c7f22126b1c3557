// The set-up report turned into the sentences the user sees
// (Report::findings); the wording they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_check/report.h"

namespace agent::setup_check {

inline constexpr std::string_view ADDONS_LIST =
    "the game's AddOns list (the AddOns button on the character select screen)";

// One text naming the characters: "A-R", "A-R, B-R and C-R", or the first
// four and "and {} more".
std::string names(const std::vector<Character>& characters);

}  // namespace agent::setup_check

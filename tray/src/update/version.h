// Semantic versions (semver 2.0.0) as the update manifest writes them: read,
// compared for "newer", and written back in their standard text form.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tray::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // the pre-release part after "-", empty when none
  std::string build;  // the build metadata after "+", empty when none

  // "major.minor.patch", then "-pre" and "+build" when there are any.
  std::string text() const;

  bool operator==(const Version&) const = default;
};

// Reads "1.2.3", "1.2.3-beta.1", "1.2.3+build.5" and the like, strictly: no
// leading zeros in numbers, no empty identifiers, nothing around it. The
// error says what is wrong.
[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// Orders versions without a pre-release part by major, minor and patch, then
// by build metadata, where no build metadata comes first; identifiers of the
// build metadata compare as numbers when both are digits, else as text, and
// a number comes before text.
std::strong_ordering compare_release(const Version& a, const Version& b);

}  // namespace tray::update

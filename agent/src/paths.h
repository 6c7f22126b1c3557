// Paths compared as the platform means them: component by component, so that
// "a//b/" and "a/b" are the same folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent::paths {

// The path's components: the root "/" first when absolute, then each name;
// empty names and "." inside the path are dropped, a leading "." is kept.
std::vector<std::string> components(const std::filesystem::path& path);

bool same(const std::filesystem::path& a, const std::filesystem::path& b);

// An order of paths by their components, in which paths that are the same()
// are equivalent: for maps and sets keyed by path.
bool less(const std::filesystem::path& a, const std::filesystem::path& b);
struct Less {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const { return less(a, b); }
};

// Whether inner is outer itself or lies below it, by components.
bool starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace agent::paths

/*
 * Splits a path's text into components and compares paths through them, so that repeated slashes,
 * a trailing slash or an inner "." don't make two spellings of one folder differ. Every comparison
 * splits both paths again on each call.
 */
#include "paths.h"

namespace agent::paths {

std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string name = s.substr(i, j - i);
    // Example: "/a//./b/" gives {"/", "a", "b"}, while "./a" keeps its leading "." and ".." is
    // kept as an ordinary name.
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(std::move(name));
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool same(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

bool less(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return false;
  return components(a) < components(b);
}

bool starts_with(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  if (out.size() > in.size()) return false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (in[k] != out[k]) return false;
  }
  return true;
}

}  // namespace agent::paths

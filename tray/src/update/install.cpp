#include "update/install.h"

#include <algorithm>

#include "text.h"

namespace tray::update::install {
namespace {

namespace fs = std::filesystem;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> designated_requirement(std::string_view text) {
  constexpr std::string_view marker = "designated => ";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    auto line = agent::text::trim_white(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                        : end - start));
    while (line.starts_with('#')) line.remove_prefix(1);
    line = agent::text::trim_white_start(line);
    if (line.starts_with(marker)) {
      auto requirement = agent::text::trim_white(line.substr(marker.size()));
      if (!requirement.empty()) return std::string(requirement);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool names_a_team(std::string_view requirement) {
  return requirement.find("certificate leaf[subject.OU]") != std::string_view::npos;
}

bool is_bundle_leftover(std::string_view name, std::string_view bundle_name) {
  for (std::string_view kind : {".update-", ".old-"}) {
    std::string prefix = "." + std::string(bundle_name) + std::string(kind);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() >= 4 && std::all_of(rest.begin(), rest.end(), is_hex)) return true;
  }
  return false;
}

std::vector<fs::path> remove_leftovers(const fs::path& folder, const std::function<bool(std::string_view)>& is_leftover) {
  std::vector<fs::path> removed;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return removed;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!agent::text::is_valid_utf8(name) || !is_leftover(name)) continue;
    std::error_code type_error;
    if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
    std::error_code remove_error;
    fs::remove_all(path, remove_error);
    if (!remove_error) removed.push_back(path);
  }
  return removed;
}

}  // namespace tray::update::install

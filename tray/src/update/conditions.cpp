/*
 * Decides from plain inputs whether this copy can update itself: the key lines of the built-in
 * text, the .app bundle found three levels above the executable by name alone, and a
 * write-permission test on the bundle and its folder, which is the only check that asks the
 * system.
 */
#include "update/conditions.h"

#include <unistd.h>

#include "text.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;

bool is_app_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  // Exactly four characters, "." and then a, p, p in either case: ".APP" and ".App" pass, while
  // ".apps" fails on length.
  if (extension.size() != 4 || extension[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "app"[i - 1]) return false;
  }
  return true;
}

bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace

std::vector<std::string> trusted_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The <= lets a text ending in "\n" reach its empty last line, which is skipped like any blank
  // one; an empty text makes one empty pass.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    auto line = agent::text::trim_white(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && !line.starts_with('#')) keys.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return keys;
}

std::optional<fs::path> bundle_of(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  if (!is_app_extension(bundle.filename())) return std::nullopt;
  return bundle;
}

bool can_replace(const fs::path& bundle) {
  // A bundle with no parent, or the root whose parent is itself, has no folder to rename within.
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return false;
  return writable(bundle) && writable(bundle.parent_path());
}

}  // namespace tray::update

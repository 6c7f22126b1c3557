// Unpacking an update package (a gzip-compressed tar archive) into its
// staging folder. Every entry is checked before anything is made for it, and
// everything is made relative to the staging folder's own descriptor without
// following a symbolic link, so no entry can write outside that folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tray::update::install {

// Where an entry goes inside the staging folder: its path's components
// without "." and empty ones. An absolute path, or one with a ".."
// component, is refused with why.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> entry_path(std::string_view path);

// Whether a symbolic link placed at `at` (its components) and pointing to
// `target` resolves inside the top-level folder it is in: the target is
// relative, its ".." components all come first, and they climb no higher
// than that folder. Links checked this way can't lead out however they are
// combined, since every folder an entry is made in is a real folder.
[[nodiscard]] bool link_stays_inside(const std::vector<std::string>& at, std::string_view target);

// Unpacks the package's bytes into `folder` (an existing, empty folder):
// folders, files (with their permission bits and modification time; owners
// and extended attributes are not kept), symbolic links and hard links that
// stay inside. A device, a pipe or a socket, an absolute path, a "..", a link
// leading out, or anything in the way of an entry is refused with why.
[[nodiscard]] std::expected<void, std::string> unpack(std::string_view bytes, const std::filesystem::path& folder);

}  // namespace tray::update::install

// What decides whether this copy may update itself: the update-signing keys
// built in, the application bundle the executable is in, and whether that
// bundle can be replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray::update {

// The built-in update-signing public keys: comment lines ("#"), then one
// line per key, the base64 of a minisign public-key file. The build setting
// MORVISH_UPDATE_KEYS gives the keys; by default there are none, and such a
// build never checks an update.
extern const std::string_view PUBLIC_KEYS;

// The lines of a key text, trimmed, that are neither empty nor comments ("#").
std::vector<std::string> trusted_keys(std::string_view text);

// The application bundle of an executable in <bundle>.app/Contents/MacOS
// (the extension in any letter case, the other names exactly); else none.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// Whether this process may write both the bundle and the folder holding it.
bool can_replace(const std::filesystem::path& bundle);

}  // namespace tray::update

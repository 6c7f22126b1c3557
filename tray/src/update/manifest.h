// The update server's manifest and the choice of an offer from it: the
// newest version, when it is newer than this one and made for this system.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_error.h"
#include "update/version.h"

namespace tray::update {

// One platform's package.
struct Entry {
  std::string url;
  std::string signature;  // base64 of a whole minisign signature file
  std::string format;     // "app" for this system
  bool operator==(const Entry&) const = default;
};

// The manifest as read: keys it doesn't know are passed over.
struct Manifest {
  std::string version;               // as written
  std::optional<std::string> notes;  // release notes
  std::map<std::string, Entry> platforms;
  bool operator==(const Manifest&) const = default;
};

// A newer version for this system.
struct Offer {
  std::string url;
  std::string signature;             // without surrounding white space
  std::optional<std::string> notes;  // none when empty or only white space
  Version version;
  std::string format;  // the format this system installs
  bool operator==(const Offer&) const = default;
};

// Reads the manifest: one JSON object and nothing but white space after it.
// The same key twice in one object is refused, except that a platform named
// twice keeps its later entry. The error is the reader's text.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view bytes);

// The offer the manifest makes to this system, running `running`: none when
// its version has a pre-release part, isn't newer, or names no entry for
// `platform`.
[[nodiscard]] std::expected<std::optional<Offer>, UpdateError> offer(std::string_view manifest_bytes,
                                                                     const Version& running, std::string_view platform,
                                                                     std::string_view format);

}  // namespace tray::update

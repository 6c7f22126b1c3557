// The self-update preferences kept in updates.json in the agent's folder, and
// the settling of an installation at the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "errors.h"

namespace tray::update {

struct Prefs {
  bool automatic = true;                  // install verified updates by themselves when allowed
  std::optional<std::string> installing;  // the version being installed
  std::optional<std::string> failed;      // a version that failed to install
  bool operator==(const Prefs&) const = default;
};

// Why updates.json can't be read or written.
struct PrefsErrorKinds {
  struct Io {
    std::filesystem::path path;
    std::error_code error;
  };
  struct Unreadable {
    std::filesystem::path path;
    std::string error;  // the JSON reader's
  };
  bool operator==(const PrefsErrorKinds&) const = default;
};

struct PrefsError : PrefsErrorKinds, agent::errors::OneOf<PrefsErrorKinds::Io, PrefsErrorKinds::Unreadable> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const PrefsError&) const = default;
};

// The preferences in the folder's updates.json; the defaults when there is
// none.
[[nodiscard]] std::expected<Prefs, PrefsError> load_prefs(const std::filesystem::path& folder);

// Writes updates.json through "updates.json.tmp", synced, then renamed.
[[nodiscard]] std::expected<void, PrefsError> save_prefs(const std::filesystem::path& folder, const Prefs& prefs);

// An installation under way at the last run, settled.
struct Restarted {
  std::string version;
  bool failed = false;  // another version is running: it didn't take
  bool operator==(const Restarted&) const = default;
};

// Takes the version being installed out of the preferences: none when there
// was none; the running one clears "failed"; another becomes "failed".
std::optional<Restarted> after_restart(Prefs& prefs, std::string_view running);

}  // namespace tray::update

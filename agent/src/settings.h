// The agent's settings file, settings.json in the agent's folder. Shared with
// the command-line program: keys this agent doesn't know survive a load and a
// save, and settings with nothing in them remove the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "errors.h"
#include "json_io.h"

namespace agent::settings {

inline constexpr std::string_view file_name = "settings.json";

// The user agreed to install and keep the logging addon.
struct AddonConsent {
  std::uint32_t revision = 0;
  std::string agreed_on;                    // YYYY-MM-DD, UTC
  std::optional<std::string> withdrawn_on;  // YYYY-MM-DD, UTC

  bool operator==(const AddonConsent&) const = default;
};

// The fields in the order of their keys in the file.
struct Settings {
  std::optional<std::filesystem::path> logs_folder;
  bool upload_paused = false;
  bool start_at_login_applied = false;
  std::optional<std::uint64_t> archive_after_minutes;
  bool welcomed = false;
  bool setup_check = false;
  std::optional<bool> share_character_data;
  std::optional<AddonConsent> addon_consent;
  bool addon_declined = false;
  // Every other top-level key of the file, with its value as read.
  std::map<std::string, json_io::Json> other;

  bool is_default() const;
  // Objects inside `other` compare by their members, in any order (the file
  // keeps them sorted).
  bool operator==(const Settings&) const;
};

class SettingsError : public errors::OneOf<errors::NoConfigFolder, errors::Encode, errors::Io, errors::Unreadable> {
 public:
  using NoConfigFolder = errors::NoConfigFolder;
  using Encode = errors::Encode;
  using Io = errors::Io;
  using Unreadable = errors::Unreadable;
  using OneOf::OneOf;

  std::string display() const;
};

// The agent's folder (state_file::agent_folder), with this module's error.
[[nodiscard]] std::expected<std::filesystem::path, SettingsError> dir();

// The settings in the folder's settings.json; the defaults when there is no
// such file.
[[nodiscard]] std::expected<Settings, SettingsError> load_from(const std::filesystem::path& folder);

// Writes settings.json into the folder (made private first), or removes it
// when the settings are all default. Gives the file's path.
[[nodiscard]] std::expected<std::filesystem::path, SettingsError> save_to(const std::filesystem::path& folder,
                                                                          const Settings& settings);

// save_to, then the product folder above the agent's folder made private.
// This is the save the service and the application call.
[[nodiscard]] std::expected<std::filesystem::path, SettingsError> save_in(const std::filesystem::path& folder,
                                                                          const Settings& settings);

// Removes the file: whether there was one.
[[nodiscard]] std::expected<bool, SettingsError> remove(const std::filesystem::path& path);

}  // namespace agent::settings

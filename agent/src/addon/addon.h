// The program's logging addon in the game's AddOns folder: where that folder
// is, the state of the addon there, and installing the built-in one.
#pragma once

#include <array>
#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace agent::addon {

// The built-in addon's table of contents, byte for byte.
inline constexpr std::string_view TOC =
    "## Interface: 120100\n"
    "## Title: Morvish\n"
    "## Notes: Turns combat logging on in dungeons and raids, and keeps a record of your "
    "characters' bags, bank, vault, and currencies, for Morvish.\n"
    "## Author: Morvish\n"
    "## Version: 1.2.1\n"
    "## SavedVariables: MorvishDB\n"
    "## X-Morvish-Addon: logging, character-data\n"
    "\n"
    "Morvish.lua\n"
    "CharacterData.lua\n";

// One file of the built-in addon.
struct File {
  std::string_view name;
  std::string_view bytes;
};

// The built-in addon's files that this copy carries, in install order. The
// addon is whole with three: Morvish.lua, CharacterData.lua, Morvish.toc;
// this copy carries only the table of contents so far.
inline constexpr std::array<File, 1> FILES = {File{"Morvish.toc", TOC}};

// The value of the first "## key: value" line of a table of contents whose
// key equals the given one ignoring ASCII case; none without one.
std::optional<std::string> toc_field(std::string_view toc, std::string_view key);

// The built-in addon's version ("1.2.1"), or the empty text without one.
std::string bundled_version();

// Dotted versions compared number by number, the shorter padded with zeros;
// none when a part isn't a number.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// The game's AddOns folder for a Logs folder inside _retail_ (any letter
// case): _retail_/Interface/AddOns; none otherwise. Reads nothing.
std::optional<std::filesystem::path> addons_folder(const std::filesystem::path& logs);

// The state of the addon folder "Morvish" in an AddOns folder.
struct Status {
  struct NotInstalled { bool operator==(const NotInstalled&) const = default; };
  struct NeedsUpdate {
    std::string version;  // may be empty
    bool operator==(const NeedsUpdate&) const = default;
  };
  struct Current { bool operator==(const Current&) const = default; };
  struct Newer {
    std::string version;
    bool operator==(const Newer&) const = default;
  };
  struct Foreign { bool operator==(const Foreign&) const = default; };

  std::variant<NotInstalled, NeedsUpdate, Current, Newer, Foreign> value;

  std::string display() const;
  bool operator==(const Status&) const = default;
};

// Never fails: what can't be read counts against the addon.
Status status(const std::filesystem::path& addons);

// Whether the installed copy may be replaced by the built-in one without
// asking the user.
bool may_update_unasked(const std::filesystem::path& addons);

struct InstallError {
  struct NotRetail {
    std::filesystem::path addons;
    bool operator==(const NotRetail&) const = default;
  };
  struct Foreign {
    std::filesystem::path folder;
    bool operator==(const Foreign&) const = default;
  };
  struct Newer {
    std::filesystem::path folder;
    std::string version;
    bool operator==(const Newer&) const = default;
  };
  struct Write {
    std::filesystem::path path;
    std::error_code error;
    bool operator==(const Write&) const = default;
  };
  // This copy doesn't carry the whole addon, so it can't put it in place.
  struct Unavailable { bool operator==(const Unavailable&) const = default; };

  std::variant<NotRetail, Foreign, Newer, Write, Unavailable> why;

  std::string display() const;
  bool operator==(const InstallError&) const = default;
};

// Installs or replaces the built-in addon in AddOns/Morvish.
std::expected<void, InstallError> install(const std::filesystem::path& addons);

}  // namespace agent::addon

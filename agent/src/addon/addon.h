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

#include "errors.h"

// The addon's files as the build embeds them (agent/addon).
extern "C" {
extern const char morvish_addon_morvish_lua[];
extern const unsigned long morvish_addon_morvish_lua_size;
extern const char morvish_addon_character_data_lua[];
extern const unsigned long morvish_addon_character_data_lua_size;
extern const char morvish_addon_morvish_toc[];
extern const unsigned long morvish_addon_morvish_toc_size;
}

namespace agent::addon {

// Bytes built into the program. Only their place is known before main runs,
// so any static may refer to them; their size is read when they are used.
class Embedded {
 public:
  constexpr Embedded(const char* data, const unsigned long* size) : data_(data), size_(size) {}
  std::string_view view() const { return {data_, static_cast<std::size_t>(*size_)}; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }

 private:
  const char* data_;
  const unsigned long* size_;
};

// The built-in addon's table of contents, byte for byte.
inline constexpr Embedded TOC{morvish_addon_morvish_toc, &morvish_addon_morvish_toc_size};

// One file of the built-in addon.
struct File {
  std::string_view name;
  Embedded bytes;
};

// The built-in addon's files in install order: the table of contents last,
// so the installed version changes only once the Lua beside it is in place.
inline constexpr std::array<File, 3> FILES = {{
    {"Morvish.lua", {morvish_addon_morvish_lua, &morvish_addon_morvish_lua_size}},
    {"CharacterData.lua", {morvish_addon_character_data_lua, &morvish_addon_character_data_lua_size}},
    {"Morvish.toc", TOC},
}};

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
struct StatusKinds {
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct NeedsUpdate {
    std::string version;  // may be empty
    bool operator==(const NeedsUpdate&) const = default;
  };
  struct Current {
    bool operator==(const Current&) const = default;
  };
  struct Newer {
    std::string version;
    bool operator==(const Newer&) const = default;
  };
  struct Foreign {
    bool operator==(const Foreign&) const = default;
  };
  bool operator==(const StatusKinds&) const = default;
};

struct Status : StatusKinds,
                errors::OneOf<StatusKinds::NotInstalled, StatusKinds::NeedsUpdate, StatusKinds::Current,
                              StatusKinds::Newer, StatusKinds::Foreign> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const Status&) const = default;
};

// Never fails: what can't be read counts against the addon.
Status status(const std::filesystem::path& addons);

// Whether the installed copy may be replaced by the built-in one without
// asking the user.
bool may_update_unasked(const std::filesystem::path& addons);

struct InstallErrorKinds {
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
  bool operator==(const InstallErrorKinds&) const = default;
};

struct InstallError : InstallErrorKinds,
                      errors::OneOf<InstallErrorKinds::NotRetail, InstallErrorKinds::Foreign, InstallErrorKinds::Newer,
                                    InstallErrorKinds::Write> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const InstallError&) const = default;
};

// The temporary name a file of the addon is written under before it is
// moved into place: "{}.morvish-partial".
inline constexpr std::string_view PARTIAL = ".morvish-partial";

// Installs or replaces the built-in addon in AddOns/Morvish: each file is
// written under its temporary name, flushed, and moved over its own name, so
// the game never finds a half-written file under a name it loads. What an
// earlier run left under a temporary name is cleared first.
[[nodiscard]] std::expected<void, InstallError> install(const std::filesystem::path& addons);

}  // namespace agent::addon

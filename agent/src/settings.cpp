/*
 * Reads and writes settings.json as JSON. read_settings checks the parsed object key by key; a
 * wrong type or a repeated known key fails with a message naming the key, and unknown keys go into
 * other. encode writes only the known keys that differ from their defaults, then other with every
 * nested object sorted. load_from and save_to put these around file access: a missing file loads
 * as defaults, and default settings save by removing the file. Equality compares objects in other
 * member by member, so key order in the file doesn't matter.
 */
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "state_file.h"
#include "text.h"

namespace agent::settings {
namespace fs = std::filesystem;
using json_io::Json;

namespace {

// Only these keys, and the consent keys below, are checked for repeats; any other key may repeat.
constexpr std::string_view known_keys[] = {"logs_folder",           "upload_paused", "start_at_login_applied",
                                           "archive_after_minutes", "welcomed",      "setup_check",
                                           "share_character_data",  "addon_consent", "addon_declined"};
constexpr std::string_view consent_keys[] = {"revision", "agreed_on", "withdrawn_on"};

// What a JSON value is, for the reader's messages (never the value itself).
std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a fraction";
  if (v.is_number_unsigned()) return "a number";
  // Reached only for signed values, because unsigned ones returned above. Negatives are named
  // apart so a refused whole number says why.
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? "a negative number" : "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a list";
  return "an object";
}

std::string wrong_type(std::string_view key, std::string_view wanted, const Json& found) {
  return fmt::format("`{}` should be {}, not {}", key, wanted, kind_of(found));
}

// The reader's message for a known key given twice (also inside
// addon_consent); unknown keys that repeat keep their last value.
std::optional<std::string> known_duplicate(const std::vector<std::string>& duplicates) {
  for (const auto& pointer : duplicates) {
    for (auto key : known_keys) {
      if (pointer == fmt::format("/{}", key)) return fmt::format("duplicate field `{}`", key);
    }
    for (auto key : consent_keys) {
      if (pointer == fmt::format("/addon_consent/{}", key)) {
        return fmt::format("duplicate field `addon_consent.{}`", key);
      }
    }
  }
  return std::nullopt;
}

// Anything but a boolean is refused, null included.
[[nodiscard]] std::expected<bool, std::string> read_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(key, "true or false", v));
  return v.get<bool>();
}

// Unsigned values and non-negative signed integers count. Example: 30 gives 30, while -1, 1.5 and
// "30" give nothing.
std::optional<std::uint64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// revision and agreed_on are required. withdrawn_on may be missing or null, and both mean not
// withdrawn. revision must fit 32 bits: 4294967296 is refused. Other keys inside the object are
// ignored and not kept.
[[nodiscard]] std::expected<AddonConsent, std::string> read_consent(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type("addon_consent", "an object", v));
  AddonConsent consent;
  auto revision = v.find("revision");
  if (revision == v.end()) return std::unexpected(std::string("`addon_consent` is missing `revision`"));
  auto number = whole_number(*revision);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(wrong_type("addon_consent.revision", "a whole number up to 4294967295", *revision));
  }
  consent.revision = static_cast<std::uint32_t>(*number);
  auto agreed = v.find("agreed_on");
  if (agreed == v.end()) return std::unexpected(std::string("`addon_consent` is missing `agreed_on`"));
  if (!agreed->is_string()) return std::unexpected(wrong_type("addon_consent.agreed_on", "a string", *agreed));
  consent.agreed_on = agreed->get<std::string>();
  if (auto withdrawn = v.find("withdrawn_on"); withdrawn != v.end() && !withdrawn->is_null()) {
    if (!withdrawn->is_string()) {
      return std::unexpected(wrong_type("addon_consent.withdrawn_on", "a string or null", *withdrawn));
    }
    consent.withdrawn_on = withdrawn->get<std::string>();
  }
  return consent;
}

// Stops at the first bad key. A null leaves the default for logs_folder, archive_after_minutes,
// share_character_data and addon_consent, while the plain booleans refuse null.
[[nodiscard]] std::expected<Settings, std::string> read_settings(std::string_view text) {
  auto parsed = json_io::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->value.is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", kind_of(parsed->value)));
  }
  if (auto duplicate = known_duplicate(parsed->duplicates)) return std::unexpected(*duplicate);

  Settings s;
  for (const auto& [key, v] : parsed->value.items()) {
    std::expected<bool, std::string> flag;
    if (key == "logs_folder") {
      if (v.is_string()) s.logs_folder = fs::path(v.get<std::string>());
      else if (!v.is_null()) return std::unexpected(wrong_type(key, "a string or null", v));
    } else if (key == "upload_paused") {
      if (!(flag = read_bool(v, key))) return std::unexpected(flag.error());
      s.upload_paused = *flag;
    } else if (key == "start_at_login_applied") {
      if (!(flag = read_bool(v, key))) return std::unexpected(flag.error());
      s.start_at_login_applied = *flag;
    } else if (key == "archive_after_minutes") {
      // 0 is accepted and kept as a set value, apart from null or a missing key, which leave it
      // unset.
      if (auto minutes = whole_number(v)) s.archive_after_minutes = *minutes;
      else if (!v.is_null()) return std::unexpected(wrong_type(key, "a whole number of 0 or more, or null", v));
    } else if (key == "welcomed") {
      if (!(flag = read_bool(v, key))) return std::unexpected(flag.error());
      s.welcomed = *flag;
    } else if (key == "setup_check") {
      if (!(flag = read_bool(v, key))) return std::unexpected(flag.error());
      s.setup_check = *flag;
    } else if (key == "share_character_data") {
      if (v.is_boolean()) s.share_character_data = v.get<bool>();
      else if (!v.is_null()) return std::unexpected(wrong_type(key, "true, false or null", v));
    } else if (key == "addon_consent") {
      if (!v.is_null()) {
        auto consent = read_consent(v);
        if (!consent) return std::unexpected(consent.error());
        s.addon_consent = std::move(*consent);
      }
    } else if (key == "addon_declined") {
      if (!(flag = read_bool(v, key))) return std::unexpected(flag.error());
      s.addon_declined = *flag;
    } else {
      // Unknown keys keep their value as read, for encode to write back.
      s.other[key] = v;
    }
  }
  return s;
}

// The value with every object's keys in ascending byte order, at any depth.
Json sorted(const Json& v) {
  // Objects are rebuilt from their members sorted by key, and each value is sorted in turn. Arrays
  // keep their element order; other values are copied.
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    for (const auto& [key, inner] : v.items()) members.emplace_back(key, &inner);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, inner] : members) out[key] = sorted(*inner);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& inner : v) out.push_back(sorted(inner));
    return out;
  }
  return v;
}

// The file's text: known keys that differ from their defaults, in order,
// then the other keys in byte order.
[[nodiscard]] std::expected<std::string, std::string> encode(const Settings& s) {
  Json out = Json::object();
  if (s.logs_folder) {
    const std::string& native = s.logs_folder->native();
    if (!text::is_valid_utf8(native)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    out["logs_folder"] = native;
  }
  if (s.upload_paused) out["upload_paused"] = true;
  if (s.start_at_login_applied) out["start_at_login_applied"] = true;
  if (s.archive_after_minutes) out["archive_after_minutes"] = *s.archive_after_minutes;
  if (s.welcomed) out["welcomed"] = true;
  if (s.setup_check) out["setup_check"] = true;
  if (s.share_character_data) out["share_character_data"] = *s.share_character_data;
  if (s.addon_consent) {
    Json consent = Json::object();
    consent["revision"] = s.addon_consent->revision;
    consent["agreed_on"] = s.addon_consent->agreed_on;
    if (s.addon_consent->withdrawn_on) consent["withdrawn_on"] = *s.addon_consent->withdrawn_on;
    out["addon_consent"] = std::move(consent);
  }
  if (s.addon_declined) out["addon_declined"] = true;
  for (const auto& [key, v] : s.other) out[key] = sorted(v);
  return json_io::dump_pretty(out);
}

}  // namespace

namespace {

// Objects match when they have the same size and each key's value matches, in any order. Arrays
// match element by element in order, and other values use ==.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, inner] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_value(inner, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
  }
  return a == b;
}

}  // namespace

// other is walked as two ordered maps side by side. They need the same keys, and their values are
// compared with same_value.
bool Settings::operator==(const Settings& o) const {
  return logs_folder == o.logs_folder && upload_paused == o.upload_paused &&
         start_at_login_applied == o.start_at_login_applied && archive_after_minutes == o.archive_after_minutes &&
         welcomed == o.welcomed && setup_check == o.setup_check && share_character_data == o.share_character_data &&
         addon_consent == o.addon_consent && addon_declined == o.addon_declined &&
         std::equal(other.begin(), other.end(), o.other.begin(), o.other.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first && same_value(a.second, b.second); });
}

// save_to removes the file when this holds. Any entry in other makes the settings non-default, so
// unknown keys keep the file.
bool Settings::is_default() const { return *this == Settings{}; }

std::string SettingsError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoConfigFolder>) {
          return fmt::format("no config folder on this system: set {}", state_file::config_dir_env);
        } else if constexpr (std::is_same_v<T, Encode>) {
          return fmt::format("can't write the settings: {}", e.message);
        } else if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("{}: {}", text::path_text(e.path), errors::system_text(e.error));
        } else {
          return fmt::format(
              "{} isn't a settings file this agent can read ({}): fix it, or run morvish-agent folder --clear",
              text::path_text(e.path), e.message);
        }
      },
      kind());
}

std::expected<fs::path, SettingsError> dir() {
  auto folder = state_file::agent_folder();
  if (!folder) return std::unexpected(SettingsError::NoConfigFolder{});
  return *folder;
}

std::expected<Settings, SettingsError> load_from(const fs::path& folder) {
  fs::path path = folder / file_name;
  auto text = state_file::read_text(path);
  if (!text) return std::unexpected(SettingsError::Io{path, text.error()});
  // An empty result from read_text means no file, which loads as the defaults.
  if (!*text) return Settings{};
  auto settings = read_settings(**text);
  if (!settings) return std::unexpected(SettingsError::Unreadable{path, settings.error()});
  return std::move(*settings);
}

// Default settings remove the file, and a file already gone counts as success. Otherwise the
// folder is made private before encoding and the atomic write.
std::expected<fs::path, SettingsError> save_to(const fs::path& folder, const Settings& settings) {
  fs::path path = folder / file_name;
  if (settings.is_default()) {
    if (auto removed = settings::remove(path); !removed) return std::unexpected(removed.error());
    return path;
  }
  if (auto made = state_file::create_private_dir(folder); !made) {
    return std::unexpected(SettingsError::Io{folder, made.error()});
  }
  auto bytes = encode(settings);
  if (!bytes) return std::unexpected(SettingsError::Encode{bytes.error()});
  if (auto written = state_file::write_atomic(path, *bytes); !written) {
    return std::unexpected(SettingsError::Io{path, written.error()});
  }
  return path;
}

std::expected<fs::path, SettingsError> save_in(const fs::path& folder, const Settings& settings) {
  auto path = save_to(folder, settings);
  if (!path) return path;
  std::error_code ignored;
  // Skipped when the folder doesn't exist, as after removing default settings from a folder never
  // made. A failure here fails the save even though the file was already written.
  if (fs::is_directory(folder, ignored)) {
    if (auto made = state_file::private_morvish_dir(folder); !made) {
      return std::unexpected(SettingsError::Io{made.error().path, made.error().error});
    }
  }
  return path;
}

std::expected<bool, SettingsError> remove(const fs::path& path) {
  // Returns true when unlinked and false on ENOENT; any other failure becomes an Io error carrying
  // the last error.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(SettingsError::Io{path, errors::last_error()});
}

}  // namespace agent::settings

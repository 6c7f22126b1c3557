// The support zip: about.txt, a short description of the application's
// state, and the application's log file with its backup, with game account
// names and the home folder taken out of every text. It is written on this
// computer only; nothing is sent anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "clock.h"
#include "errors.h"
#include "menu/model.h"
#include "service/snapshot.h"

namespace tray::support {

// A calendar date and time in UTC, to the second.
struct Utc {
  std::uint16_t year = 1980;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  // Read back from the time's RFC 3339 text; a field that doesn't read falls
  // back to 1980-01-01 00:00:00's.
  static Utc of(agent::clock::System::time_point time);
  bool operator==(const Utc&) const = default;
};

// "2024-05-06T07:08:09Z"
std::string rfc3339(agent::clock::System::time_point time);

struct SupportErrorKinds {
  // A log file that exists but can't be read.
  struct Read {
    std::string name;
    std::error_code error;
    bool operator==(const Read&) const = default;
  };
  // The zip writer failed.
  struct Zip {
    std::string text;
    bool operator==(const Zip&) const = default;
  };
  // The zip couldn't be written or moved into place.
  struct Save {
    std::filesystem::path path;
    std::error_code error;
    bool operator==(const Save&) const = default;
  };
  bool operator==(const SupportErrorKinds&) const = default;
};

struct SupportError : SupportErrorKinds,
                      agent::errors::OneOf<SupportErrorKinds::Read, SupportErrorKinds::Zip, SupportErrorKinds::Save> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const SupportError&) const = default;
};

// The proposed file name: "Morvish-logs-0.10.0-20240506-0708.zip".
std::string file_name(std::string_view version, const Utc& time);

// The chosen path with ".zip" appended unless its extension is already
// "zip" in any letter case.
std::filesystem::path with_zip_extension(std::filesystem::path chosen);

// ASCII capitals become small letters and the backslash the slash; nothing
// else changes.
char32_t fold(char32_t c);

// The text with game account names (the folder after WTF/Account/) replaced
// by "<account>" and the home folder by "~".
std::string redact(std::string_view text, const std::optional<std::filesystem::path>& home);

// The description of the application's state for about.txt.
std::string about(const agent::service::Snapshot* snapshot, const menu::Context& context,
                  agent::clock::System::time_point time);

// Builds the zip (about.txt, the log file, its ".1" backup) and writes it to
// `destination` through a ".part" file renamed into place.
[[nodiscard]] std::expected<void, SupportError> save(const std::filesystem::path& destination,
                                                     const std::filesystem::path& log_file,
                                                     std::string_view description,
                                                     const std::optional<std::filesystem::path>& home,
                                                     agent::clock::System::time_point time);

}  // namespace tray::support

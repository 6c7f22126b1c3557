// Readers of the game's own small files: .build.info, Config.wtf and a
// character's AddOns.txt (a table of contents is Toc::parse's). The game and
// other tools write them by hand as often as not, so they are read
// leniently: a byte-order mark and carriage returns are no matter, invalid
// UTF-8 is replaced, and names are matched ignoring ASCII case where the game
// itself ignores it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace agent::setup_check {

// The most a file of the game's is read with; a larger one isn't read at all.
inline constexpr std::size_t SMALL_FILE_CAP = 1'048'576;

// Why one of the game's small files couldn't be read.
struct ReadError {
  std::error_code error;  // no_such_file_or_directory when it doesn't exist; file_too_large over the cap

  bool missing() const;
  // "too big" for a file over the cap, else the system's text.
  std::string display() const;
  bool operator==(const ReadError&) const = default;
};

// The whole text of a regular file of at most SMALL_FILE_CAP bytes, invalid
// UTF-8 replaced and a leading byte-order mark dropped. It is opened
// non-blocking and read only when it is a regular file, so a pipe or device
// in a file's place is an error, never a wait.
[[nodiscard]] std::expected<std::string, ReadError> read_small(const std::filesystem::path& path);

// The version of the active retail row of the game's .build.info ("|"
// separated cells under a header of "Name!TYPE:n" cells); none without one.
std::optional<std::string> active_version(std::string_view build_info);

// The value the last "SET name value" line of Config.wtf gives the name
// (ignoring its ASCII case), without the quotes around it; none when no line
// sets it.
std::optional<std::string> setting(std::string_view config, std::string_view name);

// What a character's AddOns.txt says of an addon.
enum class Listed { Unlisted, On, Off };

// For each name, what the "Name: enabled|disabled" lines of AddOns.txt say
// of it (the last line that names it and says one of the two words).
std::vector<Listed> addons_txt(std::string_view text, std::span<const std::string_view> names);

}  // namespace agent::setup_check

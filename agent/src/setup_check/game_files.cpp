/*
 * Lenient readers of the game's small files. read_small reads a capped file through
 * state_file::read_file, reports an empty result as a missing file, replaces invalid UTF-8 and
 * drops a leading byte-order mark; the other readers take that text and split it with text::lines.
 * active_version reads a header line of column names and takes the first active retail row,
 * setting takes the last SET line for a key, and addons_txt maps lines to one switch per name
 * asked.
 */
#include "setup_check/game_files.h"

#include "errors.h"
#include "state_file.h"
#include "text.h"

namespace agent::setup_check {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The pieces of a line between '|' characters.
std::vector<std::string_view> cells(std::string_view line) {
  // Always at least one piece: "a|b|" gives "a", "b" and "", and a line without '|' is one piece.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t bar = line.find('|');
    out.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    line.remove_prefix(bar + 1);
  }
}

// The first cell equal to the name ignoring ASCII case.
std::optional<std::size_t> column(const std::vector<std::string_view>& header, std::string_view name) {
  // With a name repeated in the header, the first column wins.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (text::ascii_iequal(header[i], name)) return i;
  }
  return std::nullopt;
}

bool blank(std::string_view line) { return text::trim_white(line).empty(); }

}  // namespace

// Also true for a file read_small found empty-handed, since it reports that case with this error.
bool ReadError::missing() const { return error == std::errc::no_such_file_or_directory; }

std::string ReadError::display() const {
  if (error == std::errc::file_too_large) return "too big";
  return errors::system_text(error);
}

std::expected<std::string, ReadError> read_small(const std::filesystem::path& path) {
  auto bytes = state_file::read_file(path, SMALL_FILE_CAP);
  if (!bytes) return std::unexpected(ReadError{bytes.error()});
  // An empty result from read_file is reported as a missing file, so callers treat both alike.
  if (!*bytes) return std::unexpected(ReadError{std::make_error_code(std::errc::no_such_file_or_directory)});
  std::string out = text::lossy_utf8(**bytes);
  if (out.starts_with(kByteOrderMark)) out.erase(0, kByteOrderMark.size());
  return out;
}

std::optional<std::string> active_version(std::string_view build_info) {
  const auto all = text::lines(build_info);
  auto line = all.begin();
  while (line != all.end() && blank(*line)) ++line;
  if (line == all.end()) return std::nullopt;

  // A header cell is the column's name, a '!' and its type.
  std::vector<std::string_view> header;
  // A cell such as "Version!STRING:0" gives the column name "Version".
  for (std::string_view cell : cells(*line)) header.push_back(text::trim_white(cell.substr(0, cell.find('!'))));
  const auto version = column(header, "Version");
  // Version is required; Active and Product are optional, and when one is absent every row passes
  // its test.
  if (!version) return std::nullopt;
  const auto active = column(header, "Active");
  const auto product = column(header, "Product");

  for (++line; line != all.end(); ++line) {
    if (blank(*line)) continue;
    std::vector<std::string_view> row;
    for (std::string_view cell : cells(*line)) row.push_back(text::trim_white(cell));
    auto cell = [&](std::optional<std::size_t> i) -> std::optional<std::string_view> {
      if (!i || *i >= row.size()) return std::nullopt;
      return row[*i];
    };
    // A row too short for the Active column gives none, which isn't "1", so the row is skipped.
    if (active && cell(active) != "1") continue;
    if (product && !(cell(product) && text::ascii_iequal(*cell(product), "wow"))) continue;
    // The first row that passes with a non-empty version wins; an empty one moves on to the next
    // row.
    if (auto v = cell(version); v && !v->empty()) return std::string(*v);
  }
  return std::nullopt;
}

std::optional<std::string> setting(std::string_view config, std::string_view name) {
  constexpr std::string_view kSet = "SET ";
  const auto all = text::lines(config);
  // Lines are read from the end, so the last line setting the key wins.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string_view line = text::trim_white(*it);
    // A bare "SET " line has no key and is skipped.
    if (!line.starts_with(kSet) || line.size() <= kSet.size()) continue;
    const std::string_view rest = line.substr(kSet.size());
    // The key ends at the first white-space character.
    std::size_t at = 0;
    std::optional<std::size_t> key_end;
    // key_end records where the first white-space character starts; a line with no white space
    // after the key, e.g. "SET advancedCombatLogging", has none and is skipped.
    while (at < rest.size()) {
      const std::size_t start = at;
      if (text::is_white(text::next_char(rest, at))) {
        key_end = start;
        break;
      }
    }
    if (!key_end || !text::ascii_iequal(rest.substr(0, *key_end), name)) continue;
    // E.g. SET advancedCombatLogging "1" gives 1; repeated quotes on either end are all removed.
    std::string_view value = text::trim_white(rest.substr(at));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<Listed> addons_txt(std::string_view text, std::span<const std::string_view> names) {
  std::vector<Listed> out(names.size(), Listed::Unlisted);
  for (std::string_view line : text::lines(text)) {
    line = text::trim_white(line);
    const std::size_t colon = line.find(':');
    // Lines without a colon say nothing of an addon.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_white(line.substr(0, colon));
    const std::string_view value = text::trim_white(line.substr(colon + 1));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!text::ascii_iequal(name, names[i])) continue;
      // A value other than the two words leaves the earlier state, so the last line that names the
      // addon with one of them decides.
      if (text::ascii_iequal(value, "enabled")) out[i] = Listed::On;
      if (text::ascii_iequal(value, "disabled")) out[i] = Listed::Off;
      break;
    }
  }
  return out;
}

}  // namespace agent::setup_check

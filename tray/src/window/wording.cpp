/*
 * Turns times, dates, byte counts and log counts into the short phrases the Settings page shows,
 * and changes the case of a text's first character through ICU. Both case helpers share map_first.
 * It reads one UTF-8 character, maps it as UTF-16 with the ICU function it is given, and converts
 * the result back to UTF-8. Whenever a step fails, it returns the input unchanged.
 */
#include "window/wording.h"

#include <array>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "text.h"

namespace tray::window {
namespace {

// The first character of the text mapped by ICU's full case mapping in the
// root locale, followed by the rest unchanged.
template <typename Map>
std::string map_first(std::string_view text, Map map) {
  if (text.empty()) return {};
  const std::ptrdiff_t step = agent::text::utf8_step(text, 0);
  // A step of zero or less means the text doesn't begin with a valid UTF-8 character, so the text
  // is returned as it is.
  if (step <= 0) return std::string(text);
  std::size_t end = 0;
  const char32_t c = agent::text::next_char(text, end);

  // Two UTF-16 units hold any code point: a single unit, or a surrogate pair for code points above
  // U+FFFF.
  std::array<UChar, 2> source{};
  std::int32_t source_length = 0;
  UBool failed = false;
  U16_APPEND(source.data(), source_length, static_cast<std::int32_t>(source.size()), static_cast<UChar32>(c), failed);
  if (failed) return std::string(text);

  // A full mapping is at most three characters: room to spare.
  std::array<UChar, 16> mapped{};
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale string selects the root locale, so no language-specific casing rule applies.
  const std::int32_t mapped_length =
      map(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(), source_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  std::array<char, 64> utf8{};
  std::int32_t utf8_length = 0;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_length, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return std::string(text);

  // The mapped first character is joined to the untouched rest, which starts at the byte offset
  // next_char left in end.
  std::string out(utf8.data(), static_cast<std::size_t>(utf8_length));
  out.append(text.substr(end));
  return out;
}

}  // namespace

std::string ago(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
  if (then > now) return "just now";
  // Seconds are truncated, so 119 s still reads "a minute ago" and 7199 s reads "an hour ago".
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (d < 60) return "just now";
  if (d < 120) return "a minute ago";
  // Integer division rounds down: 3599 s gives "59 minutes ago", and 7200 s falls through to "2
  // hours ago".
  if (d < 3600) return fmt::format("{} minutes ago", d / 60);
  if (d < 7200) return "an hour ago";
  if (d < 86400) return fmt::format("{} hours ago", d / 3600);
  if (d < 172800) return "yesterday";
  return fmt::format("{} days ago", d / 86400);
}

std::string day(const agent::backfill::Date& date) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12 is written as "?" rather than being used to index the table.
  const std::string_view month = date.month >= 1 && date.month <= 12 ? months[date.month - 1] : "?";
  return fmt::format("{} {} {}", date.day, month, date.year);
}

std::string size(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1'000'000.0;
  // These are decimal units: 1,500,000,000 bytes is 1500 MB, which is not below 1000, so it prints
  // as "1.5 GB".
  if (mb < 1000.0) return fmt::format("{:.1f} MB", mb);
  return fmt::format("{:.1f} GB", mb / 1000.0);
}

std::string logs(std::size_t count) { return count == 1 ? "1 log" : fmt::format("{} logs", count); }

std::string capitalized(std::string_view text) { return map_first(text, u_strToUpper); }

std::string lower_first(std::string_view text) { return map_first(text, u_strToLower); }

}  // namespace tray::window

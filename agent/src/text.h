// Text helpers: UTF-8 checks, paths shown as text, cutting by characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::text {

inline constexpr std::string_view ellipsis = "\u2026";

bool is_valid_utf8(std::string_view bytes);

// Length of the UTF-8 character at byte i when valid; otherwise, negated, the
// length of the invalid sequence there (its maximal valid-looking start), so
// that each invalid sequence counts as one character.
std::ptrdiff_t utf8_step(std::string_view utf8, std::size_t i);

// The bytes as UTF-8, each invalid sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as UTF-8 for showing or logging, invalid bytes replaced.
std::string path_text(const std::filesystem::path& path);

// Byte offsets where each character starts; an invalid sequence counts as
// one character, so a cut at these offsets never splits a sequence.
std::vector<std::size_t> char_starts(std::string_view utf8);

// Number of characters (code points) in UTF-8 text.
std::size_t char_count(std::string_view utf8);

// The text cut to at most max characters: when longer, its first max-1
// characters and "…" (just "…" when max is 0).
std::string cut_end(std::string_view utf8, std::size_t max);

// A whole number written in decimal digits only, at most max; none when
// empty, with another character, or over max (never wraps).
std::optional<std::uint64_t> parse_digits(std::string_view text,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
// The same after an optional leading '+', as numbers are commonly read.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The text with its ASCII letters lower-cased; other bytes as they are.
std::string ascii_lower(std::string_view text);
// Equal bytes, ASCII letters compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Decimal text of an unsigned number, never touched by the locale.
std::string decimal(unsigned long long value);

// Whether a code point is Unicode white space (White_Space).
bool is_white(char32_t c);

// The code point starting at byte i, advancing i past it; an invalid byte
// reads as U+FFFD and advances by one.
char32_t next_char(std::string_view utf8, std::size_t& i);

// The text without Unicode white space (White_Space) at its ends. Invalid
// UTF-8 is left as it is.
std::string_view trim_white(std::string_view utf8);
std::string_view trim_white_end(std::string_view utf8);
std::string_view trim_white_start(std::string_view utf8);

// The text's lines: cut at each line feed, a carriage return just before it
// dropped; a last line without a line feed counts, an empty one after the
// last line feed doesn't.
std::vector<std::string_view> lines(std::string_view text);

// Whether a code point would break or hide a line when shown: controls,
// line and paragraph separators, invisible format characters.
bool is_unprintable(char32_t c);

// The text between double quotes, with backslashes, double quotes and
// unprintable characters escaped ("\n", "\u{200b}"), so that odd input shows
// plainly on one line. Invalid UTF-8 is replaced.
std::string quoted(std::string_view text);

// A switch's state as a log line names it: "on" or "off".
const char* on_off(bool on);

}  // namespace agent::text

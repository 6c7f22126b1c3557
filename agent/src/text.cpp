/*
 * UTF-8 helpers built around utf8_step, which gives either a valid character's length or, negated,
 * the length of a maximal invalid subpart, and never 0. The character walks here advance by that
 * step or stop at an invalid one, so an invalid run moves as one unit and no loop stalls. quoted
 * repairs its input with lossy_utf8 first, so next_char meets only valid text, and then escapes
 * what would break a line. The other helpers, for ASCII case, decimal numbers and lines, keep no
 * state.
 */
#include "text.h"

#include <vector>

#include <fmt/format.h>

namespace agent::text {
namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // Since utf8_step never returns 0, a 0 here always means invalid.
  auto step = utf8_step(s, i);
  return step > 0 ? static_cast<std::size_t>(step) : 0;
}

}  // namespace

// i must be below s.size(), as s[i] is read unchecked. For E0, ED, F0 and F4 only the second
// byte's range narrows, ruling out overlong forms, surrogates and code points above U+10FFFF. The
// count of bytes accepted before the first bad one, or before the text's end, is returned negated:
// E2 82 41 gives -2 (the A is read next), a lone 80 gives -1, and E2 82 at the end gives -2.
std::ptrdiff_t utf8_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) {
    n = 3;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) {
    n = 3;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) {
    n = 4;
    hi = 0x8F;
  } else return -1;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b(i + k) < low || b(i + k) > high) break;
  }
  if (k == n) return static_cast<std::ptrdiff_t>(n);
  return -static_cast<std::ptrdiff_t>(k);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A negative step spans the whole invalid subpart, so E2 82 41 becomes one replacement and then
  // A.
  for (std::size_t i = 0; i < bytes.size();) {
    auto step = utf8_step(bytes, i);
    if (step > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      // One replacement for each maximal invalid subpart.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    auto step = utf8_step(s, i);
    // An invalid subpart gets a single offset, just as lossy_utf8 gives it a single replacement.
    i += static_cast<std::size_t>(step > 0 ? step : -step);
  }
  return out;
}

std::size_t char_count(std::string_view utf8) { return char_starts(utf8).size(); }

std::string cut_end(std::string_view utf8, std::size_t max) {
  auto at = char_starts(utf8);
  if (at.size() <= max) return std::string(utf8);
  // Cutting at the start of character max-1 keeps max-1 characters: "abcdef" with max 3 cuts at
  // at[2] = 2, giving "ab…".
  return std::string(utf8.substr(0, max == 0 ? 0 : at[max - 1])) + std::string(ellipsis);
}

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Comparing before multiplying keeps the result within max without wrapping, and digit > max
    // keeps max - digit from underflowing. With max 255, "255" passes (25 is not above 250 / 10 =
    // 25) but "256" fails (25 is above 249 / 10 = 24).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text, max);
}

std::string decimal(unsigned long long value) { return std::to_string(value); }

namespace {

// The code point of the valid sequence of n bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return b(0);
  // The lead byte keeps its low 7 - n bits and each continuation adds 6: C3 A9 gives 0x03 << 6 |
  // 0x29 = 0xE9.
  char32_t c = b(0) & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
  return c;
}

}  // namespace

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_char(std::string_view utf8, std::size_t& i) {
  auto step = utf8_step(utf8, i);
  if (step < 0) {
    // The whole invalid subpart is skipped, by the length utf8_step reports.
    i += static_cast<std::size_t>(-step);
    return 0xFFFD;
  }
  char32_t c = decode(utf8, i, static_cast<std::size_t>(step));
  i += static_cast<std::size_t>(step);
  return c;
}

std::string_view trim_white_start(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t n = sequence_length(utf8, i);
    if (!n || !is_white(decode(utf8, i, n))) break;
    i += n;
  }
  return utf8.substr(i);
}

std::string_view trim_white_end(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
    std::size_t n = sequence_length(utf8, i);
    // Only a valid sequence ending exactly at end counts, so a stray continuation byte or a
    // truncated sequence stops the trim. With "a" then E3 80 80, i steps back to the E3, which
    // decodes to 0x3000, white space, so end becomes 1.
    if (n != end - i || !is_white(decode(utf8, i, n))) break;
    end = i;
  }
  return utf8.substr(0, end);
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim_white(std::string_view utf8) { return trim_white_end(trim_white_start(utf8)); }

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    // "a\r\nb\n" gives "a" and "b"; a carriage return anywhere else stays in the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(end + 1);
  }
  return out;
}

bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string quoted(std::string_view given) {
  // Repaired first, so next_char meets only valid bytes and every copy below is valid UTF-8.
  const std::string s = lossy_utf8(given);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(s, start, i - start);
    }
  }
  out += '"';
  return out;
}

const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace agent::text

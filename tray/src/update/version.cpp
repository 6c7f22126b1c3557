/*
 * Reads semantic version text into Version and orders release versions. parse_version takes the
 * build metadata, then the pre-release part, off the end before it reads the three numbers,
 * checking identifiers with identifiers() and numbers with number(). compare_release compares the
 * numbers, then the build metadata through compare_build and compare_identifier.
 */
#include "update/version.h"

#include <algorithm>

#include <fmt/format.h>

#include "text.h"

namespace tray::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// `what` names the part in the error, e.g. "the minor number has a leading zero" for "1.02.3"; a
// lone "0" is allowed.
[[nodiscard]] std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(fmt::format("the {} number is missing", what));
  if (!all_digits(part)) return std::unexpected(fmt::format("the {} number isn't a number", what));
  if (part.size() > 1 && part[0] == '0') return std::unexpected(fmt::format("the {} number has a leading zero", what));
  auto value = agent::text::parse_digits(part);
  if (!value) return std::unexpected(fmt::format("the {} number is too large", what));
  return *value;
}

// Dot-separated identifiers of a pre-release part or build metadata.
[[nodiscard]] std::expected<void, std::string> identifiers(std::string_view part, std::string_view what,
                                                           bool numbers_strict) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("the {} has an empty identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return std::unexpected(fmt::format("the {} holds a character other than letters, digits, \"-\" and \".\"", what));
    // Only the pre-release part is strict, so build metadata "001" passes while a pre-release
    // "001" is refused; mixed identifiers like "0a" pass either way.
    if (numbers_strict && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(fmt::format("the {} has a number with a leading zero", what));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Digit-only identifiers compare by value without conversion, so any length works. Leading zeros
// are stripped, the shorter number is smaller, and equal lengths compare as text, e.g. "9" < "10".
// A number comes before any text, and two texts compare byte by byte.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    std::string_view sa = strip(a), sb = strip(b);
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    return a.size() <=> b.size();  // the same number: more leading zeros last
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // Empty means no build metadata, which comes first: false <=> true is less.
  if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
  std::size_t ia = 0, ib = 0;
  while (true) {
    std::size_t da = a.find('.', ia), db = b.find('.', ib);
    std::string_view pa = a.substr(ia, da == std::string_view::npos ? std::string_view::npos : da - ia);
    std::string_view pb = b.substr(ib, db == std::string_view::npos ? std::string_view::npos : db - ib);
    if (auto c = compare_identifier(pa, pb); c != 0) return c;
    const bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // When one side runs out after equal identifiers, it comes first, e.g. "1.2" before "1.2.0".
    if (ea || eb) return !ea <=> !eb;
    ia = da + 1;
    ib = db + 1;
  }
}

}  // namespace

// For example {1, 2, 3, "beta.1", "5"} gives "1.2.3-beta.1+5".
std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("it's empty"));
  Version v;
  std::string_view rest = text;
  // The "+" is split off first, so a "-" inside build metadata, as in "1.2.3+b-1", isn't taken for
  // a pre-release part.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto ok = identifiers(v.build, "build metadata", false); !ok) return std::unexpected(ok.error());
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = identifiers(v.pre, "pre-release part", true); !ok) return std::unexpected(ok.error());
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(fmt::format("it needs three numbers (major.minor.patch)"));
    auto n = number(rest.substr(0, dot), names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_release(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace tray::update

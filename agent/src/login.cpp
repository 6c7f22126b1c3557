#include "login.h"

#include <cstdlib>
#include <cstdint>

#include "platform.h"
#include "text.h"

namespace agent::login {
namespace {

// One code point at i and its length in bytes; an invalid sequence reads as
// U+FFFD one byte long.
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size() || !text::is_valid_utf8(s.substr(i, n))) return {0xFFFD, 1};
  char32_t code = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) code = code << 6 | (b(i + k) & 0x3F);
  return {code, n};
}

// Unicode's White_Space characters.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view skip_leading_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode(s, i);
    if (!is_blank(d.code)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_blanks(std::string_view s) {
  s = skip_leading_blanks(s);
  // Find the end of the last character that isn't a blank.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    i += d.length;
    if (!is_blank(d.code)) end = i;
  }
  return s.substr(0, end);
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> SystemBrowser::open(std::string_view address) const {
  return platform::open_with_system(address);
}

std::string device_name_from(std::string_view raw) {
  std::string valid = text::lossy_utf8(raw);
  std::string_view name = trim_blanks(valid);
  constexpr std::string_view local = ".local";
  if (name.size() >= local.size() && name.ends_with(local)) name.remove_suffix(local.size());
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < 64;) {
    auto d = decode(name, i);
    if (!is_control(d.code)) {
      out.append(name.substr(i, d.length));
      ++kept;
    }
    i += d.length;
  }
  return out.empty() ? std::string("this computer") : out;
}

std::string device_name() {
  if (const char* set = std::getenv("COMPUTERNAME"); set && text::is_valid_utf8(set)) {
    return device_name_from(set);
  }
  auto ran = platform::run("hostname", {});
  if (!ran || !ran->success()) return device_name_from("");
  return device_name_from(ran->out);
}

bool is_web_address(std::string_view text) {
  std::string_view rest = skip_leading_blanks(text);
  return starts_with_ignoring_case(rest, "http://") || starts_with_ignoring_case(rest, "https://");
}

}  // namespace agent::login

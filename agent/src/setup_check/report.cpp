/*
 * Parsing helpers behind Report: a strict 32-bit number, splitting on a character, reading an
 * addon's table of contents, the three-part game version, the _retail_ folder above a Logs folder,
 * and the interface number for a version. split always returns at least one piece, which
 * interface_of relies on when it reads the first part.
 */
#include "setup_check/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "addon/addon.h"
#include "paths.h"
#include "text.h"

namespace agent::setup_check {

namespace {

// An unsigned 32-bit decimal number: an optional leading '+', then digits
// only, no overflow.
std::optional<std::uint32_t> u32(std::string_view s) {
  auto value = agent::text::parse_unsigned(s, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// "12.0.1.65000" gives four pieces; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(at, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string Character::display() const { return fmt::format("{}-{}", name, realm); }

std::vector<Character> AddonCheck::on() const {
  return with([](const Enabled& e) { return e.is<Enabled::On>(); });
}

std::vector<Character> AddonCheck::off() const {
  return with([](const Enabled& e) { return e.is<Enabled::Off>(); });
}

Toc Toc::parse(std::string_view text) {
  Toc toc;
  if (auto field = addon::toc_field(text, "Interface")) {
    for (auto piece : split(*field, ',')) {
      // Pieces that aren't numbers are dropped, e.g. "120001, x, 110200" gives {120001, 110200}.
      if (auto n = u32(agent::text::trim_white(piece))) toc.interfaces.push_back(*n);
    }
  }
  if (auto version = addon::toc_field(text, "Version"); version && !version->empty()) toc.version = *version;
  if (auto state = addon::toc_field(text, "DefaultState"))
    toc.disabled_by_default = agent::text::ascii_iequal(*state, "disabled");
  return toc;
}

std::optional<std::string> Report::game_version() const {
  if (!version) return std::nullopt;
  auto parts = split(*version, '.');
  // "12.0.1.65000" gives "12.0.1"; a version of three parts or fewer, e.g. "12.0", is kept whole.
  if (parts.size() <= 3) return *version;
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::optional<std::filesystem::path> retail_folder(const std::filesystem::path& logs) {
  auto parts = paths::components(logs);
  // A Logs folder right under the root has no _retail_ parent.
  if (parts.size() < 2 || parts[parts.size() - 2] == "/") return std::nullopt;
  if (!agent::text::ascii_iequal(agent::text::lossy_utf8(parts[parts.size() - 2]), "_retail_")) return std::nullopt;
  std::filesystem::path retail;
  // All but the last component, e.g. /games/x/_retail_/Logs gives /games/x/_retail_.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) retail /= parts[i];
  return retail;
}

std::optional<std::uint32_t> interface_of(std::string_view version) {
  auto parts = split(version, '.');
  auto first = u32(agent::text::trim_white(parts[0]));
  if (!first) return std::nullopt;
  auto part = [&](std::size_t i) -> std::uint64_t {
    if (i >= parts.size()) return 0;
    // A second or third part that is missing or not a number counts as 0, e.g. "12.0" gives
    // 120000.
    return u32(agent::text::trim_white(parts[i])).value_or(0);
  };
  const std::uint64_t second = part(1);
  const std::uint64_t third = part(2);
  // A part over 99 would spill into the next two-digit place, so such a version gives none.
  if (second > 99 || third > 99) return std::nullopt;
  // 12.0.1 gives 12·10000 + 0·100 + 1 = 120001; 64-bit arithmetic keeps a large first part from
  // wrapping before the UINT32_MAX test.
  const std::uint64_t value = std::uint64_t{*first} * 10000 + second * 100 + third;
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace agent::setup_check

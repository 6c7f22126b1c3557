// The game's own small files, as players, the launcher and other tools leave
// them: any bytes read as .build.info, Config.wtf, a character's AddOns.txt
// or an addon's table of contents. The readers give the same answers with a
// byte-order mark and CR LF line ends, what they give is trimmed text from
// the input, and a game folder holding those bytes in every file gives a
// report whose findings are whole sentences, the same each time.
#include <array>
#include <chrono>

#include "setup_check/findings.h"
#include "setup_check/game_files.h"
#include "setup_check/report.h"
#include "support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
namespace sc = agent::setup_check;

constexpr std::array<std::string_view, 3> kAddons = {"Morvish", "Loggerhead", "AutoCombatLogger"};

std::string windows_lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A game folder with one character played now; the files the input goes to.
struct Game {
  fs::path retail = fuzz_support::scratch() / "World of Warcraft" / "_retail_";
  fs::path logs = retail / "Logs";
  fs::path character = retail / "WTF" / "Account" / "A" / "Kestrel" / "Aria";
  std::array<fs::path, 5> files = {
      retail.parent_path() / ".build.info",
      retail / "WTF" / "Config.wtf",
      character / "AddOns.txt",
      retail / "Interface" / "AddOns" / "Morvish" / "Morvish.toc",
      retail / "Interface" / "AddOns" / "Loggerhead" / "Loggerhead_Mainline.toc",
  };

  Game() {
    fs::create_directories(logs);
    for (const auto& file : files) fs::create_directories(file.parent_path());
    fuzz_support::put_file(character / "config-cache.wtf", "");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Game game;
  const auto input = fuzz_support::bytes(data, size);
  const std::string text = agent::text::lossy_utf8(input);
  auto trimmed = [](std::string_view s) { return agent::text::trim_white(s) == s; };

  // The readers of text.
  const auto version = sc::active_version(text);
  const auto value = sc::setting(text, "advancedCombatLogging");
  const auto listed = sc::addons_txt(text, kAddons);
  const auto toc = sc::Toc::parse(text);
  if (version) {
    FUZZ_CHECK(!version->empty() && trimmed(*version));
    FUZZ_CHECK(version->find_first_of("|\n") == std::string::npos && text.find(*version) != std::string::npos);
  }
  if (value) {
    FUZZ_CHECK(value->find('\n') == std::string::npos && text.find(*value) != std::string::npos);
    FUZZ_CHECK(!value->starts_with('"') && !value->ends_with('"'));
  }
  FUZZ_CHECK(listed.size() == kAddons.size());
  if (toc.version) FUZZ_CHECK(!toc.version->empty() && trimmed(*toc.version));
  (void)sc::interface_of(version.value_or(text));

  // Windows line ends change nothing.
  const std::string crlf = windows_lines(text);
  FUZZ_CHECK(sc::active_version(crlf) == version);
  FUZZ_CHECK(sc::setting(crlf, "advancedCombatLogging") == value);
  FUZZ_CHECK(sc::addons_txt(crlf, kAddons) == listed);
  FUZZ_CHECK(sc::Toc::parse(crlf) == toc);

  // Read from a file, a byte-order mark before the bytes is dropped and the
  // rest repaired.
  const fs::path file = fuzz_support::scratch() / "file";
  fuzz_support::put_file(file, "\xEF\xBB\xBF" + std::string(input));
  const auto read = sc::read_small(file);
  FUZZ_CHECK(read.has_value() && *read == text);

  // The whole check, with the bytes in every file it reads.
  for (const auto& f : game.files) fuzz_support::put_file(f, input);
  const auto now = std::chrono::system_clock::now();
  const auto report = sc::check(game.logs, now);
  FUZZ_CHECK(report.has_value());
  FUZZ_CHECK(sc::check(game.logs, now) == report);
  FUZZ_CHECK(report->characters.has_value() && report->characters->size() == 1);
  for (const auto* addon : {&report->own, &report->others[0], &report->others[1]}) {
    FUZZ_CHECK(addon->characters.size() == (addon->installed() ? 1u : 0u));
  }
  const auto findings = report->findings();
  FUZZ_CHECK(findings.size() >= 3);
  for (const auto& finding : findings) {
    FUZZ_CHECK(finding.text.ends_with('.') && agent::text::is_valid_utf8(finding.text));
    FUZZ_CHECK(finding.short_line.has_value() == (finding.level == sc::Level::NeedsAction));
  }
  return 0;
}

// The walk through the game's folders that makes a Report. It only reads:
// every file goes through read_small (regular files only, opened
// non-blocking, capped), the characters' folders are only listed, and one
// status is read per character.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "platform.h"
#include "setup_check/game_files.h"
#include "setup_check/report.h"
#include "text.h"

namespace agent::setup_check {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A character counts when its config-cache.wtf changed within this long.
constexpr std::chrono::seconds kRecent = 1'209'600s;  // 14 days

// The addons looked at: the program's own, then the other logging addons.
constexpr std::array<std::string_view, 1 + OTHER_ADDONS.size()> kAddons = {"Morvish", OTHER_ADDONS[0], OTHER_ADDONS[1]};

std::string name_of(const fs::path& path) { return text::lossy_utf8(path.filename().native()); }

// The sub-folders of a folder, in listing order: entries that can't be read,
// that aren't folders themselves (a link isn't followed) or that are named
// SavedVariables in any case are left out. None when the folder itself
// can't be listed.
std::expected<std::vector<fs::path>, std::error_code> folders(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(error);
  std::vector<fs::path> out;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    std::error_code type_error;
    const auto type = it->symlink_status(type_error).type();
    if (type_error || type != fs::file_type::directory) continue;
    if (text::ascii_iequal(name_of(it->path()), "SavedVariables")) continue;
    out.push_back(it->path());
  }
  return out;
}

enum class Kind { Folder, File };

bool is_kind(const fs::path& path, Kind kind) {
  std::error_code error;
  const auto type = fs::status(path, error).type();
  if (error) return false;
  return kind == Kind::Folder ? type == fs::file_type::directory : type == fs::file_type::regular;
}

// The entry of the folder with the name in any ASCII case: the name as
// written when that is of the kind, else the first entry listed that has the
// name, when it is of the kind.
std::optional<fs::path> find_ignoring_case(const fs::path& folder, std::string_view name, Kind kind) {
  if (const fs::path exact = folder / name; is_kind(exact, kind)) return exact;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (!text::ascii_iequal(name_of(it->path()), name)) continue;
    if (is_kind(it->path(), kind)) return it->path();
    return std::nullopt;
  }
  return std::nullopt;
}

// An addon's table of contents in the AddOns folder: the Mainline one when
// there is one, else the plain one.
std::variant<AddonCheck::NotInstalled, Toc, AddonCheck::Unreadable> read_toc(const fs::path& addons,
                                                                             std::string_view name) {
  const auto folder = find_ignoring_case(addons, name, Kind::Folder);
  if (!folder) return AddonCheck::NotInstalled{};
  for (const std::string& candidate : {fmt::format("{}_Mainline.toc", name), fmt::format("{}.toc", name)}) {
    const auto file = find_ignoring_case(*folder, candidate, Kind::File);
    if (!file) continue;
    auto text = read_small(*file);
    if (text) return Toc::parse(*text);
    // Gone since it was found: the next one may still be there.
    if (text.error().missing()) continue;
    return AddonCheck::Unreadable{fmt::format("couldn't read {}'s .toc: {}", name, text.error().display())};
  }
  return AddonCheck::NotInstalled{};
}

// A character played lately, with its folder.
struct Recent {
  Character character;
  fs::path folder;
};

// Whether the character's config-cache.wtf changed at or after the time.
bool played_since(const fs::path& character, std::chrono::system_clock::time_point since) {
  // The identity's time is saturated: a file dated past 2262 is recent, not
  // an overflow.
  auto id = platform::identity(character / "config-cache.wtf");
  if (!id) return false;
  return id->modified_ns >= std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
}

// The characters whose config-cache.wtf changed within 14 days of now, in
// every realm of every account, sorted by realm, name and folder.
std::expected<std::vector<Recent>, std::string> recent_characters(const fs::path& wtf,
                                                                  std::chrono::system_clock::time_point now) {
  auto accounts = folders(wtf / "Account");
  if (!accounts) {
    if (accounts.error() == std::errc::no_such_file_or_directory) return std::vector<Recent>{};
    return std::unexpected(
        fmt::format("couldn't list the game's characters: {}", errors::system_text(accounts.error())));
  }
  const auto since = now - kRecent;
  std::vector<Recent> out;
  for (const auto& account : *accounts) {
    for (const auto& realm : folders(account).value_or(std::vector<fs::path>{})) {
      for (const auto& character : folders(realm).value_or(std::vector<fs::path>{})) {
        if (!played_since(character, since)) continue;
        out.push_back({Character{name_of(realm), name_of(character)}, character});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Recent& a, const Recent& b) {
    if (a.character.realm != b.character.realm) return a.character.realm < b.character.realm;
    if (a.character.name != b.character.name) return a.character.name < b.character.name;
    return paths::less(a.folder, b.folder);
  });
  return out;
}

std::expected<std::string, std::string> game_version(const fs::path& retail) {
  // The game's folder holds _retail_ (or is it, when it has no parent).
  const auto parts = paths::components(retail);
  fs::path game;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) game /= parts[i];
  if (game.empty()) game = retail;
  auto text = read_small(game / ".build.info");
  if (!text) {
    return std::unexpected(fmt::format("couldn't read the game's version (.build.info): {}", text.error().display()));
  }
  if (auto version = active_version(*text)) return *version;
  return std::unexpected(std::string("couldn't read the game's version: .build.info has no active retail row"));
}

std::expected<Advanced, std::string> advanced_combat_logging(const fs::path& wtf) {
  auto text = read_small(wtf / "Config.wtf");
  if (!text) {
    if (text.error().missing()) return Advanced::NeverSet;
    return std::unexpected(fmt::format("couldn't read the game's settings (Config.wtf): {}", text.error().display()));
  }
  const auto value = setting(*text, "advancedCombatLogging");
  if (!value) return Advanced::NeverSet;
  return *value == "1" ? Advanced::On : Advanced::Off;
}

// What each recent character's AddOns.txt says of each addon looked at, or
// why it couldn't be read.
std::vector<std::expected<std::vector<Listed>, std::string>> switches(const std::vector<Recent>& characters) {
  std::vector<std::expected<std::vector<Listed>, std::string>> out;
  for (const auto& recent : characters) {
    auto text = read_small(recent.folder / "AddOns.txt");
    if (text) {
      out.emplace_back(addons_txt(*text, kAddons));
    } else if (text.error().missing()) {
      out.emplace_back(std::vector<Listed>(kAddons.size(), Listed::Unlisted));
    } else {
      out.emplace_back(std::unexpected(
          fmt::format("couldn't read {}'s AddOns.txt: {}", recent.character.display(), text.error().display())));
    }
  }
  return out;
}

}  // namespace

std::optional<Report> check(const fs::path& logs, std::chrono::system_clock::time_point now) {
  const auto retail = retail_folder(logs);
  if (!retail) return std::nullopt;
  const fs::path wtf = *retail / "WTF";

  Report report;
  report.version = game_version(*retail);
  report.advanced = advanced_combat_logging(wtf);

  const auto recent = recent_characters(wtf, now);
  if (recent) {
    std::vector<Character> characters;
    for (const auto& r : *recent) characters.push_back(r.character);
    report.characters = std::move(characters);
  } else {
    report.characters = std::unexpected(recent.error());
  }

  const fs::path addons = *retail / "Interface" / "AddOns";
  std::vector<AddonCheck> checks;
  for (std::string_view name : kAddons) checks.push_back(AddonCheck{std::string(name), read_toc(addons, name), {}});

  // AddOns.txt is read once for all addons, and only when one is installed.
  const bool any_installed =
      std::any_of(checks.begin(), checks.end(), [](const AddonCheck& c) { return c.installed(); });
  if (recent && any_installed) {
    const auto listed = switches(*recent);
    for (std::size_t a = 0; a < checks.size(); ++a) {
      const auto* toc = std::get_if<Toc>(&checks[a].toc);
      if (!toc) continue;
      for (std::size_t c = 0; c < recent->size(); ++c) {
        Enabled enabled{Enabled::On{}};
        if (!listed[c]) {
          enabled = Enabled{Enabled::Unreadable{listed[c].error()}};
        } else if ((*listed[c])[a] == Listed::Off ||
                   ((*listed[c])[a] == Listed::Unlisted && toc->disabled_by_default)) {
          enabled = Enabled{Enabled::Off{}};
        }
        checks[a].characters.emplace_back((*recent)[c].character, std::move(enabled));
      }
    }
  }

  report.own = std::move(checks.front());
  report.others.assign(std::make_move_iterator(checks.begin() + 1), std::make_move_iterator(checks.end()));
  return report;
}

}  // namespace agent::setup_check

// The game's set-up as its own files tell it: the version, Advanced Combat
// Logging, the characters played lately, and the logging addons (the
// program's own and two others) with whether each is on for each character.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.h"

namespace agent::setup_check {

// How a finding reads, in this order.
enum class Level { Fine, NeedsAction, CouldNotCheck };

// One sentence about the set-up.
struct Finding {
  std::string text;                       // the full sentence
  std::optional<std::string> short_line;  // "short": the menu's line; only on findings that need action
  Level level = Level::Fine;
  bool operator==(const Finding&) const = default;
};

// The other logging addons looked at, after the program's own "Morvish".
inline constexpr std::array<std::string_view, 2> OTHER_ADDONS = {"Loggerhead", "AutoCombatLogger"};

// The game's advancedCombatLogging setting.
enum class Advanced { On, Off, NeverSet };

struct Character {
  std::string realm;  // the realm folder's name
  std::string name;   // the character folder's name

  // "Aria-Kestrel": the name, then the realm.
  std::string display() const;
  bool operator==(const Character&) const = default;
};

// Whether an addon is on for a character.
struct EnabledKinds {
  struct On {
    bool operator==(const On&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Unreadable {
    std::string reason;  // the character's AddOns.txt couldn't be read
    bool operator==(const Unreadable&) const = default;
  };
  bool operator==(const EnabledKinds&) const = default;
};

struct Enabled : EnabledKinds, errors::OneOf<EnabledKinds::On, EnabledKinds::Off, EnabledKinds::Unreadable> {
  using OneOf::OneOf;
  bool operator==(const Enabled&) const = default;
};

// An addon's table of contents.
struct Toc {
  std::vector<std::uint32_t> interfaces;  // the Interface field's numbers, in order
  std::optional<std::string> version;     // the Version field when not empty
  bool disabled_by_default = false;       // DefaultState is "disabled"

  static Toc parse(std::string_view text);
  bool operator==(const Toc&) const = default;
};

struct AddonCheck {
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct Unreadable {
    std::string reason;  // the table of contents exists but couldn't be read
    bool operator==(const Unreadable&) const = default;
  };

  std::string name;  // as listed: "Morvish", "Loggerhead", "AutoCombatLogger"
  std::variant<NotInstalled, Toc, Unreadable> toc;
  // One per recent character, in the report's order; empty unless installed
  // with a table of contents and the characters could be listed.
  std::vector<std::pair<Character, Enabled>> characters;

  // The characters whose switch passes the test, in order.
  template <class Test>
  std::vector<Character> with(Test test) const {
    std::vector<Character> out;
    for (const auto& [c, e] : characters) {
      if (test(e)) out.push_back(c);
    }
    return out;
  }
  std::vector<Character> on() const;
  std::vector<Character> off() const;

  bool installed() const { return std::holds_alternative<Toc>(toc); }
  bool operator==(const AddonCheck&) const = default;
};

struct Report {
  std::expected<std::string, std::string> version;                // the game's full version, or why not
  std::expected<std::vector<Character>, std::string> characters;  // played in the last 14 days, or why not
  AddonCheck own;                                                 // "Morvish"
  std::vector<AddonCheck> others;                                 // "Loggerhead", "AutoCombatLogger"
  std::expected<Advanced, std::string> advanced;                  // the setting, or why not

  // The version's first three dotted parts; none when it couldn't be read.
  std::optional<std::string> game_version() const;

  // The sentences the user sees, in their fixed order: Advanced Combat
  // Logging, the Morvish addon, the other logging addons.
  std::vector<Finding> findings() const;
  std::vector<Finding> morvish_findings() const;

  bool operator==(const Report&) const = default;
};

// The game's _retail_ folder: the Logs folder's parent when it is named
// _retail_ in any ASCII letter case.
std::optional<std::filesystem::path> retail_folder(const std::filesystem::path& logs);

// The set-up report for a Logs folder, read from the game's own files as
// they are at the given time: none when the Logs folder isn't in _retail_;
// otherwise whatever couldn't be read is a reason inside the report. It
// reads, and never writes, waits on or follows anything but folders and
// regular files.
std::optional<Report> check(const std::filesystem::path& logs, std::chrono::system_clock::time_point now);

// The interface number the game announces for a version (12.0.1.65000 gives
// 120001); none for a version it can't be read from.
std::optional<std::uint32_t> interface_of(std::string_view version);

}  // namespace agent::setup_check

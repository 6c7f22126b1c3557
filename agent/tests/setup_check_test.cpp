/*
 * Tests the setup check: a Report built from the game's version, its Advanced Combat Logging
 * setting, recently played characters, and each logging addon's table of contents and
 * per-character switches, plus the ordered Findings that the Report derives. The early tests build
 * Reports by hand from fine_report and change one field per case. The middle tests lay out a real
 * game folder in a temporary directory through GameLayout, run check on its Logs folder at the
 * fixed time kNow, and compare either the findings or the whole Report. The last group runs the
 * single-file readers on literal text. Each table-driven loop streams the case's name or input
 * into the failure message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "game_layout.h"
#include "setup_check/findings.h"
#include "setup_check/game_files.h"
#include "setup_check/report.h"

// Readable failures: the records as text.
namespace agent::setup_check {
// Google Test finds these PrintTo overloads by argument-dependent lookup, so they must sit in the
// records' own namespace; without them, a failed EXPECT_EQ shows raw bytes instead of levels and
// texts.
void PrintTo(const Level& l, std::ostream* os) {
  *os << (l == Level::Fine ? "Fine" : l == Level::NeedsAction ? "NeedsAction" : "CouldNotCheck");
}
// The short line is printed only when present, so Fine and CouldNotCheck findings here print as
// just their level and quoted text.
void PrintTo(const Finding& f, std::ostream* os) {
  PrintTo(f.level, os);
  *os << " \"" << f.text << "\"";
  if (f.short_line) *os << " (" << *f.short_line << ")";
}
void PrintTo(const Character& c, std::ostream* os) { *os << c.display(); }
// An Enabled holds one alternative, so one branch prints; an Unreadable one also shows its reason.
void PrintTo(const Enabled& e, std::ostream* os) {
  if (e.is<Enabled::On>()) *os << "on";
  if (e.is<Enabled::Off>()) *os << "off";
  if (const auto* u = e.get_if<Enabled::Unreadable>()) *os << "unreadable: " << u->reason;
}
// Prints "no version" when the table of contents had no usable Version line, and adds "disabled"
// only when DefaultState marked it disabled.
void PrintTo(const Toc& t, std::ostream* os) {
  *os << "Toc{" << ::testing::PrintToString(t.interfaces) << ", " << t.version.value_or("no version")
      << (t.disabled_by_default ? ", disabled" : "") << "}";
}
}  // namespace agent::setup_check

namespace {

namespace sc = agent::setup_check;
using sc::AddonCheck;
using sc::Advanced;
using sc::Character;
using sc::Enabled;
using sc::Finding;
using sc::Level;
using sc::Toc;

// Shared switch values for the per-character lists of (Character, Enabled) pairs.
const Enabled kOn{Enabled::On{}};
const Enabled kOff{Enabled::Off{}};

// Character takes the realm first and the name second, and the realm defaults to Kestrel. The
// findings show a character as name-realm, so ch("Aria") appears as Aria-Kestrel.
Character ch(std::string name, std::string realm = "Kestrel") { return {std::move(realm), std::move(name)}; }

// A set-up where everything is well: version 12.0.1.65000, one recent
// character with the Morvish addon on, no other logging addon.
sc::Report fine_report() {
  sc::Report r;
  r.version = "12.0.1.65000";
  r.characters = std::vector<Character>{ch("Aria")};
  // The game version 12.0.1 has interface 120001. This list contains 120001, so the version
  // finding is Fine.
  r.own = {"Morvish", Toc{{110200, 120001}, "1.2.1", false}, {{ch("Aria"), kOn}}};
  // Both other logging addons are NotInstalled with empty switch lists, which yields the single
  // "No other logging addon" finding.
  r.others = {{"Loggerhead", AddonCheck::NotInstalled{}, {}}, {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}}};
  r.advanced = Advanced::On;
  return r;
}

// Appended to every finding that tells the player to enable or disable an addon in the game.
const std::string kAddonsList = "the game's AddOns list (the AddOns button on the character select screen)";

// Finding's fields run text, short line, level; in these tests only NeedsAction findings carry a
// short line.
Finding fine(std::string text) { return {std::move(text), std::nullopt, Level::Fine}; }
Finding unchecked(std::string text) { return {std::move(text), std::nullopt, Level::CouldNotCheck}; }
Finding action(std::string text, std::string line) { return {std::move(text), std::move(line), Level::NeedsAction}; }

// Findings come in a fixed order: Advanced Combat Logging, then the own addon's version, then its
// characters, then the other logging addons.
TEST(SetupCheck, FindingsInTheirOrder) {
  EXPECT_EQ(fine_report().findings(),
            (std::vector<Finding>{
                fine("Advanced Combat Logging is on."),
                fine("The Morvish addon is installed, and current for the game (12.0.1)."),
                fine("The Morvish addon is on for the characters you've played in the last 14 days (Aria-Kestrel)."),
                fine("No other logging addon (Loggerhead, AutoCombatLogger) is installed."),
            }));

  // Never set, the own addon missing, Loggerhead on: one own-addon finding.
  auto r = fine_report();
  r.advanced = Advanced::NeverSet;
  // With the own addon NotInstalled, its version and characters findings collapse into one "isn't
  // installed" finding. The Advanced Combat Logging advice also drops its note that the addon
  // turns logging on.
  r.own = {"Morvish", AddonCheck::NotInstalled{}, {}};
  // Makes the second other addon installed and on for Aria, so its advice leads with installing
  // the own addon before disabling it.
  r.others[1] = {"AutoCombatLogger", Toc{{110200}, {}, false}, {{ch("Aria"), kOn}}};
  EXPECT_EQ(r.findings(),
            (std::vector<Finding>{
                action("Advanced Combat Logging is off (never set, and the game's default is off): turn it on in "
                       "the game's Options > System > Network.",
                       "turn on Advanced Combat Logging"),
                action("The Morvish addon isn't installed: install it from Morvish's Settings (The logging addon), "
                       "so combat logging turns on by itself.",
                       "install the Morvish addon"),
                action("AutoCombatLogger is on for Aria-Kestrel: install the Morvish addon from Morvish's Settings "
                       "(The logging addon), and disable AutoCombatLogger in " +
                           kAddonsList + ". The two share the game's limit on turning logging on.",
                       "disable AutoCombatLogger: Morvish's addon does its job"),
            }));
}

TEST(SetupCheck, AdvancedCombatLogging) {
  // Each case sets the setting and whether the own addon is installed, and only the first finding
  // is compared. A read error passes through as CouldNotCheck, with the reason and a closing
  // period.
  struct Case {
    std::expected<Advanced, std::string> advanced;
    bool installed;
    Finding finding;
  } cases[] = {
      {Advanced::NeverSet, true,
       action("Advanced Combat Logging is off (never set, and the game's default is off): turn it on in the "
              "game's Options > System > Network (the Morvish addon also turns it on when you enter a dungeon "
              "or raid).",
              "turn on Advanced Combat Logging")},
      {Advanced::Off, true,
       action("Advanced Combat Logging is off: turn it on in the game's Options > System > Network (the Morvish "
              "addon also turns it on when you enter a dungeon or raid).",
              "turn on Advanced Combat Logging")},
      {Advanced::Off, false,
       action("Advanced Combat Logging is off: turn it on in the game's Options > System > Network.",
              "turn on Advanced Combat Logging")},
      {std::unexpected(std::string("couldn't read the game's settings (Config.wtf): too big")), true,
       unchecked("Couldn't check Advanced Combat Logging: couldn't read the game's settings (Config.wtf): too big.")},
  };
  for (const auto& c : cases) {
    auto r = fine_report();
    r.advanced = c.advanced;
    // The note that the addon turns logging on in a dungeon or raid appears only while it is
    // installed; the Off case with installed false checks that the note is left out.
    if (!c.installed) r.own = {"Morvish", AddonCheck::NotInstalled{}, {}};
    EXPECT_EQ(r.findings().front(), c.finding);
  }
}

TEST(SetupCheck, MorvishAddonVersion) {
  struct Case {
    std::expected<std::string, std::string> version;
    std::vector<std::uint32_t> interfaces;
    Finding finding;
  } cases[] = {
      {"12.0.1.65000", {110200, 120001}, fine("The Morvish addon is installed, and current for the game (12.0.1).")},
      {"12.0.1.65000",
       {110200},
       action("The Morvish addon is out of date for the game (12.0.1), so the game won't load it: update it from "
              "Morvish's Settings (The logging addon).",
              "update the Morvish addon")},
      {"12.2.0",
       {110200},
       action("The Morvish addon is out of date for the game (12.2.0): the game loads it only with \"Load out of "
              "date AddOns\" ticked in " +
                  kAddonsList + ", until an update of Morvish brings a new one.",
              "the Morvish addon is out of date for the game")},
      {"12.0.1",
       {},
       action("The Morvish addon is out of date for the game (12.0.1), so the game won't load it: update it from "
              "Morvish's Settings (The logging addon).",
              "update the Morvish addon")},
      {"12.100.0.5",
       {120001},
       unchecked("The Morvish addon is installed. Whether it's current for the game wasn't checked: its version "
                 "(12.100.0.5) isn't one Morvish reads.")},
      {std::unexpected(std::string("couldn't read the game's version: .build.info has no active retail row")),
       {120001},
       unchecked("The Morvish addon is installed. Whether it's current for the game wasn't checked: couldn't read "
                 "the game's version: .build.info has no active retail row.")},
  };
  for (const auto& c : cases) {
    auto r = fine_report();
    r.version = c.version;
    // fine_report's own toc holds a Toc, so std::get cannot throw; only the interface list
    // changes, while the addon's version and default state stay.
    std::get<Toc>(r.own.toc).interfaces = c.interfaces;
    auto own = r.morvish_findings();
    // With the own addon installed, these cases yield two findings, version then characters; the
    // ASSERT ends the iteration before own[0] could be read out of range.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0], c.finding);
  }

  auto unreadable = fine_report();
  // An unreadable table of contents replaces both own-addon findings with one CouldNotCheck
  // finding that carries the read error.
  unreadable.own.toc = AddonCheck::Unreadable{"couldn't read Morvish's .toc: Is a directory"};
  EXPECT_EQ(unreadable.morvish_findings(),
            (std::vector<Finding>{
                unchecked("Couldn't check the Morvish addon: couldn't read Morvish's .toc: Is a directory.")}));
}

TEST(SetupCheck, MorvishAddonCharacters) {
  // Six characters, two more than names lists in full.
  const std::vector<Character> six = {ch("A"), ch("B"), ch("C"), ch("D"), ch("E"), ch("F")};
  // Each case sets the recent characters and the own addon's switches; only the second own-addon
  // finding, about characters, is compared.
  struct Case {
    std::expected<std::vector<Character>, std::string> characters;
    std::vector<std::pair<Character, Enabled>> switches;
    Finding finding;
  } cases[] = {
      {std::vector<Character>{},
       {},
       unchecked("No character played in the last 14 days, so whether the Morvish addon is on for yours wasn't "
                 "checked.")},
      {std::unexpected(std::string("Permission denied")),
       {},
       unchecked("Couldn't check which characters have the Morvish addon on: Permission denied.")},
      {std::vector<Character>{ch("Aria")},
       {{ch("Aria"), kOff}},
       action("The Morvish addon is turned off for Aria-Kestrel: enable it in " + kAddonsList + ".",
              "enable the Morvish addon on Aria-Kestrel")},
      {six,
       {{six[0], kOff}, {six[1], kOff}, {six[2], kOff}, {six[3], kOff}, {six[4], kOff}, {six[5], kOff}},
       action("The Morvish addon is turned off for A-Kestrel, B-Kestrel, C-Kestrel, D-Kestrel and 2 more: enable "
              "it in " +
                  kAddonsList + ".",
              "enable the Morvish addon on 6 characters")},
      {std::vector<Character>{ch("Aria"), ch("Bo"), ch("Cy")},
       {{ch("Aria"), kOn},
        {ch("Bo"), {Enabled::Unreadable{"couldn't read Bo-Kestrel's AddOns.txt: x"}}},
        {ch("Cy"), {Enabled::Unreadable{"second"}}}},
       unchecked("Couldn't check whether the Morvish addon is on: couldn't read Bo-Kestrel's AddOns.txt: x.")},
      {std::vector<Character>{ch("Aria"), ch("Bo")},
       {{ch("Aria"), kOn}, {ch("Bo"), kOn}},
       fine("The Morvish addon is on for the characters you've played in the last 14 days (Aria-Kestrel and "
            "Bo-Kestrel).")},
  };
  // These cases cover several rules. No recent character, or a failed listing, gives
  // CouldNotCheck. One character off is named in the short line, while six off are counted there
  // as "6 characters". With two unreadable switches, only the first reason is shown and "second"
  // is dropped.
  for (const auto& c : cases) {
    auto r = fine_report();
    r.characters = c.characters;
    r.own.characters = c.switches;
    auto own = r.morvish_findings();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[1], c.finding);
  }
}

// Only the findings after Advanced Combat Logging and the own addon's are compared, since these
// cases vary just the other addons and the characters.
TEST(SetupCheck, OtherLoggingAddons) {
  // Any installed table of contents serves; only its being a Toc rather than NotInstalled or
  // Unreadable matters here.
  const Toc installed{{110200}, "2.0", false};
  struct Case {
    const char* name;
    bool own_installed;
    std::expected<std::vector<Character>, std::string> characters;
    AddonCheck loggerhead;
    AddonCheck acl;
    std::vector<Finding> expected;  // the findings after the own addon's
  } cases[] = {
      {"Loggerhead on, own installed",
       true,
       std::vector<Character>{ch("Aria")},
       {"Loggerhead", installed, {{ch("Aria"), kOn}}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {action("Loggerhead is on for Aria-Kestrel: disable it in " + kAddonsList +
                   ". Morvish's addon does its job, and Loggerhead restarts logging when a key starts, so the log "
                   "loses the key's start, and the two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job")}},
      {"AutoCombatLogger installed and off",
       true,
       std::vector<Character>{ch("Aria")},
       {"Loggerhead", AddonCheck::NotInstalled{}, {}},
       {"AutoCombatLogger", installed, {{ch("Aria"), kOff}}},
       {fine("AutoCombatLogger is installed, but off for the characters you've played in the last 14 days.")}},
      {"installed while no character was played",
       true,
       std::vector<Character>{},
       {"Loggerhead", installed, {}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {unchecked("Loggerhead is installed. Whether it's on wasn't checked (no character played in the last 14 "
                  "days, or its AddOns.txt couldn't be read): if it is, disable it, since Morvish's addon does "
                  "its job.")}},
      {"unreadable switches",
       true,
       std::vector<Character>{ch("Aria")},
       {"Loggerhead", installed, {{ch("Aria"), {Enabled::Unreadable{"x"}}}}},
       {"AutoCombatLogger", AddonCheck::Unreadable{"couldn't read AutoCombatLogger's .toc: y"}, {}},
       {unchecked("Loggerhead is installed. Whether it's on wasn't checked (no character played in the last 14 "
                  "days, or its AddOns.txt couldn't be read): if it is, disable it, since Morvish's addon does "
                  "its job."),
        unchecked("Couldn't check AutoCombatLogger: couldn't read AutoCombatLogger's .toc: y.")}},
      {"Loggerhead on, own missing",
       false,
       std::vector<Character>{ch("Aria"), ch("Bo")},
       {"Loggerhead", installed, {{ch("Aria"), kOn}, {ch("Bo"), kOn}}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {action("Loggerhead is on for Aria-Kestrel and Bo-Kestrel: install the Morvish addon from Morvish's "
               "Settings (The logging addon), and disable Loggerhead in " +
                   kAddonsList +
                   ". Loggerhead restarts logging when a key starts, so the log loses the key's start, and the "
                   "two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job")}},
  };
  // Unreadable switches and having no recent character give the same CouldNotCheck text. An addon
  // that is installed with all switches off is Fine. With the own addon missing, the advice leads
  // with installing it.
  for (const auto& c : cases) {
    auto r = fine_report();
    r.characters = c.characters;
    if (!c.own_installed) r.own = {"Morvish", AddonCheck::NotInstalled{}, {}};
    r.others = {c.loggerhead, c.acl};
    auto all = r.findings();
    // Advanced Combat Logging is always the first finding, and morvish_findings gives one finding
    // when the own addon is missing and two when it is installed. So the other addons' findings
    // start at index 2 or 3.
    const std::size_t first_other = 1 + r.morvish_findings().size();
    ASSERT_GE(all.size(), first_other) << c.name;
    // The offset is cast to a signed type because iterator arithmetic takes a signed difference.
    EXPECT_EQ(std::vector<Finding>(all.begin() + static_cast<long>(first_other), all.end()), c.expected) << c.name;
  }
}

TEST(SetupCheck, Names) {
  // names joins up to four characters with commas and a final "and". From five on, it shows the
  // first four and then "and N more", so six give "and 2 more". An empty list gives the empty
  // string.
  std::vector<Character> list;
  const char* expected[] = {"",
                            "A-R",
                            "A-R and B-R",
                            "A-R, B-R and C-R",
                            "A-R, B-R, C-R and D-R",
                            "A-R, B-R, C-R, D-R and 1 more",
                            "A-R, B-R, C-R, D-R and 2 more"};
  for (std::size_t n = 0; n <= 6; ++n) {
    EXPECT_EQ(sc::names(list), expected[n]) << n;
    // The list grows after each comparison, so expected[n] is checked against n characters named
    // A, B, ... on realm R.
    list.push_back(ch(std::string(1, static_cast<char>('A' + n)), "R"));
  }
}

TEST(SetupCheck, Versions) {
  struct Case {
    const char* version;
    std::optional<std::uint32_t> interface;
  } cases[] = {
      {"12.0.1.65000", 120001}, {"12", 120000},          {"12.100.0", std::nullopt}, {"12.a.5", 120005},
      {"x.1.2", std::nullopt},  {" 11 . 2 . 5", 110205}, {"+11.2", 110200},          {"429497.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::interface_of(c.version), c.interface) << c.version;

  // game_version keeps at most the first three dot-separated parts, and is nullopt when the
  // version couldn't be read.
  sc::Report r;
  r.version = "11.2.5.63704";
  EXPECT_EQ(r.game_version(), "11.2.5");
  r.version = "11.2";
  EXPECT_EQ(r.game_version(), "11.2");
  r.version = std::unexpected(std::string("no"));
  EXPECT_EQ(r.game_version(), std::nullopt);
}

TEST(SetupCheck, TablesOfContents) {
  // The spaces after "##" and after the colon are optional. A non-number such as "word" or "x" is
  // dropped, while "+2" with spaces around it is kept. 4294967296 is one past the 32-bit maximum
  // and is dropped. An empty Version gives nullopt, and DefaultState: Disabled sets
  // disabled_by_default.
  EXPECT_EQ(Toc::parse("## Interface: 110200, 120001\n## Version: 1.0\n"), (Toc{{110200, 120001}, "1.0", false}));
  EXPECT_EQ(Toc::parse("##Interface:word\n## Version:\n## DefaultState: Disabled\n"), (Toc{{}, std::nullopt, true}));
  EXPECT_EQ(Toc::parse("## Interface: 1,x, +2 ,4294967296\n"), (Toc{{1, 2}, std::nullopt, false}));
}

TEST(SetupCheck, RetailFolder) {
  // retail_folder returns the parent of the Logs folder only when that parent is named _RETAIL_. A
  // _classic_ parent, a bare relative "Logs" and the root's "/Logs" all give nullopt.
  EXPECT_EQ(sc::retail_folder("/g/World of Warcraft/_RETAIL_/Logs"),
            std::filesystem::path("/g/World of Warcraft/_RETAIL_"));
  EXPECT_EQ(sc::retail_folder("/g/_classic_/Logs"), std::nullopt);
  EXPECT_EQ(sc::retail_folder("Logs"), std::nullopt);
  EXPECT_EQ(sc::retail_folder("/Logs"), std::nullopt);
}

// ---- Reading the game's files ------------------------------------------------

using setup_tests::GameLayout;
using setup_tests::Unreadable;
using setup_tests::windows_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When the check runs in these tests.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));

// These four are the findings for GameLayout's standard layout; each case below replaces only the
// findings its change affects.
const Finding kAdvancedOn = fine("Advanced Combat Logging is on.");
const Finding kCurrent = fine("The Morvish addon is installed, and current for the game (12.0.1).");
const Finding kAriaOn =
    fine("The Morvish addon is on for the characters you've played in the last 14 days (Aria-Kestrel).");
const Finding kNoOther = fine("No other logging addon (Loggerhead, AutoCombatLogger) is installed.");
const Finding kNotInstalled = action(
    "The Morvish addon isn't installed: install it from Morvish's Settings (The logging addon), so combat logging "
    "turns on by itself.",
    "install the Morvish addon");
const Finding kNoCharacter =
    unchecked("No character played in the last 14 days, so whether the Morvish addon is on for yours wasn't checked.");

// The period is added here, so callers pass the reason without one.
Finding version_unchecked(const std::string& why) {
  return unchecked("The Morvish addon is installed. Whether it's current for the game wasn't checked: " + why + ".");
}
// who appears in both the text and the short line, so both name the character or characters.
Finding turned_off(const std::string& who) {
  return action("The Morvish addon is turned off for " + who + ": enable it in " + kAddonsList + ".",
                "enable the Morvish addon on " + who);
}

// A game folder in a temporary folder.
struct Laid {
  testing_support::TempDir dir;
  // Members are initialized in declaration order, so dir exists before game is laid out under it,
  // and game is destroyed before dir.
  GameLayout game{dir / "World of Warcraft", kNow};
};

// Each file of the game present, missing, unreadable, too big, malformed or
// written the Windows way, characters played within 14 days and before, and
// each addon on and off per character: the report's findings.
TEST(SetupCheck, ReadsTheGamesFiles) {
  using Change = std::function<void(GameLayout&)>;
  struct Case {
    const char* name;
    Change change;
    std::vector<Finding> findings;
  };
  // A copy of the own addon's table of contents, so the Windows-text case can rewrite it with
  // byte-order mark and CR LF.
  const std::string toc(agent::addon::TOC.view());
  // A file that exists but can't be read turns only its own finding into CouldNotCheck. A folder
  // reads as "Is a directory", while a pipe or a device reads as "Invalid argument". Missing files
  // differ by file: no Config.wtf means never set, and no AddOns.txt leaves the own addon on. In
  // the own addon's folder, a pipe instead of the table of contents counts as not installed, but a
  // too-big one gives CouldNotCheck.
  const std::vector<Case> cases = {
      {"all well", [](GameLayout&) {}, {kAdvancedOn, kCurrent, kAriaOn, kNoOther}},
      {"byte-order marks and CR LF line ends",
       [&](GameLayout& g) {
         g.put(g.game / ".build.info", windows_text("Version!STRING:0|Active!DEC:1|Product!STRING:0\n"
                                                    "12.0.1.65000|1|wow\n"));
         g.put(g.wtf / "Config.wtf", windows_text("SET advancedCombatLogging \"1\"\n"));
         // Aria's switch turns the own addon off, so the expected turned_off finding shows that
         // this line was parsed despite the byte-order mark and CR LF.
         g.put(g.character_folder("Aria") / "AddOns.txt", windows_text("Morvish: disabled\n"));
         g.put(g.addons / "Morvish" / "Morvish.toc", windows_text(toc));
       },
       {kAdvancedOn, kCurrent, turned_off("Aria-Kestrel"), kNoOther}},

      {"no .build.info",
       [](GameLayout& g) { fs::remove(g.game / ".build.info"); },
       {kAdvancedOn, version_unchecked("couldn't read the game's version (.build.info): No such file or directory"),
        kAriaOn, kNoOther}},
      {"a folder in .build.info's place",
       [](GameLayout& g) { GameLayout::unreadable(g.game / ".build.info", Unreadable::Folder); },
       {kAdvancedOn, version_unchecked("couldn't read the game's version (.build.info): Is a directory"), kAriaOn,
        kNoOther}},
      {"a pipe in .build.info's place",
       [](GameLayout& g) { GameLayout::unreadable(g.game / ".build.info", Unreadable::Fifo); },
       {kAdvancedOn, version_unchecked("couldn't read the game's version (.build.info): Invalid argument"), kAriaOn,
        kNoOther}},
      {".build.info one byte too big",
       [](GameLayout& g) { GameLayout::unreadable(g.game / ".build.info", Unreadable::TooBig); },
       {kAdvancedOn, version_unchecked("couldn't read the game's version (.build.info): too big"), kAriaOn, kNoOther}},
      {".build.info without an active retail row",
       [](GameLayout& g) {
         // Three rows: an inactive retail row, an active row for another product, and an active
         // retail row with an empty version. None qualifies.
         g.put(g.game / ".build.info",
               "Branch!STRING:0|Active!DEC:1|Version!STRING:0|Product!STRING:0\n"
               "eu|0|12.0.1.65000|wow\neu|1|11.1.7.61559|wow_classic\neu|1||wow\n");
       },
       {kAdvancedOn, version_unchecked("couldn't read the game's version: .build.info has no active retail row"),
        kAriaOn, kNoOther}},

      {"no Config.wtf",
       [](GameLayout& g) { fs::remove(g.wtf / "Config.wtf"); },
       {action("Advanced Combat Logging is off (never set, and the game's default is off): turn it on in the game's "
               "Options > System > Network (the Morvish addon also turns it on when you enter a dungeon or raid).",
               "turn on Advanced Combat Logging"),
        kCurrent, kAriaOn, kNoOther}},
      {"Config.wtf turns it on, then off",
       [](GameLayout& g) {
         // The two lines differ only in the setting name's letter case. The later one wins, so the
         // result is Off rather than never set.
         g.put(g.wtf / "Config.wtf", "SET advancedCombatLogging \"1\"\nSET ADVANCEDCOMBATLOGGING \"0\"\n");
       },
       {action("Advanced Combat Logging is off: turn it on in the game's Options > System > Network (the Morvish "
               "addon also turns it on when you enter a dungeon or raid).",
               "turn on Advanced Combat Logging"),
        kCurrent, kAriaOn, kNoOther}},
      {"a pipe in Config.wtf's place",
       [](GameLayout& g) { GameLayout::unreadable(g.wtf / "Config.wtf", Unreadable::Fifo); },
       {unchecked("Couldn't check Advanced Combat Logging: couldn't read the game's settings (Config.wtf): Invalid "
                  "argument."),
        kCurrent, kAriaOn, kNoOther}},
      {"a device in Config.wtf's place",
       [](GameLayout& g) { GameLayout::unreadable(g.wtf / "Config.wtf", Unreadable::Device); },
       {unchecked("Couldn't check Advanced Combat Logging: couldn't read the game's settings (Config.wtf): Invalid "
                  "argument."),
        kCurrent, kAriaOn, kNoOther}},
      {"Config.wtf too big",
       [](GameLayout& g) { GameLayout::unreadable(g.wtf / "Config.wtf", Unreadable::TooBig); },
       {unchecked("Couldn't check Advanced Combat Logging: couldn't read the game's settings (Config.wtf): too big."),
        kCurrent, kAriaOn, kNoOther}},

      {"no Account folder",
       [](GameLayout& g) { fs::remove_all(g.wtf / "Account"); },
       {kAdvancedOn, kCurrent, kNoCharacter, kNoOther}},
      {"a file in the Account folder's place",
       [](GameLayout& g) {
         fs::remove_all(g.wtf / "Account");
         // With an empty file in the Account folder's place, listing fails with "Not a directory"
         // and gives CouldNotCheck, whereas a missing Account folder just means no recent
         // character.
         g.put(g.wtf / "Account", "");
       },
       {kAdvancedOn, kCurrent,
        unchecked("Couldn't check which characters have the Morvish addon on: couldn't list the game's characters: "
                  "Not a directory."),
        kNoOther}},
      {"the only character last played 14 days and a second ago",
       [](GameLayout& g) {
         // 14 days are 1,209,600 seconds, so one second more puts Aria's last play outside the
         // window.
         testing_support::set_modified(g.character_folder("Aria") / "config-cache.wtf", kNow - 1'209'601s);
       },
       {kAdvancedOn, kCurrent, kNoCharacter, kNoOther}},
      {"the only character's config-cache.wtf dated 2300",
       [](GameLayout& g) {
         const timespec times[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
         // Both access and modification times are set far after kNow, and a last play in the
         // future still counts as recent.
         ASSERT_EQ(::utimensat(AT_FDCWD, (g.character_folder("Aria") / "config-cache.wtf").c_str(), times, 0), 0);
       },
       {kAdvancedOn, kCurrent, kAriaOn, kNoOther}},

      {"no AddOns.txt",
       [](GameLayout& g) { fs::remove(g.character_folder("Aria") / "AddOns.txt"); },
       {kAdvancedOn, kCurrent, kAriaOn, kNoOther}},
      {"Morvish switched off",
       [](GameLayout& g) { g.put(g.character_folder("Aria") / "AddOns.txt", "morvish : Disabled\n"); },
       {kAdvancedOn, kCurrent, turned_off("Aria-Kestrel"), kNoOther}},
      {"a pipe in AddOns.txt's place",
       [](GameLayout& g) { GameLayout::unreadable(g.character_folder("Aria") / "AddOns.txt", Unreadable::Fifo); },
       {kAdvancedOn, kCurrent,
        unchecked("Couldn't check whether the Morvish addon is on: couldn't read Aria-Kestrel's AddOns.txt: Invalid "
                  "argument."),
        kNoOther}},
      {"AddOns.txt too big",
       [](GameLayout& g) { GameLayout::unreadable(g.character_folder("Aria") / "AddOns.txt", Unreadable::TooBig); },
       {kAdvancedOn, kCurrent,
        unchecked("Couldn't check whether the Morvish addon is on: couldn't read Aria-Kestrel's AddOns.txt: too big."),
        kNoOther}},

      {"Morvish not installed",
       [](GameLayout& g) { fs::remove_all(g.addons / "Morvish"); },
       {kAdvancedOn, kNotInstalled, kNoOther}},
      {"a Morvish folder without a table of contents",
       [](GameLayout& g) {
         fs::remove(g.addons / "Morvish" / "Morvish.toc");
         // A folder holding only a Lua file counts as not installed, because an addon is found
         // through its table of contents.
         g.put(g.addons / "Morvish" / "Morvish.lua", "-- nothing\n");
       },
       {kAdvancedOn, kNotInstalled, kNoOther}},
      {"a pipe in Morvish.toc's place",
       [](GameLayout& g) { GameLayout::unreadable(g.addons / "Morvish" / "Morvish.toc", Unreadable::Fifo); },
       {kAdvancedOn, kNotInstalled, kNoOther}},
      {"Morvish.toc too big",
       [](GameLayout& g) { GameLayout::unreadable(g.addons / "Morvish" / "Morvish.toc", Unreadable::TooBig); },
       {kAdvancedOn, unchecked("Couldn't check the Morvish addon: couldn't read Morvish's .toc: too big."), kNoOther}},
      {"an older Morvish",
       [](GameLayout& g) { g.addon("Morvish", "Morvish.toc", "## Interface: 110200\n## Version: 1.1.0\n"); },
       {kAdvancedOn,
        action("The Morvish addon is out of date for the game (12.0.1), so the game won't load it: update it from "
               "Morvish's Settings (The logging addon).",
               "update the Morvish addon"),
        kAriaOn, kNoOther}},

      {"Loggerhead on, AutoCombatLogger off unless listed",
       [](GameLayout& g) {
         g.addon("Loggerhead", "Loggerhead.toc", "## Interface: 120001\n");
         // This addon is DefaultState: Disabled and missing from Aria's AddOns.txt, so it counts
         // as off; the first other addon is listed as enabled.
         g.addon("AutoCombatLogger", "AutoCombatLogger.toc", "## Interface: 120001\n## DefaultState: Disabled\n");
         g.put(g.character_folder("Aria") / "AddOns.txt", "Morvish: enabled\nLoggerhead: enabled\n");
       },
       {kAdvancedOn, kCurrent, kAriaOn,
        action("Loggerhead is on for Aria-Kestrel: disable it in " + kAddonsList +
                   ". Morvish's addon does its job, and Loggerhead restarts logging when a key starts, so the log "
                   "loses the key's start, and the two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job"),
        fine("AutoCombatLogger is installed, but off for the characters you've played in the last 14 days.")}},
      {"each addon on for one character and off for the other",
       [](GameLayout& g) {
         g.addon("Loggerhead", "Loggerhead.toc", "## Interface: 120001\n");
         g.addon("AutoCombatLogger", "AutoCombatLogger.toc", "## Interface: 120001\n");
         g.put(g.character_folder("Aria") / "AddOns.txt", "Morvish: enabled\nLoggerhead: disabled\n");
         // Bo is a second character in ACCOUNT1, played an hour before kNow. The own addon is on
         // for Aria and off for Bo, and the first other addon is the reverse. The second other
         // addon is unlisted for Aria with no DefaultState, so it counts as on there. Each finding
         // names only the characters it applies to.
         g.character("ACCOUNT1", "Kestrel", "Bo", 1h,
                     "Morvish: disabled\nLoggerhead: enabled\nAutoCombatLogger: disabled\n");
       },
       {kAdvancedOn, kCurrent, turned_off("Bo-Kestrel"),
        action("Loggerhead is on for Bo-Kestrel: disable it in " + kAddonsList +
                   ". Morvish's addon does its job, and Loggerhead restarts logging when a key starts, so the log "
                   "loses the key's start, and the two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job"),
        action("AutoCombatLogger is on for Aria-Kestrel: disable it in " + kAddonsList +
                   ". Morvish's addon does its job, and the two share the game's limit on turning logging on.",
               "disable AutoCombatLogger: Morvish's addon does its job")}},
      {"another logging addon on, Morvish not installed",
       [](GameLayout& g) {
         fs::remove_all(g.addons / "Morvish");
         // With the own addon gone, the second other addon's finding leads with installing the own
         // addon.
         g.addon("AutoCombatLogger", "AutoCombatLogger.toc", "## Interface: 120001\n");
       },
       {kAdvancedOn, kNotInstalled,
        action("AutoCombatLogger is on for Aria-Kestrel: install the Morvish addon from Morvish's Settings (The "
               "logging addon), and disable AutoCombatLogger in " +
                   kAddonsList + ". The two share the game's limit on turning logging on.",
               "disable AutoCombatLogger: Morvish's addon does its job")}},
  };
  for (const auto& c : cases) {
    Laid laid;
    // standard() lays out the all-well game and returns it for the case's change. A fresh Laid per
    // case keeps each case's files from reaching the next case.
    c.change(laid.game.standard());
    const auto report = sc::check(laid.game.logs, kNow);
    // Stops before report is dereferenced if check returned nullopt.
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->findings(), c.findings) << c.name;
    // A second check over the unchanged files must give an equal Report.
    EXPECT_EQ(sc::check(laid.game.logs, kNow), report) << c.name << ": the same files give the same report";
  }

  Laid classic;
  fs::create_directories(classic.dir / "World of Warcraft" / "_classic_" / "Logs");
  // check gives nullopt when the Logs folder's parent isn't _RETAIL_, and for a bare relative
  // path.
  EXPECT_EQ(sc::check(classic.dir / "World of Warcraft" / "_classic_" / "Logs", kNow), std::nullopt);
  EXPECT_EQ(sc::check("Logs", kNow), std::nullopt);
}

// The report's own records for the standard game: nothing the findings
// leave out is lost on the way.
TEST(SetupCheck, TheReportOfAGame) {
  Laid laid;
  laid.game.standard();
  laid.game.addon("Loggerhead", "Loggerhead.toc", "## Interface: 110200, 120001\n## Version: 3.1\n");
  const auto report = sc::check(laid.game.logs, kNow);
  ASSERT_TRUE(report);
  sc::Report expected;
  expected.version = "12.0.1.65000";
  expected.characters = std::vector<Character>{ch("Aria")};
  // The standard layout's own interface, 120100, is above the game's 120001, and the "all well"
  // case still reports it current. So an interface newer than the game's counts as current.
  expected.own = {"Morvish", Toc{{120100}, "1.2.1", false}, {{ch("Aria"), kOn}}};
  // A table of contents with two interfaces keeps both, in the order written, along with its
  // Version.
  expected.others = {{"Loggerhead", Toc{{110200, 120001}, "3.1", false}, {{ch("Aria"), kOn}}},
                     {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}}};
  expected.advanced = Advanced::On;
  EXPECT_EQ(*report, expected);
}

// Characters from every account and realm, sorted; only folders, never
// SavedVariables, a link never followed; 14 days counted to the second.
TEST(SetupCheck, RecentCharacters) {
  Laid laid;
  auto& g = laid.game;
  g.addon("Morvish", "Morvish.toc", agent::addon::TOC.view());
  g.character("ACCOUNT2", "Kestrel", "Aria", 1h, "Morvish: disabled\n");
  // Two characters of the same name and realm in different accounts stay separate entries.
  g.character("ACCOUNT1", "Kestrel", "Aria", 2h, "Morvish: enabled\n");
  // The byte 0xFF is not valid UTF-8 in a character's folder name.
  g.character("ACCOUNT1", "Kestrel", "B\xFFo", 3h);
  g.character("ACCOUNT1", "Anvil", "Zed", 1'209'600s);
  // Zed's last play is exactly 1,209,600 seconds (14 days) ago, so Zed is listed; Old's is one
  // second more, so Old is left out.
  g.character("ACCOUNT1", "Anvil", "Old", 1'209'601s);
  g.character("ACCOUNT1", "Anvil", "Soon", -1h);  // a clock set wrong: changed after now
  g.character("savedVariables", "Kestrel", "Ghost", 1h);
  g.character("ACCOUNT1", "SAVEDVARIABLES", "Ghost", 1h);
  // A folder named SavedVariables, in any letter case, at the account, realm or character level is
  // never taken as a character.
  g.character("ACCOUNT1", "Kestrel", "savedvariables", 1h);
  fs::create_directories(g.wtf / "Account" / "ACCOUNT1" / "Kestrel" / "Unplayed");
  // An empty folder (Unplayed) and a plain file beside the character folders are not listed.
  GameLayout::put(g.wtf / "Account" / "ACCOUNT1" / "Kestrel" / "notes.txt", "");
  fs::create_directory_symlink(g.wtf / "Account" / "ACCOUNT1" / "Kestrel", g.wtf / "Account" / "ACCOUNT1" / "Linked");
  // Directory links to a realm and to an account. Following them would list characters twice, and
  // the expected list has no duplicates from them.
  fs::create_directory_symlink(g.wtf / "Account" / "ACCOUNT1", g.wtf / "Account" / "LINKED");

  const auto report = sc::check(g.logs, kNow);
  ASSERT_TRUE(report && report->characters);
  // The 0xFF byte is read as U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Character aria = ch("Aria"), bo = ch("B\xEF\xBF\xBDo"), zed = ch("Zed", "Anvil"), soon = ch("Soon", "Anvil");
  // The list is sorted by realm, then by name: Anvil comes before Kestrel, and Soon before Zed.
  EXPECT_EQ(*report->characters, (std::vector<Character>{soon, zed, aria, aria, bo}));
  // Each character's own AddOns.txt: the two Arias by their folders' order.
  EXPECT_EQ(report->own.characters, (std::vector<std::pair<Character, Enabled>>{
                                        {soon, kOn}, {zed, kOn}, {aria, kOn}, {aria, kOff}, {bo, kOn}}));
}

// Addon folders and tables of contents found in any letter case, the
// Mainline table of contents first; no table of contents, no addon.
TEST(SetupCheck, AddonsFoundIgnoringCase) {
  Laid laid;
  auto& g = laid.game;
  g.standard();
  fs::remove_all(g.addons / "Morvish");
  // A lower-case folder with an upper-case table of contents is still found.
  g.addon("morvish", "MORVISH.TOC", "## Interface: 120001\n## Version: 1.0\n");
  g.addon("LOGGERHEAD", "loggerhead_mainline.toc", "## Interface: 120001\n");
  // Of the two tables of contents, the _mainline one is used, so others[0] gets 120001 and not
  // 110200.
  g.addon("LOGGERHEAD", "Loggerhead.toc", "## Interface: 110200\n");
  // A directory named like the table of contents is not one, so this addon is NotInstalled.
  fs::create_directories(g.addons / "AutoCombatLogger" / "AutoCombatLogger.toc");
  const auto report = sc::check(g.logs, kNow);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->own.toc,
            (std::variant<AddonCheck::NotInstalled, Toc, AddonCheck::Unreadable>{Toc{{120001}, "1.0", false}}));
  EXPECT_EQ(report->others[0].toc,
            (std::variant<AddonCheck::NotInstalled, Toc, AddonCheck::Unreadable>{Toc{{120001}, {}, false}}));
  EXPECT_TRUE(std::holds_alternative<AddonCheck::NotInstalled>(report->others[1].toc));
}

// The check reads: the game's folder is the same afterwards, to the
// modification time, pipes and all.
TEST(SetupCheck, OnlyReads) {
  Laid laid;
  auto& g = laid.game;
  g.standard();
  g.addon("Loggerhead", "Loggerhead.toc", "## Interface: 120001\n");
  GameLayout::unreadable(g.character_folder("Aria") / "AddOns.txt", Unreadable::Fifo);
  // Pipes stand in place of AddOns.txt and Config.wtf, so the snapshot covers them too.
  GameLayout::unreadable(g.wtf / "Config.wtf", Unreadable::Fifo);
  // Records every entry's path, mode in octal, size and modification time to the nanosecond. lstat
  // describes a link itself rather than its target.
  auto tree = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(laid.dir.path())) {
      struct stat st {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      out.push_back(fmt::format("{} {:o} {} {}.{}", entry.path().string(), st.st_mode, st.st_size, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec));
    }
    // Sorted, because recursive_directory_iterator gives no fixed order and the two snapshots are
    // compared whole.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = tree();
  // Any file created, removed, rewritten or touched by check changes a line of the second
  // snapshot.
  ASSERT_TRUE(sc::check(g.logs, kNow));
  EXPECT_EQ(tree(), before);
}

// ---- The readers of the game's files, on their own -------------------------------

TEST(GameFiles, ActiveVersion) {
  struct Case {
    std::string_view text;
    std::optional<std::string> version;
  } cases[] = {
      {setup_tests::kBuildInfo, "12.0.1.65000"},
      {"\n \t\nVersion!STRING:0\n\n 11.2.5.63704 \n", "11.2.5.63704"},
      {" version ! STRING:0 | PRODUCT!STRING:0\n|wow\n12.0.1|WoW\n", "12.0.1"},
      {"Branch!STRING:0|Active!DEC:1|Version!STRING:0\neu|1\neu| 1 |12.0.0\n", "12.0.0"},
      {"Version!STRING:0|Active!DEC:1\n1.0|01\n", std::nullopt},
      {"Version!STRING:0|Product!STRING:0\n1.0\n", std::nullopt},
      {"Branch!STRING:0|Build!DEC:4\neu|1\n", std::nullopt},
      {"", std::nullopt},
  };
  // These cases cover several rules. Blank lines before the header are skipped, and column names
  // match ignoring spaces and case. Without an Active column, every row counts as active. A row
  // too short to reach Version is skipped, as is a row with an empty version. Active must be
  // exactly 1 after trimming, so 01 fails. The product matches ignoring case (WoW). A row lacking
  // its Product value, or a header without Version, gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(sc::active_version(c.text), c.version) << c.text;
}

TEST(GameFiles, Setting) {
  struct Case {
    std::string_view text;
    std::optional<std::string> value;
  } cases[] = {
      {"SET advancedCombatLogging \"1\"\n", "1"},
      {"SET advancedCombatLogging \"1\"\nSET advancedcombatlogging 0\n", "0"},
      {"SET ADVANCEDCOMBATLOGGING \"1\"", "1"},
      {"set advancedCombatLogging \"1\"\n", std::nullopt},
      {"SET  advancedCombatLogging \"1\"\n", std::nullopt},
      {"  SET advancedCombatLogging\t\"\"1\"\"  \r\n", "1"},
      {"SET advancedCombatLogging\xC2\xA0\"0\"\n", "0"},
      {"SET advancedCombatLogging \"1\"\nSET advancedCombatLogging\n", "1"},
      {"SET advancedCombatLogging \" \"\n", " "},
      {"SET advancedCombatLoggingX 1\nSET \n", std::nullopt},
  };
  // SET must be upper case and followed by exactly one space, though leading blanks are allowed.
  // The setting name matches ignoring case, but a longer name does not match. A tab or a no-break
  // space may separate the value, which loses its surrounding quotes and trailing blanks and CR.
  // The last line with a value wins, and a bare SET line with no value leaves the earlier value.
  for (const auto& c : cases) EXPECT_EQ(sc::setting(c.text, "advancedCombatLogging"), c.value) << c.text;
}

TEST(GameFiles, AddonsTxt) {
  using L = sc::Listed;
  const std::array<std::string_view, 3> names = {"Morvish", "Loggerhead", "AutoCombatLogger"};
  struct Case {
    std::string_view text;
    std::vector<L> listed;
  } cases[] = {
      {"Morvish: enabled\nLoggerhead: disabled\n", {L::On, L::Off, L::Unlisted}},
      {"morvish : Enabled\r\nMORVISH:disabled", {L::Off, L::Unlisted, L::Unlisted}},
      {"Morvish: enabled\nMorvish: maybe\nLoggerhead\nAutoCombatLogger: enabled: yes\n",
       {L::On, L::Unlisted, L::Unlisted}},
      {"  AutoCombatLogger:  DISABLED  \n", {L::Unlisted, L::Unlisted, L::Off}},
      {"", {L::Unlisted, L::Unlisted, L::Unlisted}},
  };
  // Names and values match ignoring case, with spaces around the colon allowed, and a later valid
  // line wins. A line with no colon, an extra colon, or a value other than enabled or disabled is
  // ignored, so "maybe" leaves the earlier On.
  for (const auto& c : cases) EXPECT_EQ(sc::addons_txt(c.text, names), c.listed) << c.text;
}

TEST(GameFiles, ReadSmall) {
  testing_support::TempDir dir;
  const auto file = dir / "Config.wtf";
  testing_support::write_file(file, "\xEF\xBB\xBFSET a \"\xFF\"\n");
  // The byte-order mark is dropped, and the invalid byte 0xFF becomes U+FFFD (EF BF BD).
  EXPECT_EQ(sc::read_small(file), "SET a \"\xEF\xBF\xBD\"\n");

  // The cap itself is read; a byte more isn't.
  testing_support::write_file(file, std::string(sc::SMALL_FILE_CAP, 'x'));
  EXPECT_EQ(sc::read_small(file).value_or("").size(), sc::SMALL_FILE_CAP);
  testing_support::write_file(file, std::string(sc::SMALL_FILE_CAP + 1, 'x'));
  ASSERT_FALSE(sc::read_small(file));
  // A too-big file is an error that displays "too big" and is not reported as missing.
  EXPECT_EQ(sc::read_small(file).error().display(), "too big");
  EXPECT_FALSE(sc::read_small(file).error().missing());

  const auto missing = sc::read_small(dir / "nothing");
  ASSERT_FALSE(missing);
  // A missing file is flagged as missing and displays the system's message.
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(missing.error().display(), "No such file or directory");
}
}  // namespace

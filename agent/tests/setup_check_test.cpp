#include <gtest/gtest.h>

#include "setup_check/findings.h"
#include "setup_check/report.h"

namespace {

namespace sc = agent::setup_check;
using sc::Advanced;
using sc::AddonCheck;
using sc::Character;
using sc::Enabled;
using sc::Finding;
using sc::Level;
using sc::Report;
using sc::Toc;

const Enabled kOn{Enabled::On{}};
const Enabled kOff{Enabled::Off{}};

Character ch(std::string name, std::string realm = "Kestrel") { return {std::move(realm), std::move(name)}; }

// A set-up where everything is well: version 12.0.1.65000, one recent
// character with the Morvish addon on, no other logging addon.
Report fine_report() {
  Report r;
  r.version = "12.0.1.65000";
  r.characters = std::vector<Character>{ch("Aria")};
  r.own = {"Morvish", Toc{{110200, 120001}, "1.2.1", false}, {{ch("Aria"), kOn}}};
  r.others = {{"Loggerhead", AddonCheck::NotInstalled{}, {}}, {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}}};
  r.advanced = Advanced::On;
  return r;
}

const std::string kAddonsList = "the game's AddOns list (the AddOns button on the character select screen)";

Finding fine(std::string text) { return {std::move(text), std::nullopt, Level::Fine}; }
Finding unchecked(std::string text) { return {std::move(text), std::nullopt, Level::CouldNotCheck}; }
Finding action(std::string text, std::string line) { return {std::move(text), std::move(line), Level::NeedsAction}; }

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
  r.own = {"Morvish", AddonCheck::NotInstalled{}, {}};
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
                       "(The logging addon), and disable AutoCombatLogger in " + kAddonsList +
                           ". The two share the game's limit on turning logging on.",
                       "disable AutoCombatLogger: Morvish's addon does its job"),
            }));
}

TEST(SetupCheck, AdvancedCombatLogging) {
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
      {"12.0.1.65000", {110200},
       action("The Morvish addon is out of date for the game (12.0.1), so the game won't load it: update it from "
              "Morvish's Settings (The logging addon).",
              "update the Morvish addon")},
      {"12.2.0", {110200},
       action("The Morvish addon is out of date for the game (12.2.0): the game loads it only with \"Load out of "
              "date AddOns\" ticked in " + kAddonsList + ", until an update of Morvish brings a new one.",
              "the Morvish addon is out of date for the game")},
      {"12.0.1", {},
       action("The Morvish addon is out of date for the game (12.0.1), so the game won't load it: update it from "
              "Morvish's Settings (The logging addon).",
              "update the Morvish addon")},
      {"12.100.0.5", {120001},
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
    std::get<Toc>(r.own.toc).interfaces = c.interfaces;
    auto own = r.morvish_findings();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0], c.finding);
  }

  auto unreadable = fine_report();
  unreadable.own.toc = AddonCheck::Unreadable{"couldn't read Morvish's .toc: Is a directory"};
  EXPECT_EQ(unreadable.morvish_findings(),
            (std::vector<Finding>{unchecked("Couldn't check the Morvish addon: couldn't read Morvish's .toc: Is a directory.")}));
}

TEST(SetupCheck, MorvishAddonCharacters) {
  const std::vector<Character> six = {ch("A"), ch("B"), ch("C"), ch("D"), ch("E"), ch("F")};
  struct Case {
    std::expected<std::vector<Character>, std::string> characters;
    std::vector<std::pair<Character, Enabled>> switches;
    Finding finding;
  } cases[] = {
      {std::vector<Character>{}, {},
       unchecked("No character played in the last 14 days, so whether the Morvish addon is on for yours wasn't "
                 "checked.")},
      {std::unexpected(std::string("Permission denied")), {},
       unchecked("Couldn't check which characters have the Morvish addon on: Permission denied.")},
      {std::vector<Character>{ch("Aria")}, {{ch("Aria"), kOff}},
       action("The Morvish addon is turned off for Aria-Kestrel: enable it in " + kAddonsList + ".",
              "enable the Morvish addon on Aria-Kestrel")},
      {six,
       {{six[0], kOff}, {six[1], kOff}, {six[2], kOff}, {six[3], kOff}, {six[4], kOff}, {six[5], kOff}},
       action("The Morvish addon is turned off for A-Kestrel, B-Kestrel, C-Kestrel, D-Kestrel and 2 more: enable "
              "it in " + kAddonsList + ".",
              "enable the Morvish addon on 6 characters")},
      {std::vector<Character>{ch("Aria"), ch("Bo"), ch("Cy")},
       {{ch("Aria"), kOn}, {ch("Bo"), {Enabled::Unreadable{"couldn't read Bo-Kestrel's AddOns.txt: x"}}},
        {ch("Cy"), {Enabled::Unreadable{"second"}}}},
       unchecked("Couldn't check whether the Morvish addon is on: couldn't read Bo-Kestrel's AddOns.txt: x.")},
      {std::vector<Character>{ch("Aria"), ch("Bo")}, {{ch("Aria"), kOn}, {ch("Bo"), kOn}},
       fine("The Morvish addon is on for the characters you've played in the last 14 days (Aria-Kestrel and "
            "Bo-Kestrel).")},
  };
  for (const auto& c : cases) {
    auto r = fine_report();
    r.characters = c.characters;
    r.own.characters = c.switches;
    auto own = r.morvish_findings();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[1], c.finding);
  }
}

TEST(SetupCheck, OtherLoggingAddons) {
  const Toc installed{{110200}, "2.0", false};
  struct Case {
    const char* name;
    bool own_installed;
    std::expected<std::vector<Character>, std::string> characters;
    AddonCheck loggerhead;
    AddonCheck acl;
    std::vector<Finding> expected;  // the findings after the own addon's
  } cases[] = {
      {"Loggerhead on, own installed", true, std::vector<Character>{ch("Aria")},
       {"Loggerhead", installed, {{ch("Aria"), kOn}}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {action("Loggerhead is on for Aria-Kestrel: disable it in " + kAddonsList +
                   ". Morvish's addon does its job, and Loggerhead restarts logging when a key starts, so the log "
                   "loses the key's start, and the two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job")}},
      {"AutoCombatLogger installed and off", true, std::vector<Character>{ch("Aria")},
       {"Loggerhead", AddonCheck::NotInstalled{}, {}},
       {"AutoCombatLogger", installed, {{ch("Aria"), kOff}}},
       {fine("AutoCombatLogger is installed, but off for the characters you've played in the last 14 days.")}},
      {"installed while no character was played", true, std::vector<Character>{},
       {"Loggerhead", installed, {}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {unchecked("Loggerhead is installed. Whether it's on wasn't checked (no character played in the last 14 "
                  "days, or its AddOns.txt couldn't be read): if it is, disable it, since Morvish's addon does "
                  "its job.")}},
      {"unreadable switches", true, std::vector<Character>{ch("Aria")},
       {"Loggerhead", installed, {{ch("Aria"), {Enabled::Unreadable{"x"}}}}},
       {"AutoCombatLogger", AddonCheck::Unreadable{"couldn't read AutoCombatLogger's .toc: y"}, {}},
       {unchecked("Loggerhead is installed. Whether it's on wasn't checked (no character played in the last 14 "
                  "days, or its AddOns.txt couldn't be read): if it is, disable it, since Morvish's addon does "
                  "its job."),
        unchecked("Couldn't check AutoCombatLogger: couldn't read AutoCombatLogger's .toc: y.")}},
      {"Loggerhead on, own missing", false, std::vector<Character>{ch("Aria"), ch("Bo")},
       {"Loggerhead", installed, {{ch("Aria"), kOn}, {ch("Bo"), kOn}}},
       {"AutoCombatLogger", AddonCheck::NotInstalled{}, {}},
       {action("Loggerhead is on for Aria-Kestrel and Bo-Kestrel: install the Morvish addon from Morvish's "
               "Settings (The logging addon), and disable Loggerhead in " + kAddonsList +
                   ". Loggerhead restarts logging when a key starts, so the log loses the key's start, and the "
                   "two share the game's limit on turning logging on.",
               "disable Loggerhead: Morvish's addon does its job")}},
  };
  for (const auto& c : cases) {
    auto r = fine_report();
    r.characters = c.characters;
    if (!c.own_installed) r.own = {"Morvish", AddonCheck::NotInstalled{}, {}};
    r.others = {c.loggerhead, c.acl};
    auto all = r.findings();
    const std::size_t first_other = 1 + r.morvish_findings().size();
    ASSERT_GE(all.size(), first_other) << c.name;
    EXPECT_EQ(std::vector<Finding>(all.begin() + static_cast<long>(first_other), all.end()), c.expected) << c.name;
  }
}

TEST(SetupCheck, Names) {
  std::vector<Character> list;
  const char* expected[] = {"", "A-R", "A-R and B-R", "A-R, B-R and C-R", "A-R, B-R, C-R and D-R",
                            "A-R, B-R, C-R, D-R and 1 more", "A-R, B-R, C-R, D-R and 2 more"};
  for (std::size_t n = 0; n <= 6; ++n) {
    EXPECT_EQ(sc::names(list), expected[n]) << n;
    list.push_back(ch(std::string(1, static_cast<char>('A' + n)), "R"));
  }
}

TEST(SetupCheck, Versions) {
  struct Case {
    const char* version;
    std::optional<std::uint32_t> interface;
  } cases[] = {
      {"12.0.1.65000", 120001}, {"12", 120000},      {"12.100.0", std::nullopt}, {"12.a.5", 120005},
      {"x.1.2", std::nullopt},  {" 11 . 2 . 5", 110205}, {"+11.2", 110200},    {"429497.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::interface_of(c.version), c.interface) << c.version;

  Report r;
  r.version = "11.2.5.63704";
  EXPECT_EQ(r.game_version(), "11.2.5");
  r.version = "11.2";
  EXPECT_EQ(r.game_version(), "11.2");
  r.version = std::unexpected(std::string("no"));
  EXPECT_EQ(r.game_version(), std::nullopt);
}

TEST(SetupCheck, TablesOfContents) {
  EXPECT_EQ(Toc::parse("## Interface: 110200, 120001\n## Version: 1.0\n"), (Toc{{110200, 120001}, "1.0", false}));
  EXPECT_EQ(Toc::parse("##Interface:word\n## Version:\n## DefaultState: Disabled\n"), (Toc{{}, std::nullopt, true}));
  EXPECT_EQ(Toc::parse("## Interface: 1,x, +2 ,4294967296\n"), (Toc{{1, 2}, std::nullopt, false}));
}

TEST(SetupCheck, RetailFolder) {
  EXPECT_EQ(sc::retail_folder("/g/World of Warcraft/_RETAIL_/Logs"), std::filesystem::path("/g/World of Warcraft/_RETAIL_"));
  EXPECT_EQ(sc::retail_folder("/g/_classic_/Logs"), std::nullopt);
  EXPECT_EQ(sc::retail_folder("Logs"), std::nullopt);
  EXPECT_EQ(sc::retail_folder("/Logs"), std::nullopt);
}

// The game's files aren't read yet: a Logs folder inside _retail_ gets a
// report that claims nothing about the set-up, and says so; any other gets none.
TEST(SetupCheck, CheckSaysWhatItCouldntCheck) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(sc::check("/g/_classic_/Logs", now), std::nullopt);
  EXPECT_EQ(sc::check("Logs", now), std::nullopt);

  auto report = sc::check("/g/World of Warcraft/_Retail_/Logs", now);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report, sc::check("/g/World of Warcraft/_Retail_/Logs", now)) << "the same report each time";
  const std::string why = "reading the game's set-up isn't built into this version of Morvish yet";
  EXPECT_EQ(report->findings(), (std::vector<Finding>{
                                    unchecked("Couldn't check Advanced Combat Logging: " + why + "."),
                                    unchecked("Couldn't check the Morvish addon: " + why + "."),
                                    unchecked("Couldn't check Loggerhead: " + why + "."),
                                    unchecked("Couldn't check AutoCombatLogger: " + why + "."),
                                }));
}

}  // namespace

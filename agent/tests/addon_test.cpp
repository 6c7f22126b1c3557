/*
 * Tests for the addon module: the bundled addon files and their table of contents, the field
 * reader, version comparison, finding the AddOns folder from a Logs folder, judging what copy is
 * installed, installing, and deciding whether an update may happen without asking. Every test
 * builds its layout in a fresh temporary folder, so no case sees another's files. The Game helper
 * lays out a _retail_ tree and reads the addon's folder back as a name-to-bytes map, which is
 * compared against the map of built-in files. Install tests then check the result through status
 * and may_update_unasked as well as through the bytes on disk.
 */
#include "addon/addon.h"

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace addon = agent::addon;
using testing_support::TempDir;
using testing_support::write_file;

// The built-in files' bytes by name.
std::string built_in(std::string_view name) {
  // Searches addon::FILES by name and throws when none matches, so a misspelled name fails the
  // test instead of yielding an empty string that could compare equal to something.
  for (const auto& file : addon::FILES) {
    if (file.name == name) return std::string(file.bytes.view());
  }
  throw std::runtime_error("no built-in file " + std::string(name));
}

// The caller passes its own version line, newline included, or an empty string for a table of
// contents with no Version field. The marker line carries only "logging", and the status cases
// show that this alone marks the copy as the program's own.
std::string toc_with(std::string_view version_line, bool marker = true) {
  std::string toc = "## Interface: 120100\n## Title: Morvish\n";
  toc += version_line;
  if (marker) toc += "## X-Morvish-Addon: logging\n";
  return toc;
}

TEST(Addon, BuiltInFiles) {
  EXPECT_EQ(addon::TOC.view(),
            "## Interface: 120100\n"
            "## Title: Morvish\n"
            "## Notes: Turns combat logging on in dungeons and raids, and keeps a record of your "
            "characters' bags, bank, vault, and currencies, for Morvish.\n"
            "## Author: Morvish\n"
            "## Version: 1.2.1\n"
            "## SavedVariables: MorvishDB\n"
            "## X-Morvish-Addon: logging, character-data\n"
            "\n"
            "Morvish.lua\n"
            "CharacterData.lua\n");
  EXPECT_EQ(addon::TOC.size(), 324u);
  EXPECT_EQ(addon::bundled_version(), "1.2.1");
  // Field names match regardless of case: "interface" finds "## Interface".
  EXPECT_EQ(addon::toc_field(addon::TOC, "interface"), "120100");
  EXPECT_EQ(addon::toc_field(addon::TOC, "X-Morvish-Addon"), "logging, character-data");

  // Installed in this order, the table of contents last; the Lua whole, as
  // the game loads it.
  ASSERT_EQ(addon::FILES.size(), 3u);
  EXPECT_EQ(addon::FILES[0].name, "Morvish.lua");
  EXPECT_EQ(addon::FILES[1].name, "CharacterData.lua");
  EXPECT_EQ(addon::FILES[2].name, "Morvish.toc");
  EXPECT_EQ(addon::FILES[2].bytes.view(), addon::TOC.view());
  // Every built-in file must be over 300 bytes, end with a line feed, and hold no NUL or carriage
  // return, so each is written exactly as bundled with Unix line endings.
  for (const auto& file : addon::FILES) {
    EXPECT_GT(file.bytes.size(), 300u) << file.name;
    EXPECT_TRUE(file.bytes.view().ends_with('\n')) << file.name;
    EXPECT_EQ(file.bytes.view().find('\0'), std::string_view::npos) << file.name;
    EXPECT_EQ(file.bytes.view().find('\r'), std::string_view::npos) << file.name;
  }
  // Ties each Lua file to its part: the logging file calls LoggingCombat, and the character file
  // uses MorvishDB, the name declared under SavedVariables.
  EXPECT_NE(built_in("Morvish.lua").find("LoggingCombat"), std::string::npos);
  EXPECT_NE(built_in("CharacterData.lua").find("MorvishDB"), std::string::npos);
}

TEST(Addon, TableOfContentsFields) {
  // Covers CRLF endings, leading spaces, no space after "##", a line with no colon, a repeated
  // field in another case, a single "#", an empty value, and a last line with no line feed.
  const std::string toc =
      "Morvish.lua\r\n"
      "  ##Interface:110200, 120001\r\n"
      "## Notes here\n"
      "## Version: 1: 2 \n"
      "## version: 9\n"
      "# Title: no\n"
      "## Empty:\n"
      "## Last:end";
  // The value is everything after the first colon, trimmed, so "1: 2" keeps its inner colon. The
  // first matching line wins, so the later "version: 9" is never returned.
  EXPECT_EQ(addon::toc_field(toc, "Interface"), "110200, 120001");
  EXPECT_EQ(addon::toc_field(toc, "VERSION"), "1: 2");
  // A line starting with a single "#" is not a field.
  EXPECT_EQ(addon::toc_field(toc, "Title"), std::nullopt);
  // "## Notes here" has no colon, so it defines no field at all.
  EXPECT_EQ(addon::toc_field(toc, "Notes here"), std::nullopt);
  // A field that is present but empty gives "", not nullopt.
  EXPECT_EQ(addon::toc_field(toc, "Empty"), "");
  EXPECT_EQ(addon::toc_field(toc, "Last"), "end");
}

TEST(Addon, VersionsCompareByNumbers) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    std::optional<strong_ordering> order;
  } cases[] = {
      {"1.2.1", "1.2.1", strong_ordering::equal},
      {"1.2.1", "1.2.1.0", strong_ordering::equal},
      {"1.1.9", "1.2.1", strong_ordering::less},
      {"1.10", "1.2.1", strong_ordering::greater},
      {"1.2.1.1", "1.2.1", strong_ordering::greater},
      {" 1 . +2 . 1", "1.2.1", strong_ordering::equal},
      {"1.2.1-dev", "1.2.1", std::nullopt},
      {"", "1.2.1", std::nullopt},
      {"1..2", "1.2.1", std::nullopt},
      {"-1.2", "1.2.1", std::nullopt},
      {"18446744073709551616", "1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(addon::compare_versions(c.a, c.b), c.order) << c.a;
}

// The parent of Logs must be named _retail_, in any case, and a trailing slash is accepted.
// _classic_, _ptr_, or no parent at all gives nullopt.
TEST(Addon, AddOnsFolderOfALogsFolder) {
  EXPECT_EQ(addon::addons_folder("/g/World of Warcraft/_retail_/Logs"),
            fs::path("/g/World of Warcraft/_retail_/Interface/AddOns"));
  EXPECT_EQ(addon::addons_folder("/g/_Retail_/Logs/"), fs::path("/g/_Retail_/Interface/AddOns"));
  EXPECT_EQ(addon::addons_folder("/g/_classic_/Logs"), std::nullopt);
  EXPECT_EQ(addon::addons_folder("/g/_ptr_/Logs"), std::nullopt);
  EXPECT_EQ(addon::addons_folder("/Logs"), std::nullopt);
  EXPECT_EQ(addon::addons_folder("Logs"), std::nullopt);
}

TEST(Addon, StatusOfWhatIsInstalled) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under AddOns/Morvish; "/" ending makes a folder
    addon::Status status;
    std::string text;
  } cases[] = {
      {"no folder", {}, {addon::Status::NotInstalled{}}, "not installed"},
      {"an empty folder", {{"", "/"}}, {addon::Status::NotInstalled{}}, "not installed"},
      {"only the logging half", {{"Morvish.lua", "x"}}, {addon::Status::NeedsUpdate{""}}, "installed, needs updating"},
      {"other files and no table of contents",
       {{"Other.lua", "x"}},
       {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"no marker field",
       {{"Morvish.toc", toc_with("## Version: 1.2.1\n", false)}},
       {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"a folder in place of the table of contents",
       {{"Morvish.toc", "/"}},
       {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"the built-in files",
       {{"Morvish.toc", built_in("Morvish.toc")},
        {"Morvish.lua", built_in("Morvish.lua")},
        {"CharacterData.lua", built_in("CharacterData.lua")}},
       {addon::Status::Current{}},
       "version 1.2.1 (current)"},
      {"the built-in files with a Lua file changed",
       {{"Morvish.toc", built_in("Morvish.toc")},
        {"Morvish.lua", built_in("Morvish.lua") + "\n"},
        {"CharacterData.lua", built_in("CharacterData.lua")}},
       {addon::Status::NeedsUpdate{"1.2.1"}},
       "version 1.2.1, needs updating"},
      {"what a first install left before it was interrupted",
       {{"Morvish.lua.morvish-partial", "x"}},
       {addon::Status::NotInstalled{}},
       "not installed"},
      {"another addon beside such a leftover",
       {{"Morvish.lua.morvish-partial", "x"}, {"Other.lua", "x"}},
       {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"the built-in table of contents alone",
       {{"Morvish.toc", std::string(addon::TOC)}},
       {addon::Status::NeedsUpdate{"1.2.1"}},
       "version 1.2.1, needs updating"},
      {"a Lua file missing",
       {{"Morvish.toc", std::string(addon::TOC)}, {"Morvish.lua", built_in("Morvish.lua")}},
       {addon::Status::NeedsUpdate{"1.2.1"}},
       "version 1.2.1, needs updating"},
      {"a folder in place of a Lua file",
       {{"Morvish.toc", std::string(addon::TOC)}, {"Morvish.lua", built_in("Morvish.lua")}, {"CharacterData.lua", "/"}},
       {addon::Status::NeedsUpdate{"1.2.1"}},
       "version 1.2.1, needs updating"},
      {"the same version, changed",
       {{"Morvish.toc", toc_with("## Version: 1.2.1\n")}},
       {addon::Status::NeedsUpdate{"1.2.1"}},
       "version 1.2.1, needs updating"},
      {"an older one",
       {{"Morvish.toc", toc_with("## Version: 1.1.9\n")}},
       {addon::Status::NeedsUpdate{"1.1.9"}},
       "version 1.1.9, needs updating"},
      {"a newer one",
       {{"Morvish.toc", toc_with("## Version: 1.10\n")}},
       {addon::Status::Newer{"1.10"}},
       "version 1.10 (newer than this one)"},
      {"a version that isn't numbers",
       {{"Morvish.toc", toc_with("## Version: 1.2.1-dev\n")}},
       {addon::Status::Newer{"1.2.1-dev"}},
       "version 1.2.1-dev (newer than this one)"},
      {"no version", {{"Morvish.toc", toc_with("")}}, {addon::Status::NeedsUpdate{""}}, "installed, needs updating"},
  };
  // Worth noting from the cases: .morvish-partial leftovers alone count as nothing installed but
  // don't hide another addon's files. A Morvish.lua with no table of contents counts as ours and
  // needing an update. A version that isn't numbers is treated as newer and left alone.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path addons = dir / "_retail_/Interface/AddOns";
    fs::create_directories(addons);
    for (const auto& [name, bytes] : c.files) {
      // "/" stands for a folder; with an empty name it makes the Morvish folder itself, empty.
      if (bytes == "/") {
        fs::create_directories(addons / "Morvish" / name);
      } else {
        fs::create_directories(addons / "Morvish");
        write_file(addons / "Morvish" / name, bytes);
      }
    }
    // Checks both the status value and its display text, since the text varies with the variant
    // and the version.
    auto got = addon::status(addons);
    EXPECT_EQ(got, c.status) << c.name;
    EXPECT_EQ(got.display(), c.text) << c.name;
  }
}

// Equality needs the same alternative and the same version string.
TEST(Addon, StatusesCompareByVariantAndVersion) {
  EXPECT_EQ((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::Newer{"2"}}));
  EXPECT_NE((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::Newer{"3"}}));
  EXPECT_NE((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::NeedsUpdate{"2"}}));
}

// An AddOns folder inside a _retail_ folder, with what the addon's folder
// holds.
struct Game {
  // dir must come first: members initialize in declaration order, and addons and folder are built
  // from it.
  TempDir dir;
  fs::path addons = dir / "_retail_/Interface/AddOns";
  fs::path folder = addons / "Morvish";

  // Only _retail_ is made, so a Game with no files has no AddOns folder, which lets the
  // fresh-install case test that install creates it.
  explicit Game(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    fs::create_directories(dir / "_retail_");
    for (const auto& [name, bytes] : files) {
      fs::create_directories(folder);
      write_file(folder / name, bytes);
    }
  }
  // Every entry in the addon's folder with its bytes ("/" for a folder).
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      out[entry.path().filename().string()] = entry.is_directory() ? "/" : testing_support::read_file(entry.path());
    }
    return out;
  }
};

// The exact contents any successful install must leave: the built-in files and nothing else, so
// leftover temporary files must be gone.
std::map<std::string, std::string> the_built_in_addon() {
  std::map<std::string, std::string> out;
  for (const auto& file : addon::FILES) out[std::string(file.name)] = std::string(file.bytes.view());
  return out;
}

TEST(Addon, InstallWritesTheBuiltInFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
  } cases[] = {
      {"a fresh install, with no AddOns folder yet", {}},
      {"an update of an older copy",
       {{"Morvish.toc", toc_with("## Version: 1.1.0\n")}, {"Morvish.lua", "old"}, {"CharacterData.lua", "old"}}},
      {"a current copy, written again",
       {{"Morvish.toc", built_in("Morvish.toc")},
        {"Morvish.lua", built_in("Morvish.lua")},
        {"CharacterData.lua", built_in("CharacterData.lua")}}},
      {"the program's addon without its table of contents", {{"Morvish.lua", "old"}}},
      // Interrupted between files: the logging half new, the character half
      // half-written under its temporary name, the old table of contents.
      {"after a crash between files",
       {{"Morvish.toc", toc_with("## Version: 1.1.0\n")},
        {"Morvish.lua", built_in("Morvish.lua")},
        {"CharacterData.lua", "old"},
        {"CharacterData.lua.morvish-partial", "half"}}},
      {"after a crash in a first install", {{"Morvish.lua.morvish-partial", "half"}}},
      {"after a crash with a leftover of another file",
       {{"Morvish.lua", "old"}, {"Morvish.toc.morvish-partial", "half"}, {"Old.lua.morvish-partial", "half"}}},
  };
  // After each install the copy must read as Current, and no unasked update may follow.
  for (const auto& c : cases) {
    Game game(c.before);
    auto installed = addon::install(game.addons);
    // Because ASSERT returns from the test function, a failure here stops all the remaining cases,
    // not just this one.
    ASSERT_TRUE(installed.has_value()) << c.name << ": " << installed.error().display();
    EXPECT_EQ(game.contents(), the_built_in_addon()) << c.name;
    EXPECT_EQ(addon::status(game.addons), (addon::Status{addon::Status::Current{}})) << c.name;
    EXPECT_FALSE(addon::may_update_unasked(game.addons)) << c.name;
  }
}

// Only AddOns/Morvish is written; other addons and a same-named file directly in AddOns keep their
// bytes.
TEST(Addon, InstallLeavesOtherAddonsAlone) {
  Game game;
  fs::create_directories(game.addons / "Details");
  write_file(game.addons / "Details/Details.toc", "## Title: Details\n");
  write_file(game.addons / "Morvish.lua", "beside, not inside");
  ASSERT_TRUE(addon::install(game.addons).has_value());
  EXPECT_EQ(testing_support::read_file(game.addons / "Details/Details.toc"), "## Title: Details\n");
  EXPECT_EQ(testing_support::read_file(game.addons / "Morvish.lua"), "beside, not inside");
  EXPECT_EQ(game.contents(), the_built_in_addon());
}

TEST(Addon, InstalledFilesFollowTheFileCreationMask) {
  // The mask is restored before any assertion, since a failed ASSERT returns early and would skip
  // the restore. The expected 0750 and 0640 are what 0777 and 0666 give under mask 027.
  const mode_t old = ::umask(027);
  Game game;
  auto installed = addon::install(game.addons);
  ::umask(old);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(fs::status(game.folder).permissions() & fs::perms::all, fs::perms(0750));
  for (const auto& file : addon::FILES) {
    EXPECT_EQ(fs::status(game.folder / file.name).permissions() & fs::perms::all, fs::perms(0640)) << file.name;
  }
}

TEST(Addon, InstallRefusals) {
  TempDir dir;
  const fs::path addons = dir / "_retail_/Interface/AddOns";
  fs::create_directories(addons / "Morvish");

  // Each of these lies outside an existing _retail_ folder and must be refused with the same
  // message. The check at 814 makes sure none of them created folders along the way.
  struct Outside {
    fs::path addons;
  } outside[] = {
      {dir / "_classic_/Interface/AddOns"},
      {dir / "_retail_/AddOns"},
      {dir / "_gone_/_retail_/Interface/AddOns"},  // a _retail_ that doesn't exist
      {"AddOns"},
  };
  for (const auto& o : outside) {
    auto refused = addon::install(o.addons);
    ASSERT_FALSE(refused.has_value()) << o.addons;
    EXPECT_EQ(refused.error().display(), o.addons.string() + " isn't in the game's _retail_ folder");
  }
  EXPECT_FALSE(fs::exists(dir / "_classic_"));

  // One unknown file makes the folder another addon's: install refuses and writes nothing into it.
  write_file(addons / "Morvish/Other.lua", "x");
  auto foreign = addon::install(addons);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().display(),
            (addons / "Morvish").string() + " holds another addon named Morvish: it's left as it is");
  EXPECT_FALSE(fs::exists(addons / "Morvish/Morvish.lua"));

  fs::remove(addons / "Morvish/Other.lua");
  // A newer version is refused, and its files stay byte for byte; the missing CharacterData.lua
  // isn't added either.
  write_file(addons / "Morvish/Morvish.toc", toc_with("## Version: 2.0\n"));
  write_file(addons / "Morvish/Morvish.lua", "newer");
  auto newer = addon::install(addons);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().display(),
            (addons / "Morvish").string() + " holds a newer version (2.0): it's left as it is");
  EXPECT_EQ(testing_support::read_file(addons / "Morvish/Morvish.toc"), toc_with("## Version: 2.0\n"));
  EXPECT_EQ(testing_support::read_file(addons / "Morvish/Morvish.lua"), "newer");
  EXPECT_FALSE(fs::exists(addons / "Morvish/CharacterData.lua"));

  // A Write error displays as "writing", the path, then the system's message for its error code.
  EXPECT_EQ((addon::InstallError{
                 addon::InstallError::Write{"/x/Morvish.lua", std::make_error_code(std::errc::no_space_on_device)}})
                .display(),
            "writing /x/Morvish.lua: No space left on device");
}

// Parts of the path that are files or links where folders or files belong.
TEST(Addon, InstallIntoAFolderThatIsntOne) {
  // The expected messages come from std::error_code, so they match whatever wording the platform
  // uses.
  const std::string not_a_folder = std::make_error_code(std::errc::not_a_directory).message();
  const std::string is_a_folder = std::make_error_code(std::errc::is_a_directory).message();
  struct Case {
    const char* name;
    std::function<void(Game&)> lay_out;
    std::string failing;  // under _retail_
    std::string error;
    std::map<std::string, std::string> left;  // in the addon's folder afterwards, when it is one
  } cases[] = {
      {"a file named Interface",
       [](Game& g) { write_file(g.dir / "_retail_/Interface", "x"); },
       "Interface/AddOns/Morvish",
       not_a_folder,
       {}},
      {"a file named Morvish",
       [](Game& g) {
         fs::create_directories(g.addons);
         write_file(g.folder, "x");
       },
       "Interface/AddOns/Morvish",
       not_a_folder,
       {}},
      // The logging half is moved into place; the next file can't be, and
      // nothing is left under a temporary name.
      {"a folder named like the character half",
       [](Game& g) {
         // The folder has something inside, so it cannot be replaced. Morvish.lua is already
         // replaced by the built-in file before the failure, and the expected contents show both.
         fs::create_directories(g.folder / "CharacterData.lua/inside");
         write_file(g.folder / "Morvish.lua", "old");
       },
       "Interface/AddOns/Morvish/CharacterData.lua",
       is_a_folder,
       {{"Morvish.lua", built_in("Morvish.lua")}, {"CharacterData.lua", "/"}}},
      {"a folder under a temporary name",
       [](Game& g) {
         // A folder at the temporary name blocks the first file. The old Morvish.lua stays, and
         // the error names the final path, not the temporary one.
         fs::create_directories(g.folder / "Morvish.lua.morvish-partial");
         write_file(g.folder / "Morvish.lua", "old");
       },
       "Interface/AddOns/Morvish/Morvish.lua",
       is_a_folder,
       {{"Morvish.lua", "old"}, {"Morvish.lua.morvish-partial", "/"}}},
  };
  for (const auto& c : cases) {
    Game game;
    c.lay_out(game);
    auto installed = addon::install(game.addons);
    ASSERT_FALSE(installed.has_value()) << c.name;
    const fs::path failing = game.dir / "_retail_" / c.failing;
    // get_if gives a pointer to the Write alternative, or null when the error is another kind.
    const auto* write = installed.error().get_if<addon::InstallError::Write>();
    ASSERT_TRUE(write) << c.name;
    EXPECT_EQ(write->path, failing) << c.name;
    EXPECT_EQ(installed.error().display(), "writing " + failing.string() + ": " + c.error) << c.name;
    // In the first two cases the addon's folder is not a directory, so there is nothing to list.
    if (fs::is_directory(game.folder)) {
      EXPECT_EQ(game.contents(), c.left) << c.name;
    }
  }
}

// Links at a final name and at a temporary name are replaced, not written through: the link's
// target keeps "keep", and Morvish.lua ends up a regular file.
TEST(Addon, InstallNeverWritesThroughALink) {
  Game game;
  const fs::path outside = game.dir / "outside";
  write_file(outside, "keep");
  fs::create_directories(game.folder);
  write_file(game.folder / "Morvish.toc", toc_with("## Version: 1.0\n"));
  fs::create_symlink(outside, game.folder / "Morvish.lua");
  fs::create_symlink(outside, game.folder / "CharacterData.lua.morvish-partial");

  ASSERT_TRUE(addon::install(game.addons).has_value());
  EXPECT_EQ(testing_support::read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(game.folder / "Morvish.lua"));
  EXPECT_EQ(game.contents(), the_built_in_addon());
}

// A link standing for the whole addon folder is followed: the files land in its target, and the
// link itself stays.
TEST(Addon, InstallFollowsALinkedAddonFolder) {
  Game game;
  const fs::path elsewhere = game.dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(game.addons);
  fs::create_directory_symlink(elsewhere, game.folder);
  ASSERT_TRUE(addon::install(game.addons).has_value());
  EXPECT_TRUE(fs::is_symlink(game.folder));
  EXPECT_EQ(testing_support::read_file(elsewhere / "Morvish.toc"), std::string(addon::TOC.view()));
  EXPECT_EQ(addon::status(game.addons), (addon::Status{addon::Status::Current{}}));
}

// The cases give true only for an older version, or the same version with files missing and none
// changed. A changed file, a missing or empty Version, no marker, a newer or non-numeric version,
// no table of contents, nothing installed, or a folder in place of a file all give false.
TEST(Addon, UpdatesMadeWithoutAsking) {
  const std::string lua = built_in("Morvish.lua");
  const std::string character = built_in("CharacterData.lua");
  const std::string toc = built_in("Morvish.toc");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool may;
  } cases[] = {
      {"an older copy", {{"Morvish.toc", toc_with("## Version: 1.1.0\n")}}, true},
      {"the same version with a file missing", {{"Morvish.toc", toc}, {"Morvish.lua", lua}}, true},
      {"the same version, all its files identical",
       {{"Morvish.toc", toc}, {"Morvish.lua", lua}, {"CharacterData.lua", character}},
       false},
      {"one file missing and another changed", {{"Morvish.toc", toc}, {"Morvish.lua", lua + "-- mine\n"}}, false},
      {"no Version field", {{"Morvish.toc", toc_with("")}}, false},
      {"an empty Version field", {{"Morvish.toc", toc_with("## Version:\n")}}, false},
      {"no marker field", {{"Morvish.toc", toc_with("## Version: 1.1.0\n", false)}}, false},
      {"a newer copy", {{"Morvish.toc", toc_with("## Version: 1.3\n")}}, false},
      {"a version that isn't numbers", {{"Morvish.toc", toc_with("## Version: 1.1-beta\n")}}, false},
      {"no table of contents", {{"Morvish.lua", lua}}, false},
      {"nothing installed", {}, false},
      {"the same version with a folder in place of a file",
       {{"Morvish.toc", toc}, {"Morvish.lua", lua}, {"CharacterData.lua/", ""}},
       false},
  };
  for (const auto& c : cases) {
    Game game;
    fs::create_directories(game.folder);
    for (const auto& [name, bytes] : c.files) {
      // A name ending in "/" makes a folder, which is how the last case puts a folder where
      // CharacterData.lua belongs.
      if (name.ends_with('/')) {
        fs::create_directories(game.folder / name);
      } else {
        write_file(game.folder / name, bytes);
      }
    }
    EXPECT_EQ(addon::may_update_unasked(game.addons), c.may) << c.name;
  }
}

}  // namespace

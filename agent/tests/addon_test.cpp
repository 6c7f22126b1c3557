#include "addon/addon.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace addon = agent::addon;
using testing_support::TempDir;
using testing_support::write_file;

std::string toc_with(std::string_view version_line, bool marker = true) {
  std::string toc = "## Interface: 120100\n## Title: Morvish\n";
  toc += version_line;
  if (marker) toc += "## X-Morvish-Addon: logging\n";
  return toc;
}

TEST(Addon, BuiltInTableOfContents) {
  EXPECT_EQ(addon::TOC.size(), 324u);
  EXPECT_EQ(addon::bundled_version(), "1.2.1");
  EXPECT_EQ(addon::toc_field(addon::TOC, "interface"), "120100");
  EXPECT_EQ(addon::toc_field(addon::TOC, "X-Morvish-Addon"), "logging, character-data");
}

TEST(Addon, TableOfContentsFields) {
  const std::string toc =
      "Morvish.lua\r\n"
      "  ##Interface:110200, 120001\r\n"
      "## Notes here\n"
      "## Version: 1: 2 \n"
      "## version: 9\n"
      "# Title: no\n"
      "## Empty:\n"
      "## Last:end";
  EXPECT_EQ(addon::toc_field(toc, "Interface"), "110200, 120001");
  EXPECT_EQ(addon::toc_field(toc, "VERSION"), "1: 2");
  EXPECT_EQ(addon::toc_field(toc, "Title"), std::nullopt);
  EXPECT_EQ(addon::toc_field(toc, "Notes here"), std::nullopt);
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
      {"other files and no table of contents", {{"Other.lua", "x"}}, {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"no marker field", {{"Morvish.toc", toc_with("## Version: 1.2.1\n", false)}}, {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"a folder in place of the table of contents", {{"Morvish.toc", "/"}}, {addon::Status::Foreign{}},
       "another addon named Morvish is there"},
      {"the built-in files",
       {{"Morvish.toc", std::string(addon::TOC)}, {"Morvish.lua", "x"}, {"CharacterData.lua", "x"}},
       {addon::Status::Current{}}, "version 1.2.1 (current)"},
      {"the built-in table of contents alone", {{"Morvish.toc", std::string(addon::TOC)}},
       {addon::Status::NeedsUpdate{"1.2.1"}}, "version 1.2.1, needs updating"},
      {"a Lua file missing", {{"Morvish.toc", std::string(addon::TOC)}, {"Morvish.lua", "x"}},
       {addon::Status::NeedsUpdate{"1.2.1"}}, "version 1.2.1, needs updating"},
      {"a folder in place of a Lua file",
       {{"Morvish.toc", std::string(addon::TOC)}, {"Morvish.lua", "x"}, {"CharacterData.lua", "/"}},
       {addon::Status::NeedsUpdate{"1.2.1"}}, "version 1.2.1, needs updating"},
      {"the same version, changed", {{"Morvish.toc", toc_with("## Version: 1.2.1\n")}},
       {addon::Status::NeedsUpdate{"1.2.1"}}, "version 1.2.1, needs updating"},
      {"an older one", {{"Morvish.toc", toc_with("## Version: 1.1.9\n")}}, {addon::Status::NeedsUpdate{"1.1.9"}},
       "version 1.1.9, needs updating"},
      {"a newer one", {{"Morvish.toc", toc_with("## Version: 1.10\n")}}, {addon::Status::Newer{"1.10"}},
       "version 1.10 (newer than this one)"},
      {"a version that isn't numbers", {{"Morvish.toc", toc_with("## Version: 1.2.1-dev\n")}},
       {addon::Status::Newer{"1.2.1-dev"}}, "version 1.2.1-dev (newer than this one)"},
      {"no version", {{"Morvish.toc", toc_with("")}}, {addon::Status::NeedsUpdate{""}}, "installed, needs updating"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path addons = dir / "_retail_/Interface/AddOns";
    fs::create_directories(addons);
    for (const auto& [name, bytes] : c.files) {
      if (bytes == "/") {
        fs::create_directories(addons / "Morvish" / name);
      } else {
        fs::create_directories(addons / "Morvish");
        write_file(addons / "Morvish" / name, bytes);
      }
    }
    auto got = addon::status(addons);
    EXPECT_EQ(got, c.status) << c.name;
    EXPECT_EQ(got.display(), c.text) << c.name;
  }
}

TEST(Addon, StatusesCompareByVariantAndVersion) {
  EXPECT_EQ((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::Newer{"2"}}));
  EXPECT_NE((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::Newer{"3"}}));
  EXPECT_NE((addon::Status{addon::Status::Newer{"2"}}), (addon::Status{addon::Status::NeedsUpdate{"2"}}));
}

TEST(Addon, InstallRefusals) {
  TempDir dir;
  const fs::path addons = dir / "_retail_/Interface/AddOns";
  fs::create_directories(addons / "Morvish");

  auto outside = addon::install(dir / "_classic_/Interface/AddOns");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().display(), (dir / "_classic_/Interface/AddOns").string() + " isn't in the game's _retail_ folder");

  write_file(addons / "Morvish/Other.lua", "x");
  auto foreign = addon::install(addons);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().display(),
            (addons / "Morvish").string() + " holds another addon named Morvish: it's left as it is");

  fs::remove(addons / "Morvish/Other.lua");
  write_file(addons / "Morvish/Morvish.toc", toc_with("## Version: 2.0\n"));
  auto newer = addon::install(addons);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().display(),
            (addons / "Morvish").string() + " holds a newer version (2.0): it's left as it is");
  EXPECT_EQ(testing_support::read_file(addons / "Morvish/Morvish.toc"), toc_with("## Version: 2.0\n"));

  write_file(addons / "Morvish/Morvish.toc", toc_with("## Version: 1.0\n"));
  auto older = addon::install(addons);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().display(), "the logging addon isn't built into this version of Morvish yet");
  EXPECT_FALSE(addon::may_update_unasked(addons));

  EXPECT_EQ((addon::InstallError{addon::InstallError::Write{"/x/Morvish.lua", std::make_error_code(std::errc::no_space_on_device)}})
                .display(),
            "writing /x/Morvish.lua: No space left on device");
}

}  // namespace

// What start-up uses of self-update: the preferences file, the settling of
// an installation, the bundle and its leftovers, the keys and the signing
// requirement.
#include <algorithm>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "update/conditions.h"
#include "update/install.h"
#include "update/prefs.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Each case writes updates.json only when it has text, then checks whether loading succeeded and,
// when both sides have a value, whether the values match. A missing file or an empty object gives
// default Prefs, and an unknown key such as "other" is skipped. A repeated key, a wrong type,
// broken JSON or a byte that isn't UTF-8 each make load_prefs fail.
TEST(UpdatePrefs, Reading) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<Prefs> prefs;       // none: an error
  } cases[] = {
      {"no file", std::nullopt, Prefs{}},
      {"only failed", R"({"failed": "0.11.0"})", Prefs{true, std::nullopt, "0.11.0"}},
      {"all keys", R"({"automatic": false, "installing": "0.11.0", "failed": "0.10.5", "other": 1})",
       Prefs{false, "0.11.0", "0.10.5"}},
      {"an empty object", "{}", Prefs{}},
      {"a key twice", R"({"automatic": false, "automatic": true})", std::nullopt},
      {"a wrong type", R"({"automatic": "no"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not UTF-8", "{\"failed\": \"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_file(dir / "updates.json", *c.text);
    auto prefs = load_prefs(dir.path());
    EXPECT_EQ(prefs.has_value(), c.prefs.has_value()) << c.name;
    if (prefs && c.prefs) {
      EXPECT_EQ(*prefs, *c.prefs) << c.name;
    }
  }

  TempDir dir;
  write_file(dir / "updates.json", "[");
  auto unreadable = load_prefs(dir.path());
  ASSERT_FALSE(unreadable.has_value());
  // rfind from position 0 matches only at the start, so the message must begin with the file's
  // path and " can't be read: ", whatever the parser adds after that.
  EXPECT_EQ(unreadable.error().display().rfind((dir / "updates.json").string() + " can't be read: ", 0), 0u)
      << unreadable.error().display();
}

// The "agent" folder doesn't exist before this save, so save_prefs has to create it. The file is
// written as indented JSON with absent optionals left out, so {true, none, "0.11.0"} gives two
// keys.
TEST(UpdatePrefs, Writing) {
  TempDir dir;
  const fs::path folder = dir / "agent";
  ASSERT_TRUE(save_prefs(folder, Prefs{true, std::nullopt, "0.11.0"}));
  EXPECT_EQ(read_file(folder / "updates.json"), "{\n  \"automatic\": true,\n  \"failed\": \"0.11.0\"\n}");
  EXPECT_EQ(load_prefs(folder), (Prefs{true, std::nullopt, "0.11.0"}));

  // A temporary file left by an earlier failure is written over.
  write_file(folder / "updates.json.tmp", std::string(100, 'x'));
  ASSERT_TRUE(save_prefs(folder, Prefs{false, "0.12.0", std::nullopt}));
  EXPECT_EQ(read_file(folder / "updates.json"), "{\n  \"automatic\": false,\n  \"installing\": \"0.12.0\"\n}");
  // A successful save leaves no updates.json.tmp, even when a 100-byte stale one was there before
  // it.
  EXPECT_FALSE(fs::exists(folder / "updates.json.tmp"));

  // A folder in the way of the file.
  fs::remove(folder / "updates.json");
  fs::create_directory(folder / "updates.json");
  auto failed = save_prefs(folder, Prefs{});
  ASSERT_FALSE(failed.has_value());
  // With a directory named updates.json the save fails, and the error text begins with the file's
  // path and a colon.
  EXPECT_EQ(failed.error().display().rfind((folder / "updates.json").string() + ": ", 0), 0u);
}

// Every case runs 0.10.0. after_restart changes the prefs in place and returns what to report.
// With nothing installing it returns none and leaves the prefs alone. With installing equal to the
// running version it returns that version with false and clears both installing and failed. With
// 0.11.0 installing but 0.10.0 running it returns true and moves 0.11.0 into failed.
TEST(UpdatePrefs, SettlingAnInstallation) {
  struct Case {
    const char* name;
    Prefs before;
    std::optional<Restarted> restarted;
    Prefs after;
  } cases[] = {
      {"nothing under way", {true, std::nullopt, "0.9.0"}, std::nullopt, {true, std::nullopt, "0.9.0"}},
      {"it took", {true, "0.10.0", "0.10.0"}, Restarted{"0.10.0", false}, {true, std::nullopt, std::nullopt}},
      {"it didn't take", {false, "0.11.0", std::nullopt}, Restarted{"0.11.0", true}, {false, std::nullopt, "0.11.0"}},
  };
  // Each case is copied by value, because after_restart changes c.before, which is then compared
  // with c.after.
  for (auto c : cases) {
    EXPECT_EQ(after_restart(c.before, "0.10.0"), c.restarted) << c.name;
    EXPECT_EQ(c.before, c.after) << c.name;
  }
}

// The executable must sit under <name>.app/Contents/MacOS. The .app suffix matches in any case,
// but Contents and MacOS must match exactly. A bare name, a path outside a bundle, or ".apps"
// gives none.
TEST(UpdateConditions, BundleOfTheExecutable) {
  struct Case {
    const char* executable;
    std::optional<fs::path> bundle;
  } cases[] = {
      {"/Applications/Morvish.app/Contents/MacOS/morvish-tray", "/Applications/Morvish.app"},
      {"/Applications/Morvish.APP/Contents/MacOS/morvish-tray", "/Applications/Morvish.APP"},
      {"/Applications/Morvish.app/contents/MacOS/morvish-tray", std::nullopt},
      {"/Applications/Morvish.app/Contents/macos/morvish-tray", std::nullopt},
      {"/Applications/Morvish/Contents/MacOS/morvish-tray", std::nullopt},
      {"/Applications/Morvish.apps/Contents/MacOS/morvish-tray", std::nullopt},
      {"/usr/bin/morvish-tray", std::nullopt},
      {"morvish-tray", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_of(c.executable), c.bundle) << c.executable;
}

// can_replace needs the bundle to exist and to have a parent folder. A relative name with no
// parent fails, and so does the root.
TEST(UpdateConditions, ReplaceableBundle) {
  TempDir dir;
  fs::create_directories(dir / "Morvish.app");
  EXPECT_TRUE(can_replace(dir / "Morvish.app"));
  EXPECT_FALSE(can_replace(dir / "Gone.app"));
  EXPECT_FALSE(can_replace("Morvish.app"));  // no parent
  EXPECT_FALSE(can_replace("/"));
}

// One key per line, with surrounding spaces and tabs trimmed. Empty lines are skipped, and so are
// lines whose first non-blank character is #. A last line with no newline still counts. The
// PUBLIC_KEYS of this build yields no key at all.
TEST(UpdateConditions, TrustedKeys) {
  EXPECT_TRUE(trusted_keys(PUBLIC_KEYS).empty()) << "this build carries no key";
  EXPECT_EQ(trusted_keys("# keys\n\n  RWQkey1  \n#RWQnot\r\n\tRWQkey2\n   # comment\n"),
            (std::vector<std::string>{"RWQkey1", "RWQkey2"}));
  EXPECT_EQ(trusted_keys("RWQlast"), std::vector<std::string>{"RWQlast"});
}

// The value follows "designated => " with a space on both sides of the arrow. Leading # characters
// and spaces are allowed, and the value is trimmed. An empty value gives way to a later line, and
// no such line gives none. Only the team requirement counts for names_a_team, not a cdhash.
TEST(UpdateInstall, DesignatedRequirement) {
  const std::string team =
      R"(identifier "app.morvish.Morvish" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")";
  struct Case {
    std::string text;
    std::optional<std::string> requirement;
  } cases[] = {
      {"Executable=/Applications/Morvish.app/Contents/MacOS/morvish-tray\ndesignated => " + team + "\n", team},
      {"# designated => cdhash H\"0123\"  \n", "cdhash H\"0123\""},
      {"##designated =>   x  ", "x"},
      {"designated => \ndesignated => second\n", "second"},
      {"Executable=/a\n", std::nullopt},
      {"", std::nullopt},
      {"designated=> x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install::designated_requirement(c.text), c.requirement) << c.text;
  EXPECT_TRUE(install::names_a_team(team));
  EXPECT_FALSE(install::names_a_team("cdhash H\"0123\""));
}

// A match is a hidden name: a dot, then the bundle's name, then .update- or .old-, then at least
// four hex digits in either case. Three digits, a non-hex character, a missing dot, another bundle
// or an empty suffix don't match.
TEST(UpdateInstall, Leftovers) {
  struct Case {
    const char* name;
    bool leftover;
  } cases[] = {
      {".Morvish.app.update-3fa9", true}, {".Morvish.app.old-00FF", true},   {".Morvish.app.update-3fa9c1d20", true},
      {".Morvish.app.update-3fa", false}, {".Morvish.app.old-3fa9x", false}, {"Morvish.app.old-3fa9", false},
      {".Other.app.old-3fa9", false},     {".Morvish.app.old-", false},      {"Morvish.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(install::is_bundle_leftover(c.name, "Morvish.app"), c.leftover) << c.name;

  TempDir dir;
  fs::create_directories(dir / "Morvish.app/Contents");
  fs::create_directories(dir / ".Morvish.app.update-3fa9/Morvish.app/Contents");
  fs::create_directories(dir / ".Morvish.app.old-00ff/Contents");
  write_file(dir / ".Morvish.app.old-1234", "a file named like a leftover");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / ".Morvish.app.old-abcd");
  auto test = [](std::string_view name) { return install::is_bundle_leftover(name, "Morvish.app"); };
  // Only directories whose names pass the test are removed. A regular file with a leftover's name
  // stays, a symlink to a folder stays, and that symlink's target stays too. The result comes in
  // directory order, so it's sorted before comparing. A missing folder gives an empty list.
  auto removed = install::remove_leftovers(dir.path(), test);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / ".Morvish.app.old-00ff", dir / ".Morvish.app.update-3fa9"}));
  EXPECT_TRUE(fs::exists(dir / "Morvish.app/Contents"));
  EXPECT_TRUE(fs::exists(dir / ".Morvish.app.old-1234"));
  EXPECT_TRUE(fs::is_symlink(dir / ".Morvish.app.old-abcd"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  EXPECT_TRUE(install::remove_leftovers(dir / "missing", test).empty());
}

}  // namespace
}  // namespace tray::update

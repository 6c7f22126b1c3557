/*
 * Tests for finding the game's install folder and its combat logs. Most tests lay out a small tree
 * of folders, files and links under a temporary root with lay_out, run the finder over it, and
 * compare the answer against a one-line text from describe. The Wine tests set HOME, WINEPREFIX
 * and XDG_DATA_HOME through EnvVar objects held for each case, and read them back through
 * Environment::current. Other tests cover folder_to_save, which checks a folder the player picked,
 * and the volume listing of SystemDisks, which leaves out hidden, system, backup and network
 * volumes.
 */
#include "wow_folder.h"

#include "platform.h"
#include "service/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_var.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
namespace wf = agent::wow_folder;
using testing_support::TempDir;

// Lays out folders, files and links below a root, each given relative to it.
struct Layout {
  // Made with create_directories, so the folders in between need not be listed.
  std::vector<std::string> dirs;
  // Each file is written empty, after its parent folders are made, so a file's own path is enough.
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target (absolute when it starts with '/')
};

// Folders come first, then files, then links, so a link can point at a folder laid out in the same
// Layout.
void lay_out(const fs::path& root, const Layout& layout) {
  for (const auto& d : layout.dirs) fs::create_directories(root / d);
  for (const auto& f : layout.files) {
    fs::create_directories((root / f).parent_path());
    testing_support::write_file(root / f, "");
  }
  for (const auto& [link, target] : layout.links) {
    fs::create_directories((root / link).parent_path());
    // A relative target is taken below the root, so {"Applications/World of Warcraft",
    // "Shared/World of Warcraft"} links to root/Shared/World of Warcraft. The target "/" links a
    // volume to the real filesystem root.
    fs::path to = target.starts_with('/') ? fs::path(target) : root / target;
    fs::create_directory_symlink(to, root / link);
  }
}

// Relative to the root when below it, else as it is.
std::string rel(const fs::path& path, const fs::path& root) {
  // lexically_relative works on spelling alone. With root /tmp/r, "/Applications/World of
  // Warcraft" gives "../../Applications/...", so the path is kept absolute, as the Wine cases
  // expect for "[/Applications/World of Warcraft]".
  auto relative = path.lexically_relative(root);
  return relative.empty() || *relative.begin() == ".." ? path.string() : relative.string();
}

std::string describe_install(const wf::Install& i, const fs::path& root) {
  // The prefix tells an install on another volume from one in an app or program folder.
  std::string s = i.candidate.source.is<wf::Source::OtherDisk>() ? "disk:" : "usual:";
  s += rel(i.candidate.folder, root);
  // Flagged only when the retail folder isn't folder/_retail_. No expected text below carries this
  // flag.
  if (i.candidate.retail != i.candidate.folder / "_retail_") s += " (retail elsewhere)";
  // The flags are always written in this order, " +Logs" then " +log", which the expected texts
  // rely on.
  if (i.logs_folder_exists) s += " +Logs";
  if (i.holds_combat_logs) s += " +log";
  return s;
}

// One line for an answer, with paths relative to the root.
std::string describe(const wf::Detected& detected, const fs::path& root) {
  // When the answer isn't Found, std::get reads it as NotFound.
  if (const auto* found = std::get_if<wf::Found>(&detected)) {
    std::string s = "found " + describe_install(found->first, root);
    // The first install is followed by the others, in the order the finder returned them.
    for (const auto& other : found->others) s += "; also " + describe_install(other, root);
    return s;
  }
  std::string s = "not found:";
  // Each checked path is bracketed, so an empty list gives just "not found:".
  for (const auto& p : std::get<wf::NotFound>(detected).checked) s += " [" + rel(p, root) + "]";
  return s;
}

// kLog is the name the finder must count as a combat log. A .gz file or a subfolder in Logs does
// not count.
const std::string kWow = "World of Warcraft";
const std::string kLog = "WoWCombatLog-010124_120000.txt";
// Where Bottles and Steam keep their Wine prefixes, below the root.
const std::string kBottles = "home/.local/share/bottles/bottles";
// The Flatpak copies keep their data below ~/.var/app instead of ~/.local/share.
const std::string kFlatpakBottles = "home/.var/app/com.usebottles.bottles/data/bottles/bottles";
const std::string kFlatpakSteam = "home/.var/app/com.valvesoftware.Steam/.local/share/Steam";
// Proton prefixes sit at <Steam folder>/steamapps/compatdata/<id>/pfx.
const std::string kCompat = "steamapps/compatdata";

// Uses the MacOs platform, with two app folders and the volumes under root/volumes.
TEST(WowFolder, FinderOverLaidOutFolders) {
  struct Case {
    const char* name;
    Layout layout;
    std::string expected;
  };
  // These two match env.app_folders below, and they are searched in that order.
  const std::string apps = "Applications/" + kWow;
  const std::string home = "home/Applications/" + kWow;
  // Volumes are searched by name (Data before Games, whatever order they were made in). Within a
  // volume the order is Applications, then its top level, then Games. A volume is searched only
  // when no app folder holds an install. A link to "/" and hidden, Recovery, com.apple.* and
  // "Backups of" entries are never searched.
  const Case cases[] = {
      {"only in the home folder's applications", {{home + "/_retail_"}, {}, {}}, "found usual:" + home},
      {"nothing anywhere, two volumes",
       {{"home", "volumes/Games", "volumes/Data"}, {}, {}},
       "not found: [" + apps + "] [" + home + "] [volumes/Data/Applications/" + kWow + "] [volumes/Data/" + kWow +
           "] [volumes/Data/Games/" + kWow + "] [volumes/Games/Applications/" + kWow + "] [volumes/Games/" + kWow +
           "] [volumes/Games/Games/" + kWow + "]"},
      {"both application folders link to one install",
       {{"Shared/" + kWow + "/_retail_/Logs"}, {}, {{apps, "Shared/" + kWow}, {home, "Shared/" + kWow}}},
       "found usual:" + apps + " +Logs"},
      {"two installs, in search order",
       {{apps + "/_retail_", home + "/_retail_/Logs"}, {home + "/_retail_/Logs/" + kLog}, {}},
       "found usual:" + apps + "; also usual:" + home + " +Logs +log"},
      {"an install folder without _retail_ gives nothing",
       {{apps + "/_classic_"}, {}, {}},
       "not found: [" + apps + "] [" + home + "]"},
      {"a volume holds the install; hidden, system and backup volumes are never searched",
       {{"volumes/Games/Applications/" + kWow + "/_retail_/Logs", "volumes/.timemachine/" + kWow + "/_retail_",
         "volumes/Recovery/" + kWow + "/_retail_", "volumes/com.apple.TimeMachine.localsnapshots/" + kWow + "/_retail_",
         "volumes/Backups of My Mac/" + kWow + "/_retail_"},
        {"volumes/Games/Applications/" + kWow + "/_retail_/Logs/" + kLog},
        {{"volumes/Macintosh HD", "/"}}},
       "found disk:volumes/Games/Applications/" + kWow + " +Logs +log"},
      {"only a hidden volume holds one",
       {{"volumes/.hidden/" + kWow + "/_retail_"}, {}, {}},
       "not found: [" + apps + "] [" + home + "]"},
      {"the usual place wins: other disks aren't searched",
       {{apps + "/_retail_", "volumes/Games/" + kWow + "/_retail_"}, {}, {}},
       "found usual:" + apps},
      {"several places on one volume, in order",
       {{"volumes/Games/Games/" + kWow + "/_retail_", "volumes/Games/" + kWow + "/_retail_/Logs"}, {}, {}},
       "found disk:volumes/Games/" + kWow + " +Logs; also disk:volumes/Games/Games/" + kWow},
      {"an empty Logs folder holds no log",
       {{apps + "/_retail_/Logs/Sub"}, {apps + "/_retail_/Logs/WoWCombatLog.txt.gz"}, {}},
       "found usual:" + apps + " +Logs"},
  };
  // Each case gets a fresh TempDir, so no layout leaks into the next case.
  for (const auto& c : cases) {
    TempDir root;
    lay_out(root.path(), c.layout);
    wf::Environment env;
    // The app folders are set by hand, not through Environment::current, so HOME plays no part
    // here.
    env.app_folders = {root / "Applications", root / "home/Applications"};
    env.platform = wf::Platform::MacOs;
    // With no program folders set, only the app folders and the volumes are searched.
    auto detected = wf::detect_with(env, wf::SystemRegistry{}, wf::SystemDisks{root / "volumes"}, wf::RealFs{});
    EXPECT_EQ(describe(detected, root.path()), c.expected) << c.name;
  }
}

TEST(WowFolder, FoundInstallCarriesItsSourceAndFolders) {
  TempDir root;
  lay_out(root.path(), {{"home/Applications/" + kWow + "/_retail_"}, {}, {}});
  // A positional Environment: the app folders, an empty second member, then the platform.
  wf::Environment env{{root / "Applications", root / "home/Applications"}, {}, wf::Platform::MacOs};
  // root/"none" doesn't exist, so no other volume is seen and the home install is the only answer.
  auto detected = wf::detect_with(env, wf::SystemRegistry{}, wf::SystemDisks{root / "none"}, wf::RealFs{});
  const auto* found = std::get_if<wf::Found>(&detected);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->first.candidate.source, wf::Source::usual());
  EXPECT_EQ(found->first.candidate.folder, root / "home/Applications" / kWow);
  EXPECT_EQ(found->first.candidate.retail, root / "home/Applications" / kWow / "_retail_");
  // Only _retail_ was laid out, with no Logs folder inside it.
  EXPECT_FALSE(found->first.logs_folder_exists);
  EXPECT_TRUE(found->others.empty());
}

// On Platform::Other nothing is searched, even though both an app folder and a volume hold an
// install, so the NotFound has an empty checked list.
TEST(WowFolder, AnotherPlatformHasNoPlaces) {
  TempDir root;
  lay_out(root.path(), {{"Applications/" + kWow + "/_retail_", "volumes/D/" + kWow + "/_retail_"}, {}, {}});
  wf::Environment env{{root / "Applications"}, {}, wf::Platform::Other};
  auto detected = wf::detect_with(env, wf::SystemRegistry{}, wf::SystemDisks{root / "volumes"}, wf::RealFs{});
  EXPECT_EQ(detected, wf::Detected{wf::NotFound{}});
}

// The game runs under Wine here: the program folders are those of the
// player's prefixes, found in a laid-out home.
TEST(WowFolder, ProgramFoldersOfTheWinePrefixes) {
  // Each case lists the prefixes that Environment::current must derive from the environment and
  // the laid-out home.
  struct Case {
    const char* name;
    Layout layout;                         // below the root; the home is "home"
    std::optional<std::string> prefix;     // WINEPREFIX, "{root}" standing for the root
    std::vector<std::string> prefixes;     // relative to the root, in order
    // Cases that leave out the last member leave XDG_DATA_HOME unset.
    std::optional<std::string> data_home;  // XDG_DATA_HOME, "{root}" standing for the root
  };
  // Order: WINEPREFIX, or else ~/.wine (listed even without drive_c), then ~/Games entries, then
  // the bottles folders, then the Steam folders. Inside each folder, entries are sorted by name as
  // text, so compatdata "100" comes before "20". An entry needs a drive_c folder; hidden entries
  // and files are skipped. A link such as d-link counts. A compatdata id without pfx is skipped. A
  // WINEPREFIX that is relative or empty is ignored.
  const Case cases[] = {
      {"no prefix at all: ~/.wine", {{"home"}, {}, {}}, std::nullopt, {"home/.wine"}},
      {"WINEPREFIX instead of ~/.wine", {{"home/.wine/drive_c", "pfx/drive_c"}, {}, {}}, "{root}/pfx", {"pfx"}},
      {"a relative WINEPREFIX counts as unset", {{"home/.wine/drive_c"}, {}, {}}, "pfx", {"home/.wine"}},
      {"an empty WINEPREFIX counts as unset", {{"home"}, {}, {}}, "", {"home/.wine"}},
      {"each game's prefix holding a drive_c, by name",
       {{"home/Games/b-game/drive_c", "home/Games/a-game/drive_c", "home/Games/notes", "home/Games/.hidden/drive_c",
         "elsewhere/drive_c"},
        {"home/Games/readme", "home/Games/c-game/drive_c"},
        {{"home/Games/d-link", "elsewhere"}}},
       std::nullopt,
       {"home/.wine", "home/Games/a-game", "home/Games/b-game", "home/Games/d-link"}},
      {"a Games file instead of a folder", {{"home"}, {"home/Games"}, {}}, std::nullopt, {"home/.wine"}},
      {"Bottles' bottles holding a drive_c, native then the Flatpak's, by name",
       {{kBottles + "/b/drive_c", kBottles + "/a/drive_c", kBottles + "/empty", kBottles + "/.hidden/drive_c",
         kFlatpakBottles + "/c/drive_c"},
        {},
        {}},
       std::nullopt,
       {"home/.wine", kBottles + "/a", kBottles + "/b", kFlatpakBottles + "/c"}},
      {"Proton's prefixes of each Steam folder, by id",
       {{"home/.steam/steam/" + kCompat + "/20/pfx/drive_c", "home/.steam/steam/" + kCompat + "/100/pfx/drive_c",
         "home/.steam/steam/" + kCompat + "/30/drive_c", "home/.local/share/Steam/" + kCompat + "/40/pfx/drive_c",
         kFlatpakSteam + "/" + kCompat + "/50/pfx/drive_c"},
        {},
        {}},
       std::nullopt,
       {"home/.wine", "home/.steam/steam/" + kCompat + "/100/pfx", "home/.steam/steam/" + kCompat + "/20/pfx",
        "home/.local/share/Steam/" + kCompat + "/40/pfx", kFlatpakSteam + "/" + kCompat + "/50/pfx"}},
      {"~/.steam/steam linking to ~/.local/share/Steam: each prefix once, as first met",
       {{"home/.local/share/Steam/" + kCompat + "/40/pfx/drive_c"},
        {},
        {{"home/.steam/steam", "home/.local/share/Steam"}}},
       std::nullopt,
       {"home/.wine", "home/.steam/steam/" + kCompat + "/40/pfx"}},
      {"every kind, in order, and WINEPREFIX naming one of them keeps its place",
       {{kFlatpakSteam + "/" + kCompat + "/50/pfx/drive_c", "home/.steam/steam/" + kCompat + "/20/pfx/drive_c",
         kFlatpakBottles + "/c/drive_c", kBottles + "/a/drive_c", "home/Games/wow/drive_c"},
        {},
        {}},
       "{root}/" + kBottles + "/a",
       {kBottles + "/a", "home/Games/wow", kFlatpakBottles + "/c", "home/.steam/steam/" + kCompat + "/20/pfx",
        kFlatpakSteam + "/" + kCompat + "/50/pfx"}},
      {"XDG_DATA_HOME's bottles and Steam folder each before ~/.local/share's and the links",
       {{"data/bottles/bottles/x/drive_c", kBottles + "/y/drive_c", kFlatpakBottles + "/c/drive_c",
         "data/Steam/" + kCompat + "/10/pfx/drive_c", "home/.steam/steam/" + kCompat + "/20/pfx/drive_c",
         "home/.local/share/Steam/" + kCompat + "/30/pfx/drive_c", kFlatpakSteam + "/" + kCompat + "/50/pfx/drive_c"},
        {},
        {}},
       std::nullopt,
       {"home/.wine", "data/bottles/bottles/x", kBottles + "/y", kFlatpakBottles + "/c",
        "data/Steam/" + kCompat + "/10/pfx", "home/.steam/steam/" + kCompat + "/20/pfx",
        "home/.local/share/Steam/" + kCompat + "/30/pfx", kFlatpakSteam + "/" + kCompat + "/50/pfx"},
       "{root}/data"},
      {"~/.steam/steam linking to XDG_DATA_HOME's Steam: each prefix once, as first met",
       {{"data/Steam/" + kCompat + "/40/pfx/drive_c"}, {}, {{"home/.steam/steam", "data/Steam"}}},
       std::nullopt,
       {"home/.wine", "data/Steam/" + kCompat + "/40/pfx"},
       "{root}/data"},
      {"XDG_DATA_HOME naming ~/.local/share: each prefix once",
       {{kBottles + "/a/drive_c", "home/.local/share/Steam/" + kCompat + "/40/pfx/drive_c"}, {}, {}},
       std::nullopt,
       {"home/.wine", kBottles + "/a", "home/.local/share/Steam/" + kCompat + "/40/pfx"},
       "{root}/home/.local/share"},
  };
  // SCOPED_TRACE tags every failure in the loop body with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    lay_out(root.path(), c.layout);
    testing_support::EnvVar home("HOME", (root / "home").string());
    auto under_root = [&](std::optional<std::string> value) {
      // "{root}" has six characters, so substr(6) keeps the rest: "{root}/pfx" becomes
      // "<root>/pfx". "pfx" and "" have no marker and pass unchanged, which gives the relative and
      // empty cases.
      if (value && value->starts_with("{root}")) value = root.path().string() + value->substr(6);
      return value;
    };
    // When a case gives no value, nullopt is passed as the variable's value.
    testing_support::EnvVar wineprefix("WINEPREFIX", under_root(c.prefix));
    testing_support::EnvVar data_home("XDG_DATA_HOME", under_root(c.data_home));

    // Read after the variables are set, so the derived folders depend only on this case's layout
    // and values.
    auto env = wf::Environment::current();
    // The first app folder is the system /Applications, outside the root. The second follows HOME.
    EXPECT_EQ(env.app_folders, (std::vector<fs::path>{"/Applications", root / "home/Applications"}));
    std::vector<fs::path> expected;
    for (const auto& p : c.prefixes) {
      // Each prefix yields two program folders, with the x86 one first. For "pfx" that is
      // pfx/drive_c/Program Files (x86), then pfx/drive_c/Program Files.
      expected.push_back(root / p / "drive_c" / "Program Files (x86)");
      expected.push_back(root / p / "drive_c" / "Program Files");
    }
    EXPECT_EQ(env.program_folders, expected);
    EXPECT_EQ(env.platform, wf::Platform::MacOs);
  }
}

// An install inside a program folder is reported with the "usual" source, and its folder is
// <program folder>/World of Warcraft.
TEST(WowFolder, TheFinderFindsAGameInsideAWinePrefix) {
  const std::string x86 = "drive_c/Program Files (x86)/" + kWow;
  const std::string plain = "drive_c/Program Files/" + kWow;
  struct Case {
    const char* name;
    Layout layout;
    std::optional<std::string> prefix;  // WINEPREFIX below the root
    std::string expected;
  };
  // When nothing is found, the checked list is the two app folders, then each prefix's x86 and
  // plain folders in prefix order. A prefix reached both directly and through the ~/.steam/steam
  // link is checked and reported once, under the link's spelling, which is met first.
  const Case cases[] = {
      {"in a Lutris prefix",
       {{"home/Games/battlenet/" + x86 + "/_retail_/Logs"},
        {"home/Games/battlenet/" + x86 + "/_retail_/Logs/" + kLog},
        {}},
       std::nullopt,
       "found usual:home/Games/battlenet/" + x86 + " +Logs +log"},
      {"in ~/.wine's Program Files, and another in a game's prefix",
       {{"home/.wine/" + plain + "/_retail_", "home/Games/wow/" + x86 + "/_retail_"}, {}, {}},
       std::nullopt,
       "found usual:home/.wine/" + plain + "; also usual:home/Games/wow/" + x86},
      {"WINEPREFIX naming a game's prefix finds it once",
       {{"home/Games/wow/" + x86 + "/_retail_"}, {}, {}},
       "home/Games/wow",
       "found usual:home/Games/wow/" + x86},
      {"a prefix without the game",
       {{"home/Games/other/drive_c/Program Files"}, {}, {}},
       std::nullopt,
       "not found: [/Applications/" + kWow + "] [home/Applications/" + kWow + "] [home/.wine/" + x86 +
           "] [home/.wine/" + plain + "] [home/Games/other/" + x86 + "] [home/Games/other/" + plain + "]"},
      {"in a bottle",
       {{kBottles + "/Battle.net/" + x86 + "/_retail_/Logs"},
        {kBottles + "/Battle.net/" + x86 + "/_retail_/Logs/" + kLog},
        {}},
       std::nullopt,
       "found usual:" + kBottles + "/Battle.net/" + x86 + " +Logs +log"},
      {"in the Flatpak's bottle",
       {{kFlatpakBottles + "/wow/" + plain + "/_retail_"}, {}, {}},
       std::nullopt,
       "found usual:" + kFlatpakBottles + "/wow/" + plain},
      {"in a Proton prefix, reached through ~/.steam/steam too, found once",
       {{"home/.local/share/Steam/" + kCompat + "/123/pfx/" + x86 + "/_retail_/Logs"},
        {},
        {{"home/.steam/steam", "home/.local/share/Steam"}}},
       std::nullopt,
       "found usual:home/.steam/steam/" + kCompat + "/123/pfx/" + x86 + " +Logs"},
      {"in the Flatpak Steam's Proton prefix",
       {{kFlatpakSteam + "/" + kCompat + "/9/pfx/" + x86 + "/_retail_"}, {}, {}},
       std::nullopt,
       "found usual:" + kFlatpakSteam + "/" + kCompat + "/9/pfx/" + x86},
      {"a Proton prefix without the game, reached two ways, checked once",
       {{"home/.local/share/Steam/" + kCompat + "/123/pfx/drive_c"},
        {},
        {{"home/.steam/steam", "home/.local/share/Steam"}}},
       std::nullopt,
       "not found: [/Applications/" + kWow + "] [home/Applications/" + kWow + "] [home/.wine/" + x86 +
           "] [home/.wine/" + plain + "] [home/.steam/steam/" + kCompat + "/123/pfx/" + x86 + "] [home/.steam/steam/" +
           kCompat + "/123/pfx/" + plain + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    lay_out(root.path(), c.layout);
    testing_support::EnvVar home("HOME", (root / "home").string());
    testing_support::EnvVar wineprefix(
        "WINEPREFIX", c.prefix ? std::optional<std::string>((root / *c.prefix).string()) : std::nullopt);
    // Unset, so the data folders fall back to home/.local/share, where kBottles and the native
    // Steam folder sit.
    testing_support::EnvVar data_home("XDG_DATA_HOME", std::nullopt);
    auto detected =
        wf::detect_with(wf::Environment::current(), wf::SystemRegistry{}, wf::SystemDisks{root / "none"}, wf::RealFs{});
    EXPECT_EQ(describe(detected, root.path()), c.expected);
  }
}

// The first start's search on this computer (the service's finder) finds a
// game that Bottles or Steam's Proton runs.
TEST(WowFolder, TheFirstStartFindsAGameInABottleOrAProtonPrefix) {
  // The install is found by its _retail_ folder, with a log placed in Logs.
  const std::string retail = "drive_c/Program Files (x86)/" + kWow + "/_retail_";
  // One bottle and one Proton prefix. Each loop run has its own root and environment.
  for (const std::string& prefix : {kBottles + "/Battle.net", "home/.local/share/Steam/" + kCompat + "/77/pfx"}) {
    SCOPED_TRACE(prefix);
    TempDir root;
    lay_out(root.path(), {{prefix + "/" + retail + "/Logs"}, {prefix + "/" + retail + "/Logs/" + kLog}, {}});
    testing_support::EnvVar home("HOME", (root / "home").string());
    testing_support::EnvVar wineprefix("WINEPREFIX", std::nullopt);
    testing_support::EnvVar data_home("XDG_DATA_HOME", std::nullopt);
    // Keeps the config folder inside the temporary root.
    testing_support::EnvVar config_dir("MORVISH_CONFIG_DIR", (root / "config").string());
    // for_this_computer builds the config from the current environment. Its find runs the same
    // search as the finder tests above.
    auto config = agent::service::Config::for_this_computer("https://example.test");
    ASSERT_TRUE(config.has_value());
    auto detected = config->find();
    const auto* found = std::get_if<wf::Found>(&detected);
    // describe is evaluated only when the assertion fails, and it shows what was found instead.
    ASSERT_NE(found, nullptr) << describe(detected, root.path());
    EXPECT_EQ(found->first.candidate.retail, root / prefix / retail);
    EXPECT_TRUE(found->first.holds_combat_logs);
    EXPECT_TRUE(found->others.empty());
  }
}

// unique drops a candidate whose folders match an earlier one after redundant and trailing
// separators are ignored, even when its source differs. The paths don't exist, so the match is
// made on spelling alone. The first one met is kept, in input order.
TEST(WowFolder, CandidatesOfOneRetailFolderCountOnce) {
  auto usual = wf::Source::usual();
  std::vector<wf::Candidate> in = {
      {usual, "/a/World of Warcraft", "/a/World of Warcraft/_retail_"},
      {wf::Source::other_disk(), "/a//World of Warcraft/", "/a/World of Warcraft//_retail_/"},
      {usual, "/b/World of Warcraft", "/b/World of Warcraft/_retail_"},
  };
  auto out = wf::unique(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[2]);
}

TEST(WowFolder, SourceTexts) {
  EXPECT_EQ(wf::Source::usual().display(), "a usual install folder");
  EXPECT_EQ(wf::Source::other_disk().display(), "a usual install folder on another disk");
}

// lower_name lowers the last component and ignores a trailing separator; "/" has no name, so it
// gives nullopt. is_flavour accepts names of at least three characters with an underscore at each
// end.
TEST(WowFolder, NamesAndFlavours) {
  EXPECT_EQ(wf::lower_name("/x/World of Warcraft/_RETAIL_"), "_retail_");
  EXPECT_EQ(wf::lower_name("/x/Logs/"), "logs");
  EXPECT_EQ(wf::lower_name("/x/\xc3\x89t\xff"), "\xc3\x89t\xef\xbf\xbd");  // only ASCII is lowered
  EXPECT_EQ(wf::lower_name("/"), std::nullopt);
  EXPECT_TRUE(wf::is_flavour("_retail_"));
  EXPECT_TRUE(wf::is_flavour("_ptr_"));
  EXPECT_TRUE(wf::is_flavour("___"));
  EXPECT_FALSE(wf::is_flavour("__"));
  EXPECT_FALSE(wf::is_flavour("_retail"));
  EXPECT_FALSE(wf::is_flavour("logs"));
}

// The tree a picked folder is checked against.
Layout picking_tree() {
  const std::string games = "Games/" + kWow;
  // Games/World of Warcraft has a retail install with a log beside non-retail flavours. Other/ has
  // _retail_ without Logs. Only/ has non-retail flavours alone. CombatLogs is an empty folder not
  // named Logs. WithLog/CombatLogs holds a log. Empty/_retail_/Logs is empty. The folder name
  // starting with "Bad" is not valid UTF-8.
  return {
      {games + "/_classic_", games + "/_classic_era_/Logs", "Other/" + kWow + "/_retail_",
       "Only/" + kWow + "/_classic_", "Only/" + kWow + "/_PTR_", "CombatLogs", "Empty/_retail_/Logs",
       "Odd/_retail_/Logs"},
      {games + "/_retail_/Logs/" + kLog, "WithLog/CombatLogs/WoWCombatLog.txt", "Bad\xff/_retail_/Logs/" + kLog},
      {},
  };
}

TEST(WowFolder, PickedFolders) {
  TempDir root;
  lay_out(root.path(), picking_tree());
  const std::string r = root.path().string();
  const std::string logs = r + "/Games/" + kWow + "/_retail_/Logs";
  // The refusal tail for a non-retail folder.
  const std::string tail = ", not retail: Morvish reads retail's logs only (World of Warcraft/_retail_/Logs)";
  // The tail for a path that doesn't exist, whatever its shape.
  const std::string missing_tail =
      " doesn't exist: give the World of Warcraft folder, its _retail_ folder, or its Logs folder";

  struct Case {
    std::string picked;
    std::string logs;  // empty when refused
    std::optional<wf::Note> note;
    std::string error;
  };
  // Surrounding quotes, spaces, tabs, a newline and a no-break space are trimmed, and so is a
  // trailing separator. A Note marks a folder that is accepted but has something to tell: Logs not
  // made yet, no log yet, or a name other than Logs. A flavour is matched ignoring case
  // (_Classic_), but the message keeps the picked spelling. A Logs folder placed directly in the
  // install folder isn't looked for elsewhere.
  const Case cases[] = {
      {r + "/Games/" + kWow, logs, {}, ""},
      {r + "/Games/" + kWow + "/_retail_", logs, {}, ""},
      {r + "/Games/" + kWow + "/_retail_/", logs, {}, ""},
      {logs, logs, {}, ""},
      {logs + "/", logs, {}, ""},
      {logs + "\" \n", logs, {}, ""},
      {logs + " \t\"\"\u00a0", logs, {}, ""},
      {r + "/Other/" + kWow, r + "/Other/" + kWow + "/_retail_/Logs", wf::Note::NotYetMade, ""},
      {r + "/Other/" + kWow + "/_retail_", r + "/Other/" + kWow + "/_retail_/Logs", wf::Note::NotYetMade, ""},
      {r + "/Empty/_retail_/Logs", r + "/Empty/_retail_/Logs", wf::Note::NoCombatLogYet, ""},
      {r + "/CombatLogs", r + "/CombatLogs", wf::Note::NotNamedLogs, ""},
      {r + "/WithLog/CombatLogs", r + "/WithLog/CombatLogs", {}, ""},
      {r + "/Bad\xff/_retail_/Logs", r + "/Bad\xff/_retail_/Logs", {}, ""},
      {r + "/Games/" + kWow + "/_classic_",
       "",
       {},
       r + "/Games/" + kWow + "/_classic_ is the game's _classic_ folder" + tail},
      {r + "/Games/" + kWow + "/_Classic_/",
       "",
       {},
       r + "/Games/" + kWow + "/_Classic_/ is the game's _classic_ folder" + tail},
      {r + "/Games/" + kWow + "/_classic_era_/Logs",
       "",
       {},
       r + "/Games/" + kWow + "/_classic_era_/Logs is the game's _classic_era_ logs" + tail},
      {r + "/Only/" + kWow,
       "",
       {},
       r + "/Only/" + kWow + " is a World of Warcraft folder with only _PTR_, _classic_ in it" + tail},
      {r + "/Missing/_retail_/Logs", "", {}, r + "/Missing/_retail_/Logs" + missing_tail},
      {r + "/Games/" + kWow + "/Logs", "", {}, r + "/Games/" + kWow + "/Logs" + missing_tail},
      // Text that isn't UTF-8 is the path as it stands, untrimmed.
      {r + "/Bad\xff/_retail_/Logs ", "", {}, r + "/Bad\uFFFD/_retail_/Logs " + missing_tail},
  };
  for (const auto& c : cases) {
    // The picked text goes in raw, and folder_to_save trims and checks it against the real
    // filesystem.
    auto got = wf::folder_to_save(c.picked, wf::RealFs{});
    if (c.error.empty()) {
      // error() is called only when the assertion fails, that is, when there is no value.
      ASSERT_TRUE(got.has_value()) << c.picked << ": " << got.error().display();
      EXPECT_EQ(got->logs, fs::path(c.logs)) << c.picked;
      EXPECT_EQ(got->note, c.note) << c.picked;
    } else {
      ASSERT_FALSE(got.has_value()) << c.picked;
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(WowFolder, RefusalsCarryThePickedPath) {
  TempDir root;
  lay_out(root.path(), picking_tree());
  // The trailing newline is trimmed before the path is stored in the error, so it compares equal
  // to the bare path.
  auto classic = wf::folder_to_save((root / "Games" / kWow / "_classic_").string() + "\n", wf::RealFs{});
  ASSERT_FALSE(classic.has_value());
  EXPECT_EQ(
      classic.error(),
      (wf::SaveError{wf::SaveError::NotRetail{root / "Games" / kWow / "_classic_", "the game's _classic_ folder"}}));
  auto missing = wf::folder_to_save((root / "Nowhere").string(), wf::RealFs{});
  ASSERT_FALSE(missing.has_value());
  // A missing path carries only the path, without any description.
  EXPECT_EQ(missing.error(), (wf::SaveError{wf::SaveError::Missing{root / "Nowhere"}}));
}

TEST(WowFolder, LogsFolderIn) {
  TempDir root;
  lay_out(root.path(), picking_tree());
  const fs::path install = root / "Games" / kWow;
  const fs::path logs = install / "_retail_" / "Logs";
  wf::RealFs real;
  // From the install folder, its _retail_ folder or Logs itself, the answer is always the same
  // Logs folder.
  EXPECT_EQ(wf::logs_folder_in(install, real), logs);
  EXPECT_EQ(wf::logs_folder_in(install / "_retail_", real), logs);
  EXPECT_EQ(wf::logs_folder_in(logs, real), logs);
  // A folder that is none of these comes back unchanged.
  EXPECT_EQ(wf::logs_folder_in(root / "CombatLogs", real), root / "CombatLogs");
}

TEST(WowFolder, VolumesListing) {
  TempDir root;
  // The link to "/" stands for a boot volume and is left out. Of the names shown, .hidden,
  // Recovery, com.apple.x and "Backups of Mine" are left out, while lowercase "recovery" is kept,
  // so the Recovery match depends on case.
  lay_out(root.path(), {{"volumes/B", "volumes/A", "volumes/.hidden", "volumes/Recovery", "volumes/com.apple.x",
                         "volumes/Backups of Mine", "volumes/recovery"},
                        {"volumes/file"},
                        {{"volumes/Boot", "/"}}});
  auto list = wf::SystemDisks{root / "volumes"}.list();
  // A plain file is a volume entry too: it simply holds no install.
  std::vector<fs::path> expected = {root / "volumes/A", root / "volumes/B", root / "volumes/file",
                                    root / "volumes/recovery"};
  EXPECT_EQ(list, expected);
  // A missing volumes folder gives an empty list instead of an error.
  EXPECT_TRUE(wf::SystemDisks{root / "missing"}.list().empty());
}

// override_file_system_type makes the listing see the given type for each folder, so every type
// can be tested on any machine.
TEST(WowFolder, VolumesOfNetworkFileSystemsAreLeftOutAndLocalOnesKept) {
  TempDir root;
  const std::vector<std::pair<std::string, std::string>> volumes = {
      {"ntfs-3g", "fuseblk"}, {"exfat", "exfat"},       {"ntfs", "ntfs"}, {"usb", "vfat"},  {"mtp", "fuse.jmtpfs"},
      {"ssh", "fuse.sshfs"},  {"cloud", "fuse.rclone"}, {"nas", "nfs"},   {"nas4", "nfs4"}, {"share", "cifs"},
      {"vm", "9p"},           {"unsaid", "fuse"}};
  for (const auto& [name, type] : volumes) {
    fs::create_directories(root / "volumes" / name);
    agent::platform::override_file_system_type(root / "volumes" / name, type);
  }
  // Kept, by type: fuseblk, exfat, ntfs, vfat and fuse.jmtpfs. Left out: fuse.sshfs, fuse.rclone,
  // nfs, nfs4, cifs, 9p, and a bare fuse.
  auto list = wf::SystemDisks{root / "volumes"}.list();
  // nullopt clears each override right after listing, before any assertion runs.
  for (const auto& [name, type] : volumes)
    agent::platform::override_file_system_type(root / "volumes" / name, std::nullopt);
  // The kept volumes are in name order, not in the order of the table above.
  std::vector<fs::path> expected = {root / "volumes/exfat", root / "volumes/mtp", root / "volumes/ntfs",
                                    root / "volumes/ntfs-3g", root / "volumes/usb"};
  EXPECT_EQ(list, expected);
}

}  // namespace

// Replacing the application bundle with a verified package: hostile packages
// refused with nothing written outside the staging folder, the swap with each
// rename made to fail, what an interruption leaves, the code-signing tool
// played by a recorded runner, and a whole update from the update server
// stand-in into a laid-out bundle.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"
#include "start_at_login.h"
#include "testing/fake_clock.h"
#include "testing/log_collector.h"
#include "testing/tar_gz.h"
#include "testing/temp_dir.h"
#include "testing/update_fetcher.h"
#include "testing/update_server.h"
#include "update/check.h"
#include "update/codesign.h"
#include "update/install.h"
#include "update/unpack.h"
#include "update_packages.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;
using install::InstallError;
using testing_support::base64;
using testing_support::read_file;
using testing_support::tar_file;
using testing_support::tar_folder;
using testing_support::tar_gz;
using testing_support::tar_hard_link;
using testing_support::tar_symlink;
using testing_support::TarEntry;
using testing_support::TempDir;
using testing_support::write_file;

// A std::string copy of start_at_login::bundle_id, so the expected error texts below can be built
// with + and every Info.plist written by the fixture carries the same identifier that
// replace_bundle is told to expect.
const std::string bundle_id(start_at_login::bundle_id);

// Takes the first list by value and appends the second, so new_app() can be extended in one
// expression. The added entries come after the whole bundle, so a hostile entry is unpacked once
// the bundle's folders already exist.
std::vector<TarEntry> plus(std::vector<TarEntry> entries, const std::vector<TarEntry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Every path under a folder, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

// Lays out an Applications folder holding Morvish.app at 0.10.0 beside an outside folder with a
// file that must never change. Every replacement expects 0.11.0. The signature test records each
// path it is given and always passes, so a test can see whether a package got that far.
class BundleReplacement : public ::testing::Test {
 protected:
  // Also called again from the hostile-package loop after the whole temporary folder is removed,
  // so every folder is made with create_directories rather than assumed to exist.
  void SetUp() override {
    fs::create_directories(apps_ / "Morvish.app" / "Contents" / "MacOS");
    write_file(apps_ / "Morvish.app" / "Contents" / "Info.plist", info_plist(bundle_id, "0.10.0"));
    write_file(apps_ / "Morvish.app" / "Contents" / "MacOS" / "morvish-tray", "#!/bin/sh\necho old\n");
    fs::create_directories(outside_);
    write_file(outside_ / "secret", "kept as it is");
    // Taken only after both trees exist. Each later comparison against this set expects the
    // staging folder and any moved-aside bundle to be gone again.
    before_ = tree(dir_.path());
  }

  // The rename defaults to the real one; tests that make renames fail or throw pass their own.
  // clock_ feeds install::random, which names the hidden staging and moved-aside folders.
  std::expected<void, InstallError> replace(const std::string& package,
                                            const install::Rename& rename = install::rename_path) {
    return install::replace_bundle(bundle_, package, bundle_id, "0.11.0", signature_test_, rename, clock_);
  }

  // Both the Info.plist and the executable must match, so a bundle mixed from old and new files
  // counts as neither old nor new.
  bool old_bundle_in_place() const {
    return read_file(bundle_ / "Contents" / "Info.plist") == info_plist(bundle_id, "0.10.0") &&
           read_file(bundle_ / "Contents" / "MacOS" / "morvish-tray") == "#!/bin/sh\necho old\n";
  }
  bool new_bundle_in_place() const {
    return read_file(bundle_ / "Contents" / "Info.plist") == info_plist(bundle_id, "0.11.0") &&
           read_file(bundle_ / "Contents" / "MacOS" / "morvish-tray") == "#!/bin/sh\necho new\n";
  }

  TempDir dir_;
  fs::path apps_ = dir_ / "Applications";
  fs::path bundle_ = apps_ / "Morvish.app";
  fs::path outside_ = dir_ / "outside";
  std::set<std::string> before_;
  testing_support::FakeClock clock_;
  // Each path handed to the signature test. If it is empty after a run, the package was refused
  // before the signing check.
  std::vector<fs::path> tested_;
  // Captures this so it can write to tested_. A test may assign a different test before calling
  // replace, because replace reads this member at call time.
  install::SignatureTest signature_test_ = [this](const fs::path& app) -> std::expected<void, std::string> {
    tested_.push_back(app);
    return {};
  };
};

TEST_F(BundleReplacement, HostilePackagesAreRefusedWithNothingWrittenOutside) {
  const std::string apps = apps_.string(), outside = outside_.string();
  const std::string not_unpacked = "the update isn't the app it should be: it can't be unpacked: ";
  const std::string not_one = "the update isn't the app it should be: it isn't one app bundle";
  // The cases fall into three groups: entries refused while unpacking (paths, links, devices),
  // archives that aren't exactly one .app folder at the top, and bundles whose Info.plist names
  // the wrong identifier or version. A hard link to a link inside is judged at the hard link's own
  // place, where "../../../.." leads out.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string text;
  } cases[] = {
      {"a parent folder", plus(new_app(), {tar_file("../evil", "x")}),
       not_unpacked + "\"../evil\" leads out of its folder"},
      {"a parent folder deeper in", plus(new_app(), {tar_file("Morvish.app/../../../outside/evil", "x")}),
       not_unpacked + "\"Morvish.app/../../../outside/evil\" leads out of its folder"},
      {"an absolute path", plus(new_app(), {tar_file(outside + "/evil", "x")}),
       not_unpacked + "\"" + outside + "/evil\" is an absolute path"},
      {"a symbolic link out, then a file through it",
       plus(new_app(), {tar_symlink("Morvish.app/Contents/Resources", "../../../../outside"),
                        tar_file("Morvish.app/Contents/Resources/evil", "x")}),
       not_unpacked + "\"Morvish.app/Contents/Resources\" links outside the app (\"../../../../outside\")"},
      {"a symbolic link to an absolute path", plus(new_app(), {tar_symlink("Morvish.app/Contents/Resources", outside)}),
       not_unpacked + "\"Morvish.app/Contents/Resources\" links outside the app (\"" + outside + "\")"},
      {"a symbolic link to the staging folder", plus(new_app(), {tar_symlink("Morvish.app/Contents/Up", "../..")}),
       not_unpacked + "\"Morvish.app/Contents/Up\" links outside the app (\"../..\")"},
      {"links that would climb out together",
       plus(new_app(), {tar_symlink("Morvish.app/Contents/Parent", ".."),
                        tar_symlink("Morvish.app/Contents/Out", "Parent/../../..")}),
       not_unpacked + "\"Morvish.app/Contents/Out\" links outside the app (\"Parent/../../..\")"},
      {"a file through a link inside",
       plus(new_app(),
            {tar_symlink("Morvish.app/Contents/Alias", "MacOS"), tar_file("Morvish.app/Contents/Alias/evil", "x")}),
       not_unpacked + "\"Morvish.app/Contents/Alias/evil\": Not a directory"},
      {"a file over a link inside",
       plus(new_app(), {tar_symlink("Morvish.app/Contents/Tool", "MacOS/morvish-tray"),
                        tar_file("Morvish.app/Contents/Tool", "x")}),
       not_unpacked + "\"Morvish.app/Contents/Tool\": File exists"},
      {"a hard link to a file outside", plus(new_app(), {tar_hard_link("Morvish.app/secret", "../../outside/secret")}),
       not_unpacked + "\"Morvish.app/secret\" links to \"../../outside/secret\" leads out of its folder"},
      {"a hard link to an absolute path", plus(new_app(), {tar_hard_link("Morvish.app/secret", outside + "/secret")}),
       not_unpacked + "\"Morvish.app/secret\" links to \"" + outside + "/secret\" is an absolute path"},
      {"a hard link to a link inside, placed where it leads out",
       plus(new_app(), {tar_symlink("Morvish.app/Contents/Resources/a/b/up", "../../../.."),
                        tar_hard_link("Morvish.app/out", "Morvish.app/Contents/Resources/a/b/up")}),
       not_unpacked + "\"Morvish.app/out\" links outside the app (\"../../../..\")"},
      {"a device", plus(new_app(), {TarEntry{TarEntry::Kind::CharDevice, "Morvish.app/null"}}),
       not_unpacked + "\"Morvish.app/null\" is a device, a pipe or a socket"},
      {"a pipe", plus(new_app(), {TarEntry{TarEntry::Kind::Fifo, "Morvish.app/pipe"}}),
       not_unpacked + "\"Morvish.app/pipe\" is a device, a pipe or a socket"},
      {"two top-level items", plus(new_app(), {tar_file("README", "x")}), not_one},
      {"a hidden file beside the bundle", plus(new_app(), {tar_file("._Morvish.app", "x")}), not_one},
      {"two bundles", plus(new_app(), bundle_entries("Other.app", info_plist(bundle_id, "0.11.0"))), not_one},
      {"a bundle named .APP", bundle_entries("Morvish.APP", info_plist(bundle_id, "0.11.0")), not_one},
      {"a folder without .app", bundle_entries("Morvish", info_plist(bundle_id, "0.11.0")), not_one},
      {"a file named like the bundle", {tar_file("Morvish.app", "x")}, not_one},
      {"a link named like the bundle",
       {tar_symlink("Morvish.app", "Other.app")},
       not_unpacked + "\"Morvish.app\" links outside the app (\"Other.app\")"},
      {"nothing", {}, not_one},
      {"another app", bundle_entries("Morvish.app", info_plist("com.example.Other", "0.11.0")),
       "the update isn't the app it should be: it's \"com.example.Other\", not " + bundle_id},
      {"another version", new_app("0.12.0"),
       "the update isn't the app it should be: it's version \"0.12.0\", not 0.11.0"},
      {"no version",
       bundle_entries("Morvish.app", "<dict><key>CFBundleIdentifier</key><string>" + bundle_id + "</string></dict>"),
       "the update isn't the app it should be: it's version \"\", not 0.11.0"},
      {"a binary property list", bundle_entries("Morvish.app", std::string("bplist00\xd1\x01\x02\xff", 12)),
       "the update isn't the app it should be: no Info.plist: Invalid or incomplete multibyte or wide character"},
      {"a binary property list of plain bytes", bundle_entries("Morvish.app", "bplist00 CFBundleIdentifier"),
       "the update isn't the app it should be: it's \"\", not " + bundle_id},
      {"no Info.plist",
       {tar_folder("Morvish.app"), tar_folder("Morvish.app/Contents")},
       "the update isn't the app it should be: no Info.plist: No such file or directory"},
  };
  // The list is cleared for each case, so only the current run is judged by the empty-list
  // expectation.
  for (const auto& c : cases) {
    tested_.clear();
    auto installed = replace(tar_gz(c.entries));
    // If a case is unexpectedly accepted, the word "installed" is compared against the expected
    // refusal, which makes the failure message readable.
    EXPECT_EQ(installed ? std::string("installed") : installed.error().display(), c.text) << c.name;
    EXPECT_EQ(tree(dir_.path()), before_) << c.name << ": nothing written outside, the staging folder gone";
    EXPECT_TRUE(old_bundle_in_place()) << c.name;
    EXPECT_TRUE(tested_.empty()) << c.name << ": refused before the code-signature test";
    // Should one get through, the next starts from the same place.
    if (installed) {
      fs::remove_all(dir_.path());
      SetUp();
    }
  }
}

TEST_F(BundleReplacement, WhatIsntAGzipTarArchiveCantBeUnpacked) {
  const std::string prefix = "the update isn't the app it should be: it can't be unpacked: ";
  // The expected text shows that the second argument gives a tar that isn't gzip-compressed, and
  // that this is reported by name rather than as a general read error.
  auto plain = replace(tar_gz(new_app(), false));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().display(), prefix + "it isn't gzip-compressed");
  // The inputs are plain text, an empty string, and the first 200 bytes of a real package cut off
  // midway. Their messages differ, so only the shared prefix is checked.
  for (const std::string& bytes :
       {std::string("not an archive at all"), std::string(), tar_gz(new_app()).substr(0, 200)}) {
    auto garbage = replace(bytes);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().display().starts_with(prefix)) << garbage.error().display();
    EXPECT_EQ(tree(dir_.path()), before_);
  }
}

TEST_F(BundleReplacement, AFailedCodeSignatureTestLeavesTheOldBundle) {
  // This runs before replace is called, so the failing test is the one replace_bundle receives.
  signature_test_ = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("codesign: a sealed resource is missing or invalid"));
  };
  auto installed = replace(tar_gz(new_app()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(),
            "the update isn't the app it should be: codesign: a sealed resource is missing or invalid");
  // The refusal comes after unpacking, so this also shows that the staging folder with the
  // unpacked bundle is removed on this path.
  EXPECT_EQ(tree(dir_.path()), before_);
  EXPECT_TRUE(old_bundle_in_place());
}

TEST_F(BundleReplacement, TheNewBundleTakesTheOldOnesPlaceWithItsModesTimesAndLinks) {
  auto entries = new_app();
  // These indexes point into new_app()'s list. The stat checks below show that index 4 is the
  // executable and index 2 is Info.plist. The "." entry inserted at the front comes later, so it
  // doesn't shift them.
  entries[4].mtime = 1'600'000'000;
  entries[2].mode = 0600;
  // No mtime is set on this folder, so the 1'700'000'000 expected below comes from the archive
  // entry and not from the time of unpacking.
  entries.push_back(tar_folder("Morvish.app/Contents/Frameworks/Kit.framework/Versions/A/Resources", 0750));
  entries.push_back(tar_file("Morvish.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit", 0755));
  entries.push_back(tar_symlink("Morvish.app/Contents/Frameworks/Kit.framework/Versions/Current", "A"));
  entries.push_back(tar_symlink("Morvish.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit"));
  // A leading "./" in a link target is allowed and still counts as inside the app.
  entries.push_back(
      tar_symlink("Morvish.app/Contents/Frameworks/Kit.framework/Resources", "./Versions/Current/Resources"));
  // This link climbs from Contents up to Morvish.app and back in, so it stays inside and must be
  // accepted.
  entries.push_back(tar_symlink("Morvish.app/Contents/Helper", "../Contents/MacOS/morvish-tray"));
  // A hard link to a regular file shares that file, which is why the executable's link count is
  // checked as 2 below.
  entries.push_back(
      tar_hard_link("Morvish.app/Contents/MacOS/morvish-tray-again", "Morvish.app/Contents/MacOS/morvish-tray"));
  // A hard link to a symbolic link is expected to come out as a second link with the same target,
  // as the read_symlink check at the end shows.
  entries.push_back(tar_hard_link("Morvish.app/Contents/Helper-again", "Morvish.app/Contents/Helper"));
  // A "." entry at the top of the archive must not count as a second top-level item; entry_path
  // turns "./" into an empty path.
  entries.insert(entries.begin(), tar_folder("."));

  auto installed = replace(tar_gz(entries));
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_TRUE(new_bundle_in_place());
  // Together with the count of 1 on the next line, this shows that neither the moved-aside old
  // bundle nor the hidden staging folder remains beside the new one.
  EXPECT_EQ(fs::directory_iterator(apps_)->path(), bundle_) << "the old bundle and the staging folder are gone";
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);

  ASSERT_EQ(tested_.size(), 1u);
  // The signature test sees the unpacked app inside a hidden ".Morvish.app.update-" folder, so the
  // check happens before anything in place is moved.
  EXPECT_TRUE(tested_[0].parent_path().filename().string().starts_with(".Morvish.app.update-")) << tested_[0];
  EXPECT_EQ(tested_[0].filename(), "Morvish.app");

  struct stat st {};
  ASSERT_EQ(::stat((bundle_ / "Contents/MacOS/morvish-tray").c_str(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_EQ(st.st_nlink, 2u) << "its hard link";
  ASSERT_EQ(::stat((bundle_ / "Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((bundle_ / "Contents/Frameworks/Kit.framework/Versions/A/Resources").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  EXPECT_EQ(read_file(bundle_ / "Contents/Frameworks/Kit.framework/Kit"), "kit");
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/Frameworks/Kit.framework/Versions/Current"), "A");
  EXPECT_EQ(read_file(bundle_ / "Contents/Helper"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/Helper-again"), "../Contents/MacOS/morvish-tray");
}

// A rename operation that fails the calls whose numbers are given (from 1).
install::Rename failing(std::set<int> failures, std::vector<std::pair<fs::path, fs::path>>* calls) {
  return [failures = std::move(failures), calls, n = 0](
             const fs::path& from, const fs::path& to) mutable -> std::expected<void, std::error_code> {
    calls->push_back({from, to});
    if (failures.count(++n)) return std::unexpected(std::make_error_code(std::errc::io_error));
    return install::rename_path(from, to);
  };
}

// In these cases, rename 1 moves the bundle aside, rename 2 moves the new one into place, and
// rename 3 puts the old one back after rename 2 fails.
TEST_F(BundleReplacement, EachRenameMadeToFailLeavesTheOldBundleOrTheNewOneWhole) {
  const std::string io = "Input/output error";
  // Holding the clock fixed makes install::random return the same suffix that replace_bundle will
  // use, within this one process, so the moved-aside path can be predicted.
  clock_.set_system(agent::clock::System::time_point(std::chrono::nanoseconds(0x17d4a3c2b1e5f000)));
  const std::string old = (apps_ / (".Morvish.app.old-" + install::random(clock_))).string();
  struct Case {
    std::set<int> failures;
    std::string text;  // none: installed
    bool old_in_place;
  } cases[] = {
      {{1}, "can't update here: " + bundle_.string() + " can't be moved: " + io, true},
      {{2}, "can't update here: the new app can't be put in place: " + io, true},
      {{2, 3},
       "can't update here: the new app can't be put in place (" + io + "), and the old one couldn't be put back from " +
           old + " (" + io + ")",
       false},
      {{}, "", false},
  };
  // The case where nothing fails comes last because it leaves the new bundle installed, and the
  // loop never rebuilds the fixture.
  for (const auto& c : cases) {
    std::vector<std::pair<fs::path, fs::path>> calls;
    auto installed = replace(tar_gz(new_app()), failing(c.failures, &calls));
    if (c.text.empty()) {
      ASSERT_TRUE(installed.has_value()) << installed.error().display();
      EXPECT_TRUE(new_bundle_in_place());
      // Exactly two renames on success: aside, then into place. No rename is used to clean up.
      EXPECT_EQ(calls.size(), 2u);
      continue;
    }
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().display(), c.text);
    // at(0) throws if no rename was made at all, rather than reading past the end.
    EXPECT_EQ(calls.at(0), std::make_pair(bundle_, fs::path(old))) << "the bundle moves aside under its hidden name";
    if (c.old_in_place) {
      EXPECT_TRUE(old_bundle_in_place());
      EXPECT_EQ(tree(dir_.path()), before_) << "the staging folder is gone";
      continue;
    }
    // The old bundle couldn't be put back: it is where the error says.
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_EQ(read_file(fs::path(old) / "Contents" / "Info.plist"), info_plist(bundle_id, "0.10.0"));
    // Moves the old bundle back by hand, so the tree check that follows, and any later case, start
    // from the original layout.
    ASSERT_TRUE(install::rename_path(old, bundle_).has_value());
    EXPECT_EQ(tree(dir_.path()), before_) << "the staging folder is gone";
  }
}

TEST_F(BundleReplacement, WhatAnInterruptedUpdateLeftIsRemovedAtTheNextStart) {
  // The process ends between the two renames: the bundle is aside, the new
  // one still in its staging folder.
  auto interrupted = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
    // The first rename goes through and then the function throws, so the second rename never runs.
    // This leaves the state a process would leave if it ended between the two moves.
    if (auto moved = install::rename_path(from, to); !moved) return moved;
    throw std::runtime_error("the power went");
  };
  // The cast discards the result, which is only reached if no exception is thrown.
  EXPECT_THROW((void)replace(tar_gz(new_app()), interrupted), std::runtime_error);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps_)) left.push_back(entry.path().filename().string());
  // After sorting, ".Morvish.app.old-" comes before ".Morvish.app.update-" because 'o' sorts
  // before 'u', so the two checks below are made in a known order.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".Morvish.app.old-")) << left[0];
  EXPECT_TRUE(left[1].starts_with(".Morvish.app.update-")) << left[1];

  // The copy started next (reinstalled by hand) clears them away.
  fs::create_directories(bundle_ / "Contents");
  // The predicate decides which names in the folder count as leftovers of this bundle. The
  // returned list holds what was removed.
  auto removed = install::remove_leftovers(
      apps_, [](std::string_view name) { return install::is_bundle_leftover(name, "Morvish.app"); });
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
}

TEST_F(BundleReplacement, NoStagingFolderCanBeMade) {
  // clock_ is never advanced, so these eight names are expected to be every staging name
  // replace_bundle tries. With all of them taken, it gives up with "File exists" and leaves the
  // old bundle untouched.
  for (int attempt = 0; attempt < 8; ++attempt)
    fs::create_directories(apps_ / (".Morvish.app.update-" + install::random(clock_) + std::to_string(attempt)));
  auto installed = replace(tar_gz(new_app()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), "can't update here: can't write in " + apps_.string() + ": File exists");
  EXPECT_TRUE(old_bundle_in_place());

  fs::remove_all(apps_);
  // A file where the Applications folder should be makes the staging folder impossible to create,
  // which is reported as "Not a directory".
  write_file(apps_, "a file where the folder was");
  installed = install::replace_bundle(apps_ / "Morvish.app", tar_gz(new_app()), bundle_id, "0.11.0", signature_test_,
                                      install::rename_path, clock_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), "can't update here: can't write in " + apps_.string() + ": Not a directory");

  // A bare relative name and "/" both have no parent folder to stage in, so both are refused as a
  // "can't update here" error before any package bytes are read.
  for (const char* bundle : {"Morvish.app", "/"}) {
    installed = install::replace_bundle(bundle, "", bundle_id, "0.11.0", signature_test_, install::rename_path);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().is<InstallError::Here>()) << installed.error().display();
  }
  EXPECT_EQ(install::replace_bundle("Morvish.app", "", bundle_id, "0.11.0", signature_test_, install::rename_path)
                .error()
                .display(),
            "can't update here: Morvish.app has no folder");
}

TEST(BundleReplacementParts, NamesPlistStringsAndCodesignArguments) {
  testing_support::FakeClock clock;
  clock.set_system(agent::clock::System::time_point(std::chrono::nanoseconds(0x1234abcd)));
  // The expected value is the nanosecond count in hex followed by the process id in hex. A
  // negative time gives "0" in place of the count.
  EXPECT_EQ(install::random(clock), fmt::format("1234abcd{:x}", ::getpid()));
  clock.set_system(agent::clock::System::time_point(std::chrono::nanoseconds(-5)));
  EXPECT_EQ(install::random(clock), fmt::format("0{:x}", ::getpid()));

  // The plist_string cases show its rules. The string must follow the key directly. Surrounding
  // whitespace is trimmed. Entities are left as written. An unclosed string or an inexact key
  // gives nothing. With a repeated key, the first value wins.
  struct Case {
    std::string plist;
    std::optional<std::string> value;
  } cases[] = {
      {"<key>K</key><string>v</string>", "v"},
      {"<key>K</key>\n\t <string>  v w \n</string>", "v w"},
      {"<key>K</key><string>a &amp; b</string>", "a &amp; b"},
      {"<key>K</key><integer>1</integer><string>v</string>", std::nullopt},
      {"<key>K</key><string>v", std::nullopt},
      {"<key>KK</key><string>v</string>", std::nullopt},
      {"<key>K</key><string>first</string><key>K</key><string>second</string>", "first"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(install::plist_string(c.plist, "K"), c.value) << c.plist;

  // A requirement adds "-R" and "=" followed by the requirement before the path. Without one, only
  // the strict deep check runs.
  EXPECT_EQ(install::codesign_verify_args("/Applications/Morvish.app", std::nullopt),
            (std::vector<std::string>{"--verify", "--strict", "--deep", "/Applications/Morvish.app"}));
  EXPECT_EQ(install::codesign_verify_args("/A/M.app", "anchor apple generic"),
            (std::vector<std::string>{"--verify", "--strict", "--deep", "-R", "=anchor apple generic", "/A/M.app"}));
}

TEST(UpdateUnpack, EntryPathsAndLinkTargets) {
  // Empty and "." components are dropped. Absolute paths and any ".." are refused, even "a/.."
  // which would cancel out. "./" gives an empty path.
  EXPECT_EQ(install::entry_path("./A.app//Contents/./x"), (std::vector<std::string>{"A.app", "Contents", "x"}));
  EXPECT_EQ(install::entry_path("./"), std::vector<std::string>{});
  for (const char* bad : {"/a", "..", "a/..", "a/../b", "../a"})
    EXPECT_FALSE(install::entry_path(bad).has_value()) << bad;
  // at is the link's own path, so targets are resolved from A.app/Contents/Frameworks.
  // "../../Contents" reaches A.app/Contents and stays inside, while "../../.." reaches the staging
  // folder. "x/.." is refused even though it ends inside.
  const std::vector<std::string> at = {"A.app", "Contents", "Frameworks", "link"};
  struct Case {
    const char* target;
    bool inside;
  } cases[] = {
      {"Kit.framework/Kit", true},
      {"../MacOS/tool", true},
      {"../../Contents", true},
      {"./x/./y", true},
      {"../../..", false},
      {"../../../A.app", false},
      {"x/..", false},
      {"x/../../y", false},
      {"/etc", false},
      {"", false},
      {"..//..//../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(install::link_stays_inside(at, c.target), c.inside) << c.target;
  // A link at the top level sits in the staging folder itself, so any target, even another name
  // there, is outside the app.
  EXPECT_FALSE(install::link_stays_inside({"A.app"}, "B.app")) << "a link at the top level";
}

// ---- the code-signing tool, played by a recorded runner ----------------------------------------

struct Recorded {
  // Every call returns this same result, which a test may change between calls.
  std::expected<agent::platform::RunResult, std::error_code> result;
  std::vector<std::vector<std::string>> calls;  // program first, then the arguments

  // The runner captures this, so the Recorded must outlive every runner made from it.
  CommandRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call = {program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return result;
    };
  }
};

// The requirement is read from the "designated => " line whether it appears on standard output or
// standard error, and whatever the exit code. A cdhash line marked with "#" counts as not signed.
// Each case logs at most one line.
TEST(UpdateCodesign, TheRunningCopysSigningRequirement) {
  const std::string team =
      R"(identifier "app.morvish.Morvish" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")";
  const std::string not_signed = "this Morvish isn't signed with a Developer ID: an update installs only when asked";
  struct Case {
    const char* name;
    std::expected<agent::platform::RunResult, std::error_code> result;
    std::optional<std::string> requirement;
    std::string line;
  } cases[] = {
      {"a Developer ID, on standard error",
       agent::platform::RunResult{0, 0, "", "Executable=/A/M.app\ndesignated => " + team + "\n"}, team, ""},
      {"whatever the exit", agent::platform::RunResult{1, 0, "designated => " + team, ""}, team, ""},
      {"an ad-hoc signature", agent::platform::RunResult{0, 0, "", "# designated => cdhash H\"01ab\"\n"}, std::nullopt,
       not_signed},
      {"not signed", agent::platform::RunResult{1, 0, "", "/A/M.app: code object is not signed at all\n"}, std::nullopt,
       not_signed},
      {"no tool", std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), std::nullopt,
       "can't read Morvish's own signature (No such file or directory): updates install only when asked"},
  };
  for (auto& c : cases) {
    // A fresh recorder for each case, so the calls check below sees exactly one run.
    Recorded codesign{c.result, {}};
    testing_support::LogCollector log;
    auto got = signing_requirement("/A/M.app", codesign.runner(), log.sink());
    EXPECT_EQ(got, c.requirement) << c.name;
    EXPECT_EQ(log.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(codesign.calls, (std::vector<std::vector<std::string>>{{"/usr/bin/codesign", "-d", "-r-", "/A/M.app"}}));
  }
  // This machine has no code-signing tool: no requirement.
  testing_support::LogCollector log;
  // Here system_runner is used, and the expected log line is the same one a runner failing with
  // "No such file or directory" produces.
  EXPECT_EQ(signing_requirement("/A/M.app", system_runner(), log.sink()), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "can't read Morvish's own signature (No such file or directory): updates install only when asked"});
}

TEST(UpdateCodesign, TheNewBundlesCodeSignatureTest) {
  Recorded codesign{agent::platform::RunResult{0, 0, "", ""}, {}};
  // A SignatureTest is built from a runner and an optional requirement. Each call to it runs
  // codesign once on the given path.
  EXPECT_TRUE(signature_test(codesign.runner(), "anchor apple generic")("/s/M.app").has_value());
  EXPECT_TRUE(signature_test(codesign.runner(), std::nullopt)("/s/M.app").has_value());
  EXPECT_EQ(codesign.calls,
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/codesign", "--verify", "--strict", "--deep", "-R", "=anchor apple generic", "/s/M.app"},
                {"/usr/bin/codesign", "--verify", "--strict", "--deep", "/s/M.app"}}));

  // The standard error text is trimmed of surrounding whitespace and the trailing newline, then
  // prefixed with "codesign: ".
  codesign.result = agent::platform::RunResult{1, 0, "", "  /s/M.app: a sealed resource is missing or invalid\n"};
  EXPECT_EQ(signature_test(codesign.runner(), std::nullopt)("/s/M.app").error(),
            "codesign: /s/M.app: a sealed resource is missing or invalid");
  // A runner that can't start the tool gives a separate message carrying the system error text.
  codesign.result = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(signature_test(codesign.runner(), std::nullopt)("/s/M.app").error(),
            "codesign couldn't run: No such file or directory");
}

// ---- a whole update ----------------------------------------------------------------------------

TEST_F(BundleReplacement, FromTheUpdateServerIntoALaidOutBundle) {
  testing_support::UpdateServer server;
  server.start();
  TempDir work;
  const std::string name = "Morvish-0.11.0-macos.tar.gz";
  // The manifest signature is checked against this one public key, read from the fixtures and
  // base64-encoded.
  const std::vector<std::string> keys = {base64(read_file(update_fixtures / "key-a.pub"))};
  Recorded codesign{agent::platform::RunResult{0, 0, "", ""}, {}};
  const std::string requirement = R"(identifier "app.morvish.Morvish" and certificate leaf[subject.OU] = "ABCDE12345")";

  // Publishes the package together with a manifest signed over its bytes, then checks from version
  // 0.10.0. Only a second posted result of the Verified kind goes on to installation; anything
  // else returns "not verified".
  auto check_and_install = [&](const std::string& package) -> std::string {
    server.put("/releases/" + name, package);
    server.set_manifest(testing_support::UpdateServer::manifest("0.11.0", server.url() + "/releases/" + name,
                                                                signed_with_minisign(work.path(), name, package)));
    std::vector<CheckResult> posted;
    CheckSpec spec{testing_support::UpdateFetcher::at(server), *parse_version("0.10.0"), "macos-x86_64", "app", keys};
    run_check(spec, [&](CheckResult r) { posted.push_back(std::move(r)); });
    if (posted.size() != 2 || !posted[1].is<Verified>()) return "not verified";
    const auto& verified = std::get<Verified>(posted[1].kind());
    // The version expected in the bundle is the one offered by the manifest, so a package holding
    // any other version is refused after unpacking.
    auto installed = install::replace_bundle(bundle_, verified.bytes, bundle_id, verified.offer.version.text(),
                                             signature_test(codesign.runner(), requirement), install::rename_path);
    return installed ? "installed" : installed.error().display();
  };

  // Signed, but hostile: refused, and nothing outside is touched.
  EXPECT_EQ(check_and_install(tar_gz(plus(new_app(), {tar_hard_link("Morvish.app/s", "../../outside/secret")}))),
            "the update isn't the app it should be: it can't be unpacked: \"Morvish.app/s\" links to "
            "\"../../outside/secret\" leads out of its folder");
  // The hostile archive passed the manifest signature check and was still refused while unpacking,
  // before anything outside the staging folder was written.
  EXPECT_EQ(tree(dir_.path()), before_);
  // Signed, and another version than offered.
  EXPECT_EQ(check_and_install(tar_gz(new_app("0.11.1"))),
            "the update isn't the app it should be: it's version \"0.11.1\", not 0.11.0");
  // Neither refused package reached the signing check: both were turned away before codesign could
  // run.
  EXPECT_TRUE(codesign.calls.empty());

  EXPECT_EQ(check_and_install(tar_gz(new_app())), "installed");
  EXPECT_TRUE(new_bundle_in_place());
  ASSERT_EQ(codesign.calls.size(), 1u);
  // Index 5 of the call is the requirement argument: program, --verify, --strict, --deep, -R, then
  // "=" followed by the requirement.
  EXPECT_EQ(codesign.calls[0].at(5), "=" + requirement);
  // Only the new bundle remains in Applications. Neither the staging folder nor the moved-aside
  // old bundle is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tray::update

/*
 * Tests the support-bundle helpers: `redact` masks account folder names after WTF/Account and a
 * home-folder prefix, `Utc`, `rfc3339` and `file_name` format one fixed time, and
 * `with_zip_extension` settles the chosen path. `save` writes about.txt, the log and its ".1"
 * backup into a zip, and `about` builds the description from a `menu::Context` and an optional
 * snapshot. The zip is read back with unzip and python3 so the archive is checked by outside tools
 * and not only by the writer. Every test uses the same time point, so names, timestamps and zip
 * dates are predictable.
 */
#include "support.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logfile.h"
#include "testing/temp_dir.h"

namespace tray::support {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// 2024-05-06T07:08:09Z
agent::clock::System::time_point may_sixth() {
  // The tests depend on this exact second: the file name keeps only 07:08 and the zip entry time
  // rounds 09 down to 08.
  return agent::clock::System::time_point(std::chrono::seconds(1714979289));
}

// Single quotes keep spaces and other shell characters in temp paths as one shell word.
std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Each entry of the zip as Python's zipfile reads it: name, size, date and
// time, compression, then the content's lines.
std::string python_listing(const fs::path& zip) {
  // testzip checks every entry's CRC, and a failed assert makes python3 exit non-zero, which the
  // status check below reports.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.file_size, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.compress_type)\n";
  // The script is written beside the zip, so it lives and is removed with the temp folder.
  fs::path program = zip.parent_path() / "list_zip.py";
  write_file(program, script);
  int status = 0;
  // EXPECT rather than ASSERT lets the caller still search whatever output came back.
  std::string out = run_shell("python3 " + sh_quote(program) + " " + sh_quote(zip), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::string zip_entry(const fs::path& zip, const std::string& name) {
  int status = 0;
  // unzip -p prints the entry's bytes unchanged, so contents can be compared exactly.
  std::string out = run_shell("unzip -p " + sh_quote(zip) + " " + sh_quote(name), &status);
  EXPECT_EQ(status, 0);
  return out;
}

// A `home` of nullopt means only the account-name redaction can apply.
struct RedactCase {
  std::string text;
  std::optional<std::string> home;
  std::string want;
};

TEST(SupportRedact, AccountNamesAndTheHomeFolder) {
  // Cases cover these edges: nothing after Account/ or a quote right after it is left alone;
  // WTF/Account matches in any case and with backslashes, which are kept. Non-ASCII letters count
  // as part of the name, but U+2003 ends it. The home must end at a boundary (bobby is kept) and
  // matches in any case. A colon or quote is a boundary, a C:/ home matches backslashes, "/" alone
  // is never replaced, and both redactions combine.
  const std::vector<RedactCase> cases = {
      {"read WTF/Account/12345#1/SavedVariables/Morvish.lua", std::nullopt,
       "read WTF/Account/<account>/SavedVariables/Morvish.lua"},
      {"wtf\\account\\Name x", std::nullopt, "wtf\\account\\<account> x"},
      {"WTF/Account/", std::nullopt, "WTF/Account/"},
      {"WTF/Account/\"quoted\"", std::nullopt, "WTF/Account/\"quoted\""},
      {"(WTF/Account/ABC) and wTf/aCCount/Def,", std::nullopt, "(WTF/Account/<account>) and wTf/aCCount/<account>,"},
      {"WTF/Account/Bob\u00e9\u2003next", std::nullopt, "WTF/Account/<account>\u2003next"},
      {"/Users/bob/Library", "/Users/bob", "~/Library"},
      {"at /Users/bob", "/Users/bob", "at ~"},
      {"/Users/bobby/x", "/Users/bob", "/Users/bobby/x"},
      {"/USERS/BOB/x", "/Users/bob", "~/x"},
      {"/Users/bob/", "/Users/bob/", "~/"},
      {"PATH=/Users/bob:/usr/bin and /Users/bob: gone", "/Users/bob", "PATH=~:/usr/bin and ~: gone"},
      {"'/Users/bob'", "/Users/bob", "'~'"},
      {"C:\\Users\\bob\\x", "C:/Users/bob", "~\\x"},
      {"/ stays", "/", "/ stays"},
      {"/home/bob/WTF/Account/Secret/x", "/home/bob", "~/WTF/Account/<account>/x"},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> home;
    if (c.home) home = fs::path(*c.home);
    // Streaming the input text names the failing case.
    EXPECT_EQ(redact(c.text, home), c.want) << c.text;
  }
}

TEST(SupportUtc, FieldsOfTheTimeAndTheFileName) {
  Utc t = Utc::of(may_sixth());
  // The brace form compares year, month, day, hour, minute and second.
  EXPECT_EQ(t, (Utc{2024, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rfc3339(may_sixth()), "2024-05-06T07:08:09Z");
  EXPECT_EQ(file_name("0.10.0", t), "Morvish-logs-0.10.0-20240506-0708.zip");
}

TEST(SupportSave, ChosenNamesGetTheZipExtension) {
  // An existing .zip in any case is kept; any other extension gets .zip appended rather than
  // replaced.
  EXPECT_EQ(with_zip_extension("/d/report"), fs::path("/d/report.zip"));
  EXPECT_EQ(with_zip_extension("/d/report.ZIP"), fs::path("/d/report.ZIP"));
  EXPECT_EQ(with_zip_extension("/d/report.txt"), fs::path("/d/report.txt.zip"));
  EXPECT_EQ(with_zip_extension("/d/notes.txt"), fs::path("/d/notes.txt.zip"));
}

TEST(SupportSave, TheZipReadsBackWithNothingPrivateInIt) {
  TempDir dir;
  fs::path home = dir / "home" / "bob";
  fs::path log = dir / "logs" / "morvish-tray.log";
  // The log holds the home path, an account number and two invalid UTF-8 bytes, each of which must
  // be changed in the zip.
  std::string first =
      "2024-05-06T07:00:00Z Morvish 0.10.0 starting\n"
      "2024-05-06T07:00:01Z settings in " +
      home.string() +
      "/.local/share/morvish/agent\n"
      "2024-05-06T07:00:02Z character data: " +
      home.string() +
      "/Games/World of Warcraft/_retail_/WTF/Account/98765#1/SavedVariables/Morvish.lua\n"
      "bad bytes \xff\xfe here\n";
  fs::create_directories(log.parent_path());
  write_file(log, first);
  // The backup uses backslash separators and its own account name, so redaction is checked on both
  // files.
  write_file(fs::path(log.string() + ".1"), "older: WTF\\Account\\OTHERNAME\\x\n");

  fs::path zip = dir / "out" / "Morvish-logs.zip";
  fs::create_directories(zip.parent_path());
  std::string description = "Morvish: 0.10.0\nState: settings in " + home.string() + "\n";
  ASSERT_TRUE(save(zip, log, description, home, may_sixth()).has_value());
  // No ".part" file may be left next to a successful save.
  EXPECT_FALSE(fs::exists(zip.string() + ".part"));

  int status = 0;
  std::string listing = run_shell("unzip -l " + sh_quote(zip), &status);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("about.txt"), std::string::npos);
  EXPECT_NE(listing.find("morvish-tray.log.1"), std::string::npos);
  // Three entries: about.txt, the log and the backup.
  EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;

  std::string py = python_listing(zip);
  // Deflate (8) and the save time (zip times have 2-second steps).
  EXPECT_NE(py.find("about.txt"), std::string::npos);
  EXPECT_NE(py.find("2024-05-06 07:08:08 8"), std::string::npos) << py;
  // Position 0 means the first printed entry is about.txt.
  EXPECT_EQ(py.find("about.txt"), 0u) << "about.txt comes first";

  std::string about_text = zip_entry(zip, "about.txt");
  std::string log_text = zip_entry(zip, "morvish-tray.log");
  std::string backup_text = zip_entry(zip, "morvish-tray.log.1");
  // No entry may keep the home path or either account name.
  for (const std::string& text : {about_text, log_text, backup_text}) {
    EXPECT_EQ(text.find(home.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("98765"), std::string::npos) << text;
    EXPECT_EQ(text.find("OTHERNAME"), std::string::npos) << text;
  }
  EXPECT_NE(log_text.find("settings in ~/.local/share/morvish"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("WTF/Account/<account>/SavedVariables"), std::string::npos);
  // Each invalid byte becomes one U+FFFD replacement character.
  EXPECT_NE(log_text.find("bad bytes \ufffd\ufffd here"), std::string::npos);
  EXPECT_EQ(backup_text, "older: WTF\\Account\\<account>\\x\n");

  // The size shown is the redacted text's, which is smaller than the file.
  EXPECT_LT(log_text.size(), first.size());
  // The description's home path is shown as ~, and each file's size comes from `menu::size` of its
  // redacted text.
  EXPECT_NE(about_text.find("State: settings in ~\n\nFiles:\n- morvish-tray.log (" + menu::size(log_text.size()) +
                            ")\n- morvish-tray.log.1 ("),
            std::string::npos)
      << about_text;
  EXPECT_NE(about_text.find("sent it nowhere"), std::string::npos);
  EXPECT_NE(about_text.find("the home folder is written ~.\n"), std::string::npos);
}

TEST(SupportSave, AMissingBackupIsListedAsNotThere) {
  TempDir dir;
  fs::path log = dir / "morvish-tray.log";
  write_file(log, "one line\n");
  fs::path zip = dir / "x.zip";
  ASSERT_TRUE(save(zip, log, "Morvish: 0.10.0\n", std::nullopt, may_sixth()).has_value());
  std::string about_text = zip_entry(zip, "about.txt");
  // "9 B" is the nine bytes of "one line\n", and the absent backup is reported rather than failing
  // the save.
  EXPECT_NE(about_text.find("- morvish-tray.log (9 B)\n- morvish-tray.log.1: not there\n"), std::string::npos)
      << about_text;
  // Without a status pointer only the listing text is checked, for the two entries.
  std::string listing = run_shell("unzip -l " + sh_quote(zip));
  EXPECT_NE(listing.find("2 files"), std::string::npos) << listing;
}

TEST(SupportSave, WithoutALogFileBothAreNotThere) {
  TempDir dir;
  fs::path zip = dir / "x.zip";
  // An empty log path still saves a zip, with both log files listed as not there.
  ASSERT_TRUE(save(zip, fs::path(), "", std::nullopt, may_sixth()).has_value());
  EXPECT_NE(zip_entry(zip, "about.txt").find("- morvish-tray.log: not there\n- morvish-tray.log.1: not there\n"),
            std::string::npos);
}

TEST(SupportSave, SavingOverAZipReplacesIt) {
  TempDir dir;
  fs::path log = dir / "morvish-tray.log";
  write_file(log, "new\n");
  fs::path zip = dir / "x.zip";
  // Bytes already at the target, even ones that are not a zip, are replaced without an error.
  write_file(zip, "old bytes");
  ASSERT_TRUE(save(zip, log, "", std::nullopt, may_sixth()).has_value());
  EXPECT_EQ(zip_entry(zip, "morvish-tray.log"), "new\n");
}

TEST(SupportSave, AFailedWriteLeavesTheExistingFileAlone) {
  TempDir dir;
  fs::path log = dir / "morvish-tray.log";
  write_file(log, "x\n");
  fs::path zip = dir / "x.zip";
  write_file(zip, "old bytes");
  // A folder where the ".part" file would go.
  fs::create_directories(dir / "x.zip.part" / "inside");
  auto saved = save(zip, log, "", std::nullopt, may_sixth());
  ASSERT_FALSE(saved.has_value());
  // rfind at position 0 is a prefix check: the message starts with the target path and then the
  // cause.
  EXPECT_TRUE(saved.error().is<SupportError::Save>());
  EXPECT_EQ(saved.error().display().rfind("couldn't save " + zip.string() + ": ", 0), 0u) << saved.error().display();
  // The failed write must not touch the file that was already there.
  EXPECT_EQ(read_file(zip), "old bytes");

  // A folder in the way of the rename: the ".part" file is removed.
  fs::remove_all(dir / "x.zip.part");
  fs::path blocked = dir / "blocked.zip";
  // A folder at the target makes the final rename fail after the ".part" file was written.
  fs::create_directories(blocked / "inside");
  saved = save(blocked, log, "", std::nullopt, may_sixth());
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(fs::exists(dir / "blocked.zip.part"));
}

TEST(SupportSave, ALogThatCantBeReadStopsTheSave) {
  TempDir dir;
  fs::path log = dir / "morvish-tray.log";
  // A folder at the log path makes reading fail.
  fs::create_directories(log);
  auto saved = save(dir / "x.zip", log, "", std::nullopt, may_sixth());
  ASSERT_FALSE(saved.has_value());
  // The message names the log by file name only, without its folder.
  EXPECT_EQ(saved.error().display().rfind("couldn't read morvish-tray.log: ", 0), 0u) << saved.error().display();
  // A failed read stops before any zip is written.
  EXPECT_FALSE(fs::exists(dir / "x.zip"));
}

// Only the version is set; every other context field keeps its default.
menu::Context context() {
  menu::Context c;
  c.version = "0.10.0";
  return c;
}

TEST(SupportAbout, WithoutASnapshotItStopsAfterTheState) {
  auto c = context();
  // With a null snapshot the text ends at the State line, and the Saved line is the `rfc3339` form
  // of the save time.
  EXPECT_EQ(about(nullptr, c, may_sixth()),
            "Morvish: 0.10.0\n"
            "System: macos x86_64\n"
            "Saved: 2024-05-06T07:08:09Z\n"
            "Settings window: can open\n"
            "Start at login: not offered (a development run)\n"
            "State: not known (Morvish hadn't started its uploader)\n");
}

TEST(SupportAbout, EveryFactOfASnapshot) {
  using namespace agent::service;
  auto c = context();
  c.window_unavailable = true;
  // A problem string is shown after "off"; in the later case with no problem and the last flag
  // true, it reads as waiting for Applications.
  c.start_at_login = start_at_login::LoginStatus{false, "can't write", false};
  Snapshot s;
  s.account = Account::SignedIn{"Tester", true};
  s.upload = Upload::Active{"WoWCombatLog.txt", 100};
  s.folder = Folder::Logs{"/games/_retail_/Logs", agent::wow_folder::Source::usual()};
  s.addon = agent::addon::Status{agent::addon::Status::NotInstalled{}};
  s.addon_offer = AddonOffer::Declined;
  s.archiving = true;
  agent::character_data::Status cd;
  cd.sharing = true;
  cd.files = 1;
  s.character_data = cd;
  std::string text = about(&s, c, may_sixth());
  EXPECT_NE(text.find("Settings window: can't open (see the log)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Start at login: off (problem: can't write)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("State: state: signed in; uploading sending WoWCombatLog.txt; logs folder found\n"),
            std::string::npos)
      << text;
  // This line appears only when signed in; after the sign-out below it is absent.
  EXPECT_NE(text.find("Sign-in: checked with the server\n"), std::string::npos);
  // The source wording between "found: " and the combat-log note is left unpinned.
  EXPECT_NE(text.find("Logs folder: /games/_retail_/Logs (found: "), std::string::npos) << text;
  EXPECT_NE(text.find("; with a combat log)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Morvish addon: not installed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Morvish addon offer: turned down\n"), std::string::npos);
  EXPECT_NE(text.find("Tidy up old combat logs: on\n"), std::string::npos);
  EXPECT_NE(text.find("Check the game's set-up: off\n"), std::string::npos);
  // The account-file count picks singular or plural: 1 account file, 3 account files.
  EXPECT_NE(text.find("Share my character data: on (1 account file)\n"), std::string::npos);

  s.account = Account::SignedOut{};
  s.folder = Folder::NoLogsYet{"/mine/Logs", std::nullopt};
  // Without an addon status the text says there was no game folder to look in.
  s.addon.reset();
  // While the offer is only pending, no offer line is written.
  s.addon_offer = AddonOffer::Offered;
  s.character_data->files = 3;
  s.character_data->sharing = false;
  c.start_at_login = start_at_login::LoginStatus{false, std::nullopt, true};
  text = about(&s, c, may_sixth());
  EXPECT_EQ(text.find("Sign-in:"), std::string::npos);
  EXPECT_NE(text.find("Start at login: waits until Morvish is in Applications\n"), std::string::npos);
  EXPECT_NE(text.find("Logs folder: /mine/Logs (chosen in Morvish; no combat log yet)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Morvish addon: no game folder to look in\n"), std::string::npos);
  EXPECT_EQ(text.find("Morvish addon offer"), std::string::npos);
  EXPECT_NE(text.find("Share my character data: off (3 account files)\n"), std::string::npos);

  s.folder = Folder::NotFound{};
  // A missing folder reduces the line to "not found".
  EXPECT_NE(about(&s, c, may_sixth()).find("Logs folder: not found\n"), std::string::npos);
}

}  // namespace
}  // namespace tray::support

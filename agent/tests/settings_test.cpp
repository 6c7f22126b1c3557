/*
 * Tests the settings module: save_to and save_in write settings.json, load_from reads it back,
 * remove deletes it and dir finds the folder. Written bytes are compared with what Python's
 * json.dumps(indent=2, ensure_ascii=False) prints for the same data, then read back and saved
 * again to check the round trip. Failures come back as SettingsError alternatives (Unreadable, Io,
 * Encode, NoConfigFolder), and their display() text is checked word for word. Some tests change
 * the process umask or MORVISH_CONFIG_DIR and put them back before asserting.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

#include "credentials.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using agent::json_io::Json;
using agent::settings::AddonConsent;
using agent::settings::Settings;
using agent::settings::SettingsError;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

namespace agent::settings {
// Lets gtest print a SettingsError through display() in failure messages instead of as raw bytes.
void PrintTo(const SettingsError& e, std::ostream* os) { *os << e.display(); }
}  // namespace agent::settings

namespace {

// What Python's json module writes for a Python literal, with the house's
// final line feed: the reference for the file's exact layout.
std::string python_dump(const std::string& literal) {
  // The literal goes to a file and is eval'd by python3, so python3 must be on PATH; print
  // supplies the one final line feed.
  TempDir tmp;
  write_file(tmp / "data.py", literal);
  int status = -1;
  std::string out = run_shell(
      "python3 -c 'import json,sys; print(json.dumps(eval(open(sys.argv[1], encoding=\"utf-8\").read()), "
      "indent=2, ensure_ascii=False))' " +
          (tmp / "data.py").string(),
      &status);
  EXPECT_EQ(status, 0) << literal;
  return out;
}

// Only for literals known to be valid JSON: value() on a failed parse doesn't hand back a Json.
Json parse(const char* text) { return agent::json_io::parse_strict(text).value(); }

// The Python literals use True/False/None and list keys in the order the writer must produce.
TEST(Settings, FileIsByteForByteWhatPythonWrites) {
  struct Case {
    const char* name;
    std::function<Settings()> settings;
    const char* python;  // the same data, keys in the order the file must have
  };
  const Case cases[] = {
      {"the five-line example",
       [] {
         Settings s;
         s.logs_folder = "/Users/zoë/World of Warcraft/_retail_/Logs";
         s.upload_paused = true;
         s.other["later"] = Json("kept");
         return s;
       },
       R"({"logs_folder": "/Users/zoë/World of Warcraft/_retail_/Logs", "upload_paused": True, "later": "kept"})"},
      {"every known key, in order",
       [] {
         Settings s;
         s.logs_folder = "/g/Logs";
         s.upload_paused = true;
         s.start_at_login_applied = true;
         // UINT64_MAX must be written exactly as 18446744073709551615, which a round trip through
         // double would not give.
         s.archive_after_minutes = 18446744073709551615u;
         s.welcomed = true;
         s.setup_check = true;
         s.share_character_data = false;
         s.addon_consent = AddonConsent{2, "2024-05-01", "2024-06-30"};
         s.addon_declined = true;
         return s;
       },
       R"({"logs_folder": "/g/Logs", "upload_paused": True, "start_at_login_applied": True,
           "archive_after_minutes": 18446744073709551615, "welcomed": True, "setup_check": True,
           "share_character_data": False,
           "addon_consent": {"revision": 2, "agreed_on": "2024-05-01", "withdrawn_on": "2024-06-30"},
           "addon_declined": True})"},
      {"false booleans and unset options are left out",
       [] {
         Settings s;
         // An option set to 0 or false is still written, unlike a plain boolean that is false.
         // Compare share_character_data false in the case above, which appears as False.
         s.archive_after_minutes = 0;
         s.share_character_data = true;
         s.addon_consent = AddonConsent{2, "2024-05-01", std::nullopt};
         return s;
       },
       R"({"archive_after_minutes": 0, "share_character_data": True,
           "addon_consent": {"revision": 2, "agreed_on": "2024-05-01"}})"},
      {"escaping: only what JSON requires",
       [] {
         Settings s;
         s.logs_folder = std::string("q\"b\\s/t\tn\nr\rb\bf\f\x01\x1f\x7f é 😀 \u2028");
         return s;
       },
       R"({"logs_folder": "q\"b\\s/t\tn\nr\rb\bf\f\x01\x1f\x7f é 😀 \u2028"})"},
      {"unknown keys after the known ones, sorted at every depth",
       [] {
         Settings s;
         s.welcomed = true;
         // Keys sort by code point: "Z" < "a" < "b" < "é" inside zeta, and "Beta" < "alpha" <
         // "zeta" < "é" at the top. Numbers must print as Python does, e.g. 1e100 as 1e+100.
         s.other["zeta"] = parse(R"({"b": [1, {"y": null, "x": -3}], "a": {}, "é": [], "Z": 1.5})");
         s.other["é"] = Json(true);
         s.other["alpha"] = Json("x");
         s.other["Beta"] = parse("[[], {}, 1e100, -0.25, 12345678901234]");
         return s;
       },
       R"({"welcomed": True, "Beta": [[], {}, 1e100, -0.25, 12345678901234], "alpha": "x",
           "zeta": {"Z": 1.5, "a": {}, "b": [1, {"x": -3, "y": None}], "é": []}, "é": True})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // save_to writes into an existing folder and returns the file's path.
    auto path = agent::settings::save_to(tmp.path(), c.settings());
    ASSERT_TRUE(path.has_value()) << path.error().display();
    EXPECT_EQ(*path, tmp / "settings.json");
    std::string written = read_file(*path);
    EXPECT_EQ(written, python_dump(c.python));

    // And it reads back to the same settings and the same bytes.
    auto loaded = agent::settings::load_from(tmp.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // Loading must rebuild equal settings, and saving those again must give identical bytes.
    EXPECT_EQ(*loaded, c.settings());
    ASSERT_TRUE(agent::settings::save_to(tmp.path(), *loaded).has_value());
    EXPECT_EQ(read_file(*path), written);
  }
}

// Exact layout: two-space indent, no spaces before line ends, one final line feed and nothing
// after it.
TEST(Settings, FiveLineExampleAndNoTrailingBlanks) {
  TempDir tmp;
  Settings s;
  s.logs_folder = "/g/Logs";
  s.upload_paused = true;
  s.other["x"] = Json(1);
  ASSERT_TRUE(agent::settings::save_to(tmp.path(), s).has_value());
  EXPECT_EQ(read_file(tmp / "settings.json"),
            "{\n  \"logs_folder\": \"/g/Logs\",\n  \"upload_paused\": true,\n  \"x\": 1\n}\n");
}

// The keys come in mixed order, and "dup" is an unknown key given twice. The three unknown keys
// are zeta, alpha and dup; upload_paused false is a default and is dropped on save.
TEST(Settings, UnknownKeysSurviveAndMoveAfterTheKnownOnes) {
  TempDir tmp;
  write_file(tmp / "settings.json", R"({
    "zeta": {"b": 1, "a": 2},
    "welcomed": true,
    "alpha": "text",
    "dup": 1,
    "upload_paused": false,
    "dup": [2]
  })");
  auto loaded = agent::settings::load_from(tmp.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(loaded->welcomed);
  EXPECT_EQ(loaded->other.size(), 3u);
  EXPECT_EQ(loaded->other.at("dup"), parse("[2]"));  // an unknown key repeated keeps its last value

  loaded->setup_check = true;  // a change made the way the service makes it
  ASSERT_TRUE(agent::settings::save_to(tmp.path(), *loaded).has_value());
  // Known keys come first in their fixed order (welcomed before setup_check), then unknown keys
  // sorted, with zeta's members sorted too.
  EXPECT_EQ(read_file(tmp / "settings.json"),
            "{\n"
            "  \"welcomed\": true,\n"
            "  \"setup_check\": true,\n"
            "  \"alpha\": \"text\",\n"
            "  \"dup\": [\n    2\n  ],\n"
            "  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n"
            "}\n");
}

// Objects compare as equal whatever the order of their members, even inside arrays. A changed
// value or an extra member makes them differ, and a non-empty `other` is not the default.
TEST(Settings, EqualityIgnoresTheOrderOfMembers) {
  Settings a, b;
  a.other["k"] = parse(R"({"x": [{"p": 1, "q": 2}], "y": 1})");
  b.other["k"] = parse(R"({"y": 1, "x": [{"q": 2, "p": 1}]})");
  EXPECT_EQ(a, b);
  b.other["k"] = parse(R"({"y": 1, "x": [{"q": 2, "p": 2}]})");
  EXPECT_NE(a, b);
  b = a;
  b.other["k"] = parse(R"({"x": [{"p": 1, "q": 2}], "y": 1, "z": 0})");
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.is_default());
  EXPECT_TRUE(Settings{}.is_default());
}

// The file is read exactly as written: whitespace after the object is allowed, false or null count
// as unset, and logs_folder isn't trimmed. Keys are case-sensitive, so "Welcomed" lands in
// `other`.
TEST(Settings, ReadingRules) {
  // Builds a consent that has no withdrawn date.
  auto consent = [](std::uint32_t revision, const char* on) { return AddonConsent{revision, on, std::nullopt}; };
  struct Case {
    const char* file;
    std::function<void(Settings&)> want;
  };
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {"{}\n \t\r\n", [](Settings&) {}},
      {R"({"upload_paused": false})", [](Settings&) {}},
      {R"({"logs_folder": null, "archive_after_minutes": null, "share_character_data": null, "addon_consent": null})",
       [](Settings&) {}},
      {R"({"archive_after_minutes": 0})", [](Settings& s) { s.archive_after_minutes = 0; }},
      {R"({"archive_after_minutes": 18446744073709551615})", [](Settings& s) { s.archive_after_minutes = UINT64_MAX; }},
      {R"({"share_character_data": false})", [](Settings& s) { s.share_character_data = false; }},
      {R"({"logs_folder": "  /g/Logs/ "})", [](Settings& s) { s.logs_folder = "  /g/Logs/ "; }},
      {R"({"addon_consent": {"agreed_on": "2024-01-02", "revision": 4294967295, "note": 1, "note": 2, "withdrawn_on": null}})",
       [&](Settings& s) { s.addon_consent = consent(4294967295u, "2024-01-02"); }},
      {R"({"Welcomed": true})", [](Settings& s) { s.other["Welcomed"] = Json(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    write_file(tmp / "settings.json", c.file);
    Settings want;
    c.want(want);
    auto loaded = agent::settings::load_from(tmp.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, want);
  }
}

// Each reason is searched for in the message, so an empty reason only checks that the file is
// refused.
TEST(Settings, UnreadableFilesAreRefusedWithTheReason) {
  struct Case {
    const char* file;
    const char* reason;  // part of the reader's message
  };
  // Text after the object is refused, and so are 1e3 (though whole) and 2^64 as "fractions". A
  // repeated known key is refused, while a repeated unknown key keeps its last value.
  const Case cases[] = {
      {"", ""},
      {"[]", "expected an object, found a list"},
      {"{} {}", ""},
      {"{\"welcomed\": true} x", ""},
      {R"({"welcomed": null})", "`welcomed` should be true or false, not null"},
      {R"({"upload_paused": 1})", "`upload_paused` should be true or false, not a number"},
      {R"({"archive_after_minutes": -5})",
       "`archive_after_minutes` should be a whole number of 0 or more, or null, not a negative number"},
      {R"({"archive_after_minutes": 1.5})", "not a fraction"},
      {R"({"archive_after_minutes": 1e3})", "not a fraction"},
      {R"({"archive_after_minutes": 18446744073709551616})", "not a fraction"},
      {R"({"archive_after_minutes": "5"})", "not a string"},
      {R"({"logs_folder": 5})", "`logs_folder` should be a string or null, not a number"},
      {R"({"share_character_data": "yes"})", "`share_character_data` should be true, false or null, not a string"},
      {R"({"logs_folder": "/a", "logs_folder": "/a"})", "duplicate field `logs_folder`"},
      {R"({"welcomed": true, "x": 1, "welcomed": true})", "duplicate field `welcomed`"},
      {R"({"addon_consent": {"revision": 2, "agreed_on": "d", "revision": 2}})",
       "duplicate field `addon_consent.revision`"},
      {R"({"addon_consent": {"revision": 2, "agreed_on": "d"}, "addon_consent": null})",
       "duplicate field `addon_consent`"},
      {R"({"addon_consent": {"revision": 2}})", "`addon_consent` is missing `agreed_on`"},
      {R"({"addon_consent": {"agreed_on": "d"}})", "`addon_consent` is missing `revision`"},
      {R"({"addon_consent": {"revision": 4294967296, "agreed_on": "d"}})", "`addon_consent.revision` should be"},
      {R"({"addon_consent": {"revision": 2, "agreed_on": null}})", "`addon_consent.agreed_on` should be a string"},
      {R"({"addon_consent": []})", "`addon_consent` should be an object, not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    write_file(tmp / "settings.json", c.file);
    auto loaded = agent::settings::load_from(tmp.path());
    ASSERT_FALSE(loaded.has_value());
    // get_if yields a pointer to that alternative, or null when the error is another kind.
    auto* unreadable = loaded.error().get_if<SettingsError::Unreadable>();
    ASSERT_NE(unreadable, nullptr) << loaded.error().display();
    EXPECT_EQ(unreadable->path, tmp / "settings.json");
    EXPECT_NE(unreadable->message.find(c.reason), std::string::npos) << unreadable->message;
    // The message names the file, the reader's reason and the command that clears the folder
    // setting.
    EXPECT_EQ(loaded.error().display(), (tmp / "settings.json").string() +
                                            " isn't a settings file this agent can read (" + unreadable->message +
                                            "): fix it, or run morvish-agent folder --clear");
    // A refused file must not be rewritten or removed.
    EXPECT_EQ(read_file(tmp / "settings.json"), c.file);  // left as it is
  }
}

// A byte that isn't UTF-8 is an Io error with EILSEQ, not an Unreadable file. display() then shows
// the path and the system's text for that error.
TEST(Settings, FilesThatCantBeReadAsTextAreIoErrors) {
  TempDir tmp;
  write_file(tmp / "settings.json", "{\"logs_folder\": \"\xff\"}");
  auto loaded = agent::settings::load_from(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  auto* io = loaded.error().get_if<SettingsError::Io>();
  ASSERT_NE(io, nullptr) << loaded.error().display();
  EXPECT_EQ(io->path, tmp / "settings.json");
  EXPECT_EQ(io->error, std::errc::illegal_byte_sequence);
  EXPECT_EQ(loaded.error().display(),
            (tmp / "settings.json").string() + ": Invalid or incomplete multibyte or wide character");

  fs::remove(tmp / "settings.json");
  // A folder named settings.json gives is_a_directory.
  fs::create_directory(tmp / "settings.json");
  loaded = agent::settings::load_from(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  auto* io2 = loaded.error().get_if<SettingsError::Io>();
  ASSERT_NE(io2, nullptr);
  EXPECT_EQ(io2->path, tmp / "settings.json");
  EXPECT_EQ(io2->error, std::errc::is_a_directory);

  // A folder that doesn't exist reads as the defaults, not as an error.
  auto missing = agent::settings::load_from(tmp / "nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->is_default());
}

// Saving defaults deletes the file and creates no folders, yet still returns the path.
TEST(Settings, DefaultSettingsRemoveTheFileAndCreateNothing) {
  TempDir tmp;
  fs::path folder = tmp / "morvish/agent";
  auto path = agent::settings::save_in(folder, Settings{});
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, folder / "settings.json");
  EXPECT_FALSE(fs::exists(tmp / "morvish"));

  Settings s;
  s.other["only"] = parse("{}");
  // A lone unknown key is not default, so save_to writes the file, creating the missing folders.
  ASSERT_TRUE(agent::settings::save_to(folder, s).has_value());
  EXPECT_EQ(read_file(folder / "settings.json"), "{\n  \"only\": {}\n}\n");

  // A file holding only defaults reads as the defaults and saved back goes.
  write_file(folder / "settings.json", R"({"upload_paused": false})");
  auto loaded = agent::settings::load_from(folder);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->is_default());
  // Saving settings that read as default removes the file but leaves the folder.
  ASSERT_TRUE(agent::settings::save_to(folder, *loaded).has_value());
  EXPECT_FALSE(fs::exists(folder / "settings.json"));
  EXPECT_TRUE(fs::is_directory(folder));

  // remove reports true only when it deleted a file.
  EXPECT_EQ(agent::settings::remove(folder / "settings.json"), false);
  write_file(folder / "settings.json", "{}");
  EXPECT_EQ(agent::settings::remove(folder / "settings.json"), true);
  EXPECT_EQ(agent::settings::remove(folder / "settings.json"), false);
}

// A 022 umask would give 0755 and 0644, so the 0700 and 0600 checks show the modes are set on
// purpose. Folders above the product folder keep the ordinary mode.
TEST(Settings, SavingMakesThePrivateFoldersAndFile) {
  TempDir tmp;
  fs::path folder = tmp / ".local/share/morvish/agent";
  Settings s;
  s.welcomed = true;
  mode_t old_umask = ::umask(022);
  std::optional<std::string> old_config;
  if (const char* v = std::getenv("MORVISH_CONFIG_DIR")) old_config = v;
  unsetenv("MORVISH_CONFIG_DIR");
  auto path = agent::settings::save_in(folder, s);
  // The environment and umask are restored before any ASSERT, which would return early and leave
  // them changed.
  if (old_config) setenv("MORVISH_CONFIG_DIR", old_config->c_str(), 1);
  ::umask(old_umask);
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);  // the product folder
  EXPECT_EQ(mode_of(tmp / ".local/share"), 0755u);
  EXPECT_EQ(read_file(*path), "{\n  \"welcomed\": true\n}\n");
}

// A logs path holding a byte that isn't UTF-8 can't be encoded, so the save fails before touching
// the file.
TEST(Settings, FailedSavesKeepThePreviousFile) {
  TempDir tmp;
  Settings s;
  s.welcomed = true;
  ASSERT_TRUE(agent::settings::save_to(tmp.path(), s).has_value());
  const std::string before = read_file(tmp / "settings.json");

  Settings bad = s;
  bad.logs_folder = fs::path("/g/\xff/Logs");
  auto saved = agent::settings::save_to(tmp.path(), bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "can't write the settings: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(tmp / "settings.json"), before);

  // A folder in the way of the file, whether writing or removing it.
  fs::create_directories(tmp / "blocked/settings.json/inside");
  // Settings{} takes the removing path, while s takes the writing path; both hit the folder in the
  // way.
  for (const Settings& attempt : {s, Settings{}}) {
    saved = agent::settings::save_to(tmp / "blocked", attempt);
    ASSERT_FALSE(saved.has_value());
    auto* blocked = saved.error().get_if<SettingsError::Io>();
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->error, std::errc::is_a_directory);
    EXPECT_EQ(saved.error().display(), (tmp / "blocked/settings.json").string() + ": Is a directory");
  }
  // A file in the way of the folder.
  write_file(tmp / "plain", "x");
  // A plain file sits where a folder is needed. The Io error names the folder, and the file keeps
  // its contents.
  saved = agent::settings::save_to(tmp / "plain/agent", s);
  ASSERT_FALSE(saved.has_value());
  auto* io = saved.error().get_if<SettingsError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, tmp / "plain/agent");
  EXPECT_EQ(read_file(tmp / "plain"), "x");
}

// dir() appends "agent" to MORVISH_CONFIG_DIR. The variable is restored before the check so a
// failure doesn't leak it.
TEST(Settings, DirFollowsTheAgentFolder) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("MORVISH_CONFIG_DIR")) old = v;
  setenv("MORVISH_CONFIG_DIR", "/tmp/x", 1);
  auto folder = agent::settings::dir();
  if (old) setenv("MORVISH_CONFIG_DIR", old->c_str(), 1);
  else unsetenv("MORVISH_CONFIG_DIR");
  EXPECT_EQ(folder.value(), fs::path("/tmp/x/agent"));
  // Display texts of the two errors that carry no path.
  EXPECT_EQ(SettingsError(SettingsError::NoConfigFolder{}).display(),
            "no config folder on this system: set MORVISH_CONFIG_DIR");
  EXPECT_EQ(SettingsError(SettingsError::Encode{"why"}).display(), "can't write the settings: why");
}

}  // namespace

/*
 * Tests the upload names file, a JSON list of session, key text, log name and optional stored byte
 * count, which is read leniently and written with a fixed layout and owner-only permissions. Names
 * holds the list in memory. note writes a new entry at once, while set_stored_of only marks a
 * change; keep_if_due writes that change 30 seconds after the last write on FakeClock, and the
 * next note, keep or the destructor writes it sooner. Failed writes turn into notices, reported
 * once until a write succeeds. fully_stored and read_key turn entries back into numeric keys with
 * their byte counts.
 */
#include "upload/names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using agent::upload::Named;
using agent::upload::Names;
using agent::upload::NamesFile;
using agent::upload::Notice;
using testing_support::FakeClock;
using testing_support::TempDir;
using namespace std::chrono_literals;

// key_a's hex text starts with zeros and key_b has its top bits set, so both sides of the 16-digit
// zero-padded form get exercised.
constexpr std::uint64_t key_a = 0x00ab'cdef'0123'4567;
constexpr std::uint64_t key_b = 0xffff'0000'ffff'0000;

// Builds file text for count entries numbered from `from`, all in one session. Entry i has key i,
// name "L<i>.txt" and stored value i.
std::string entries_text(int from, int count, std::string_view session) {
  std::string text = "{\"uploads\":[";
  for (int i = from; i < from + count; ++i) {
    if (i != from) text += ",";
    text += fmt::format(R"({{"session":"{}","file":"{:016x}","name":"L{}.txt","stored":{}}})", session, i, i, i);
  }
  return text + "]}";
}

// Keys are written in the order session, file, name, stored, with a two-space indent and a final
// newline. An entry whose stored value is unknown has no "stored" key at all, rather than null.
TEST(UploadNamesFile, WrittenFormKeepsKeyOrderAndLeavesOutUnknownValues) {
  NamesFile names{{{"s1", agent::upload::key_text(key_a), "WoWCombatLog.txt", 1234},
                   {"s1", agent::upload::key_text(1), "L.txt", std::nullopt}}};
  EXPECT_EQ(agent::upload::names_text(names).value(),
            "{\n"
            "  \"uploads\": [\n"
            "    {\n"
            "      \"session\": \"s1\",\n"
            "      \"file\": \"00abcdef01234567\",\n"
            "      \"name\": \"WoWCombatLog.txt\",\n"
            "      \"stored\": 1234\n"
            "    },\n"
            "    {\n"
            "      \"session\": \"s1\",\n"
            "      \"file\": \"0000000000000001\",\n"
            "      \"name\": \"L.txt\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(agent::upload::names_text(NamesFile{}).value(), "{\n  \"uploads\": []\n}\n");
}

// Reading is lenient: unknown keys are ignored, a null "stored" means unknown, and a number too
// large for 64 bits is read as UINT64_MAX. In the other rows nothing is read. Those rows cover a
// missing or non-list "uploads", a field of the wrong type, a negative or quoted count, a repeated
// key that is read, trailing text, and empty input.
TEST(UploadNamesFile, ReadingRules) {
  TempDir dir;
  auto path = dir / "uploads.json";
  struct Case {
    std::string text;
    std::vector<Named> entries;
  };
  const Case cases[] = {
      {R"({"uploads":[{"session":"s","file":"zz","name":"n","stored":null,"extra":1}],"more":true})",
       {{"s", "zz", "n", std::nullopt}}},
      {R"({"uploads":[{"session":"s","file":"01","name":"n","stored":99999999999999999999}]})",
       {{"s", "01", "n", UINT64_MAX}}},
      {R"({"uploads":[]})", {}},
      {R"({"other":[]})", {}},                                       // no "uploads"
      {R"({"uploads":{}})", {}},                                     // not a list
      {R"({"uploads":[{"session":"s","file":"01"}]})", {}},          // no "name"
      {R"({"uploads":[{"session":"s","file":1,"name":"n"}]})", {}},  // a number for "file"
      {R"({"uploads":[{"session":"s","file":"01","name":"n","stored":-1}]})", {}},
      {R"({"uploads":[{"session":"s","file":"01","name":"n","stored":"5"}]})", {}},
      {R"({"uploads":[],"uploads":[]})", {}},  // a repeated key
      {R"({"uploads":[{"session":"s","session":"t","file":"01","name":"n"}]})", {}},
      {R"({"uploads":[{"session":"s","file":"01","name":"n","stored":1,"stored":2}]})", {}},
      // Keys that aren't read may repeat, at any depth.
      {R"({"uploads":[{"session":"s","file":"01","name":"n","x":1,"x":{"y":1,"y":2}}],"more":1,"more":2})",
       {{"s", "01", "n", std::nullopt}}},
      {R"({"uploads":[]} trailing)", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The same path is overwritten for each case, so each row is read on its own.
    testing_support::write_file(path, c.text);
    EXPECT_EQ(agent::upload::read_names(path).uploads, c.entries) << c.text;
  }
  EXPECT_EQ(agent::upload::read_names(dir / "missing.json").uploads, std::vector<Named>{});
  EXPECT_EQ(agent::upload::read_names(dir.path()).uploads, std::vector<Named>{});  // a folder
}

// fully_stored keeps only entries that have a stored value and whose file text reads as a key, in
// file order. "zz", the entry without a value and the 17-digit key are left out. Upper-case hex, a
// leading plus and extra leading zeros are accepted, and the same key in two sessions appears
// twice.
TEST(UploadNamesFile, FullyStoredGivesEveryEntryWithAValueAndAReadableKey) {
  TempDir dir;
  auto path = dir / "uploads.json";
  testing_support::write_file(path, R"({"uploads":[
    {"session":"s1","file":"00abcdef01234567","name":"L.txt","stored":10},
    {"session":"s1","file":"zz","name":"Z.txt","stored":11},
    {"session":"s1","file":"0000000000000002","name":"N.txt"},
    {"session":"s2","file":"00ABCDEF01234567","name":"L.txt","stored":20},
    {"session":"s2","file":"+ff","name":"P.txt","stored":30},
    {"session":"s2","file":"10000000000000000","name":"O.txt","stored":40},
    {"session":"s2","file":"00000000000000000001","name":"Q.txt","stored":50}]})");
  EXPECT_EQ(agent::upload::fully_stored(path),
            (std::vector<agent::upload::KeyStored>{{key_a, 10}, {key_a, 20}, {0xff, 30}, {1, 50}}));
  EXPECT_TRUE(agent::upload::fully_stored(dir / "missing.json").empty());
}

// read_key reads hex in either case, with at most one leading plus and any number of leading
// zeros. It refuses a value beyond 64 bits, a "0x" prefix, spaces, a minus and empty text.
TEST(UploadNamesFile, ReadKeyTable) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> key;
  };
  const Case cases[] = {
      {"00abcdef01234567", key_a},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"+1", 1},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"zz", std::nullopt},
      {" 1", std::nullopt},
      {"10000000000000000", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::upload::read_key(c.text), c.key) << c.text;
  // key_text pads to 16 hex digits, so zero becomes sixteen zeros.
  EXPECT_EQ(agent::upload::key_text(0), "0000000000000000");
}

// The names file sits in a subfolder that doesn't exist yet, so tests can watch Names make it.
// notices collects whatever Names reports.
struct UploadNames : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::filesystem::path path = dir / "agent" / "uploads.json";
  std::vector<Notice> notices;

  NamesFile on_disk() { return agent::upload::read_names(path); }
};

TEST_F(UploadNames, NotingANewNameWritesAtOnceIntoAPrivateFolder) {
  Names names(path, clock);
  // Constructing Names writes nothing; the file appears only with the first note.
  EXPECT_FALSE(std::filesystem::exists(path));
  names.note("s1", key_a, "WoWCombatLog.txt", notices);
  EXPECT_EQ(on_disk().uploads, (std::vector<Named>{{"s1", "00abcdef01234567", "WoWCombatLog.txt", std::nullopt}}));
  // The folder is made owner-only and the file gets mode 0600, so no other user can read the log
  // names.
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(), std::filesystem::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write done by note leaves nothing pending, and nothing was reported.
  EXPECT_FALSE(names.changed());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(names.name_of("s1", key_a), "WoWCombatLog.txt");
  EXPECT_EQ(names.name_of("s2", key_a), std::nullopt);
  EXPECT_EQ(names.name_of("s1", key_b), std::nullopt);

  // The same entry again changes nothing and writes nothing.
  std::filesystem::remove(path);
  names.note("s1", key_a, "WoWCombatLog.txt", notices);
  // The file was removed first, so its staying gone proves the repeated note wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(path));
  // A later entry of the same session and key is the one looked up.
  names.note("s1", key_a, "Renamed.txt", notices);
  EXPECT_EQ(names.name_of("s1", key_a), "Renamed.txt");
  // A new name appends a second entry rather than replacing the first, and name_of returns the
  // later one.
  EXPECT_EQ(on_disk().uploads.size(), 2u);
}

// Starting from a full file of 256 entries, one note drops the oldest so the newest 256 remain. L0
// goes, L1 becomes first and the new entry is last.
TEST_F(UploadNames, KeepsTheNewest256) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, entries_text(0, 256, "old"));
  Names names(path, clock);
  ASSERT_EQ(names.entries().size(), 256u);
  names.note("new", key_b, "L.txt", notices);
  auto kept = on_disk().uploads;
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().name, "L1.txt");
  EXPECT_EQ(kept.back(), (Named{"new", "ffff0000ffff0000", "L.txt", std::nullopt}));
}

// set_stored_of marks a change but waits 30 seconds from the last write. The note writes at 0 s,
// so at 29 s nothing is due. At 30 s keep_if_due writes the latest value, 200, and the 100 set
// earlier never reaches the file.
TEST_F(UploadNames, ValuesReachTheFileThrottled) {
  Names names(path, clock);
  names.note("s1", key_a, "L.txt", notices);  // written at once
  names.set_stored_of("s1", key_a, "L.txt", 100);
  EXPECT_TRUE(names.changed());
  EXPECT_FALSE(names.due());
  names.keep_if_due(notices);
  EXPECT_EQ(on_disk().uploads[0].stored, std::nullopt);

  clock.advance(29s);
  names.set_stored_of("s1", key_a, "L.txt", 200);
  EXPECT_FALSE(names.due());
  clock.advance(1s);
  EXPECT_TRUE(names.due());
  names.keep_if_due(notices);
  EXPECT_EQ(on_disk().uploads[0].stored, 200u);
  EXPECT_FALSE(names.changed());

  // A new entry writes the values gathered meanwhile at once.
  names.set_stored_of("s1", key_a, "L.txt", 300);
  names.note("s1", key_b, "M.txt", notices);
  EXPECT_EQ(on_disk().uploads[0].stored, 300u);

  // The same value again is no change; no matching entry is no change.
  names.set_stored_of("s1", key_a, "L.txt", 300);
  // The same session and key under another name doesn't match, so setting a value needs all three
  // to agree.
  names.set_stored_of("s1", key_a, "Other.txt", 5);
  names.set_stored_of("s2", key_a, "L.txt", 5);
  EXPECT_FALSE(names.changed());
  EXPECT_TRUE(notices.empty());
}

// Setting no value clears the stored value of every entry with that key, whatever the session or
// name, and makes the list due at once instead of after the wait.
TEST_F(UploadNames, ClearingAKeyIsWrittenAtTheNextIdleStep) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, R"({"uploads":[
    {"session":"s1","file":"00abcdef01234567","name":"L.txt","stored":10},
    {"session":"s2","file":"00abcdef01234567","name":"K.txt","stored":20},
    {"session":"s2","file":"ffff0000ffff0000","name":"M.txt","stored":30}]})");
  Names names(path, clock);
  names.note("s3", key_b, "N.txt", notices);                // a write just now
  names.set_stored_of("s3", key_b, "N.txt", std::nullopt);  // M.txt loses its value
  EXPECT_TRUE(names.due());

  // The session and name given don't narrow the clear: both key_a entries lose their values, the
  // one in s1 and the one in s2.
  names.set_stored_of("s1", key_a, "", std::nullopt);
  names.keep_if_due(notices);
  auto kept = on_disk().uploads;
  EXPECT_EQ(kept[0].stored, std::nullopt);
  EXPECT_EQ(kept[1].stored, std::nullopt);
  EXPECT_EQ(kept[2].stored, std::nullopt);

  // Clearing a key that has no values changes nothing.
  names.set_stored_of("s1", key_a, "L.txt", std::nullopt);
  EXPECT_FALSE(names.changed());
  EXPECT_FALSE(names.due());
}

// Repeated keys that nothing reads don't make the file unreadable, so the existing entry and its
// value survive the rewrite triggered by the new note.
TEST_F(UploadNames, AKeyRepeatedWhereNothingReadsItLosesNoEntryNorValue) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, R"({"uploads": [
    {"session": "s1", "file": "00abcdef01234567", "name": "a.txt", "stored": 500, "note": 1, "note": 2}
  ]})");
  EXPECT_EQ(agent::upload::fully_stored(path), (std::vector<agent::upload::KeyStored>{{key_a, 500}}));
  {
    Names names(path, clock);
    // Names goes out of scope at the closing brace; the note has already written.
    names.note("s1", key_b, "b.txt", notices);
  }
  EXPECT_EQ(on_disk().uploads, (std::vector<Named>{{"s1", "00abcdef01234567", "a.txt", 500},
                                                   {"s1", agent::upload::key_text(key_b), "b.txt", std::nullopt}}));
}

// An existing file that reads as empty is overwritten by the next write with only the entries
// noted since.
TEST_F(UploadNames, AnUnreadableFileIsReplacedByTheNewEntriesOnly) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, R"({"not uploads":[{"session":"s","file":"01","name":"n"}]})");
  Names names(path, clock);
  EXPECT_TRUE(names.entries().empty());
  names.note("s1", key_a, "L.txt", notices);
  EXPECT_EQ(on_disk().uploads, (std::vector<Named>{{"s1", "00abcdef01234567", "L.txt", std::nullopt}}));
}

// Entries are kept by their text, so one whose file text isn't a key is written back unchanged
// even though fully_stored skips it.
TEST_F(UploadNames, EntriesAreMatchedByTheirText) {
  std::filesystem::create_directories(path.parent_path());
  testing_support::write_file(path, R"({"uploads":[{"session":"s1","file":"zz","name":"Z.txt","stored":4}]})");
  Names names(path, clock);
  names.note("s1", key_a, "L.txt", notices);
  EXPECT_EQ(on_disk().uploads.front(), (Named{"s1", "zz", "Z.txt", 4}));
  EXPECT_TRUE(agent::upload::fully_stored(path).empty());
}

// A folder in the way makes every write fail. The notice appears once across two notes and a keep,
// and the entries stay in memory. After one successful keep, the next failure is reported again.
TEST_F(UploadNames, AFailedWriteIsReportedOnceUntilOneSucceeds) {
  const std::string notice = fmt::format(
      "couldn't keep {} (Is a directory): a log renamed later may go up again after a restart", path.string());
  Names names(path, clock);
  std::filesystem::create_directories(path);  // a folder in the way of the file
  names.note("s1", key_a, "L.txt", notices);
  names.note("s1", key_b, "M.txt", notices);
  // keep writes whatever is pending, whether or not it is due yet.
  names.keep(notices);
  EXPECT_EQ(notices, (std::vector<Notice>{Notice::Info{notice}}));
  EXPECT_EQ(names.entries().size(), 2u);  // kept in memory

  std::filesystem::remove(path);
  names.keep(notices);
  EXPECT_EQ(on_disk().uploads.size(), 2u);
  // The successful write adds no notice of its own, but it lets the next failure be reported
  // again.
  EXPECT_EQ(notices.size(), 1u);

  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  names.note("s2", key_a, "L.txt", notices);
  EXPECT_EQ(notices, (std::vector<Notice>{Notice::Info{notice}, Notice::Info{notice}}));
}

// A file where the folder should go makes creating the folder fail, reported in the same notice
// text with the system's reason.
TEST_F(UploadNames, AFolderThatCantBeMadeIsReported) {
  testing_support::write_file(dir / "agent", "a file where the folder goes");
  Names names(path, clock);
  names.note("s1", key_a, "L.txt", notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].log_line(),
            fmt::format("couldn't keep {} (Not a directory): a log renamed later may go up again after a restart",
                        path.string()));
}

// Names writes pending changes when it is destroyed. A moved-from Names writes nothing, and so
// does one with no changes, as the removed file staying gone shows.
TEST_F(UploadNames, DroppingWritesWhatChanged) {
  {
    Names names(path, clock);
    names.note("s1", key_a, "L.txt", notices);
    names.set_stored_of("s1", key_a, "L.txt", 77);
    Names moved(std::move(names));  // the moved-from list writes nothing
  }
  EXPECT_EQ(on_disk().uploads[0].stored, 77u);
  {
    Names names(path, clock);
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing changed, nothing written
}

// With no path, nothing touches the disk: keep_if_due just clears the change, and no notices
// appear.
TEST_F(UploadNames, WithoutAPathNamesStayInMemory) {
  Names names(std::nullopt, clock);
  names.note("s1", key_a, "L.txt", notices);
  names.set_stored_of("s1", key_a, "L.txt", 5);
  clock.advance(60s);
  names.keep_if_due(notices);
  EXPECT_EQ(names.entries(), (std::vector<Named>{{"s1", "00abcdef01234567", "L.txt", 5}}));
  EXPECT_FALSE(names.changed());
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

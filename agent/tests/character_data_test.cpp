/*
 * Tests the character data feature end to end: the JSON state file that maps account names to
 * generated version-4 ids and keeps sent records, the helpers that find, stat, read, gzip and hash
 * each account's saved record file, a Task that reads and sends one file, and the Watcher that
 * polls the game's Logs folder and schedules uploads. Fixtures build a temporary game folder and,
 * for the watcher, a FakeClock plus a StandIn HTTP server signed in as user 42, so the test picks
 * every instant and calls poll itself. Uploads run on another thread: a poll starts one, the test
 * waits until due() returns the current instant, and a further poll collects the result. Python's
 * json and the gzip command read the produced files to check them with outside readers.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "character_data/files.h"
#include "character_data/state.h"
#include "character_data/task.h"
#include "character_data/watcher.h"
#include "platform.h"
#include "testing/fake_clock.h"
#include "testing/log_collector.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

namespace {

namespace cd = agent::character_data;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::StandIn;
using testing_support::TempDir;
using testing_support::write_file;
using Instant = cd::Watcher::Instant;
using Kind = cd::Trouble::Kind;

// Lowercase hex only, the version nibble fixed at 4 and the variant nibble one of 8, 9, a or b, so
// an uppercase or braced id fails to match.
const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// What Python's json reads from the state file: the accounts with their ids
// checked as version-4 UUIDs by Python's uuid, and the sent records.
std::string read_by_python(const fs::path& file) {
  TempDir dir;
  // The script asserts each id parses as a version-4 RFC 4122 UUID whose canonical string equals
  // the stored text. It then prints the sorted account names, a bar, and each sent record as
  // user:first eight digest characters:size. With no records the output ends in "| " and a
  // newline, as "Acct | \n" below shows.
  write_file(dir / "read.py",
             "import json, sys, uuid\n"
             "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
             "for account, i in d['ids'].items():\n"
             "    u = uuid.UUID(i)\n"
             "    assert u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == i, i\n"
             "print(' '.join(sorted(d['ids'])), '|', ' '.join('%s:%s:%d' % (s['user'], s['sha256'][:8], s['size'])\n"
             "                                            for s in d['sent']))\n");
  int status = -1;
  // stderr is merged into the output so that a Python traceback appears in the failure message.
  auto out = run_shell("python3 '" + (dir / "read.py").string() + "' '" + file.string() + "' 2>&1", &status);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value; a
  // failing script still returns its text for the caller's comparison to show.
  EXPECT_EQ(status, 0) << out;
  return out;
}

// Server, user, a 64-character digest and size 10 are fixed, so two records built here differ only
// in file id and time.
cd::Sent a_record(std::string file_id, std::uint64_t at = 1700000000) {
  return cd::Sent{"https://api.example", "42", std::move(file_id), std::string(64, 'a'), 10, at};
}

// ---- The state file -------------------------------------------------------------

TEST(CharacterDataState, AMissingFileIsEmptyAndTheFirstIdCreatesIt) {
  TempDir dir;
  const auto agent = dir / "agent";
  // The agent folder doesn't exist yet; load treats the absent file as an empty State, not as an
  // error.
  auto empty = cd::State::load(agent);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(*empty, cd::State{});

  // id_in creates the agent folder and the file on first use, generating and saving an id for the
  // unknown account.
  auto id = cd::State::id_in(agent, "Acct");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
  const auto file = agent / "character-data.json";
  // Pins the exact layout: two-space indent, ids before sent, an empty sent written as [] on one
  // line, and a trailing newline.
  EXPECT_EQ(read_file(file), fmt::format("{{\n  \"ids\": {{\n    \"Acct\": \"{}\"\n  }},\n  \"sent\": []\n}}\n", *id));
  // The folder is 0700 and the file 0600, so only the owner can list or read the ids.
  EXPECT_EQ(mode_of(agent), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_by_python(file), "Acct | \n");

  // Asked again, the same id, and the file isn't written again.
  const auto before = agent::platform::identity(file);
  auto again = cd::State::id_in(agent, "Acct");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  // Equal inodes before and after show the file wasn't replaced by the second call.
  EXPECT_EQ(agent::platform::identity(file)->inode, before->inode);

  // A second account is added to the same file, and the first id is kept beside it.
  auto other = cd::State::id_in(agent, "Other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *id);
  EXPECT_EQ(cd::State::load(agent)->ids, (std::map<std::string, std::string>{{"Acct", *id}, {"Other", *other}}));
  EXPECT_EQ(read_by_python(file), "Acct Other | \n");

  std::set<std::string> made;
  // 500 fresh ids, each checked against the pattern; a duplicate would leave the set smaller than
  // 500.
  for (int i = 0; i < 500; ++i) {
    auto fresh = cd::new_id();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(std::regex_match(*fresh, uuid_v4)) << *fresh;
    made.insert(*fresh);
  }
  EXPECT_EQ(made.size(), 500u);
}

TEST(CharacterDataState, TheFileIsWrittenInItsLayoutAndReadBackByPython) {
  TempDir dir;
  cd::State state;
  state.ids = {{"b", "id-b"}, {"B", "id-B"}, {"\xc3\xa9t\xc3\xa9", "id-e"}};
  state.sent = {a_record("f1"),
                cd::Sent{"https://api.example", "7", "f2", std::string(64, 'b'), 1, 18446744073709551615u}};
  ASSERT_TRUE(state.save(dir.path()).has_value());
  const auto text = read_file(dir / "character-data.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"ids\": {\n"
            "    \"B\": \"id-B\",\n"
            "    \"b\": \"id-b\",\n"
            "    \"\xc3\xa9t\xc3\xa9\": \"id-e\"\n"
            "  },\n"
            "  \"sent\": [\n"
            "    {\n"
            "      \"server\": \"https://api.example\",\n"
            "      \"user\": \"42\",\n"
            "      \"file_id\": \"f1\",\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"size\": 10,\n"
                "      \"at\": 1700000000\n"
                "    },\n"
                "    {\n"
                "      \"server\": \"https://api.example\",\n"
                "      \"user\": \"7\",\n"
                "      \"file_id\": \"f2\",\n"
                "      \"sha256\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "      \"size\": 1,\n"
                "      \"at\": 18446744073709551615\n"
                "    }\n"
                "  ]\n"
                "}\n");
  // Round trip: loading the written text gives back an equal State, the maximal at included.
  EXPECT_EQ(cd::State::load(dir.path()), state);

  // Keys this agent doesn't know are read past and not written back; a
  // missing "ids" or "sent" reads as empty.
  write_file(dir / "character-data.json",
             R"({"other": [1, {"x": null}], "ids": {"A": "id-a"}, "sent": [{"server": "s", "user": "u", )"
             R"("file_id": "f", "sha256": "d", "size": 0, "at": 0, "extra": true}]})");
  auto read = cd::State::load(dir.path());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->ids.at("A"), "id-a");
  // The unknown "extra" key inside the record is read past as well.
  EXPECT_EQ(read->sent, (std::vector<cd::Sent>{{"s", "u", "f", "d", 0, 0}}));
  ASSERT_TRUE(read->save(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "character-data.json").find("other"), std::string::npos);
  // Whitespace around the object is accepted too.
  for (const char* text : {"{}", " {\"ids\": {}} \n", "{\"sent\": []}"}) {
    write_file(dir / "character-data.json", text);
    EXPECT_EQ(cd::State::load(dir.path()), cd::State{}) << text;
  }
  // state_text returns the text save writes; empty containers are written as {} and [] on their
  // key's line.
  EXPECT_EQ(*cd::state_text(cd::State{}), "{\n  \"ids\": {},\n  \"sent\": []\n}\n");
}

TEST(CharacterDataState, ADamagedFileIsRefusedWholeAndNoIdIsLost) {
  const std::string record = R"({"server": "s", "user": "u", "file_id": "f", "sha256": "d", "size": 1, "at": 2})";
  // Each text breaks one rule: a record without at, a negative size, a fractional at, a number
  // where a string belongs, a duplicate key in ids or at the top level, an id that isn't a string,
  // sent or ids of the wrong type, null ids, a non-object in sent, data after the object, a
  // top-level array, truncated JSON and an empty file.
  const std::vector<std::string> damaged = {
      R"({"ids": {"A": "id-a"}, "sent": [{"server": "s", "user": "u", "file_id": "f", "sha256": "d", "size": 1}]})",
      R"({"ids": {"A": "id-a"}, "sent": [{"server": "s", "user": "u", "file_id": "f", "sha256": "d", "size": -1, "at": 2}]})",
      R"({"ids": {"A": "id-a"}, "sent": [{"server": "s", "user": "u", "file_id": "f", "sha256": "d", "size": 1, "at": 2.5}]})",
      R"({"ids": {"A": "id-a"}, "sent": [{"server": 1, "user": "u", "file_id": "f", "sha256": "d", "size": 1, "at": 2}]})",
      R"({"ids": {"A": "id-a", "A": "id-b"}, "sent": []})",
      R"({"ids": {"A": "id-a"}, "sent": [], "sent": []})",
      R"({"ids": {"A": 5}, "sent": []})",
      R"({"ids": {"A": "id-a"}, "sent": {}})",
      R"({"ids": [], "sent": []})",
      R"({"ids": null})",
      R"({"ids": {"A": "id-a"}, "sent": [)" + record + R"(, 7]})",
      R"({"ids": {"A": "id-a"}} {})",
      R"({"ids": {"A": "id-a"}} x)",
      R"([{"ids": {"A": "id-a"}}])",
      R"({"ids": {"A": "id-a")",
      "",
  };
  for (const auto& text : damaged) {
    TempDir dir;
    const auto file = dir / "character-data.json";
    write_file(file, text);
    auto loaded = cd::State::load(dir.path());
    ASSERT_FALSE(loaded.has_value()) << text;
    // All of these come back as the Json kind of StateError, not Io.
    EXPECT_TRUE(loaded.error().is<cd::StateError::Json>()) << text;
    const auto shown = loaded.error().display();
    // The message names the file and its remedy, with the parser's reason inside the parentheses.
    EXPECT_TRUE(shown.starts_with(file.string() + " can't be read (")) << shown;
    EXPECT_TRUE(shown.ends_with("): remove it, and the files are sent again")) << shown;

    // Nothing repairs or rewrites it: the account's id stays in the file.
    auto id = cd::State::id_in(dir.path(), "B");
    // id_in returns the very same error instead of starting an empty state, so no new id replaces
    // the one already in the file.
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), loaded.error());
    // note_in refuses as well, and the file keeps exactly the bytes written.
    EXPECT_FALSE(cd::State::note_in(dir.path(), a_record("f")).has_value());
    EXPECT_EQ(read_file(file), text);
  }

  TempDir dir;
  // The byte \xff can't appear in valid UTF-8, so this fails as an Io error carrying the system's
  // text rather than as a Json error.
  write_file(dir / "character-data.json", "{\"ids\": {\"\xff\": \"x\"}}");
  auto not_utf8 = cd::State::load(dir.path());
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().is<cd::StateError::Io>());
  EXPECT_EQ(not_utf8.error().display(),
            (dir / "character-data.json").string() + ": Invalid or incomplete multibyte or wide character");

  // A folder in the file's place can be neither read nor replaced; a file in
  // the agent folder's place can't hold it.
  fs::remove(dir / "character-data.json");
  fs::create_directories(dir / "character-data.json");
  // load reports the failure to read the folder as the path followed by the system's message.
  EXPECT_EQ(cd::State::load(dir.path()).error().display(), (dir / "character-data.json").string() + ": Is a directory");
  EXPECT_FALSE(cd::State{}.save(dir.path()).has_value());
  write_file(dir / "plain", "x");
  // Here the agent path is a plain file, so nothing can be created below it; the Io error names
  // that path, not the state file inside it.
  auto saved = cd::State{}.save(dir / "plain");
  ASSERT_FALSE(saved.has_value());
  ASSERT_TRUE(saved.error().is<cd::StateError::Io>());
  EXPECT_EQ(saved.error().get_if<cd::StateError::Io>()->path, dir / "plain") << saved.error().display();
}

TEST(CharacterDataState, RecordsReplaceTheirOwnAndKeepTheNewestThousand) {
  cd::State state;
  // f1 for user 42 is recorded at 1 and again at 4, while user 7's f1 at 3 stays a separate
  // record, so records aren't matched on file_id alone.
  state.record(a_record("f1", 1));
  state.record(a_record("f2", 2));
  auto other_user = a_record("f1", 3);
  other_user.user = "7";
  state.record(other_user);
  state.record(a_record("f1", 4));
  ASSERT_EQ(state.sent.size(), 3u);
  EXPECT_EQ(state.sent[0].file_id, "f2");
  EXPECT_EQ(state.sent[1], other_user);
  // Traced: after the four calls the list is f2 (at 2), user 7's f1 (at 3), then 42's f1 (at 4);
  // the older f1 was removed and the newer one appended at the end.
  EXPECT_EQ(state.sent[2], a_record("f1", 4)) << "the newer record replaces the older, last";

  cd::State full;
  // 1001 records f0 to f1000: the oldest, f0, is dropped, leaving f1 first and f1000 last.
  for (int i = 0; i < 1001; ++i) full.record(a_record(fmt::format("f{}", i)));
  ASSERT_EQ(full.sent.size(), 1000u);
  EXPECT_EQ(full.sent.front().file_id, "f1");
  EXPECT_EQ(full.sent.back().file_id, "f1000");

  TempDir dir;
  // note_in loads, records and saves in one call; the second call replaces the first record in the
  // file.
  ASSERT_TRUE(cd::State::note_in(dir.path(), a_record("f1", 1)).has_value());
  ASSERT_TRUE(cd::State::note_in(dir.path(), a_record("f1", 9)).has_value());
  EXPECT_EQ(cd::State::load(dir.path())->sent, (std::vector<cd::Sent>{a_record("f1", 9)}));

  agent::api::CharacterDataStored answer{"f9", "digest", 77, "2026-01-01T00:00:00Z"};
  // stored takes file id, digest and size from the server's answer and at from the given time in
  // whole seconds since the epoch; the answer's timestamp string isn't used.
  EXPECT_EQ(cd::State::stored("https://api.example", "42", answer, agent::clock::System::time_point{} + 1234567s),
            (cd::Sent{"https://api.example", "42", "f9", "digest", 77, 1234567}));
  // A time before the epoch gives 0 rather than wrapping round in the unsigned at.
  EXPECT_EQ(cd::State::stored("s", "u", answer, agent::clock::System::time_point{} - 5s).at, 0u);
}

// ---- The account files ------------------------------------------------------------

// A game folder whose accounts keep the addon's record, and the agent's folder.
struct GameWithAccounts {
  TempDir dir;
  fs::path agent = dir / "agent";
  // The path shape find works from: Logs sits inside _retail_, and the accounts are under
  // WTF/Account beside it.
  fs::path retail = dir / "World of Warcraft" / "_retail_";
  fs::path logs = retail / "Logs";
  int saves = 0;

  // Only Logs is created here; an account's folders appear when save writes its file.
  GameWithAccounts() { fs::create_directories(logs); }

  fs::path file_of(const std::string& account) const {
    return retail / "WTF" / "Account" / account / "SavedVariables" / "Morvish.lua";
  }
  // The game saving the record: each save a second after the last one, so
  // that even the same bytes saved again look changed.
  fs::path save(const std::string& account, std::string_view content) {
    const auto file = file_of(account);
    fs::create_directories(file.parent_path());
    write_file(file, content);
    // The modification time moves ahead by a growing count of seconds; two saves within one
    // timestamp tick would otherwise leave size and time unchanged when the bytes have the same
    // length.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(++saves));
    return file;
  }
};

// A small Lua saved-variables text; only name and gold vary, so a different gold gives different
// content and digest.
std::string record_of(std::string_view name, int gold) {
  return fmt::format(
      "\nMorvishDB = {{\n[\"version\"] = 1,\n[\"characters\"] = {{\n[\"Player-1-0001\"] = {{\n[\"name\"] = \"{}\",\n"
      "[\"gold\"] = {},\n}},\n}},\n}}\n",
      name, gold);
}

TEST(CharacterDataFiles, EachAccountsRecordFileIsFoundInNameOrder) {
  GameWithAccounts game;
  const auto zed = game.save("Zed", "z");
  const auto alpha = game.save("ALPHA#1", "a");
  // A folder named savedvariables is left out of the expected list below.
  game.save("savedvariables", "not an account");
  // An account name with a byte that isn't UTF-8 is still found, shown with that byte replaced by
  // U+FFFD, the bytes EF BF BD.
  game.save("Odd\xff", "o");
  // No Morvish.lua under this account, and at 292 Morvish.lua is a folder; neither is listed.
  fs::create_directories(game.retail / "WTF" / "Account" / "Empty" / "SavedVariables");
  fs::create_directories(game.file_of("Folder"));
  // An account folder that is a symlink isn't listed, though its target holds a record file.
  fs::create_directory_symlink(alpha.parent_path().parent_path(), game.retail / "WTF" / "Account" / "Linked");
  fs::create_directories(game.retail / "WTF" / "Account" / "Target" / "SavedVariables");
  // A record file that is a symlink to another account's file is listed under its own account
  // name.
  fs::create_symlink(zed, game.file_of("Target"));

  // The result is sorted by name, so ALPHA#1 comes first and Zed last.
  EXPECT_EQ(cd::find(game.logs), (std::vector<cd::Found>{{"ALPHA#1", alpha},
                                                         {"Odd\xef\xbf\xbd", game.file_of("Odd\xff")},
                                                         {"Target", game.file_of("Target")},
                                                         {"Zed", zed}}));
  EXPECT_TRUE(cd::find(game.dir / "Logs").empty()) << "no _retail_ folder above";
  EXPECT_TRUE(cd::find(game.dir / "World of Warcraft" / "_RETAIL_" / "Logs").empty()) << "nothing there";

  // stat gives size and modification time, or nullopt when the file is missing.
  auto seen = cd::stat(zed);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size, 1u);
  EXPECT_TRUE(seen->modified);
  EXPECT_EQ(cd::stat(game.file_of("Target")), seen) << "links are followed";
  EXPECT_EQ(cd::stat(game.file_of("Nobody")), std::nullopt);
}

TEST(CharacterDataFiles, AtMostEightMegabytesAreRead) {
  TempDir dir;
  write_file(dir / "exact", std::string(cd::max_file_size, 'x'));
  write_file(dir / "over", std::string(cd::max_file_size + 1, 'x'));
  // The limit is inclusive: a file of exactly max_file_size bytes comes back whole.
  EXPECT_EQ(cd::read(dir / "exact").value_or("").size(), cd::max_file_size);
  // read's error is a plain string: its own text for the size limit, the system's message
  // otherwise.
  auto error_of = [&](const char* name) { return cd::read(dir / name).error(); };
  EXPECT_EQ(error_of("over"), "over 8 MB");
  EXPECT_EQ(error_of("missing"), "No such file or directory");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(error_of("folder"), "Is a directory");
}

TEST(CharacterDataFiles, ContentIsOneGzipStreamThatGzipUndoes) {
  TempDir dir;
  std::string large;
  // Names and gold vary from record to record, yet the text repeats enough to compress far below
  // its size; the loop stops past 3,000,000 bytes.
  for (int i = 0; large.size() < 3'000'000; ++i) large += record_of(fmt::format("Name{}", i * 7919 % 1000), i);
  // Empty, tiny and large inputs, each written out and undone by the gzip command.
  for (const std::string& content : {std::string(), std::string("abc"), large}) {
    auto compressed = cd::gzip(content);
    ASSERT_TRUE(compressed.has_value());
    // 18 bytes is the smallest complete gzip stream, a 10-byte header and an 8-byte trailer, so
    // even empty input yields a full stream.
    ASSERT_GE(compressed->size(), 18u);
    // The gzip magic bytes followed by compression method 8, deflate.
    EXPECT_EQ(compressed->substr(0, 3), "\x1f\x8b\x08");
    write_file(dir / "record.gz", *compressed);
    int status = -1;
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a 3 MB mismatch out of the failure message.
    EXPECT_TRUE(run_shell("gzip -dc '" + (dir / "record.gz").string() + "'", &status) == content);
    EXPECT_EQ(status, 0);
  }
  // The repetitive text has to compress to under a quarter of its size.
  EXPECT_LT(cd::gzip(large)->size(), large.size() / 4);
  // Pins lowercase hex of 64 characters for the well-known digests of "abc" and of the empty
  // string.
  EXPECT_EQ(cd::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cd::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CharacterDataFiles, AFileChangedWhileReadIsLeftForTheNextLook) {
  GameWithAccounts game;
  const auto file = game.save("Acct", "first");
  // before is the stat of the first save; the second save changes both size and time, so it no
  // longer matches what the Task expects.
  const auto before = cd::stat(file);
  game.save("Acct", "second, longer");
  // Nothing is sent, so no server answers here.
  cd::Task task{game.agent,   agent::api::Server("http://127.0.0.1:9", agent::http::Client::Tray),
                "t",          "42",
                "Acct",       file,
                std::nullopt, before};
  // run is called on an rvalue, so the task is consumed by it.
  auto outcome = std::move(task).run();
  // Changed carries the file's stat as it is now, not the stat the Task was given.
  EXPECT_EQ(outcome, cd::Outcome(cd::Outcome::Changed{cd::stat(file)}));
  EXPECT_FALSE(fs::exists(game.agent / "character-data.json")) << "no id is made for it";
}

// ---- The watcher -----------------------------------------------------------------------

// A game with accounts, the stand-in service signed in as user 42, and a
// watcher polled by the test at instants it chooses.
struct Uploads : GameWithAccounts {
  FakeClock clock;
  StandIn stand_in;
  std::string token = stand_in.add_token();
  // 5 s is the quiet time, as the first watcher test shows; held in a unique_ptr so a test can
  // destroy the watcher in the middle of an upload.
  std::unique_ptr<cd::Watcher> watcher = std::make_unique<cd::Watcher>(agent, 5s, clock);
  testing_support::LogCollector log;
  // now follows the fake clock's monotonic time and is handed to every poll; advance moves both by
  // the same amount.
  Instant now = clock.monotonic();

  cd::SignIn sign_in() const { return {agent::api::Server(stand_in.url(), agent::http::Client::Tray), token, "42"}; }
  bool poll(bool signed_in = true, bool sharing = true) {
    // poll gets the Logs folder, the sharing setting, the sign-in or nullopt when signed out, the
    // instant and a log sink; it returns true after the server refused the token, as the
    // revocation case shows.
    return watcher->poll(logs, sharing, signed_in ? std::optional(sign_in()) : std::nullopt, now, log.sink());
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    now += by;
  }
  // Waits for the upload under way to end, a bounded while.
  void wait_for_upload() const {
    ASSERT_TRUE(watcher->uploading());
    // due equals now once a finished upload waits to be collected; the upload runs on another
    // thread while the fake clock stands still, so this sleeps up to 20000 times 1 ms of real
    // time.
    for (int i = 0; i < 20000 && watcher->due(now) != now; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(watcher->due(now), now) << "the upload didn't end";
  }
  // Moves to the next due time, where a poll starts an upload.
  void start() {
    // due is nullopt when nothing waits; otherwise the fake clock jumps straight to it.
    auto due = watcher->due(now);
    ASSERT_TRUE(due);
    if (*due > now) advance(*due - now);
    poll();
    ASSERT_TRUE(watcher->uploading());
  }
  // Starts the next upload, waits for it and collects it; what the
  // collecting poll answered.
  bool upload() {
    start();
    // An ASSERT failure in start only returns from start, so this check keeps upload from waiting
    // when nothing began.
    if (!watcher->uploading()) return false;
    wait_for_upload();
    // The collecting poll's answer is returned: true only when it reports a refused token.
    return poll();
  }
  std::vector<testing_support::Received> puts() const {
    std::vector<testing_support::Received> out;
    for (auto& r : stand_in.requests()) {
      // Only PUTs are uploads; other requests the server records are left out.
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  std::string id_of(const std::string& account) const { return cd::State::load(agent)->ids.at(account); }
  const cd::Watched& entry(const std::string& account) const { return watcher->watched().at(account); }
  std::optional<cd::Trouble> problem() const { return watcher->status(true).problem; }
  // Makes the server fail PUTs to any character-data path; the Failure's status, body, times,
  // delay, drop, then_answer and retry_after shape how.
  void fail_next(testing_support::Failure failure) { stand_in.fail("PUT", "/v1/agent/character-data/*", failure); }
};

testing_support::Failure answer(int status, std::string body = R"({"detail":"the stand-in was told to fail"})") {
  // A Failure answering with the given status and a JSON body whose detail the watcher shows as
  // the problem text.
  testing_support::Failure failure;
  failure.status = status;
  failure.body = std::move(body);
  return failure;
}

TEST(CharacterDataWatcher, ARecordIsSentOnceAfterTheQuietTimeAndAgainWhenItChanges) {
  Uploads u;
  const auto v1 = record_of("Alice", 10);
  const auto file = u.save("Acct1", v1);

  // First sight of the file: counted as one file, not sent, and due once the quiet time from this
  // instant is over.
  EXPECT_FALSE(u.poll());
  EXPECT_FALSE(u.watcher->uploading());
  EXPECT_EQ(u.watcher->status(true), (cd::Status{std::nullopt, std::nullopt, 1, true}));
  EXPECT_EQ(u.watcher->due(u.now), u.now + 5s);
  // 4.9 s is still short of the 5 s quiet time.
  u.advance(4900ms);
  u.poll();
  EXPECT_FALSE(u.watcher->uploading()) << "the quiet time isn't over";

  // upload jumps to the due time, starts, waits and collects; false because the token was
  // accepted.
  EXPECT_FALSE(u.upload());
  const auto id = u.id_of("Acct1");
  const auto digest = cd::sha256_hex(v1);
  // One log line with the first eight characters of id and digest and the byte count.
  EXPECT_EQ(u.log.lines(),
            (std::vector<std::string>{fmt::format("character data sent: account file {} ({} bytes, sha256 {})",
                                                  id.substr(0, 8), v1.size(), digest.substr(0, 8))}));
  auto puts = u.puts();
  ASSERT_EQ(puts.size(), 1u);
  // The path holds the account's generated id, not its name.
  EXPECT_EQ(puts[0].path, "/v1/agent/character-data/" + id);
  EXPECT_EQ(puts[0].header("authorization"), "Bearer " + u.token);
  EXPECT_EQ(puts[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(puts[0].header("content-encoding"), "gzip");
  write_file(u.dir / "sent.gz", puts[0].raw);
  int status = -1;
  // The body is the gzip of the file's exact bytes.
  EXPECT_TRUE(run_shell("gzip -dc '" + (u.dir / "sent.gz").string() + "'", &status) == v1) << "as sent";
  EXPECT_EQ(status, 0);

  auto state = cd::State::load(u.agent);
  ASSERT_EQ(state->sent.size(), 1u);
  EXPECT_EQ(state->sent[0].server, u.stand_in.url());
  EXPECT_EQ(state->sent[0].user, "42");
  EXPECT_EQ(state->sent[0].file_id, id);
  EXPECT_EQ(state->sent[0].sha256, digest);
  EXPECT_EQ(state->sent[0].size, v1.size());
  auto shown = u.watcher->status(true);
  EXPECT_EQ(shown.problem, std::nullopt);
  EXPECT_EQ(shown.last_sent, agent::clock::System::time_point(std::chrono::seconds(state->sent[0].at)))
      << "the time noted in the file";
  EXPECT_FALSE(u.entry("Acct1").pending);
  // Nothing pending, so nothing is due.
  EXPECT_EQ(u.watcher->due(u.now), std::nullopt);

  // Looked at again with nothing changed: nothing to do.
  u.advance(60s);
  u.poll();
  EXPECT_FALSE(u.watcher->uploading());
  EXPECT_EQ(u.watcher->due(u.now), std::nullopt);

  // Saved again unchanged: recognised by its digest, nothing sent.
  u.save("Acct1", v1);
  u.log.clear();
  u.poll();
  // The task still reads and hashes the file; its digest matches the sent record, so there is no
  // PUT and no log line.
  EXPECT_FALSE(u.upload());
  EXPECT_EQ(u.puts().size(), 1u);
  EXPECT_TRUE(u.log.lines().empty());
  EXPECT_FALSE(u.entry("Acct1").pending);

  // Changed: sent again, under the same id.
  const auto v2 = record_of("Alice", 11);
  u.save("Acct1", v2);
  u.poll();
  EXPECT_FALSE(u.upload());
  EXPECT_EQ(u.puts().size(), 2u);
  // The server now holds v2 under the unchanged id.
  EXPECT_EQ(u.stand_in.character_data(id), v2);
  EXPECT_EQ(u.id_of("Acct1"), id);

  // A second account gets an id of its own.
  const auto other = record_of("Bob", 3);
  u.save("Acct2", other);
  u.poll();
  EXPECT_EQ(u.watcher->status(true).files, 2u);
  EXPECT_FALSE(u.upload());
  const auto second = u.id_of("Acct2");
  EXPECT_NE(second, id);
  EXPECT_EQ(u.stand_in.character_data(second), other);
  EXPECT_EQ(u.stand_in.character_data(id), v2);
  EXPECT_EQ(read_by_python(u.agent / "character-data.json"),
            fmt::format("Acct1 Acct2 | 42:{}:{} 42:{}:{}\n", cd::sha256_hex(v2).substr(0, 8), v2.size(),
                        cd::sha256_hex(other).substr(0, 8), other.size()))
      << "one record per file id, the newest";
}

TEST(CharacterDataWatcher, FailuresShowTheirProblemAndAreRetried) {
  const auto record = record_of("Alice", 10);
  {
    // Too many uploads: the server's wait, in whole minutes rounded up.
    Uploads u;
    u.save("Acct", record);
    u.poll();
    auto busy = answer(429);
    // A Retry-After of 61 seconds is shown rounded up to 2 minutes; 60 seconds gives exactly 1.
    busy.retry_after = "61";
    u.fail_next(busy);
    EXPECT_FALSE(u.upload());
    const cd::Trouble later{Kind::Retrying, "too many uploads this hour: trying again in 2 minutes"};
    EXPECT_EQ(u.problem(), later);
    EXPECT_EQ(u.log.lines(), (std::vector<std::string>{"character data not sent: " + later.text + "; retrying"}));
    EXPECT_EQ(u.watcher->due(u.now), u.now + 61s) << "not before the server's wait, though the quiet time is over";
    busy.retry_after = "60";
    u.fail_next(busy);
    EXPECT_FALSE(u.upload());
    EXPECT_EQ(u.problem(), (cd::Trouble{Kind::Retrying, "too many uploads this hour: trying again in 1 minutes"}));
    EXPECT_EQ(u.watcher->due(u.now), u.now + 60s);
    // With no failure left this attempt succeeds, and the problem clears.
    EXPECT_FALSE(u.upload());
    EXPECT_EQ(u.problem(), std::nullopt);
    EXPECT_EQ(u.stand_in.character_data(u.id_of("Acct")), record);
  }
  {
    // Server errors: the wait doubles from 1 s to 300 s, the problem is
    // logged once, and a success clears both.
    Uploads u;
    u.save("Acct", record);
    u.poll();
    auto down = answer(503);
    // times 0 keeps the failure in place for every request, as the eleven 503 answers show.
    down.times = 0;
    u.fail_next(down);
    std::vector<std::chrono::seconds> waits;
    // Each failed attempt sets the next wait: 1 s doubling per failure, and 256 s doubled would be
    // 512, so the wait stays at the 300 s cap.
    for (int i = 0; i < 11; ++i) {
      u.upload();
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*u.watcher->due(u.now) - u.now));
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));
    const cd::Trouble down_text{Kind::Retrying,
                                fmt::format("{}/v1/agent/character-data/{}: 503 the stand-in was told to fail",
                                            u.stand_in.url(), u.id_of("Acct"))};
    EXPECT_EQ(u.problem(), down_text);
    // Eleven failures with the same text, one log line.
    EXPECT_EQ(u.log.lines(), (std::vector<std::string>{"character data not sent: " + down_text.text + "; retrying"}));
    u.stand_in.clear_failures();
    u.upload();
    EXPECT_EQ(u.problem(), std::nullopt);
    // Success clears backoff and not_before, so the next failure starts over at 1 s, as the
    // dropped answer below shows.
    EXPECT_EQ(u.entry("Acct").backoff, std::nullopt);
    EXPECT_EQ(u.entry("Acct").not_before, std::nullopt);

    // No answer at all is retried the same way.
    u.save("Acct", record_of("Alice", 11));
    u.poll();
    auto dropped = answer(500);
    // drop ends the request with no answer; the problem text starts with the URL, the transport's
    // reason following.
    dropped.drop = true;
    u.fail_next(dropped);
    u.upload();
    ASSERT_TRUE(u.problem());
    EXPECT_EQ(u.problem()->kind, Kind::Retrying);
    EXPECT_TRUE(u.problem()->text.starts_with(u.stand_in.url() + "/v1/agent/character-data/")) << u.problem()->text;
    EXPECT_EQ(u.watcher->due(u.now), u.now + 1s);
  }
  {
    // A refusal: the server's detail; the same content isn't sent again, a
    // changed one is.
    Uploads u;
    u.save("Acct", record);
    u.poll();
    u.fail_next(answer(403, R"({"detail":"not a record we know"})"));
    EXPECT_FALSE(u.upload());
    EXPECT_EQ(u.problem(), (cd::Trouble{Kind::Refused, "not a record we know"}));
    EXPECT_EQ(u.log.lines(), (std::vector<std::string>{"character data refused by the server: not a record we know"}));
    // The refused content's digest is kept on the entry, and with no retry nothing is due.
    EXPECT_EQ(u.entry("Acct").refused, cd::sha256_hex(record));
    EXPECT_EQ(u.watcher->due(u.now), std::nullopt);
    const auto sent = u.puts().size();
    // The same bytes saved again are read, matched against the refused digest and not sent; the
    // problem clears.
    u.save("Acct", record);
    u.poll();
    u.upload();
    EXPECT_EQ(u.puts().size(), sent) << "recognised by its digest";
    EXPECT_EQ(u.problem(), std::nullopt);
    u.save("Acct", record_of("Alice", 12));
    u.poll();
    u.upload();
    EXPECT_EQ(u.puts().size(), sent + 1);
    EXPECT_EQ(u.stand_in.character_data(u.id_of("Acct")), record_of("Alice", 12));
  }
  {
    // A file too large to send is refused before it is read; retried later.
    Uploads u;
    // One byte over the limit: rejected by size, so no id is created and nothing is sent.
    u.save("Acct", std::string(cd::max_file_size + 1, ' '));
    u.poll();
    EXPECT_FALSE(u.upload());
    const cd::Trouble too_large{Kind::Failed, "couldn't read a character data file: over 8 MB"};
    EXPECT_EQ(u.problem(), too_large);
    EXPECT_EQ(u.log.lines(), (std::vector<std::string>{"character data: " + too_large.text}));
    // A read failure is retried after 1 s.
    EXPECT_EQ(u.watcher->due(u.now), u.now + 1s);
    EXPECT_TRUE(u.puts().empty());
    EXPECT_FALSE(fs::exists(u.agent / "character-data.json")) << "no id made for it";
    // Exactly at the limit the file is read and sent.
    u.save("Acct", std::string(cd::max_file_size, ' '));
    u.poll();
    u.upload();
    EXPECT_EQ(u.problem(), std::nullopt);
    EXPECT_EQ(u.puts().size(), 1u) << "exactly 8 MB is sent";
  }
  {
    // The sign-in refused: the poll says so, and the file stays pending.
    Uploads u;
    u.save("Acct", record);
    u.poll();
    // The revoked token makes the server refuse the upload's authorization.
    u.stand_in.revoke(u.token);
    // The collecting poll answers true, and refused_token says which token was refused.
    EXPECT_TRUE(u.upload());
    EXPECT_EQ(u.watcher->refused_token(), u.token);
    EXPECT_FALSE(u.watcher->uploading()) << "nothing more starts in that poll";
    EXPECT_TRUE(u.entry("Acct").pending);
    EXPECT_EQ(u.problem(), std::nullopt);
    EXPECT_TRUE(u.log.lines().empty());
    u.poll(false);
    EXPECT_EQ(u.watcher->refused_token(), std::nullopt) << "only the poll that collected it says so";
  }
}

TEST(CharacterDataWatcher, AChangeDuringAnUploadIsSentAfterItsOwnQuietTime) {
  Uploads u;
  u.save("Acct", record_of("Alice", 1));
  u.poll();
  auto slow = answer(200);
  // A 1.5 s delay and then the normal answer: the upload is slow but succeeds.
  slow.delay = 1500ms;
  slow.then_answer = true;
  u.fail_next(slow);
  u.start();
  // The account's id is kept once the file was read, before it is sent.
  for (int i = 0; i < 10000 && !fs::exists(u.agent / "character-data.json"); ++i) std::this_thread::sleep_for(1ms);
  u.advance(1s);
  // Changed while the earlier content is still being sent.
  u.save("Acct", record_of("Alice", 2));
  u.poll();
  const auto changed_at = u.now;
  u.wait_for_upload();
  u.poll();
  ASSERT_EQ(u.log.lines().size(), 1u);
  EXPECT_TRUE(u.log.lines()[0].starts_with("character data sent: ")) << u.log.lines()[0];
  EXPECT_TRUE(u.entry("Acct").pending) << "the file changed while it was sent";
  // The new quiet time counts from the poll that saw the change, not from when the upload ended.
  EXPECT_EQ(u.watcher->due(u.now), changed_at + 5s);
  u.upload();
  EXPECT_EQ(u.stand_in.character_data(u.id_of("Acct")), record_of("Alice", 2));
  EXPECT_FALSE(u.entry("Acct").pending);
}

TEST(CharacterDataWatcher, SigningOutOrStoppingSharingForgetsWhatWaits) {
  Uploads u;
  // The three accounts end as sent, refused and retrying, in that order.
  for (const char* account : {"A", "B", "C"}) u.save(account, record_of(account, 1));
  u.poll();
  EXPECT_FALSE(u.upload());  // A
  u.fail_next(answer(403, R"({"detail":"no"})"));
  u.upload();  // B
  auto down = answer(503);
  down.times = 0;
  u.fail_next(down);
  u.upload();  // C
  EXPECT_EQ(u.entry("C").trouble->kind, Kind::Retrying);
  // status shows a single problem, B's refusal ahead of C's retry.
  EXPECT_EQ(u.problem(), (cd::Trouble{Kind::Refused, "no"})) << "the first account's problem";
  EXPECT_TRUE(u.watcher->status(true).last_sent);

  // Signed out: the files are still counted, nothing is sent, waits and
  // retrying problems go.
  u.poll(false);
  EXPECT_FALSE(u.watcher->enabled());
  // While signed out last_sent is empty and B's refusal stays, the three files still counted.
  EXPECT_EQ(u.watcher->status(true), (cd::Status{cd::Trouble{Kind::Refused, "no"}, std::nullopt, 3, true}));
  EXPECT_EQ(u.entry("C").trouble, std::nullopt);
  EXPECT_EQ(u.entry("C").backoff, std::nullopt);
  EXPECT_EQ(u.entry("C").not_before, std::nullopt);
  EXPECT_EQ(u.watcher->due(u.now), std::nullopt);
  u.advance(600s);
  u.poll(false);
  EXPECT_FALSE(u.watcher->uploading());

  // Sharing off: nothing is watched.
  u.poll(true, false);
  // Sharing off: no files and no problem, the last flag following the argument to status.
  EXPECT_EQ(u.watcher->status(false), (cd::Status{std::nullopt, std::nullopt, 0, false}));

  // On again: every file anew, the refused digest forgotten.
  u.stand_in.clear_failures();
  const auto before = u.puts().size();
  u.poll();
  EXPECT_EQ(u.watcher->status(true).files, 3u);
  for (const char* account : {"A", "B", "C"}) EXPECT_TRUE(u.entry(account).pending) << account;
  for (int i = 0; i < 3; ++i) u.upload();
  // A's digest is in the sent records, so only B and C go out; B's refused digest was forgotten
  // when sharing went off.
  EXPECT_EQ(u.puts().size(), before + 2) << "A is held already";
  EXPECT_EQ(u.problem(), std::nullopt);
  EXPECT_EQ(u.watcher->due(u.now), std::nullopt);
}

TEST(CharacterDataWatcher, AnUnreadableStateFileStopsUploadsUntilItIsRemoved) {
  Uploads u;
  fs::create_directories(u.agent);
  // Truncated JSON in the state file.
  write_file(u.agent / "character-data.json", "{\"ids\": ");
  u.save("Acct", record_of("Alice", 1));
  // The poll reads the state file, reports the Failed problem and starts nothing.
  u.poll();
  const auto problem = u.problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, Kind::Failed);
  EXPECT_TRUE(problem->text.starts_with((u.agent / "character-data.json").string() + " can't be read ("))
      << problem->text;
  EXPECT_TRUE(problem->text.ends_with("): remove it, and the files are sent again"));
  EXPECT_EQ(u.log.lines(), (std::vector<std::string>{"character data: " + problem->text}));
  // Nothing can start, so nothing comes due: the next look reads it again.
  EXPECT_EQ(u.watcher->due(u.now), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    u.advance(30s);
    // look_now asks for a fresh look, so each poll reads the damaged file again, yet the same
    // problem isn't logged again.
    u.watcher->look_now();
    u.poll();
    EXPECT_FALSE(u.watcher->uploading());
  }
  EXPECT_EQ(u.log.lines().size(), 1u) << "logged once";
  EXPECT_TRUE(u.puts().empty());

  // Once the file is gone, the next look creates a fresh state and the record is sent.
  fs::remove(u.agent / "character-data.json");
  u.watcher->look_now();
  EXPECT_FALSE(u.upload());
  EXPECT_EQ(u.problem(), std::nullopt);
  EXPECT_EQ(u.stand_in.character_data(u.id_of("Acct")), record_of("Alice", 1));
}

TEST(CharacterDataWatcher, DroppingTheWatcherLetsALongUploadGo) {
  Uploads u;
  u.save("Acct", record_of("Alice", 1));
  u.poll();
  auto slow = answer(503);
  // A 5 s delay on a 503 answer.
  slow.delay = 5s;
  u.fail_next(slow);
  u.start();
  // Destroying the watcher in mid-upload returns without blocking on the delayed answer.
  u.watcher.reset();
  EXPECT_TRUE(u.puts().empty()) << "the answer wasn't waited for";
}

}  // namespace

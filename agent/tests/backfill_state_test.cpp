/*
 * Checks the backfill's records on disk: the progress file that State saves and loads, the list of
 * logs uploaded whole that note_done and backfilled keep, and the lock in the agent folder. Each
 * test writes into a TempDir and reads the result back two ways. It uses the agent's own loaders,
 * and it also reads from outside: python3's json module checks key order and flock(1) checks the
 * lock, as the command-line program would. The tests cover paths that aren't UTF-8, temporary
 * files left by a writer that died, the list's size limit, permissions and failing writes.
 */
#include "backfill/state.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backfill/find.h"
#include "follow.h"
#include "platform.h"
#include "state_file.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"

namespace agent::backfill {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// What Python's json module reads in a file: each object's keys in order,
// as "key,key|key,key" for the object given by the expression.
std::string python_keys(const fs::path& file, const std::string& objects) {
  // Starts at -1, which no clean exit reports, so only a stored 0 passes the check below.
  int status = -1;
  // json.load keeps each object's keys in file order, and joining a dict joins its keys. The
  // objects expression is spliced in as Python code, and the file's path goes in quoted as
  // argv[1].
  auto out = run_shell(
      "python3 -c 'import json,sys\nd=json.load(open(sys.argv[1]))\nprint(\"|\".join(\",\".join(o) for o in " +
          objects + "))' '" + file.string() + "'",
      &status);
  // If python3 fails, its captured output goes into the failure message.
  EXPECT_EQ(status, 0) << out;
  // print ends its line with a newline; dropping it lets callers compare with a bare string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A state with each optional part set: dashboard_url, user and planned. It holds one done file
// that has a size and one unfinished file without one, so saving it writes every optional key the
// tests look for.
State full_state() {
  auto state =
      State::make("https://morvish.example", "s1", "https://p.example", "private", "https://morvish.example/s/1");
  state.user = "u1";
  state.files = {{"/l/a.txt", "a.txt", 10, true, 10}, {"/l/b.txt", "b.txt", 3, false, std::nullopt}};
  state.planned = {"/l/a.txt", "/l/b.txt", "/l/c.txt"};
  return state;
}

TEST(BackfillStateFiles, TheProgressFileAsTheCommandLineProgramReadsIt) {
  TempDir dir;
  const auto path = dir / "agent" / "backfill.json";
  const auto state = full_state();
  ASSERT_TRUE(state.save(path));
  EXPECT_EQ(State::load(path), state);
  // The first object's keys give the order save writes. The second file has no size, so its key
  // list ends at done.
  EXPECT_EQ(python_keys(path, R"([d, d["files"][0], d["files"][1]])"),
            "server,session,processor,visibility,dashboard_url,finished,files,planned,user|"
            "path,name,acknowledged,done,size|path,name,acknowledged,done");
  const auto text = read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"server\": \"https://morvish.example\",\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // The progress file is owner read/write only (0600), and the agent folder that save made is
  // owner-only (0700).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "agent").permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing optional: none of those keys.
  const auto bare = State::make("https://morvish.example", "s2", "https://p.example", "party", std::nullopt);
  EXPECT_FALSE(bare.finished);
  ASSERT_TRUE(bare.save(path));
  // finished and files are written even when false and empty. Unset optional keys are left out
  // rather than written as null.
  EXPECT_EQ(python_keys(path, "[d]"), "server,session,processor,visibility,finished,files");
  EXPECT_EQ(State::load(path), bare);

  // A text that isn't UTF-8 can't be written: said in our own words, and the
  // file stays as it was.
  auto odd = bare;
  odd.session = "s\xff";
  // A load after the refused save still equals bare, so the encoding is checked before anything
  // reaches the file.
  auto refused = odd.save(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SaveError::Encode>());
  EXPECT_EQ(refused.error().display(), "a text in it isn't valid UTF-8");
  EXPECT_EQ(State::load(path), bare);

  // A folder in the way: the error, as the system words it.
  fs::remove(path);
  fs::create_directory(path);
  auto blocked = bare.save(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "Is a directory");
}

// A path that isn't UTF-8 is kept as it is shown (U+FFFD for each invalid
// sequence) and found again on disk: the one entry of its folder that reads so.
TEST(BackfillStateFiles, APathThatIsntUtf8IsKeptAsShownAndFoundAgain) {
  TempDir dir;
  // a's name and b's folder hold bytes that aren't UTF-8. c is plain, so it is saved and found
  // unchanged.
  const auto a = dir / "Logs" / "WoWCombatLog-\xff.txt";
  const auto b = dir / "Caf\xe9" / "WoWCombatLog-\xfe\xfe.txt";
  const auto c = dir / "Logs" / "WoWCombatLog-c.txt";
  for (const auto& log : {a, b, c}) testing_support::lay_out(log, "x");
  auto state = full_state();
  state.files = {{a, "WoWCombatLog-_.txt", 1, false, 1}};
  state.planned = {a, b, c};
  const auto path = dir / "agent" / "backfill.json";
  ASSERT_TRUE(state.save(path));
  EXPECT_EQ(python_keys(path, "[d]"), "server,session,processor,visibility,dashboard_url,finished,files,planned,user");
  // Each invalid byte shows as one U+FFFD, so the two bad bytes in b's name show as two.
  const std::string shown_a = (dir / "Logs" / "WoWCombatLog-\uFFFD.txt").string();
  const std::string shown_b = (dir / "Caf\uFFFD" / "WoWCombatLog-\uFFFD\uFFFD.txt").string();
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files[0].path, shown_a);
  EXPECT_EQ(loaded->planned, (std::vector<fs::path>{shown_a, shown_b, c}));
  // locate_paths swaps each shown path for the disk entry whose shown form matches it: a and b go
  // back to their raw bytes, and c stays as it was.
  loaded->locate_paths();
  EXPECT_EQ(loaded->files[0].path, a);
  EXPECT_EQ(loaded->planned, (std::vector<fs::path>{a, b, c}));

  // The list of logs uploaded whole keeps them the same way.
  const auto done_path = dir / "agent" / "backfilled.json";
  ASSERT_EQ(note_done(done_path, a, a, "u1"), std::nullopt);
  auto list = backfilled(done_path);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path, shown_a);

  // Where nothing, or more than one entry, reads so, the stored path stays.
  const auto twins = dir / "Twins";
  testing_support::lay_out(twins / "WoWCombatLog-\xfe.txt", "x");
  testing_support::lay_out(twins / "WoWCombatLog-\xfd.txt", "x");
  // A name that holds U+FFFD itself is that name.
  const auto literal = dir / "Literal" / "WoWCombatLog-\uFFFD.txt";
  testing_support::lay_out(literal, "x");
  testing_support::lay_out(dir / "Literal" / "WoWCombatLog-\xff.txt", "x");
  // stored is the path a file records; found is what on_disk should give back for it.
  const struct {
    fs::path stored;
    fs::path found;
  } cases[] = {
      {shown_a, a},
      {shown_b, b},
      {twins / "WoWCombatLog-\uFFFD.txt", twins / "WoWCombatLog-\uFFFD.txt"},
      {dir / "Logs" / "WoWCombatLog-\uFFFD\uFFFD.txt", dir / "Logs" / "WoWCombatLog-\uFFFD\uFFFD.txt"},
      {dir / "Gone" / "WoWCombatLog-\uFFFD.txt", dir / "Gone" / "WoWCombatLog-\uFFFD.txt"},
      {literal, literal},
      {c, c},
  };
  // In Twins, two entries read alike, so neither is chosen. Logs holds a single-U+FFFD entry,
  // which doesn't match a name with two. Gone has no folder at all. Literal holds both a real
  // U+FFFD name and one that merely shows as it, and the exact name is kept.
  for (const auto& k : cases) EXPECT_EQ(on_disk(k.stored), k.found) << k.stored;
}

TEST(BackfillStateFiles, EntriesOfTheSession) {
  auto state = full_state();
  Log b{"/l/b.txt", "b.txt", "b.txt", 9, 0, {}, false};
  // b already has an entry, so that entry comes back as saved; the name given here and the log's
  // size of 9 are both ignored.
  auto& known = state.file(b, "other-name.txt");
  EXPECT_EQ(known, (FileState{"/l/b.txt", "b.txt", 3, false, std::nullopt})) << "unchanged, whatever the name";
  Log c{"/l/c.txt", "c.txt", "c.txt", 12, 0, {}, false};
  // c has no entry yet, so one is appended with the given name, nothing acknowledged and the log's
  // size of 12. The reference returned points into files, so setting acknowledged changes the
  // stored entry.
  state.file(c, "c.r2.txt").acknowledged = 5;
  ASSERT_EQ(state.files.size(), 3u);
  EXPECT_EQ(state.files[2], (FileState{"/l/c.txt", "c.r2.txt", 5, false, 12}));

  state.files[1].done = true;
  // left() keeps the planned paths whose entries aren't done, in planned order: a was done already
  // and b is done now, which leaves c.
  EXPECT_EQ(state.left(), (std::vector<fs::path>{"/l/c.txt"}));
}

TEST(BackfillStateFiles, AWriteCutShortLosesNothing) {
  TempDir dir;
  const auto state_path = dir / "backfill.json";
  const auto done_path = dir / "backfilled.json";
  const auto state = full_state();
  ASSERT_TRUE(state.save(state_path));
  const auto log = dir / "Logs" / "WoWCombatLog-a.txt";
  testing_support::lay_out(log, "a");
  ASSERT_EQ(note_done(done_path, log, log, "u1"), std::nullopt);

  // A writer that died before its rename leaves only its temporary files.
  write_file(state_file::temp_path(state_path, 7), "{\"server\": \"half");
  write_file(state_file::temp_path(done_path, 8), "{\"files\": [");
  // Loads read only the saved files, so the half-written temporaries change neither result.
  EXPECT_EQ(State::load(state_path), state);
  auto list = backfilled(done_path);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);

  // And the next writes go through.
  auto next = state;
  next.finished = true;
  // Saving again with the temporaries still present succeeds and replaces the progress file.
  ASSERT_TRUE(next.save(state_path));
  EXPECT_EQ(State::load(state_path), next);
  const auto other = dir / "Logs" / "WoWCombatLog-b.txt";
  testing_support::lay_out(other, "bb");
  ASSERT_EQ(note_done(done_path, other, other, "u1"), std::nullopt);
  EXPECT_EQ(backfilled(done_path)->size(), 2u);
}

// Forces file identity on for the TempDir in each test, so file_key gives keys there, and clears
// the override afterwards.
class DoneList : public ::testing::Test {
 protected:
  void SetUp() override { platform::override_file_identity(dir.path(), true); }
  void TearDown() override { platform::override_file_identity(dir.path(), std::nullopt); }

  // Writes the list's JSON straight to done_path, without going through note_done, so a test can
  // start from any entries. The strings go in unescaped, so paths and keys must need no JSON
  // escaping.
  void put(const std::vector<Done>& entries) {
    std::string text = "{\"files\": [";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // Each object after the first gets a leading comma. key and user are left out when unset,
      // matching the key lists note_done writes.
      text += fmt::format("{}{{\"path\": \"{}\", \"bytes\": {}", i ? "," : "", e.path.string(), e.bytes);
      if (e.key) text += fmt::format(", \"key\": \"{}\"", *e.key);
      if (e.user) text += fmt::format(", \"user\": \"{}\"", *e.user);
      text += "}";
    }
    write_file(done_path, text + "]}");
  }

  TempDir dir;
  fs::path done_path = dir / "agent" / "backfilled.json";
  fs::path log = dir / "Logs" / "WoWCombatLog-a.txt";
};

TEST_F(DoneList, TheEntryOfAFile) {
  testing_support::lay_out(log, "12345");
  // Done::of takes the file's path, its length (5 bytes) and its file key as text, and leaves user
  // unset.
  auto entry = Done::of(log);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, log);
  EXPECT_EQ(entry->bytes, 5u);
  EXPECT_EQ(entry->key, follow::key_text(*follow::file_key(log)));
  EXPECT_EQ(entry->key->size(), 16u);
  EXPECT_EQ(entry->user, std::nullopt);

  platform::override_file_identity(dir.path(), false);
  EXPECT_EQ(Done::of(log)->key, std::nullopt) << "no file key on a volume without file identity";
  // A file that isn't there gives no entry at all.
  EXPECT_EQ(Done::of(dir / "missing.txt"), std::nullopt);
}

TEST_F(DoneList, EachUserKeepsOneEntryPerLog) {
  testing_support::lay_out(log, "12345");
  const auto key = follow::key_text(*follow::file_key(log));
  fs::create_directories(done_path.parent_path());
  // note_done records log for u1. It drops an entry only when the entry is the same log (same
  // path, or same key at equal length) and carries the same user; the comments give each entry's
  // fate.
  put({
      {log, 5, std::nullopt, "u1"},           // same path, same user: replaced
      {"/moved/a.txt", 5, key, "u1"},         // same file by key: replaced
      {"/moved/a.txt", 6, key, "u1"},         // another length: kept
      {log, 5, std::nullopt, "u2"},           // another user: kept
      {log, 5, std::nullopt, std::nullopt},   // no user: kept
      {"/other.txt", 1, std::nullopt, "u1"},  // another log: kept
  });
  ASSERT_EQ(note_done(done_path, log, log, "u1"), std::nullopt);
  auto list = backfilled(done_path);
  ASSERT_TRUE(list) << list.error();
  // Kept entries stay in their order. The new entry goes last, and it has a key because identity
  // is on.
  const std::vector<Done> expected{
      {"/moved/a.txt", 6, key, "u1"},        {log, 5, std::nullopt, "u2"}, {log, 5, std::nullopt, std::nullopt},
      {"/other.txt", 1, std::nullopt, "u1"}, {log, 5, key, "u1"},
  };
  EXPECT_EQ(*list, expected);
  // The first kept entry has a key and the second doesn't, so their key lists show that an unset
  // key is left out, not written as null.
  EXPECT_EQ(python_keys(done_path, R"([d, d["files"][0], d["files"][1]])"),
            "files|path,bytes,key,user|path,bytes,user");
  // create_directories made this folder above, yet it ends owner-only after note_done.
  EXPECT_EQ(fs::status(done_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Without a user, only entries without one are replaced.
  ASSERT_EQ(note_done(done_path, log, log, std::nullopt), std::nullopt);
  list = backfilled(done_path);
  // Only the entry without a user was replaced, so the count stays five and the u2 entry keeps
  // index 1.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(list->back(), (Done{log, 5, key, std::nullopt}));
  EXPECT_EQ((*list)[1], (Done{log, 5, std::nullopt, "u2"}));
}

TEST_F(DoneList, TheReadFromPathIsRecorded) {
  // A log uploaded from a moved copy: the entry is the copy's.
  const auto copy = dir / "Logs" / "RaiderIOLogsArchive" / "WoWCombatLog-a.txt";
  testing_support::lay_out(copy, "123");
  ASSERT_EQ(note_done(done_path, log, copy, "u1"), std::nullopt);
  auto list = backfilled(done_path);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path, copy);

  // Nothing to read the entry from: nothing recorded, nothing to say.
  EXPECT_EQ(note_done(done_path, log, dir / "missing.txt", "u1"), std::nullopt);
  // The list still holds only the earlier entry.
  EXPECT_EQ(backfilled(done_path)->size(), 1u);
}

TEST_F(DoneList, AtMostFiveThousandEntries) {
  testing_support::lay_out(log, "12345");
  fs::create_directories(done_path.parent_path());
  std::vector<Done> many;
  // Fills the list to max_done entries, each with its own path and length, so none of them matches
  // log.
  for (std::size_t i = 0; i < max_done; ++i) many.push_back({fmt::format("/old/{}.txt", i), i, std::nullopt, "u1"});
  put(many);
  ASSERT_EQ(note_done(done_path, log, log, "u1"), std::nullopt);
  auto list = backfilled(done_path);
  ASSERT_EQ(list->size(), max_done);
  // Adding one more drops the oldest, /old/0.txt. The count stays at max_done, with the new entry
  // last.
  EXPECT_EQ(list->front().path, "/old/1.txt");
  EXPECT_EQ(list->back().path, log);
}

TEST_F(DoneList, ItsFailuresAreOnlySaid) {
  testing_support::lay_out(log, "12345");
  fs::create_directories(done_path.parent_path());
  // A list with no files key can't be read. note_done says so, starts a new list and still records
  // the log.
  write_file(done_path, "{}");
  EXPECT_EQ(note_done(done_path, log, log, "u1"),
            fmt::format("{} couldn't be read (missing \"files\"): started afresh", done_path.string()));
  EXPECT_EQ(backfilled(done_path)->size(), 1u);

  fs::remove(done_path);
  // With a directory at the list's path the write fails; the failure comes back as text rather
  // than ending anything.
  fs::create_directory(done_path);
  const auto said = note_done(done_path, log, log, "u1");
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with(fmt::format("couldn't note {} as uploaded in {}: ", log.string(), done_path.string())))
      << *said;
}

TEST(BackfillStateFiles, TheLockIsSharedWithOtherProcesses) {
  TempDir dir;
  const auto folder = dir / "agent";
  const auto file = folder / "backfill.lock";

  // Taking it makes the folder (private) and the file.
  auto held = lock(folder);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // umask can only be read by setting it, so it is set to 0 and put straight back. The lock file
  // is created as 0666 under that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions() & fs::perms::all), 0666 & ~mask);

  // flock(1) sees it held, as the command-line program would.
  int status = -1;
  // flock -n exits 1 at once when it can't take the lock, and exits with true's status, 0, when it
  // can.
  run_shell("flock -n '" + file.string() + "' true", &status);
  EXPECT_EQ(status, 1);
  // A second lock call in this same process also finds it busy, so the lock belongs to the open
  // file, not to the process.
  auto second = lock(folder);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "another handle finds it busy";
  held->reset();
  run_shell("flock -n '" + file.string() + "' true", &status);
  EXPECT_EQ(status, 0);

  // Held by flock(1) in another process until told to let go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, flock holds the lock while sh echoes and then waits on cat. If exec fails, _exit
  // leaves without running the test process's exit handlers.
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::dup2(release[0], 0);
    // Closing every original pipe end in the child leaves the parent's release[1] as the only
    // write end, so closing it later is what ends cat.
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    ::execlp("flock", "flock", "-n", file.c_str(), "sh", "-c", "echo held; cat >/dev/null",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char said = 0;
  // The parent has closed its own ready write end, so if the child dies before writing, read
  // returns 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &said, 1), 1) << "flock took the lock";
  // locked also sees a lock held by another process.
  EXPECT_TRUE(locked(folder));
  auto busy = lock(folder);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  ::close(release[1]);
  // Closing release ended cat, so the child should exit 0 and flock should let go.
  int exit_status = 0;
  ASSERT_EQ(::waitpid(pid, &exit_status, 0), pid);
  ::close(ready[0]);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  EXPECT_FALSE(locked(folder));
  auto free_again = lock(folder);
  ASSERT_TRUE(free_again);
  EXPECT_TRUE(free_again->has_value());

  // A file where the folder should be: the error.
  write_file(dir / "plain", "x");
  // A plain file where the folder should be makes lock fail, and locked reports false rather than
  // an error.
  auto error = lock(dir / "plain");
  ASSERT_FALSE(error);
  EXPECT_FALSE(locked(dir / "plain"));
}

}  // namespace
}  // namespace agent::backfill

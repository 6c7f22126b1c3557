#include "follow.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "platform.h"
#include "testing/combat_log_writer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace follow = agent::follow;
using follow::Follow;
using follow::Follower;
using follow::Start;
using testing_support::append_file;
using testing_support::FakeClock;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Sets a file's modification time to now plus `offset` (positive offsets
// make it the later of the two times a listing compares).
void set_mtime(const fs::path& path, std::chrono::seconds offset) {
  auto when = std::chrono::system_clock::now() + offset;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

follow::WallTime birth_of(const fs::path& path) {
  auto id = agent::platform::identity(path);
  EXPECT_TRUE(id && id->birth_ns);
  return follow::WallTime{std::chrono::nanoseconds{id->birth_ns.value_or(0)}};
}

// File times move in clock ticks of a few milliseconds: waits (bounded) until
// a new file is born later than `than`.
void wait_for_a_later_birth_time(follow::WallTime than, const fs::path& folder) {
  const auto probe = folder / "birth-probe";
  for (int i = 0; i < 1000; ++i) {
    testing_support::write_file(probe, "");
    auto born = agent::platform::identity(probe)->birth_ns.value_or(0);
    fs::remove(probe);
    if (born > than.time_since_epoch().count()) return;
    usleep(1000);
  }
  FAIL() << "the file clock never moved";
}

// Numbered log lines as current game versions write them.
std::string log_lines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "5/20/2026 21:03:11.793-7  SPELL_DAMAGE,Player-1,\"Someone\",0x511,0x0,line " + std::to_string(i) + "\n";
  }
  return out;
}

const std::string version_line = "5/20/2026 21:03:11.793-7  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1\n";

// What the callback was handed, copied out.
struct Event {
  enum Kind { Started, Data, Moved } kind;
  fs::path path;  // Started: the log; Moved: from
  fs::path to;
  std::optional<std::uint64_t> key;
  std::uint64_t from = 0, lines = 0, version_line_at = 0;
  std::optional<std::string> version_line;
  bool restarted = false;
  std::string bytes;
  std::uint64_t offset = 0;
};

struct Recorder {
  std::vector<Event> events;

  follow::Callback callback() {
    return [this](const Follow& f) {
      Event e{};
      if (const auto* s = f.started()) {
        e.kind = Event::Started;
        e.path = s->path;
        e.key = s->key;
        e.from = s->from;
        e.lines = s->lines;
        e.version_line_at = s->version_line_at;
        if (s->version_line) e.version_line = std::string(*s->version_line);
        e.restarted = s->restarted;
      } else if (const auto* d = f.data()) {
        e.kind = Event::Data;
        e.bytes = std::string(d->bytes);
        e.offset = d->offset;
      } else if (const auto* m = f.moved()) {
        e.kind = Event::Moved;
        e.path = m->from;
        e.to = m->to;
      }
      events.push_back(std::move(e));
    };
  }

  std::vector<Event> take() { return std::exchange(events, {}); }
};

std::string all_data(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.kind == Event::Data) out += e.bytes;
  }
  return out;
}

std::vector<Event> of_kind(const std::vector<Event>& events, Event::Kind kind) {
  std::vector<Event> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const Event& e) { return e.kind == kind; });
  return out;
}

// A Logs folder on the real disk, keyed unless a test says otherwise.
class LogsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs);
    agent::platform::override_file_identity(dir.path(), true);
  }
  void TearDown() override { agent::platform::override_file_identity(dir.path(), std::nullopt); }

  std::expected<void, follow::FollowError> poll(Follower& f) { return f.poll(recorder.callback()); }

  // Polls until nothing is waiting (bounded).
  void drain(Follower& f) {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(poll(f).has_value());
      if (!f.has_more()) return;
    }
    FAIL() << "the follower never caught up";
  }

  TempDir dir;
  fs::path logs = dir / "Logs";
  FakeClock clock;
  Recorder recorder;
};

// --- listing ---

TEST_F(LogsFolder, ListingCountsOnlyRegularFilesNamedLikeLogs) {
  for (const char* name : {"WoWCombatLog-a.txt", "WoWCombatLog.txt", "WoWCombatLog-1.txt.gz", "wowcombatlog-2.txt",
                           "WoWCombatLog.TXT", "WoWCombatLog"}) {
    write_file(logs / name, "x\n");
  }
  fs::create_directory(logs / "WoWCombatLog-3.txt");
  write_file(dir / "target", "the target\n");
  set_mtime(dir / "target", 3600s);
  fs::create_symlink(dir / "target", logs / "WoWCombatLog-4.txt");
  fs::create_symlink(dir / "missing", logs / "WoWCombatLog-5.txt");

  auto listed = follow::list(logs);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& l : *listed) {
    names.push_back(l.path.filename().string());
    EXPECT_EQ(l.path, logs / l.path.filename());
    EXPECT_FALSE(l.identity.stable);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"WoWCombatLog-4.txt", "WoWCombatLog-a.txt", "WoWCombatLog.txt"}));
  // The link is dated by its target.
  auto link = std::find_if(listed->begin(), listed->end(),
                           [](const auto& l) { return l.path.filename() == "WoWCombatLog-4.txt"; });
  EXPECT_EQ(link->time, follow::newest(*listed)->time);
  EXPECT_EQ(follow::newest(*listed)->path, logs / "WoWCombatLog-4.txt");
}

TEST_F(LogsFolder, MissingFolderIsNotFoundAndEmptyFolderIsEmpty) {
  auto missing = follow::list(dir / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  ASSERT_NE(missing.error().list(), nullptr);
  EXPECT_EQ(missing.error().display(),
            "reading the logs folder " + (dir / "nowhere").string() + ": No such file or directory");

  auto empty = follow::list(logs);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(follow::newest(*empty).has_value());

  // A file where the folder should be is another kind of failure.
  write_file(dir / "file", "");
  auto not_folder = follow::list(dir / "file");
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_FALSE(not_folder.error().not_found());
}

TEST_F(LogsFolder, LogIsDatedByTheLaterOfItsModifiedAndBirthTimes) {
  write_file(logs / "WoWCombatLog-old.txt", "x\n");
  set_mtime(logs / "WoWCombatLog-old.txt", -86400s * 365);
  write_file(logs / "WoWCombatLog-future.txt", "x\n");
  set_mtime(logs / "WoWCombatLog-future.txt", 86400s);

  auto listed = follow::list_logs(logs);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& [time, path] : *listed) {
    if (path.filename() == "WoWCombatLog-old.txt") {
      EXPECT_EQ(time, birth_of(path));
    } else {
      auto id = agent::platform::identity(path);
      EXPECT_EQ(time.time_since_epoch().count(), id->modified_ns);
    }
  }
}

TEST_F(LogsFolder, LogsOfOneTimeAreOrderedByName) {
  // "WoWCombatLog-c.txt" sorts after "WoWCombatLog-c..txt" ('t' after '.')
  // though "-c" is the shorter middle.
  const std::vector<std::string> names = {"WoWCombatLog-b.txt", "WoWCombatLog-a.txt", "WoWCombatLog-c..txt",
                                          "WoWCombatLog-c.txt"};
  for (const auto& name : names) write_file(logs / name, name + "\n");
  // One modification time, later than every birth time.
  set_mtime(logs / "WoWCombatLog-b.txt", 7200s);
  auto b_time = agent::platform::identity(logs / "WoWCombatLog-b.txt")->modified_ns;
  for (const auto& name : names) {
    timespec times[2] = {{0, UTIME_OMIT}, {b_time / 1'000'000'000, b_time % 1'000'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (logs / name).c_str(), times, 0), 0);
  }
  auto listed = follow::list(logs);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(follow::newest(*listed)->path, logs / "WoWCombatLog-c.txt");
  EXPECT_EQ(follow::oldest(*listed)->path, logs / "WoWCombatLog-a.txt");

  // The follower picks as the listing orders: the newest first, then, taking
  // new logs in turn, the oldest.
  Follower f(logs, Start::FromStart, clock);
  ASSERT_TRUE(poll(f).has_value());
  ASSERT_NE(f.current(), nullptr);
  EXPECT_EQ(f.current()->path, logs / "WoWCombatLog-c.txt");
  Follower g(logs, Start::NewOnly, clock);
  g.set_every_log(true);
  ASSERT_TRUE(poll(g).has_value());
  for (const char* name : {"WoWCombatLog-e..txt", "WoWCombatLog-e.txt", "WoWCombatLog-d.txt"}) {
    write_file(logs / name, "new\n");
    timespec times[2] = {{0, UTIME_OMIT}, {b_time / 1'000'000'000 + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (logs / name).c_str(), times, 0), 0);
  }
  std::vector<std::string> followed;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(poll(g).has_value());
    if (g.current() && (followed.empty() || followed.back() != g.current()->path.filename().string())) {
      followed.push_back(g.current()->path.filename().string());
    }
  }
  EXPECT_EQ(followed, (std::vector<std::string>{"WoWCombatLog-d.txt", "WoWCombatLog-e..txt", "WoWCombatLog-e.txt"}));
}

// --- identity and key ---

TEST(FileKey, Fnv1a64PublishedVectors) {
  EXPECT_EQ(follow::key_text(follow::fnv1a_64("")), "cbf29ce484222325");
  EXPECT_EQ(follow::key_text(follow::fnv1a_64("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(follow::key_text(follow::fnv1a_64("foobar")), "85944171f73967e8");
  EXPECT_EQ(follow::key_text(1), "0000000000000001");
  EXPECT_EQ(follow::key_text(0xffffffffffffffffull), "ffffffffffffffff");
}

TEST(FileKey, KeyOfAKnownTriple) {
  using follow::WallTime;
  // FNV-1a 64 over dev, ino (8 bytes each) and the birth in nanoseconds (16
  // bytes), all least significant byte first, worked out by hand.
  const WallTime born{1'700'000'000s + 123'456'789ns};
  EXPECT_EQ(follow::key_text(follow::key_of(0xfd01, 1234567, born)), "8420ca4b12ba2538");
  // Before 1970: sixteen zero bytes.
  EXPECT_EQ(follow::key_text(follow::key_of(0xfd01, 1234567, WallTime{-5s})), "9e8ea6cd590fb504");
  EXPECT_EQ(follow::key_of(0xfd01, 1234567, WallTime{-5s}), follow::key_of(0xfd01, 1234567, WallTime{}));
  // A device number is used as the platform gives it, all 64 bits.
  EXPECT_EQ(follow::key_text(follow::key_of(0xffffffffffffff9cull, 42, WallTime{5ns})), "54f16cde45ccd711");

  follow::Identity id{true, 0xfd01, 1234567, born};
  EXPECT_EQ(id.key(), follow::key_of(0xfd01, 1234567, born));
  id.stable = false;
  EXPECT_FALSE(id.key().has_value());
  id.stable = true;
  id.born.reset();
  EXPECT_FALSE(id.key().has_value());
}

TEST(Identity, Differs) {
  using follow::Identity;
  using follow::WallTime;
  const WallTime t1{1s}, t2{2s};
  struct Case {
    Identity a, b;
    bool differs;
    bool same_file;
  } cases[] = {
      {{false, 0, 0, {}}, {false, 0, 0, {}}, false, false},
      {{true, 1, 2, t1}, {true, 1, 2, t1}, false, true},
      {{true, 1, 2, {}}, {true, 1, 2, {}}, false, true},
      {{true, 1, 2, t1}, {true, 1, 3, t1}, true, false},
      {{true, 1, 2, t1}, {true, 9, 2, t1}, true, false},
      // The inode was reused.
      {{true, 1, 2, t1}, {true, 1, 2, t2}, true, false},
      // Without a birth time a stable one with the same numbers is not known to differ.
      {{true, 1, 2, {}}, {true, 1, 2, t1}, false, false},
      // Numbers are not compared unless both are stable.
      {{false, 1, 2, t1}, {true, 7, 8, t1}, false, false},
      {{false, 1, 2, t1}, {false, 1, 2, t2}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.differs(c.b), c.differs);
    EXPECT_EQ(c.b.differs(c.a), c.differs);
    EXPECT_EQ(c.a.same_file(c.b), c.same_file);
  }
}

TEST_F(LogsFolder, KeySurvivesLinksAndRenamesButNotARecreatedFile) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, "x\n");
  auto key = follow::file_key(log);
  ASSERT_TRUE(key.has_value());
  auto meta = agent::platform::identity(log);
  EXPECT_EQ(*key, follow::key_of(meta->device, meta->inode, birth_of(log)));
  EXPECT_EQ(follow::key_text(*key).size(), 16u);

  fs::create_hard_link(log, logs / "WoWCombatLog-link.txt");
  EXPECT_EQ(follow::file_key(logs / "WoWCombatLog-link.txt"), key);
  fs::rename(log, logs / "WoWCombatLog-renamed.txt");
  EXPECT_EQ(follow::file_key(logs / "WoWCombatLog-renamed.txt"), key);

  fs::remove(logs / "WoWCombatLog-renamed.txt");
  fs::remove(logs / "WoWCombatLog-link.txt");
  write_file(log, "x\n");
  auto recreated = follow::file_key(log);
  ASSERT_TRUE(recreated.has_value());
  EXPECT_NE(recreated, key);
}

TEST_F(LogsFolder, NoKeyWhereTheVolumeKeepsNoIdentity) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, "x\n");
  ASSERT_TRUE(follow::file_key(log).has_value());
  EXPECT_FALSE(follow::file_key_in(log, false).has_value());
  EXPECT_FALSE(follow::file_key(logs / "WoWCombatLog-missing.txt").has_value());
  // A bare name has no folder to ask about.
  EXPECT_FALSE(follow::file_key("WoWCombatLog.txt").has_value());
  EXPECT_FALSE(follow::stable_ids(fs::path(std::string("Lo\0gs", 5))));

  agent::platform::override_file_identity(dir.path(), false);
  EXPECT_FALSE(follow::stable_ids(logs));
  EXPECT_FALSE(follow::file_key(log).has_value());
}

TEST_F(LogsFolder, MovedCopiesAreFoundInArchiveFoldersByName) {
  const auto log = logs / "WoWCombatLog-1.txt";
  write_file(log, "x\n");
  for (const char* folder : {"warcraftlogsarchive", "RaiderIOLogsArchive", "WARCRAFTLOGSARCHIVE"}) {
    fs::create_directory(logs / folder);
    write_file(logs / folder / "WoWCombatLog-1.txt", "x\n");
    write_file(logs / folder / "Archive-WoWCombatLog-1.txt", "x\n");
    write_file(logs / folder / "WoWCombatLog-2.txt", "x\n");
  }
  // Only the plain name in the capitals; a folder in the copy's place is no copy.
  fs::remove(logs / "WARCRAFTLOGSARCHIVE" / "Archive-WoWCombatLog-1.txt");
  fs::create_directory(logs / "WARCRAFTLOGSARCHIVE" / "Archive-WoWCombatLog-1.txt");
  // Files and other folders are not archives.
  write_file(logs / "raideriologsarchive", "not a folder");
  fs::create_directory(logs / "RaiderIOLogsArchive2");
  write_file(logs / "RaiderIOLogsArchive2" / "WoWCombatLog-1.txt", "x\n");

  EXPECT_EQ(follow::moved_copies(log), (std::vector<fs::path>{
                                           logs / "RaiderIOLogsArchive" / "WoWCombatLog-1.txt",
                                           logs / "RaiderIOLogsArchive" / "Archive-WoWCombatLog-1.txt",
                                           logs / "WARCRAFTLOGSARCHIVE" / "WoWCombatLog-1.txt",
                                           logs / "warcraftlogsarchive" / "WoWCombatLog-1.txt",
                                           logs / "warcraftlogsarchive" / "Archive-WoWCombatLog-1.txt",
                                       }));
  EXPECT_TRUE(follow::moved_copies(dir / "nowhere" / "WoWCombatLog-1.txt").empty());
  EXPECT_TRUE(follow::moved_copies("WoWCombatLog-1.txt").empty());
}

// --- opening a log ---

TEST_F(LogsFolder, ScanStopsBeforeAPartialLastLine) {
  const auto log = logs / "WoWCombatLog.txt";
  const std::string whole = version_line + log_lines(1, 3);
  write_file(log, whole + "5/20/2026 21:03:12.000-7  SPELL_");
  auto next = follow::open(log, true, true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->offset, whole.size());
  EXPECT_EQ(next->lines, 4u);
  EXPECT_EQ(next->version_line_at, 1u);
  EXPECT_EQ(next->version_line, version_line);
  EXPECT_TRUE(next->identity.stable);
  EXPECT_FALSE(next->more);

  auto plain = follow::open(log, false, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->offset, 0u);
  EXPECT_EQ(plain->lines, 0u);
  EXPECT_FALSE(plain->version_line.has_value());
  EXPECT_FALSE(plain->identity.stable);

  auto missing = follow::open(logs / "WoWCombatLog-none.txt", true, true);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().open(), nullptr);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().display(),
            "reading " + (logs / "WoWCombatLog-none.txt").string() + ": No such file or directory");
}

TEST_F(LogsFolder, ScanKeepsTheLastVersionLine) {
  const auto log = logs / "WoWCombatLog.txt";
  const std::string second =
      "5/21/2026 01:00:00.000-7  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5\n";
  std::string text = version_line + log_lines(2, 4998) + second + log_lines(5001, 10);
  // A single space before the word is not the marker.
  text += "5/21/2026 01:00:01.000-7 COMBAT_LOG_VERSION,22\n";
  write_file(log, text);
  auto next = follow::open(log, true, true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->lines, 5011u);
  EXPECT_EQ(next->offset, text.size());
  EXPECT_EQ(next->version_line_at, 5000u);
  EXPECT_EQ(next->version_line, second);
}

TEST_F(LogsFolder, ScanFindsMarkersAcrossBlocksAndAloneOnALine) {
  struct Case {
    std::string text;
    std::uint64_t at;
    std::string line;
  };
  const std::string marker_line = "  COMBAT_LOG_VERSION\n";
  // The marker starts 6 bytes before the end of the first 8,192-byte block.
  std::string straddling = std::string(8186, 'x') + "  COMBAT_LOG_VERSION,22\n";
  // A version line much longer than a block.
  std::string long_line = "1/1 00:00:00.000  COMBAT_LOG_VERSION," + std::string(20000, 'y') + "\n";
  Case cases[] = {
      {marker_line, 1, marker_line},
      {log_lines(1, 2) + marker_line + log_lines(3, 1), 3, marker_line},
      {straddling + log_lines(2, 1), 1, straddling},
      {long_line + log_lines(1, 1), 1, long_line},
      {std::string(8190, 'x') + "  COMBAT_LOG_VERSIO\n", 0, ""},
  };
  for (const auto& c : cases) {
    write_file(logs / "WoWCombatLog.txt", c.text);
    auto next = follow::open(logs / "WoWCombatLog.txt", true, true);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->offset, c.text.size());
    EXPECT_EQ(next->version_line_at, c.at);
    EXPECT_EQ(next->version_line.value_or(""), c.line);
  }
}

// --- the follower ---

TEST_F(LogsFolder, FromEndFollowsOnlyTheNewestFromItsLastCompleteLine) {
  const std::string newest = version_line + log_lines(1, 5);
  write_file(logs / "WoWCombatLog-1.txt", version_line + log_lines(1, 3));
  write_file(logs / "WoWCombatLog-3.txt", newest + "partial");
  write_file(logs / "WoWCombatLog-2.txt", version_line + log_lines(1, 3));
  set_mtime(logs / "WoWCombatLog-1.txt", 100s);
  set_mtime(logs / "WoWCombatLog-3.txt", 300s);
  set_mtime(logs / "WoWCombatLog-2.txt", 200s);

  Follower f(logs, Start::FromEnd, clock);
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Started);
  EXPECT_EQ(events[0].path, logs / "WoWCombatLog-3.txt");
  EXPECT_EQ(events[0].from, newest.size());
  EXPECT_EQ(events[0].lines, 6u);
  EXPECT_EQ(events[0].version_line_at, 1u);
  EXPECT_EQ(events[0].version_line, version_line);
  EXPECT_FALSE(events[0].restarted);
  EXPECT_EQ(events[0].key, follow::file_key(logs / "WoWCombatLog-3.txt"));
  // The partial line is read with the rest of it.
  EXPECT_EQ(events[1].kind, Event::Data);
  EXPECT_EQ(events[1].offset, newest.size());
  EXPECT_EQ(events[1].bytes, "partial");
  EXPECT_TRUE(f.primed());

  append_file(logs / "WoWCombatLog-3.txt", " line\n");
  append_file(logs / "WoWCombatLog-1.txt", log_lines(9, 1));
  append_file(logs / "WoWCombatLog-2.txt", log_lines(9, 1));
  ASSERT_TRUE(poll(f).has_value());
  events = recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, " line\n");
  EXPECT_EQ(f.current()->offset, newest.size() + 13);
}

TEST_F(LogsFolder, NewOnlyWaitsForANewLog) {
  write_file(logs / "WoWCombatLog-1.txt", log_lines(1, 3));
  Follower f(logs, Start::NewOnly, clock);
  ASSERT_TRUE(poll(f).has_value());
  ASSERT_TRUE(poll(f).has_value());
  append_file(logs / "WoWCombatLog-1.txt", log_lines(4, 1));
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(f.current(), nullptr);

  write_file(logs / "WoWCombatLog-2.txt", log_lines(1, 2));
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].path, logs / "WoWCombatLog-2.txt");
  EXPECT_EQ(events[0].from, 0u);
  EXPECT_EQ(events[1].bytes, log_lines(1, 2));
}

TEST_F(LogsFolder, FolderCreatedAfterTheFirstPollIsFollowedFromItsStart) {
  fs::remove(logs);
  Follower f(logs, Start::FromEnd, clock);
  auto r = poll(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().not_found());
  EXPECT_TRUE(f.primed());

  fs::create_directory(logs);
  write_file(logs / "WoWCombatLog.txt", version_line + log_lines(1, 2));
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].from, 0u);
  EXPECT_FALSE(events[0].version_line.has_value());
  EXPECT_EQ(events[1].bytes, version_line + log_lines(1, 2));
}

TEST_F(LogsFolder, SwitchWaitsUntilTheOldLogIsRead) {
  // The game starts a new log while 9 KiB of the old one are unread and the
  // limit is 4 KiB.
  write_file(logs / "WoWCombatLog-1.txt", "");
  Follower f(logs, Start::FromStart, clock);
  f.set_limit(4096);
  f.set_every_log(true);
  ASSERT_TRUE(poll(f).has_value());
  recorder.take();
  const std::string old_tail(9 * 1024, 'o');
  append_file(logs / "WoWCombatLog-1.txt", old_tail);
  write_file(logs / "WoWCombatLog-2.txt", "new\n");
  set_mtime(logs / "WoWCombatLog-2.txt", 60s);

  for (std::size_t at : {0u, 4096u}) {
    ASSERT_TRUE(poll(f).has_value());
    auto events = recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].offset, at);
    EXPECT_EQ(events[0].bytes.size(), 4096u);
    EXPECT_NE(f.next(), nullptr);
    EXPECT_TRUE(f.has_more());
  }
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Event::Data);
  EXPECT_EQ(events[0].offset, 8192u);
  EXPECT_EQ(events[0].bytes.size(), 1024u);
  EXPECT_EQ(events[1].kind, Event::Started);
  EXPECT_EQ(events[1].path, logs / "WoWCombatLog-2.txt");
  EXPECT_EQ(events[2].bytes, "new\n");
  EXPECT_EQ(f.next(), nullptr);
  EXPECT_FALSE(f.has_more());
}

TEST_F(LogsFolder, NewLogsAreTakenInTurnOrOnlyTheNewest) {
  for (bool every_log : {true, false}) {
    SCOPED_TRACE(every_log);
    fs::remove_all(logs);
    fs::create_directory(logs);
    write_file(logs / "WoWCombatLog-0.txt", "zero\n");
    Follower f(logs, Start::FromStart, clock);
    f.set_every_log(every_log);
    ASSERT_TRUE(poll(f).has_value());
    recorder.take();
    for (int i : {2, 1, 3}) {
      write_file(logs / ("WoWCombatLog-" + std::to_string(i) + ".txt"), "log " + std::to_string(i) + "\n");
      set_mtime(logs / ("WoWCombatLog-" + std::to_string(i) + ".txt"), std::chrono::seconds(100 * i));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(poll(f).has_value());
    auto events = recorder.take();
    std::vector<std::string> followed;
    for (const auto& e : of_kind(events, Event::Started)) followed.push_back(e.path.filename().string());
    if (every_log) {
      EXPECT_EQ(followed, (std::vector<std::string>{"WoWCombatLog-1.txt", "WoWCombatLog-2.txt", "WoWCombatLog-3.txt"}));
      EXPECT_EQ(all_data(events), "log 1\nlog 2\nlog 3\n");
    } else {
      EXPECT_EQ(followed, (std::vector<std::string>{"WoWCombatLog-3.txt"}));
      EXPECT_EQ(all_data(events), "log 3\n");
    }
  }
}

TEST_F(LogsFolder, NewerLogReplacesOneStillWaiting) {
  write_file(logs / "WoWCombatLog-0.txt", "");
  Follower f(logs, Start::FromStart, clock);
  f.set_limit(10);
  ASSERT_TRUE(poll(f).has_value());
  append_file(logs / "WoWCombatLog-0.txt", std::string(35, 'a'));
  write_file(logs / "WoWCombatLog-1.txt", "one\n");
  set_mtime(logs / "WoWCombatLog-1.txt", 100s);
  ASSERT_TRUE(poll(f).has_value());
  ASSERT_NE(f.next(), nullptr);
  EXPECT_EQ(f.next()->path, logs / "WoWCombatLog-1.txt");
  write_file(logs / "WoWCombatLog-2.txt", "two\n");
  set_mtime(logs / "WoWCombatLog-2.txt", 200s);
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_EQ(f.next()->path, logs / "WoWCombatLog-2.txt");
  drain(f);
  auto events = recorder.take();
  auto started = of_kind(events, Event::Started);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].path, logs / "WoWCombatLog-2.txt");
  EXPECT_EQ(all_data(events), std::string(35, 'a') + "two\n");
}

TEST_F(LogsFolder, RenamedCurrentLogIsMovedAndReadOnAtItsOffset) {
  write_file(logs / "WoWCombatLog.txt", log_lines(1, 2));
  Follower f(logs, Start::FromStart, clock);
  ASSERT_TRUE(poll(f).has_value());
  recorder.take();
  // The game keeps writing through its open file.
  int game = open((logs / "WoWCombatLog.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(game, 0);
  fs::rename(logs / "WoWCombatLog.txt", logs / "WoWCombatLog-a.txt");
  const std::string more = log_lines(3, 1);
  ASSERT_EQ(write(game, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  close(game);

  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Moved);
  EXPECT_EQ(events[0].path, logs / "WoWCombatLog.txt");
  EXPECT_EQ(events[0].to, logs / "WoWCombatLog-a.txt");
  EXPECT_EQ(events[1].offset, log_lines(1, 2).size());
  EXPECT_EQ(events[1].bytes, more);
  EXPECT_EQ(f.current()->path, logs / "WoWCombatLog-a.txt");
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(LogsFolder, RenamedEarlierLogAndLinksAreNotNewLogs) {
  write_file(logs / "WoWCombatLog-1.txt", "one\n");
  Follower f(logs, Start::FromStart, clock);
  f.set_every_log(true);
  ASSERT_TRUE(poll(f).has_value());
  write_file(logs / "WoWCombatLog-2.txt", "two\n");
  set_mtime(logs / "WoWCombatLog-2.txt", 100s);
  ASSERT_TRUE(poll(f).has_value());
  ASSERT_EQ(f.current()->path, logs / "WoWCombatLog-2.txt");
  recorder.take();

  fs::rename(logs / "WoWCombatLog-1.txt", logs / "WoWCombatLog-1-renamed.txt");
  fs::create_hard_link(logs / "WoWCombatLog-2.txt", logs / "WoWCombatLog-2-link.txt");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll(f).has_value());
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(f.current()->path, logs / "WoWCombatLog-2.txt");
  EXPECT_EQ(f.next(), nullptr);
}

TEST_F(LogsFolder, WithoutStableIdsARenamedLogIsNew) {
  agent::platform::override_file_identity(dir.path(), false);
  write_file(logs / "WoWCombatLog-1.txt", "one\n");
  Follower f(logs, Start::FromStart, clock);
  ASSERT_TRUE(poll(f).has_value());
  auto first = recorder.take();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first[0].key.has_value());
  fs::rename(logs / "WoWCombatLog-1.txt", logs / "WoWCombatLog-1-renamed.txt");
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  auto started = of_kind(events, Event::Started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, logs / "WoWCombatLog-1-renamed.txt");
  EXPECT_EQ(all_data(events), "one\n");
  EXPECT_TRUE(of_kind(events, Event::Moved).empty());
}

TEST_F(LogsFolder, TruncatedOrReplacedLogIsReadAfreshFromItsStart) {
  for (bool stable : {true, false}) {
    SCOPED_TRACE(stable);
    agent::platform::override_file_identity(dir.path(), stable);
    const auto log = logs / "WoWCombatLog.txt";
    write_file(log, log_lines(1, 10));
    Follower f(logs, Start::FromStart, clock);
    ASSERT_TRUE(poll(f).has_value());
    recorder.take();

    // Cut short by the game.
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    append_file(log, "after\n");
    ASSERT_TRUE(poll(f).has_value());
    auto events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].restarted);
    EXPECT_EQ(events[0].from, 0u);
    EXPECT_EQ(events[0].key, follow::file_key_in(log, stable));
    EXPECT_EQ(events[1].offset, 0u);
    EXPECT_EQ(events[1].bytes, "after\n");

    // Deleted and made anew, longer than what was read: still another file.
    const auto old_key = follow::file_key_in(log, stable);
    const auto old_birth = birth_of(log);
    fs::remove(log);
    // Without stable ids only the birth time tells the files apart.
    wait_for_a_later_birth_time(old_birth, logs);
    write_file(log, log_lines(1, 20));
    ASSERT_TRUE(poll(f).has_value());
    events = recorder.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].restarted);
    EXPECT_EQ(events[0].key, follow::file_key_in(log, stable));
    if (stable) {
      EXPECT_NE(events[0].key, old_key);
    }
    EXPECT_EQ(events[1].bytes, log_lines(1, 20));
    fs::remove(log);
  }
}

TEST_F(LogsFolder, DeletedLogIsReadToItsEndThroughItsOpenFile) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, log_lines(1, 2));
  Follower f(logs, Start::FromStart, clock);
  ASSERT_TRUE(poll(f).has_value());
  recorder.take();
  int game = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(game, 0);
  fs::remove(log);
  const std::string more = log_lines(3, 2);
  ASSERT_EQ(write(game, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  close(game);
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, more);
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_NE(f.current(), nullptr);
}

TEST_F(LogsFolder, ReadFillingTheLimitSetsMoreAndTheOwnerCanReadAgain) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, "0123456789");
  Follower f(logs, Start::FromStart, clock);
  f.set_limit(10);
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_TRUE(f.current()->more);
  EXPECT_TRUE(f.has_more());
  ASSERT_TRUE(poll(f).has_value());
  EXPECT_FALSE(f.current()->more);
  auto events = recorder.take();
  EXPECT_EQ(all_data(events), "0123456789");

  ASSERT_TRUE(f.read_from(4));
  EXPECT_TRUE(f.has_more());
  ASSERT_TRUE(poll(f).has_value());
  events = recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].offset, 4u);
  EXPECT_EQ(events[0].bytes, "456789");
  EXPECT_EQ(f.current()->offset, 10u);

  Follower none(logs, Start::NewOnly, clock);
  EXPECT_FALSE(none.read_from(0));
}

TEST_F(LogsFolder, RefusedLogIsTriedAgainAndLetsOthersGoAfterTheGrace) {
  write_file(logs / "WoWCombatLog-0.txt", "zero\n");
  Follower f(logs, Start::FromStart, clock);
  f.set_every_log(true);
  ASSERT_TRUE(poll(f).has_value());
  recorder.take();

  const auto refused = logs / "WoWCombatLog-1.txt";
  write_file(refused, "one\n");
  set_mtime(refused, 100s);
  write_file(logs / "WoWCombatLog-2.txt", "two\n");
  set_mtime(logs / "WoWCombatLog-2.txt", 200s);
  agent::follow::override_open_error(refused, std::make_error_code(std::errc::permission_denied));
  append_file(logs / "WoWCombatLog-0.txt", "zero more\n");

  // The current log is read, then the refusal is the poll's answer.
  auto r = poll(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().permission_denied());
  EXPECT_EQ(r.error().open()->path, refused);
  EXPECT_EQ(all_data(recorder.take()), "zero more\n");
  EXPECT_FALSE(f.current()->more);

  // Within the grace the older log keeps its turn.
  clock.advance(9s);
  EXPECT_FALSE(poll(f).has_value());
  EXPECT_EQ(f.next(), nullptr);

  clock.advance(1s);
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  auto started = of_kind(events, Event::Started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, logs / "WoWCombatLog-2.txt");

  // Once it opens, it is followed after all.
  agent::follow::override_open_error(refused, std::nullopt);
  ASSERT_TRUE(poll(f).has_value());
  events = recorder.take();
  started = of_kind(events, Event::Started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, refused);
  EXPECT_EQ(all_data(events), "one\n");
}

TEST_F(LogsFolder, FirstPollWhoseChoiceIsRefusedIsRepeated) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, version_line + log_lines(1, 2));
  agent::follow::override_open_error(log, std::make_error_code(std::errc::permission_denied));
  Follower f(logs, Start::FromEnd, clock);
  EXPECT_FALSE(poll(f).has_value());
  EXPECT_FALSE(f.primed());
  agent::follow::override_open_error(log, std::nullopt);
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from, (version_line + log_lines(1, 2)).size());
  EXPECT_EQ(events[0].version_line, version_line);
}

TEST_F(LogsFolder, ListingFailureStillReadsTheCurrentLog) {
  const auto log = logs / "WoWCombatLog.txt";
  write_file(log, "one\n");
  Follower f(logs, Start::FromStart, clock);
  ASSERT_TRUE(poll(f).has_value());
  recorder.take();
  // The folder goes and a file takes its place; the log is still open.
  fs::rename(logs, dir / "Moved");
  write_file(logs, "in the way");
  append_file(dir / "Moved" / "WoWCombatLog.txt", "two\n");
  auto r = poll(f);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().list(), nullptr);
  EXPECT_FALSE(r.error().not_found());
  EXPECT_EQ(all_data(recorder.take()), "two\n");

  fs::remove(logs);
  fs::rename(dir / "Moved", logs);
  append_file(log, "three\n");
  ASSERT_TRUE(poll(f).has_value());
  auto events = recorder.take();
  EXPECT_TRUE(of_kind(events, Event::Started).empty());
  EXPECT_EQ(all_data(events), "three\n");
}

// While the folder's entries stay as they are, a poll may keep its last
// listing; what a link points to can still change, and decides as a listing
// would.
TEST_F(LogsFolder, ALinkWhoseTargetBecomesALogIsNewThoughNoEntryChanged) {
  write_file(logs / "WoWCombatLog-0.txt", "zero\n");
  const fs::path target = dir / "target";
  fs::create_directory(target);
  fs::create_symlink(target, logs / "WoWCombatLog-1.txt");
  for (bool every_log : {true, false}) {
    SCOPED_TRACE(every_log);
    Follower f(logs, Start::FromStart, clock);
    f.set_every_log(every_log);
    ASSERT_TRUE(poll(f).has_value());
    ASSERT_TRUE(poll(f).has_value());
    auto started = of_kind(recorder.take(), Event::Started);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].path, logs / "WoWCombatLog-0.txt");

    fs::remove(target);
    write_file(target, "one\n");
    set_mtime(target, 100s);
    ASSERT_TRUE(poll(f).has_value());
    ASSERT_TRUE(poll(f).has_value());
    auto events = recorder.take();
    started = of_kind(events, Event::Started);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].path, logs / "WoWCombatLog-1.txt");
    EXPECT_EQ(all_data(events), "one\n");
    fs::remove(target);
    fs::create_directory(target);
  }
}

TEST_F(LogsFolder, LogPresenceAnswersAsAListingWould) {
  follow::LogPresence presence;
  EXPECT_FALSE(presence.any(logs));
  EXPECT_FALSE(presence.any(logs));
  fs::create_directory(logs / "WoWCombatLog-dir.txt");
  write_file(logs / "wowcombatlog-2.txt", "");
  EXPECT_FALSE(presence.any(logs));

  const fs::path target = dir / "target";
  fs::create_directory(target);
  fs::create_symlink(target, logs / "WoWCombatLog-link.txt");
  EXPECT_FALSE(presence.any(logs));
  fs::remove(target);
  write_file(target, "a log now\n");
  EXPECT_TRUE(presence.any(logs)) << "the link points to a log, though no entry changed";
  fs::remove(target);
  EXPECT_FALSE(presence.any(logs));

  write_file(logs / "WoWCombatLog-1.txt", "");
  EXPECT_TRUE(presence.any(logs));
  EXPECT_TRUE(presence.any(logs));
  fs::remove(logs / "WoWCombatLog-1.txt");
  EXPECT_FALSE(presence.any(logs));

  // Another folder, then a missing one.
  const fs::path other = dir / "Other";
  fs::create_directory(other);
  write_file(other / "WoWCombatLog.txt", "");
  EXPECT_TRUE(presence.any(other));
  EXPECT_FALSE(presence.any(dir / "Missing"));
  fs::remove_all(other);
  EXPECT_FALSE(presence.any(other));
}

// The game writes a log in pieces that split lines, another tool renames it,
// the game starts new logs, one log is deleted and made anew and one is cut
// short: every byte written is read once, in order, each log after its start.
TEST_F(LogsFolder, GameLikeWriterIsReadWholeOnceInOrder) {
  const std::string& source = testing_support::long_combat_log();
  ASSERT_GT(source.size(), 2'000'000u);
  std::mt19937 random(20260520);
  std::size_t taken = 0;

  Follower f(logs, Start::FromStart, clock);
  f.set_every_log(true);
  f.set_limit(4099);

  // Streams as the follower saw them: one per Started.
  std::vector<std::string> seen;
  std::vector<Event> moves;
  auto callback = [&](const Follow& e) {
    if (const auto* s = e.started()) {
      EXPECT_EQ(s->from, 0u);
      seen.emplace_back();
    } else if (const auto* d = e.data()) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(d->offset, seen.back().size());
      seen.back() += d->bytes;
    } else if (const auto* m = e.moved()) {
      moves.push_back({Event::Moved, m->from, m->to});
    }
  };
  auto polls = [&](int at_most) {
    for (int i = std::uniform_int_distribution<int>(0, at_most)(random); i > 0; --i) {
      ASSERT_TRUE(f.poll(callback).has_value());
    }
  };
  auto catch_up = [&] {
    for (int i = 0; i < 100000; ++i) {
      ASSERT_TRUE(f.poll(callback).has_value());
      if (!f.has_more()) return;
    }
    FAIL() << "never caught up";
  };

  // What each log holds, in the order they are to be followed.
  std::vector<std::string> written;
  int game = -1;
  auto start_log = [&](const fs::path& path) {
    if (game >= 0) close(game);
    game = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(game, 0);
    written.emplace_back();
  };
  auto write_some = [&](std::size_t bytes) {
    std::size_t end = std::min(source.size(), taken + bytes);
    while (taken < end) {
      std::size_t piece =
          std::min<std::size_t>(end - taken, std::uniform_int_distribution<std::size_t>(1, 9000)(random));
      ASSERT_EQ(write(game, source.data() + taken, piece), static_cast<ssize_t>(piece));
      written.back().append(source, taken, piece);
      taken += piece;
      polls(2);
    }
  };

  start_log(logs / "WoWCombatLog-052026_210000.txt");
  ASSERT_TRUE(f.poll(callback).has_value());
  write_some(300'000);
  fs::rename(logs / "WoWCombatLog-052026_210000.txt", logs / "WoWCombatLog-052026_210000-mine.txt");
  write_some(300'000);
  // A new log while the old one still has unread bytes.
  start_log(logs / "WoWCombatLog-052026_223000.txt");
  write_some(400'000);
  start_log(logs / "WoWCombatLog.txt");
  write_some(400'000);
  // The log is deleted (read to its end through the open file) and the game
  // makes it anew.
  fs::remove(logs / "WoWCombatLog.txt");
  catch_up();
  start_log(logs / "WoWCombatLog.txt");
  write_some(400'000);
  // The game cuts it short and writes on.
  catch_up();
  ASSERT_EQ(ftruncate(game, 0), 0);
  ASSERT_TRUE(f.poll(callback).has_value());
  written.emplace_back();
  write_some(source.size());
  catch_up();
  close(game);

  ASSERT_EQ(taken, source.size());
  ASSERT_EQ(seen.size(), written.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == written[i]) << "log " << i << ": read " << seen[i].size() << " of " << written[i].size();
  }
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, logs / "WoWCombatLog-052026_210000-mine.txt");
}

}  // namespace

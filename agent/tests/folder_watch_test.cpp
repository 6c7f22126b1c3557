#include "folder_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent::folder_watch::Watch;
using testing_support::append_file;
using testing_support::TempDir;
using testing_support::write_file;

// With MORVISH_TEST_NO_FOLDER_EVENTS set, no folder is watched in this
// program: the follower's, uploader's and service's tests then run as on a
// volume without file-system events (CTest runs them both ways).
class NoFolderEvents : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* v = std::getenv("MORVISH_TEST_NO_FOLDER_EVENTS"); v && *v) {
      agent::folder_watch::refuse_watches("/");
    }
  }
};
const auto* const no_folder_events = ::testing::AddGlobalTestEnvironment(new NoFolderEvents);

bool events_refused() {
  const char* v = std::getenv("MORVISH_TEST_NO_FOLDER_EVENTS");
  return v && *v;
}

class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (events_refused()) GTEST_SKIP() << "no folder is watched in this run";
    fs::create_directories(folder);
    write_file(folder / "WoWCombatLog-1.txt", "one\n");
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / "WoWCombatLog-9.txt", "nine\n");
  }

  TempDir dir;
  fs::path folder = dir / "Game" / "Logs";
};

TEST_F(FolderWatch, AFreshWatchSaysChangedOnceThenNothingUntilAnEntryChanges) {
  Watch watch(folder);
  EXPECT_TRUE(watch.watching());
  EXPECT_EQ(watch.folder(), folder);
  EXPECT_TRUE(watch.changed()) << "nothing was listed yet";
  EXPECT_FALSE(watch.changed());
  EXPECT_FALSE(watch.changed());
}

TEST_F(FolderWatch, EntriesCreatedRemovedOrRenamedAreChanges) {
  const fs::path log = folder / "WoWCombatLog-1.txt";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a file created", [&] { write_file(folder / "WoWCombatLog-2.txt", ""); }},
      {"a file removed", [&] { fs::remove(folder / "WoWCombatLog-2.txt"); }},
      {"a file renamed", [&] { fs::rename(log, folder / "WoWCombatLog-a.txt"); }},
      {"a file renamed back over nothing", [&] { fs::rename(folder / "WoWCombatLog-a.txt", log); }},
      {"a file moved out", [&] { fs::rename(log, dir / "elsewhere" / "WoWCombatLog-1.txt"); }},
      {"a file moved in", [&] { fs::rename(dir / "elsewhere" / "WoWCombatLog-9.txt", folder / "WoWCombatLog-9.txt"); }},
      {"a file moved in over another",
       [&] { fs::rename(dir / "elsewhere" / "WoWCombatLog-1.txt", folder / "WoWCombatLog-9.txt"); }},
      {"a hard link made", [&] { fs::create_hard_link(folder / "WoWCombatLog-9.txt", log); }},
      {"a symbolic link made", [&] { fs::create_symlink(log, folder / "WoWCombatLog-link.txt"); }},
      {"a folder made", [&] { fs::create_directory(folder / "RaiderIOLogsArchive"); }},
      {"a folder removed", [&] { fs::remove(folder / "RaiderIOLogsArchive"); }},
  };
  Watch watch(folder);
  ASSERT_TRUE(watch.changed());
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
  }
  EXPECT_TRUE(watch.watching());
}

TEST_F(FolderWatch, WritesAndNewTimesAreNoChangeOfTheEntries) {
  const fs::path log = folder / "WoWCombatLog-1.txt";
  Watch watch(folder);
  ASSERT_TRUE(watch.changed());
  append_file(log, "more\n");
  fs::resize_file(log, 2);
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  fs::last_write_time(log, fs::last_write_time(log) - std::chrono::hours(1));
  write_file(folder / "RaiderIOLogsArchive", "a file in the folder's sub-folder's place is a change");
  EXPECT_TRUE(watch.changed());
  fs::remove(folder / "RaiderIOLogsArchive");
  fs::create_directory(folder / "RaiderIOLogsArchive");
  ASSERT_TRUE(watch.changed());
  // What happens inside a sub-folder is not an entry of this one.
  write_file(folder / "RaiderIOLogsArchive" / "WoWCombatLog-1.txt", "a copy\n");
  EXPECT_FALSE(watch.changed());
}

TEST_F(FolderWatch, TheFolderRemovedOrReplacedIsAChangeAndTheWatchFollowsThePath) {
  Watch watch(folder);
  ASSERT_TRUE(watch.changed());

  // Removed: changed every time while it is missing, watched again once back.
  fs::remove_all(folder);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.changed());
  fs::create_directory(folder);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.changed());

  // Moved away and another folder put in its place.
  fs::rename(folder, dir / "Old Logs");
  fs::create_directory(folder);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  write_file(dir / "Old Logs" / "WoWCombatLog-2.txt", "");
  EXPECT_FALSE(watch.changed()) << "the folder that went is no longer watched";
  write_file(folder / "WoWCombatLog-2.txt", "");
  EXPECT_TRUE(watch.changed());

  // The folder above it moved, so the path names another folder, though
  // nothing happened in the watched one.
  fs::rename(dir / "Game", dir / "Old Game");
  fs::create_directories(folder);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
  write_file(folder / "WoWCombatLog-3.txt", "");
  EXPECT_TRUE(watch.changed());
}

TEST_F(FolderWatch, AFolderMissingAtFirstIsWatchedOnceItExists) {
  Watch watch(dir / "Later");
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
  fs::create_directory(dir / "Later");
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.changed());
}

TEST_F(FolderWatch, WhereEventsAreRefusedEveryAnswerIsChanged) {
  agent::folder_watch::refuse_watches(dir / "Game");
  {
    Watch watch(folder);
    EXPECT_FALSE(watch.watching());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.changed());
  }
  // A watch made before the refusal loses nothing it reported; one that has
  // to start again afterwards can't.
  agent::folder_watch::refuse_watches(dir / "Game", false);
  Watch watch(folder);
  ASSERT_TRUE(watch.watching());
  ASSERT_TRUE(watch.changed());
  agent::folder_watch::refuse_watches(dir / "Game");
  fs::remove_all(folder);
  fs::create_directory(folder);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.changed());
  agent::folder_watch::refuse_watches(dir / "Game", false);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.changed());
}

TEST(FolderWatchVolume, FoldersOnVolumesWithoutEventsForEveryChangeAreNotWatched) {
  // /proc is not a volume whose changes the events report.
  Watch watch("/proc/self");
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
}

}  // namespace

namespace {

using agent::folder_watch::FileWait;
using namespace std::chrono_literals;

// A look without waiting: whether a change is reported by now.
bool reported(FileWait& wait) { return wait.wait(std::stop_token{}, 0ms); }

TEST_F(FolderWatch, AFileWaitEndsForChangesOfItsFileOnly) {
  const fs::path file = folder / "clicks";
  FileWait wait(file, 1h);
  ASSERT_TRUE(wait.watching());
  EXPECT_FALSE(reported(wait));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"made", [&] { write_file(file, ""); }},
      {"written to", [&] { append_file(file, "settings\n"); }},
      {"removed", [&] { fs::remove(file); }},
      {"renamed into place",
       [&] {
         write_file(folder / "clicks.new", "quit\n");
         EXPECT_FALSE(reported(wait)) << "another file's events end no wait";
         fs::rename(folder / "clicks.new", file);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    EXPECT_TRUE(reported(wait));
    EXPECT_FALSE(reported(wait));
  }
  append_file(folder / "WoWCombatLog-1.txt", "another file\n");
  write_file(folder / "other", "");
  EXPECT_FALSE(reported(wait));
}

TEST_F(FolderWatch, AFileWaitWithoutEndEndsWhenAWriteComesOrTheStopIsAsked) {
  const fs::path file = folder / "clicks";
  FileWait wait(file, 1h);
  std::stop_source stop;
  std::jthread writer([&] { append_file(file, "settings\n"); });
  EXPECT_TRUE(wait.wait(stop.get_token()));
  writer.join();
  (void)reported(wait);  // the rest of the write's events
  EXPECT_FALSE(reported(wait));

  bool ended = true;
  std::jthread waiter([&] { ended = wait.wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(wait.wait(stop.get_token())) << "a stopped wait doesn't wait";
}

TEST_F(FolderWatch, AFileWaitWithoutEventsEndsEveryInterval) {
  agent::folder_watch::refuse_watches(dir / "Game");
  FileWait wait(folder / "clicks", 1ms);
  EXPECT_FALSE(wait.watching());
  // Nothing changed, but without events the caller has to look.
  EXPECT_TRUE(wait.wait(std::stop_token{}));
  EXPECT_TRUE(wait.wait(std::stop_token{}, 1h));
  EXPECT_FALSE(wait.wait(std::stop_token{}, 0ms)) << "the time ran out before the interval";
  agent::folder_watch::refuse_watches(dir / "Game", false);
  EXPECT_TRUE(wait.wait(std::stop_token{}));
  EXPECT_TRUE(wait.watching()) << "watched from the first look the platform allows";
  EXPECT_FALSE(reported(wait));
  append_file(folder / "clicks", "settings\n");
  EXPECT_TRUE(reported(wait));
}

TEST_F(FolderWatch, AFileWaitFollowsItsFolderRemovedAndMadeAgain) {
  FileWait wait(folder / "clicks", 1ms);
  ASSERT_TRUE(wait.watching());
  fs::remove_all(folder);
  EXPECT_TRUE(reported(wait));
  EXPECT_FALSE(wait.watching());
  fs::create_directories(folder);
  EXPECT_TRUE(wait.wait(std::stop_token{}));
  EXPECT_TRUE(wait.watching());
  write_file(folder / "clicks", "quit\n");
  EXPECT_TRUE(reported(wait));
}

}  // namespace

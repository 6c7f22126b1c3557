/*
 * Tests acquire(folder), which creates the folder if needed and takes the lock on its tray.lock
 * file. It returns a held FileLock, HeldElsewhere when another holder has the lock, or a LockError
 * that names the path that failed. Child runs outside commands (flock, sleep) in a process group
 * of their own, so a test can kill a command together with everything it started. It can also read
 * the command's first output line to learn when the lock is taken. held_here and held_elsewhere
 * reduce an outcome to the one case each check expects.
 */
#include "instance.h"

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

extern char** environ;

namespace tray::instance {
namespace {

using testing_support::TempDir;

// A process started in a group of its own, killed with the whole group.
class Child {
 public:
  // argv points into the strings of args, which must live until posix_spawnp returns. With
  // capture, the pipe is close-on-exec, so the only copy the command keeps is the one dup2'd onto
  // its standard output.
  explicit Child(const std::vector<std::string>& args, bool capture = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture) {
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SETPGROUP with group 0 makes the child lead a new group whose id is its own pid. kill_all
    // depends on that when it signals -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      // The parent drops its write end so that read_line sees end of file once the command's
      // copies close, rather than waiting forever.
      close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    kill_all();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output up to the first line feed (or its end).
  std::string read_line() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  void kill_all() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Resetting pid_ makes a second call, such as the one in the destructor, return at once.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// True only for a successful outcome whose variant holds a FileLock that reports itself held.
bool held_here(const std::expected<Acquired, LockError>& outcome) {
  return outcome && std::holds_alternative<agent::platform::FileLock>(*outcome) &&
         std::get<agent::platform::FileLock>(*outcome).held();
}

bool held_elsewhere(const std::expected<Acquired, LockError>& outcome) {
  return outcome && std::holds_alternative<HeldElsewhere>(*outcome);
}

TEST(Instance, ALockHeldByAnotherProcessIsReportedAndFreedWhenItDies) {
  TempDir dir;
  auto folder = dir / "agent";
  std::filesystem::create_directories(folder);
  auto file = folder / "tray.lock";
  // flock(1) holds the lock itself (-o) while its command runs, and says so.
  Child holder({"flock", "-o", file.string(), "sh", "-c", "echo locked; exec sleep 30"}, true);
  // Waiting for "locked" makes sure flock holds the lock before acquire runs. Without it, acquire
  // could win the race.
  ASSERT_EQ(holder.read_line(), "locked");

  EXPECT_TRUE(held_elsewhere(acquire(folder)));
  holder.kill_all();
  auto after = acquire(folder);
  EXPECT_TRUE(held_here(after)) << "a copy that was killed never blocks the next start";
}

TEST(Instance, TheSecondCopyIsToldAndTheThirdTakesItOnceTheFirstEnds) {
  TempDir dir;
  auto folder = dir / "a" / "b" / "agent";
  auto first = acquire(folder);
  ASSERT_TRUE(held_here(first)) << "missing folders are made";
  EXPECT_TRUE(held_elsewhere(acquire(folder)));
  // Replacing the variant's FileLock destroys it, which closes its file and so releases the lock.
  first = HeldElsewhere{};  // the first copy ends: its file closes
  EXPECT_TRUE(held_here(acquire(folder)));
  // A size of 0 shows acquire only locks the file and never writes to it.
  EXPECT_EQ(std::filesystem::file_size(folder / "tray.lock"), 0u) << "never written";
}

TEST(Instance, AChildProcessDoesNotKeepTheLock) {
  TempDir dir;
  auto folder = dir / "agent";
  auto lock = acquire(folder);
  ASSERT_TRUE(held_here(lock));
  int fd = std::get<agent::platform::FileLock>(*lock).fd();
  // The lock's descriptor must be close-on-exec, so that programs spawned later don't inherit it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  Child child({"sleep", "30"});
  // The child was spawned while the lock was held. If it had inherited the descriptor, it would
  // still hold the lock now.
  lock = HeldElsewhere{};  // this process lets go; only the child could still hold it
  int status = -1;
  // flock -n fails at once if anyone holds the lock, so status 0 means no process does.
  testing_support::run_shell("flock -n '" + (folder / "tray.lock").string() + "' true", &status);
  EXPECT_EQ(status, 0) << "the child kept the lock";
  EXPECT_TRUE(held_here(acquire(folder)));
}

TEST(Instance, AFolderThatCantBeMadeIsAnError) {
  TempDir dir;
  testing_support::write_file(dir / "in-the-way", "");
  // A regular file where a folder must go makes folder creation fail. The error names the folder
  // that was asked for.
  auto outcome = acquire(dir / "in-the-way" / "agent");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().path, dir / "in-the-way" / "agent");
  EXPECT_NE(outcome.error().display().find("in-the-way"), std::string::npos);

  // A directory named tray.lock makes opening the lock file fail, so this error names the file and
  // not the folder.
  std::filesystem::create_directories(dir / "agent" / "tray.lock");
  auto folder_in_the_way = acquire(dir / "agent");
  ASSERT_FALSE(folder_in_the_way);
  EXPECT_EQ(folder_in_the_way.error().path, dir / "agent" / "tray.lock");
}

}  // namespace
}  // namespace tray::instance

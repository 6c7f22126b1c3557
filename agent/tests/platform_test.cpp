/*
 * Checks the agent's platform layer on a Linux host: file identity and file system type lookups
 * with per-folder overrides, file times that saturate, mount table parsing, exclusive lock files,
 * renames that never replace, and starting child programs with their streams captured or sent to
 * /dev/null. Some checks depend on the host, such as /dev/shm being tmpfs or the disk keeping very
 * late times, and are skipped or narrowed when it doesn't. Each test that sets an override on a
 * folder clears it again before it ends.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "follow.h"

#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::TempDir;

// An override set on a folder also answers for paths below it, and setting std::nullopt removes it
// so the real answer returns.
TEST(Platform, ProjectDiskKeepsIdentityTmpfsAndOverridesDoNot) {
  TempDir dir;
  EXPECT_TRUE(agent::platform::keeps_file_identity(dir.path()));
  agent::platform::override_file_identity(dir.path(), false);
  EXPECT_FALSE(agent::platform::keeps_file_identity(dir / "below"));
  agent::platform::override_file_identity(dir.path(), std::nullopt);
  EXPECT_TRUE(agent::platform::keeps_file_identity(dir.path()));
  // value_or("") turns an unknown type into a mismatch, so hosts without a tmpfs /dev/shm skip
  // this check instead of failing.
  if (agent::platform::file_system_type("/dev/shm").value_or("") == "tmpfs") {
    EXPECT_FALSE(agent::platform::keeps_file_identity("/dev/shm"));
  }
}

TEST(Platform, IdentityHasBirthTimeOnThisDisk) {
  TempDir dir;
  testing_support::write_file(dir / "f", "x");
  // The file holds one byte, so size must be 1, and a birth time is expected because the TempDir's
  // disk is taken to record creation times.
  auto id = agent::platform::identity(dir / "f");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->regular);
  EXPECT_TRUE(id->birth_ns.has_value());
  EXPECT_EQ(id->size, 1u);
}

TEST(Platform, FileTimesBeyondWhatNanosecondsHoldSaturate) {
  TempDir dir;
  testing_support::write_file(dir / "WoWCombatLog-far.txt", "x");
  testing_support::write_file(dir / "WoWCombatLog-now.txt", "x");
  // 2300-01-01, past the year 2262 where signed 64-bit nanoseconds end.
  const timespec times[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  // Flags 0 follow symlinks. The same far time is given for both access and modification.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "WoWCombatLog-far.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "WoWCombatLog-far.txt").c_str(), &st), 0);
  // A file system that clamps or truncates the time would store a different second, so the
  // saturation can't be observed there.
  if (st.st_mtim.tv_sec != times[1].tv_sec) GTEST_SKIP() << "this file system can't keep a time that late";
  auto far = agent::platform::identity(dir / "WoWCombatLog-far.txt");
  ASSERT_TRUE(far.has_value());
  // A time past what int64 nanoseconds can hold comes out as the largest int64, not a wrapped
  // negative value.
  EXPECT_EQ(far->modified_ns, std::numeric_limits<std::int64_t>::max());
  // It lists as the newest log.
  auto logs = agent::follow::list(dir.path());
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 2u);
  // The saturated time must still sort above a current one, so the far file is picked as newest by
  // the largest time.
  const auto& newest =
      std::max_element(logs->begin(), logs->end(), [](const auto& a, const auto& b) { return a.time < b.time; })->path;
  EXPECT_EQ(newest, dir / "WoWCombatLog-far.txt");
}

TEST(Platform, AMountsTypeComesFromTheMountTableByItsDevice) {
  // Lines in /proc/self/mountinfo form: the third field is the device as major:minor, and the type
  // follows the " - " separator. The last line has neither and must be skipped, and the escaped
  // space in one mount point must not break the parse.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /media/ann/Games rw,nosuid shared:20 master:3 - fuseblk /dev/sdb1 rw,user_id=0\n"
      "41 22 0:46 / /media/ann/My\\040Server rw - fuse.sshfs ann@host:/ rw\n"
      "bad line\n";
  EXPECT_EQ(agent::platform::mount_type(table, makedev(8, 1)), "ext4");
  EXPECT_EQ(agent::platform::mount_type(table, makedev(0, 45)), "fuseblk");
  EXPECT_EQ(agent::platform::mount_type(table, makedev(0, 46)), "fuse.sshfs");
  // A device that matches no line, and an empty table, both give std::nullopt.
  EXPECT_EQ(agent::platform::mount_type(table, makedev(0, 47)), std::nullopt);
  EXPECT_EQ(agent::platform::mount_type("", makedev(8, 1)), std::nullopt);

  // An override answers for its folder and below, until it is taken away.
  TempDir dir;
  // The real type is kept so that removing the override can be shown to restore it.
  const auto real = agent::platform::file_system_type(dir.path());
  ASSERT_TRUE(real.has_value());
  agent::platform::override_file_system_type(dir.path(), "fuse.sshfs");
  EXPECT_EQ(agent::platform::file_system_type(dir / "below"), "fuse.sshfs");
  agent::platform::override_file_system_type(dir.path(), std::nullopt);
  EXPECT_EQ(agent::platform::file_system_type(dir.path()), real);
}

TEST(Platform, LockIsRefusedToASecondHolder) {
  TempDir dir;
  // try_lock gives an outer error when the lock file can't be used, and an empty inner value when
  // someone else holds the lock.
  auto first = agent::platform::try_lock(dir / "l.lock");
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Refused even though the first holder is in the same process.
  auto second = agent::platform::try_lock(dir / "l.lock");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  (*first)->release();
  auto third = agent::platform::try_lock(dir / "l.lock");
  EXPECT_TRUE(third.has_value() && third->has_value());
  // The lock's descriptor is close-on-exec, so programs started by run or start don't inherit the
  // lock.
  EXPECT_TRUE(fcntl((*third)->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Platform, ARenameNeverReplacesWhatIsThere) {
  TempDir dir;
  testing_support::write_file(dir / "new", "new");
  testing_support::write_file(dir / "there", "there");
  // A dangling symlink still counts as something there, even though what it points to doesn't
  // exist.
  std::filesystem::create_symlink("nowhere", dir / "link");
  for (const char* target : {"there", "link"}) {
    // Both targets are refused with file_exists and the source stays in place with its contents.
    EXPECT_EQ(agent::platform::rename_no_replace(dir / "new", dir / target), std::errc::file_exists) << target;
    EXPECT_EQ(testing_support::read_file(dir / "new"), "new");
  }
  EXPECT_EQ(testing_support::read_file(dir / "there"), "there");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link"), "nowhere");
  // A free target gives an empty (false) error; the file moves and the old name is gone.
  EXPECT_FALSE(agent::platform::rename_no_replace(dir / "new", dir / "free"));
  EXPECT_EQ(testing_support::read_file(dir / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(Platform, RunCapturesOutputWithoutAShell) {
  // Arguments reach the program as they are: "a b" stays one argument and "$HOME" is not expanded,
  // which only holds without a shell.
  auto r = agent::platform::run("printf", {"%s|", "a b", "$HOME"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$HOME|");
  EXPECT_TRUE(r->success());
  // A nonzero exit is still a value; only the exit code and captured stderr show the failure.
  auto failing = agent::platform::run("sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_EQ(failing->err, "oops\n");
  // A program that can't be started gives no value at all.
  EXPECT_FALSE(agent::platform::run("/nonexistent/program", {}).has_value());
}

TEST(Platform, AStartedProgramIsWaitedForLaterWithItsStreamsOnDevNull) {
  testing_support::TempDir dir;
  const auto seen = dir / "streams";
  // start returns the child's pid without waiting; wait_for collects its exit code later. With sh
  // -c, the first trailing argument becomes $0, so the script writes to the seen path.
  auto pid = agent::platform::start(
      "sh",
      {"-c", "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" >\"$0\"; exit 4", seen.string()});
  ASSERT_TRUE(pid.has_value());
  auto ended = agent::platform::wait_for(*pid);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 4);
  // readlink prints one line per descriptor, so all three standard streams pointing at /dev/null
  // give three lines.
  EXPECT_EQ(testing_support::read_file(seen), "/dev/null\n/dev/null\n/dev/null\n");
  auto missing = agent::platform::start("/nonexistent/program", {"-n"});
  ASSERT_FALSE(missing.has_value());
  // The missing program is reported by start itself as no_such_file_or_directory.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Platform, RunPassesOnlyTheStandardDescriptors) {
  // A descriptor left open across exec, as some libraries open theirs.
  int fds[2];
  // pipe() opens both ends without close-on-exec, so they would reach the child unless run closes
  // every descriptor past the standard three.
  ASSERT_EQ(pipe(fds), 0);
  auto r = agent::platform::run("sh", {"-c", "ls /proc/$$/fd"});
  // Closed only after run, so they were open in the parent while the child ran.
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Platform, TheOpenerIsWaitedForAloneWithItsStreamsOnDevNull) {
  // A launcher that starts a long-lived program, as xdg-open starts a
  // browser: the program inherits the launcher's streams and outlives it.
  TempDir bin;
  // A script named like the system opener records where its streams point and leaves a background
  // sleep holding whatever streams it inherited, writing that sleep's pid for cleanup.
  testing_support::write_file(bin / "xdg-open",
                              fmt::format("#!/bin/sh\n"
                                          "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                          "echo \"$streams\" > '{0}'\n"
                                          "sleep 600 &\n"
                                          "echo $! > '{1}'\n",
                                          (bin / "streams").string(), (bin / "child").string()));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The script's folder goes first on PATH so open_with_system finds it before any real opener.
  testing_support::EnvVar first_on_path("PATH", bin.path().string() + ":" + (path ? path : ""));

  // Run on another thread so a hang shows as a 60 s timeout instead of blocking the test.
  auto opened = std::async(std::launch::async, [] { return agent::platform::open_with_system("https://x/"); });
  const bool returned = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The long-lived program ends here whatever happened, so nothing waits on it.
  const pid_t child = std::stoi(testing_support::read_file(bin / "child"));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(returned) << "the opener's caller waited for the program it started";
  // get() comes after the kill, so a call still blocked on the sleep's streams can finish.
  auto result = opened.get();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(testing_support::read_file(bin / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

// With no opener on the PATH the reason names what is missing, not only the
// system's "No such file or directory".
TEST(Platform, WithoutAnOpenerTheReasonSaysThereIsNone) {
  TempDir empty;
  // PATH naming only an empty folder leaves no opener to find.
  testing_support::EnvVar no_opener("PATH", empty.path().string());
  auto opened = agent::platform::open_with_system("https://x/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "there is no xdg-open to open it with");
}

TEST(Platform, ThreadNamesAreCutAtCharacterBoundaries) {
  // Names are cut to 15 bytes: the 22-byte name keeps its first 15, and a 15-byte name is kept
  // whole.
  EXPECT_EQ(agent::platform::thread_name_cut("morvish-character-data"), "morvish-charact");
  EXPECT_EQ(agent::platform::thread_name_cut("morvish-service"), "morvish-service");
  // Fourteen ASCII bytes plus a two-byte UTF-8 character make 16 bytes; the character is dropped
  // whole rather than split, leaving 14.
  EXPECT_EQ(agent::platform::thread_name_cut("abcdefghijklmn\u00e9"), "abcdefghijklmn");
}

}  // namespace

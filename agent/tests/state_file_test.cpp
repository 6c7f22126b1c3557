/*
 * Tests the agent's state-file helpers: finding the agent folder from environment variables and
 * the user database, creating private folders, atomic writes through a per-process temporary name,
 * capped readers, and write_all. Several tests rerun the test binary as a child. The child_exit
 * initializer runs before any test, reads the job variable, runs that job and exits, so each child
 * starts with a fresh process id and a write counter at zero. version_bytes and check_version let
 * a concurrent reader tell a whole written version from a mixed or partial one.
 */
#include "state_file.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "credentials.h"
#include "platform.h"
#include "settings.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
namespace sf = agent::state_file;
using testing_support::EnvVar;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// ---- Child processes -------------------------------------------------------
// The test program runs itself as a child (MORVISH_TEST_CHILD names the job),
// so a child starts fresh: its own process id and a write counter at 0.

// One version of the file: a header naming its writer and length, then that
// many copies of one letter. A reader can tell a whole version from any mix.
std::string version_bytes(unsigned long writer, unsigned long round) {
  // The length falls between 1 and 150000 and varies with writer and round. For writer 1, round 0
  // it is 1 + 7919 = 7920 copies of 'b', after the header "1.0 7920".
  std::size_t length = 1 + (writer * 7919 + round * 104729) % 150000;
  char letter = static_cast<char>('a' + (writer + round) % 26);
  return fmt::format("{}.{} {}\n", writer, round, length) + std::string(length, letter);
}

// Empty when the bytes are one whole version, else what is wrong.
std::string check_version(const std::string& bytes) {
  std::size_t eol = bytes.find('\n');
  if (eol == std::string::npos) return "no header";
  unsigned long writer = 0, round = 0;
  std::size_t length = 0;
  // sscanf reads only the header. Comparing with a freshly rebuilt version then catches bytes from
  // another version or a short file.
  if (std::sscanf(bytes.c_str(), "%lu.%lu %zu", &writer, &round, &length) != 3) return "bad header";
  if (bytes != version_bytes(writer, round)) return fmt::format("a mixed or partial file of {} bytes", bytes.size());
  return {};
}

int child_writer(const fs::path& target, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    // The child's own process id serves as the writer number, so each child's versions carry their
    // own headers.
    auto written = sf::write_atomic(target, version_bytes(static_cast<unsigned long>(getpid()), r));
    if (!written) {
      fmt::print(stderr, "write failed: {}\n", written.error().message());
      return 1;
    }
  }
  return 0;
}

// The first two writes of a fresh process use the counter values 0 and 1:
// a folder in the way at each of those names makes just those writes fail.
int child_first_names(const fs::path& target) {
  // Folders for counters 0 and 1 must exist before the first write, since this fresh process's
  // counter starts at 0. The entry inside each keeps the write from clearing them away.
  for (std::uint64_t n : {0u, 1u}) fs::create_directories(sf::temp_path(target, n) / "in-the-way");
  for (std::uint64_t n : {0u, 1u}) {
    auto written = sf::write_atomic(target, "x");
    // A failing write must still use up its counter value, so write n meets folder n and the third
    // write gets a free name.
    if (written || !fs::is_directory(sf::temp_path(target, n))) {
      fmt::print(stderr, "write {} should have met the folder at {}\n", n, sf::temp_path(target, n).string());
      return 1;
    }
  }
  if (!sf::write_atomic(target, "third")) return 1;
  return read_file(target) == "third" ? 0 : 1;
}

// Runs during static initialization, before any test starts. With no job set it returns 0 and
// tests run as usual. Otherwise the process runs only the named job and leaves through _exit,
// which skips the tests and static destructors, and an unknown job exits with 2.
[[maybe_unused]] const int child_exit = [] {
  const char* job = std::getenv("MORVISH_TEST_CHILD");
  if (!job) return 0;
  const char* target = std::getenv("MORVISH_TEST_TARGET");
  int code = 2;
  if (std::string_view(job) == "writer") code = child_writer(target, std::atoi(std::getenv("MORVISH_TEST_ROUNDS")));
  if (std::string_view(job) == "first-names") code = child_first_names(target);
  // _exit does not flush stdio buffers, so stderr is flushed first for the parent to see any
  // failure message.
  std::fflush(stderr);
  _exit(code);
}();

// The EnvVar guards set the three variables only for this call. The child, started from
// /proc/self/exe (this same test binary), inherits them. If the start fails, the expectation
// records it and the result carries exit code -1.
agent::platform::RunResult run_child(const std::string& job, const fs::path& target, int rounds = 0) {
  EnvVar child("MORVISH_TEST_CHILD", job);
  EnvVar target_path("MORVISH_TEST_TARGET", target.string());
  EnvVar round_count("MORVISH_TEST_ROUNDS", std::to_string(rounds));
  auto result = agent::platform::run("/proc/self/exe", {});
  EXPECT_TRUE(result.has_value());
  return result.value_or(agent::platform::RunResult{-1});
}

// Sorting makes listings independent of directory iteration order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The agent's folder ----------------------------------------------------

TEST(AgentFolder, FollowsConfigDirThenTheApplicationDataFolder) {
  struct Case {
    std::optional<std::string> config_dir;
    std::optional<std::string> data_home;  // XDG_DATA_HOME
    std::optional<std::string> home;
    std::string want;
  };
  // The order the table shows: a non-empty config dir is used exactly as given, even relative or
  // padded with spaces, plus agent. Otherwise an absolute data-home plus the product and agent
  // folders is used, and otherwise HOME's .local/share. Empty values count as unset, and a
  // relative data-home is ignored.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.local/share/morvish/agent"},
      {"", std::nullopt, "/home/ann", "/home/ann/.local/share/morvish/agent"},
      {std::nullopt, "/data/ann", "/home/ann", "/data/ann/morvish/agent"},
      {std::nullopt, "/data/ann", "", "/data/ann/morvish/agent"},                   // no home needed
      {std::nullopt, "data", "/home/ann", "/home/ann/.local/share/morvish/agent"},  // relative: not used
      {std::nullopt, "", "/home/ann", "/home/ann/.local/share/morvish/agent"},
      {"/tmp/x", "/data/ann", "/home/ann", "/tmp/x/agent"},
      {" spaced/rel ", std::nullopt, "/home/ann", " spaced/rel /agent"},  // unchanged, still relative
      {"/tmp/x", std::nullopt, "", "/tmp/x/agent"},
  };
  for (const auto& c : cases) {
    EnvVar config("MORVISH_CONFIG_DIR", c.config_dir);
    EnvVar data_home("XDG_DATA_HOME", c.data_home);
    EnvVar home("HOME", c.home);
    auto folder = sf::agent_folder();
    ASSERT_TRUE(folder.has_value()) << c.want;
    EXPECT_EQ(folder->string(), c.want);
    // The credentials and settings modules must resolve to the same folder as agent_folder.
    EXPECT_EQ(agent::credentials::dir().value(), *folder);
    EXPECT_EQ(agent::settings::dir().value(), *folder);
  }
}

TEST(AgentFolder, EmptyHomeFallsBackToTheUserDatabase) {
  EnvVar config("MORVISH_CONFIG_DIR", std::nullopt);
  EnvVar data_home("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", "");
  // With HOME empty, the home comes from the password database entry for the current uid. The test
  // skips where there is no such entry.
  passwd* me = getpwuid(getuid());
  if (!me || !*me->pw_dir) GTEST_SKIP() << "no user database entry here";
  EXPECT_EQ(sf::agent_folder().value(), fs::path(me->pw_dir) / ".local/share/morvish/agent");
}

TEST(AgentFolder, NoHomeAndNoUserEntryIsNoConfigFolder) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become a user with no database entry";
  // Scans upward from 54321 for the first uid with no password entry.
  uid_t nobody = 54321;
  while (getpwuid(nobody)) ++nobody;
  // The fork lets the child drop to that uid and change its environment without affecting the test
  // process. Its exit code carries the result: 0 passes, 1 or 2 means a wrong result, and 3 means
  // setuid failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("MORVISH_CONFIG_DIR");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "", 1);
    if (setuid(nobody) != 0) _exit(3);
    if (sf::agent_folder()) _exit(1);
    // Each file's module says so in its own error.
    auto signin = agent::credentials::dir();
    auto settings = agent::settings::dir();
    // Each module must report the missing folder as its own NoConfigFolder error, and both must
    // show the same text.
    if (signin || !signin.error().is<agent::credentials::CredentialsError::NoConfigFolder>()) _exit(1);
    if (settings || !settings.error().is<agent::settings::SettingsError::NoConfigFolder>()) _exit(1);
    const std::string text = "no config folder on this system: set MORVISH_CONFIG_DIR";
    _exit(signin.error().display() == text && settings.error().display() == text ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AgentFolder, CreatePrivateDirSetsOnlyTheFolderItself) {
  TempDir tmp;
  // Under umask 022 new folders get 0755. create_private_dir must set 0700 on the last folder only
  // and leave the parents it creates at the umask default.
  mode_t old_umask = ::umask(022);
  auto made = sf::create_private_dir(tmp / "a/b/c");
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);

  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  // An existing folder is tightened to 0700 as well, while a file in the way is refused and left
  // unchanged.
  ASSERT_TRUE(sf::create_private_dir(tmp / "open").has_value());
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);

  write_file(tmp / "file", "x");
  auto refused = sf::create_private_dir(tmp / "file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

// private_morvish_dir sets 0700 on the parent of the given agent folder, ignoring a trailing
// slash, and on nothing above it. A missing parent is reported with its path and error and is not
// created, and a path with no parent succeeds. With the config-dir variable set, the call touches
// nothing, even for a missing parent.
TEST(AgentFolder, PrivateMorvishDirTouchesOnlyTheProductFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "morvish/agent");
  fs::permissions(tmp / "morvish", fs::perms(0755));
  fs::permissions(tmp.path(), fs::perms(0755));
  {
    EnvVar config("MORVISH_CONFIG_DIR", std::nullopt);
    ASSERT_TRUE(sf::private_morvish_dir(tmp / "morvish/agent/").has_value());
    EXPECT_EQ(mode_of(tmp / "morvish"), 0700u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u);

    auto missing = sf::private_morvish_dir(tmp / "gone/agent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().path, tmp / "gone");
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    EXPECT_TRUE(sf::private_morvish_dir("agent").has_value());  // no parent
  }
  // Reset to 0755 so the final check shows the call left it alone.
  fs::permissions(tmp / "morvish", fs::perms(0755));
  EnvVar config("MORVISH_CONFIG_DIR", tmp.path().string());
  EXPECT_TRUE(sf::private_morvish_dir(tmp / "morvish/agent").has_value());
  EXPECT_TRUE(sf::private_morvish_dir(tmp / "gone/agent").has_value());
  EXPECT_EQ(mode_of(tmp / "morvish"), 0755u);
}

// ---- The atomic private write ----------------------------------------------

TEST(WriteAtomic, TemporaryNameCarriesProcessAndCounter) {
  // The temporary name is the target's name followed by the process id, the counter and .tmp. The
  // child checks that counters start at 0 in a fresh process.
  EXPECT_EQ(sf::temp_path("/x/agent/settings.json", 0).string(),
            fmt::format("/x/agent/settings.json.{}-0.tmp", getpid()));
  TempDir tmp;
  auto child = run_child("first-names", tmp / "settings.json");
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(WriteAtomic, ReplacesWithMode0600AndLeavesNothingBehind) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0644));
  // Lays a legacy .tmp file and a stale file at the name the next write will use, taken from
  // NEXT's current value. The write must replace the stale file and remove the legacy one, leaving
  // only the target.
  write_file(tmp / "settings.json.tmp", "legacy");
  write_file(sf::temp_path(target, sf::NEXT.load()), "stale from a process with our id");

  ASSERT_TRUE(sf::write_atomic(target, "new content").has_value());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});

  // Empty content is still written, as a file with mode 0600.
  ASSERT_TRUE(sf::write_atomic(tmp / "empty", "").has_value());
  EXPECT_EQ(read_file(tmp / "empty"), "");
  EXPECT_EQ(mode_of(tmp / "empty"), 0600u);
}

TEST(WriteAtomic, LeftoversOfProcessesNoLongerRunningGo) {
  TempDir tmp;
  // A process id no process has: a child that has been waited for.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // The parent process gives a running pid to contrast with the finished child's.
  const pid_t running = getppid();
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  auto leftover = [&](std::string_view name, pid_t pid) { return fmt::format("{}.{}-{}.tmp", name, pid, 7); };
  // The names cover a finished and a running writer, another target, this process's own id, a
  // non-numeric id, an id too large for a pid, and an unrelated file.
  for (const auto& name :
       {leftover("settings.json", gone), leftover("settings.json", running), leftover("uploads.json", gone),
        leftover("settings.json", getpid()), std::string("settings.json.x-1.tmp"),
        std::string("settings.json.9999999999999999999-1.tmp"), std::string("notes.txt")}) {
    write_file(tmp / name, "left");
  }

  // A write removes those of its own target whose process is gone.
  ASSERT_TRUE(sf::write_atomic(tmp / "settings.json", "new").has_value());
  // A write removes only settings.json's leftover from the finished pid. Its own pid's file, the
  // running pid's file, malformed names and other targets' files all stay.
  EXPECT_EQ(names_in(tmp.path()), sorted({"notes.txt", "settings.json", leftover("settings.json", getpid()),
                                          leftover("settings.json", running), "settings.json.x-1.tmp",
                                          "settings.json.9999999999999999999-1.tmp", leftover("uploads.json", gone)}));

  // The folder's sweep at start-up takes every file's.
  sf::remove_leftovers(tmp.path());
  // The sweep also removes uploads.json's leftover from the finished pid. It still keeps names
  // whose pid is running, its own, or unparsable.
  EXPECT_EQ(names_in(tmp.path()), sorted({"notes.txt", "settings.json", leftover("settings.json", getpid()),
                                          leftover("settings.json", running), "settings.json.x-1.tmp",
                                          "settings.json.9999999999999999999-1.tmp"}));
}

TEST(WriteAtomic, FailuresLeaveTheTargetAndCleanUp) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  write_file(target, "old");

  // A folder at the temporary name can't be cleared away.
  fs::path blocked = sf::temp_path(target, sf::NEXT.load());
  fs::create_directories(blocked / "inside");
  write_file(tmp / "settings.json.tmp", "legacy");
  auto written = sf::write_atomic(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(tmp / "settings.json.tmp"));  // removed even though the write failed
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A folder at the target: the rename fails and the temporary file goes.
  fs::create_directories(tmp / "folder.json/inside");
  // Renaming a file over a non-empty folder fails. The listing shows the temporary file removed
  // and the blocked folder from above still in place.
  written = sf::write_atomic(tmp / "folder.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "folder.json/inside"));
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"folder.json", "settings.json", blocked.filename().string()}));

  // No folder: nothing is created.
  written = sf::write_atomic(tmp / "missing/settings.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(WriteAtomic, ReadersSeeWholeVersionsUnderThreadsAndProcesses) {
  TempDir tmp;
  fs::path target = tmp / "uploads.json";
  ASSERT_TRUE(sf::write_atomic(target, version_bytes(0, 0)).has_value());

  // Three child processes and four threads each write 25 versions while one reader checks every
  // read. The reader goes on until all writers finish and at least 10 reads are done.
  constexpr int kProcesses = 3, kThreads = 4, kRounds = 25;
  std::atomic<int> writers_left{kProcesses + kThreads};
  std::atomic<int> reads{0};
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (writers_left.load() > 0 || reads.load() < 10) {
      std::string fault = check_version(read_file(target));
      if (!fault.empty()) faults.push_back(fault);
      ++reads;
    }
  });

  // These variables are set before any thread starts, so every child inherits the writer job.
  // Thread writers number themselves from 1000000.
  EnvVar child("MORVISH_TEST_CHILD", "writer");
  EnvVar target_path("MORVISH_TEST_TARGET", target.string());
  EnvVar round_count("MORVISH_TEST_ROUNDS", std::to_string(kRounds));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int p = 0; p < kProcesses; ++p) {
    writers.emplace_back([&] {
      auto child = agent::platform::run("/proc/self/exe", {});
      if (!child || !child->success()) ++failures;
      --writers_left;
    });
  }
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!sf::write_atomic(target, version_bytes(1000000 + t, r))) ++failures;
      }
      --writers_left;
    });
  }
  for (auto& w : writers) w.join();
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(faults.empty()) << faults.size() << " bad reads, first: " << faults.front();
  EXPECT_GE(reads.load(), 10);
  RecordProperty("reads", reads.load());
  EXPECT_EQ(check_version(read_file(target)), "");
  EXPECT_EQ(mode_of(target), 0600u);
  // Afterwards the file holds one whole version with mode 0600, and no temporary name remains.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"uploads.json"});
}

// ---- Writing with a name of the file's own, and reading ---------------------

TEST(WriteAtomic, AFileOfItsOwnTemporaryNameAndMode) {
  TempDir tmp;
  fs::path target = tmp / "updates.json";
  fs::path temporary = tmp / "updates.json.tmp";
  write_file(temporary, std::string(100, 'x'));  // left by an earlier failure
  mode_t old_umask = ::umask(022);
  // With a caller-given mode and temporary name, the write honours the umask, so 0666 under 022
  // becomes 0644. The leftover file at that temporary name is replaced.
  auto written = sf::write_atomic(target, "{}", 0666, temporary);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"updates.json"});

  // A folder at the given temporary name makes the write fail, and the target keeps its content.
  fs::create_directories(temporary / "inside");
  written = sf::write_atomic(target, "new", 0666, temporary);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(read_file(target), "{}");
}

// read_file gives nothing for an absent path, including one under a missing folder. It errors when
// the size is over the cap (5 bytes against a cap of 4), for a path below a regular file, and for
// a folder.
TEST(ReadFile, WholeRegularFilesWithinTheCap) {
  TempDir tmp;
  write_file(tmp / "five", "12345");
  EXPECT_EQ(sf::read_file(tmp / "five", 5).value(), std::optional<std::string>("12345"));
  EXPECT_EQ(sf::read_file(tmp / "five", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(sf::read_file(tmp / "missing").value(), std::nullopt) << "absent is no error";
  EXPECT_EQ(sf::read_file(tmp / "missing/below").value(), std::nullopt);
  EXPECT_EQ(sf::read_file(tmp / "five/below").error(), std::errc::not_a_directory);
  EXPECT_EQ(sf::read_file(tmp.path()).error(), std::errc::is_a_directory);

  // A pipe in a file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(sf::read_file(tmp / "pipe").error(), std::errc::invalid_argument);

  write_file(tmp / "latin1", "caf\xe9");
  EXPECT_EQ(sf::read_file(tmp / "latin1").value(), std::optional<std::string>("caf\xe9"));
  // read_file returns raw bytes, while read_text also rejects content that is not valid UTF-8.
  EXPECT_EQ(sf::read_text(tmp / "latin1").error(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(sf::read_text(tmp / "five").value(), std::optional<std::string>("12345"));
  EXPECT_EQ(sf::read_text(tmp / "missing").value(), std::nullopt);
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes(1 << 20, 'z');  // more than a pipe holds at once
  std::string got;
  // The reader drains the pipe at the same time, or write_all would block once the pipe's buffer
  // fills. The reader stops at end of file once the write end is closed.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(sf::write_all(fds[1], bytes).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, bytes);
  // Once closed, the descriptor is invalid and write_all reports bad_file_descriptor.
  EXPECT_EQ(sf::write_all(fds[1], "x").error(), std::errc::bad_file_descriptor);
}

}  // namespace

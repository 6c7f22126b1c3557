#include "credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
namespace cred = agent::credentials;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The token never shows in a test's failure output either.
namespace agent::credentials {
void PrintTo(const Credentials& c, std::ostream* os) {
  *os << "Credentials{server=" << c.server << ", token=<redacted>, user=" << c.user.id << "/"
      << c.user.display_name << ", device=" << c.device_name << ", created_at=" << c.created_at << "}";
}
void PrintTo(const CredentialsError& e, std::ostream* os) { *os << e.display(); }
}  // namespace agent::credentials

namespace {

// ---- Child processes -------------------------------------------------------
// The test program runs itself as a child (MORVISH_TEST_CHILD names the job),
// so a child starts fresh: its own process id and a write counter at 0.

// One version of the file: a header naming its writer and length, then that
// many copies of one letter. A reader can tell a whole version from any mix.
std::string version_bytes(unsigned long writer, unsigned long round) {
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
  if (std::sscanf(bytes.c_str(), "%lu.%lu %zu", &writer, &round, &length) != 3) return "bad header";
  if (bytes != version_bytes(writer, round)) return fmt::format("a mixed or partial file of {} bytes", bytes.size());
  return {};
}

int child_writer(const fs::path& target, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto written = cred::write_private(target, version_bytes(static_cast<unsigned long>(getpid()), r));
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
  for (std::uint64_t n : {0u, 1u}) fs::create_directories(cred::temp_path(target, n) / "in-the-way");
  for (std::uint64_t n : {0u, 1u}) {
    auto written = cred::write_private(target, "x");
    if (written || !fs::is_directory(cred::temp_path(target, n))) {
      fmt::print(stderr, "write {} should have met the folder at {}\n", n, cred::temp_path(target, n).string());
      return 1;
    }
  }
  if (!cred::write_private(target, "third")) return 1;
  return read_file(target) == "third" ? 0 : 1;
}

[[maybe_unused]] const int child_exit = [] {
  const char* job = std::getenv("MORVISH_TEST_CHILD");
  if (!job) return 0;
  const char* target = std::getenv("MORVISH_TEST_TARGET");
  int code = 2;
  if (std::string_view(job) == "writer") code = child_writer(target, std::atoi(std::getenv("MORVISH_TEST_ROUNDS")));
  if (std::string_view(job) == "first-names") code = child_first_names(target);
  std::fflush(stderr);
  _exit(code);
}();

// Sets environment variables for one test and puts them back after.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

agent::platform::RunResult run_child(EnvGuard& env, const std::string& job, const fs::path& target,
                                     int rounds = 0) {
  env.set("MORVISH_TEST_CHILD", job);
  env.set("MORVISH_TEST_TARGET", target.string());
  env.set("MORVISH_TEST_ROUNDS", std::to_string(rounds));
  auto result = agent::platform::run("/proc/self/exe", {});
  EXPECT_TRUE(result.has_value());
  return result.value_or(agent::platform::RunResult{-1});
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The agent's folder ----------------------------------------------------

TEST(AgentFolder, FollowsConfigDirThenHome) {
  struct Case {
    std::optional<std::string> config_dir;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "/home/ann", "/home/ann/Library/Application Support/morvish/agent"},
      {"", "/home/ann", "/home/ann/Library/Application Support/morvish/agent"},
      {"/tmp/x", "/home/ann", "/tmp/x/agent"},
      {" spaced/rel ", "/home/ann", " spaced/rel /agent"},  // unchanged, still relative
      {"/tmp/x", "", "/tmp/x/agent"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("MORVISH_CONFIG_DIR", c.config_dir);
    env.set("HOME", c.home);
    auto folder = cred::dir();
    ASSERT_TRUE(folder.has_value()) << c.want;
    EXPECT_EQ(folder->string(), c.want);
  }
}

TEST(AgentFolder, EmptyHomeFallsBackToTheUserDatabase) {
  EnvGuard env;
  env.set("MORVISH_CONFIG_DIR", std::nullopt);
  env.set("HOME", "");
  passwd* me = getpwuid(getuid());
  if (!me || !*me->pw_dir) GTEST_SKIP() << "no user database entry here";
  EXPECT_EQ(cred::dir().value(), fs::path(me->pw_dir) / "Library/Application Support/morvish/agent");
}

TEST(AgentFolder, NoHomeAndNoUserEntryIsNoConfigFolder) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become a user with no database entry";
  uid_t nobody = 54321;
  while (getpwuid(nobody)) ++nobody;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("MORVISH_CONFIG_DIR");
    setenv("HOME", "", 1);
    if (setuid(nobody) != 0) _exit(3);
    auto folder = cred::dir();
    if (folder || !folder.error().is<cred::CredentialsError::NoConfigFolder>()) _exit(1);
    _exit(folder.error().display() == "no config folder on this system: set MORVISH_CONFIG_DIR" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AgentFolder, CreatePrivateDirSetsOnlyTheFolderItself) {
  TempDir tmp;
  mode_t old_umask = ::umask(022);
  auto made = cred::create_private_dir(tmp / "a/b/c");
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0755u);
  EXPECT_EQ(mode_of(tmp / "a"), 0755u);

  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  ASSERT_TRUE(cred::create_private_dir(tmp / "open").has_value());
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);

  write_file(tmp / "file", "x");
  auto refused = cred::create_private_dir(tmp / "file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

TEST(AgentFolder, PrivateMorvishDirTouchesOnlyTheProductFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "morvish/agent");
  fs::permissions(tmp / "morvish", fs::perms(0755));
  fs::permissions(tmp.path(), fs::perms(0755));
  {
    EnvGuard env;
    env.set("MORVISH_CONFIG_DIR", std::nullopt);
    ASSERT_TRUE(cred::private_morvish_dir(tmp / "morvish/agent/").has_value());
    EXPECT_EQ(mode_of(tmp / "morvish"), 0700u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u);

    auto missing = cred::private_morvish_dir(tmp / "gone/agent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().path, tmp / "gone");
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    EXPECT_TRUE(cred::private_morvish_dir("agent").has_value());  // no parent
  }
  fs::permissions(tmp / "morvish", fs::perms(0755));
  EnvGuard env;
  env.set("MORVISH_CONFIG_DIR", tmp.path().string());
  EXPECT_TRUE(cred::private_morvish_dir(tmp / "morvish/agent").has_value());
  EXPECT_TRUE(cred::private_morvish_dir(tmp / "gone/agent").has_value());
  EXPECT_EQ(mode_of(tmp / "morvish"), 0755u);
}

// ---- The atomic private write ----------------------------------------------

TEST(WritePrivate, TemporaryNameCarriesProcessAndCounter) {
  EXPECT_EQ(cred::temp_path("/x/agent/settings.json", 0).string(),
            fmt::format("/x/agent/settings.json.{}-0.tmp", getpid()));
  TempDir tmp;
  EnvGuard env;
  auto child = run_child(env, "first-names", tmp / "settings.json");
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(WritePrivate, ReplacesWithMode0600AndLeavesNothingBehind) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0644));
  write_file(tmp / "settings.json.tmp", "legacy");
  write_file(cred::temp_path(target, cred::NEXT.load()), "stale from a process with our id");

  ASSERT_TRUE(cred::write_private(target, "new content").has_value());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(cred::write_private(tmp / "empty", "").has_value());
  EXPECT_EQ(read_file(tmp / "empty"), "");
  EXPECT_EQ(mode_of(tmp / "empty"), 0600u);
}

TEST(WritePrivate, FailuresLeaveTheTargetAndCleanUp) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  write_file(target, "old");

  // A folder at the temporary name can't be cleared away.
  fs::path blocked = cred::temp_path(target, cred::NEXT.load());
  fs::create_directories(blocked / "inside");
  write_file(tmp / "settings.json.tmp", "legacy");
  auto written = cred::write_private(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(tmp / "settings.json.tmp"));  // removed even though the write failed
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A folder at the target: the rename fails and the temporary file goes.
  fs::create_directories(tmp / "folder.json/inside");
  written = cred::write_private(tmp / "folder.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "folder.json/inside"));
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"folder.json", "settings.json", blocked.filename().string()}));

  // No folder: nothing is created.
  written = cred::write_private(tmp / "missing/settings.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(WritePrivate, ReadersSeeWholeVersionsUnderThreadsAndProcesses) {
  TempDir tmp;
  fs::path target = tmp / "uploads.json";
  ASSERT_TRUE(cred::write_private(target, version_bytes(0, 0)).has_value());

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

  EnvGuard env;
  env.set("MORVISH_TEST_CHILD", "writer");
  env.set("MORVISH_TEST_TARGET", target.string());
  env.set("MORVISH_TEST_ROUNDS", std::to_string(kRounds));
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
        if (!cred::write_private(target, version_bytes(1000000 + t, r))) ++failures;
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
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"uploads.json"});
}

}  // namespace

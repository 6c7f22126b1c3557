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

// ---- The stored sign-in ----------------------------------------------------

using CE = cred::CredentialsError;

cred::Credentials sample(std::string server = "http://127.0.0.1:4748") {
  return {std::move(server), "tok-SECRET-123", {"u-1", "Zoë \"Z\" Åberg"}, "zoë's mac", 1718000000};
}

TEST(SignInFile, NameFollowsSchemeHostPortAndPath) {
  struct Case {
    const char* server;
    const char* name;
  };
  const Case cases[] = {
      {"https://LocalHost", "https_localhost_443.json"},
      {"http://127.0.0.1:4748/api/", "http_127.0.0.1_4748_api.json"},
      {"https://localhost", "https_localhost_443.json"},
      {"HTTPS://LOCALHOST/", "https_localhost_443.json"},
      {"https://localhost:443", "https_localhost_443.json"},
      {"  https://localhost//\n", "https_localhost_443.json"},
      {"\u00a0\u3000https://localhost/\u2003", "https_localhost_443.json"},
      {"http://localhost:8080/v1/../x", "http_localhost_8080_v1_.._x.json"},
      {"https://localhost/Team", "https_localhost_443_Team.json"},
      {"https://localhost/?a=b", "https_localhost_443.json"},
      {"https://localhost/a/?a=b#c", "https_localhost_443_a.json"},
      {"https://localhost#top", "https_localhost_443.json"},
      {"http://[::1]:4748", "http____1__4748.json"},
      {"http://[::1]", "http____1__80.json"},
      {"https://bob:pw@localhost", "https_localhost_443.json"},
      {"https://bob@Example.COM:8443/a", "https_example.com_8443_a.json"},
      {"http://localhost:080", "http_localhost_80.json"},
      {"http://localhost:", "http_localhost_80.json"},
      {"http://host_name.test", "http_host_name.test_80.json"},
      {"https://localhost/a%20b/c~d", "https_localhost_443_a_20b_c_d.json"},
      {"https://m\u00fcnchen.de/\u00e4", "https_m_nchen.de_443__.json"},
  };
  for (const auto& c : cases) {
    auto name = cred::file_name(c.server);
    ASSERT_TRUE(name.has_value()) << c.server << ": " << name.error().display();
    EXPECT_EQ(*name, c.name) << c.server;
  }
}

TEST(SignInFile, AddressesThatNameNoFileAreBadServers) {
  for (const char* server : {"ftp://localhost", "ftp://localhost:21", "localhost:4748", "https://", "https://:443",
                             "https://local host", "https://localhost/a b", "", "   ", "//localhost",
                             "http:localhost", "mailto:x@y", "http://localhost:65536", "http://localhost:4x",
                             "https://[::1", "http://local\x01host", "1http://localhost", "https://localhost/\xff"}) {
    auto name = cred::file_name(server);
    ASSERT_FALSE(name.has_value()) << cred::quoted_address(server) << " gave " << *name;
    EXPECT_EQ(name.error(), CE(CE::BadServer{server}));
  }
  TempDir tmp;
  EXPECT_EQ(cred::load_from(tmp.path(), "ftp://x").error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_EQ(cred::delete_from(tmp.path(), "ftp://x").error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_EQ(cred::save_to(tmp / "agent", sample("ftp://x")).error(), CE(CE::BadServer{"ftp://x"}));
  EXPECT_FALSE(fs::exists(tmp / "agent"));
}

TEST(SignInFile, ErrorTexts) {
  struct Case {
    CE error;
    std::string text;
  };
  const Case cases[] = {
      {CE::NoConfigFolder{}, "no config folder on this system: set MORVISH_CONFIG_DIR"},
      {CE::Encode{"why"}, "can't write the sign-in: why"},
      {CE::BadServer{"ftp://localhost"}, "\"ftp://localhost\" isn't a server address (like http://127.0.0.1:4748)"},
      {CE::BadServer{"a\"b\\c\td\re\nf"}, R"("a\"b\\c\td\re\nf" isn't a server address (like http://127.0.0.1:4748))"},
      {CE::BadServer{std::string("n\0ul\x01\x7f\u200b\u2028 é 😀", 20)},
       R"("n\0ul\u{1}\u{7f}\u{200b}\u{2028} é 😀" isn't a server address (like http://127.0.0.1:4748))"},
      {CE::Io{"/x/agent/a.json", std::make_error_code(std::errc::permission_denied)},
       "/x/agent/a.json: Permission denied"},
      {CE::OtherServer{"/x/agent/http_127.0.0.1_4748.json", "http://localhost:4748", "http://127.0.0.1:4748"},
       "/x/agent/http_127.0.0.1_4748.json is the sign-in for http://localhost:4748, not http://127.0.0.1:4748: "
       "run morvish-agent login"},
      {CE::Unreadable{"/x/agent/a.json", "missing \"token\""},
       "/x/agent/a.json isn't a sign-in this agent can read (missing \"token\"): run morvish-agent login"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(SignInFile, SavedFileIsThePrettyRecordPythonReads) {
  TempDir tmp;
  fs::path folder = tmp / "a/agent";
  auto path = cred::save_to(folder, sample("http://127.0.0.1:4748/"));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, folder / "http_127.0.0.1_4748.json");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read_file(*path),
            "{\n"
            "  \"server\": \"http://127.0.0.1:4748/\",\n"
            "  \"token\": \"tok-SECRET-123\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u-1\",\n"
            "    \"display_name\": \"Zoë \\\"Z\\\" Åberg\"\n"
            "  },\n"
            "  \"device_name\": \"zoë's mac\",\n"
            "  \"created_at\": 1718000000\n"
            "}\n");
  int status = -1;
  std::string seen = testing_support::run_shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "print(list(d), list(d[\"user\"]), d[\"user\"][\"display_name\"], d[\"created_at\"] + 1)' " +
          path->string(),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen,
            "['server', 'token', 'user', 'device_name', 'created_at'] ['id', 'display_name'] Zoë \"Z\" Åberg "
            "1718000001\n");

  // Stored as given; found again by the same server however it is typed.
  for (const char* asked : {"http://127.0.0.1:4748", "http://127.0.0.1:4748/", " HTTP://127.0.0.1:4748 "}) {
    auto loaded = cred::load_from(folder, asked);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, sample("http://127.0.0.1:4748/"));
  }
  EXPECT_EQ(cred::load_from(folder, "http://127.0.0.1:4749").value(), std::nullopt);
  EXPECT_EQ(cred::load_from(tmp / "nowhere", "http://127.0.0.1:4748").value(), std::nullopt);
}

TEST(SignInFile, AFileOfAnotherServerIsRefused) {
  TempDir tmp;
  auto other = sample("http://localhost:4748");
  ASSERT_TRUE(cred::save_to(tmp.path(), other).has_value());
  fs::rename(tmp / "http_localhost_4748.json", tmp / "http_127.0.0.1_4748.json");
  auto loaded = cred::load_from(tmp.path(), "  http://127.0.0.1:4748/ ");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), CE(CE::OtherServer{tmp / "http_127.0.0.1_4748.json", "http://localhost:4748",
                                               "http://127.0.0.1:4748"}));
  EXPECT_EQ(loaded.error().display().find("SECRET"), std::string::npos);

  // A stored server that names no file at all is another server too.
  write_file(tmp / "https_localhost_443.json",
             R"({"server": "not an address", "token": "t", "user": {"id": "1", "display_name": "d"},
                 "device_name": "m", "created_at": 0})");
  loaded = cred::load_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            CE(CE::OtherServer{tmp / "https_localhost_443.json", "not an address", "https://localhost"}));
}

TEST(SignInFile, ReadingRules) {
  const std::string head = R"({"server": "https://localhost", "token": "tok-SECRET", )";
  const std::string user = R"("user": {"id": "7", "display_name": "Ann"}, )";
  const std::string tail = R"("device_name": "mac", "created_at": 12})";
  struct Case {
    std::string file;
    const char* reason;  // empty: it reads
  };
  const Case cases[] = {
      {head + user + tail, ""},
      {head + R"("extra": {"a": [1]}, "extra": 2, )" + user + tail + "\n\n", ""},
      {head + R"("user": {"id": "7", "display_name": "Ann", "more": 1}, )" + tail, ""},
      {head + user + R"("device_name": "mac", "created_at": -5})", ""},
      {head + user + R"("device_name": "mac"})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": 1.5})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": "12"})", "created_at"},
      {head + user + R"("device_name": "mac", "created_at": 9223372036854775808})", "created_at"},
      {head + R"("user": {"id": 42, "display_name": "Ann"}, )" + tail, "id"},
      {head + R"("user": {"id": "7"}, )" + tail, "display_name"},
      {head + R"("user": "7", )" + tail, "user"},
      {head + R"("token": "again", )" + user + tail, "duplicate field `token`"},
      {head + R"("user": {"id": "7", "id": "8", "display_name": "Ann"}, )" + tail, "duplicate field `id`"},
      {R"({"server": "https://localhost", "token": null, )" + user + tail, "token"},
      {head + user + tail + " {}", ""},
      {"[]", ""},
      {"", ""},
      {R"({"server": "https://localhost", "token": "tok-SECRET)", ""},
      {R"({"server": "https://localhost", "token": tok-SECRET})", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    TempDir tmp;
    write_file(tmp / "https_localhost_443.json", c.file);
    auto loaded = cred::load_from(tmp.path(), "https://localhost");
    if (i < 4) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->user, (agent::api::User{"7", "Ann"}));
      EXPECT_EQ((*loaded)->token, "tok-SECRET");
      EXPECT_EQ((*loaded)->created_at, i == 3 ? -5 : 12);
      // Unknown keys are not written back.
      ASSERT_TRUE(cred::save_to(tmp.path(), **loaded).has_value());
      EXPECT_EQ(read_file(tmp / "https_localhost_443.json").find("extra"), std::string::npos);
      EXPECT_EQ(read_file(tmp / "https_localhost_443.json").find("more"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    auto* unreadable = loaded.error().get_if<CE::Unreadable>();
    ASSERT_NE(unreadable, nullptr) << loaded.error().display();
    EXPECT_EQ(unreadable->path, tmp / "https_localhost_443.json");
    EXPECT_NE(unreadable->message.find(c.reason), std::string::npos) << unreadable->message;
    EXPECT_EQ(loaded.error().display().find("SECRET"), std::string::npos) << loaded.error().display();
    EXPECT_EQ(read_file(tmp / "https_localhost_443.json"), c.file);  // left in place
  }
}

TEST(SignInFile, IoFailuresAndDeleting) {
  TempDir tmp;
  write_file(tmp / "https_localhost_443.json", "{\"token\": \"\xff\"}");
  auto loaded = cred::load_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(loaded.has_value());
  auto* io = loaded.error().get_if<CE::Io>();
  ASSERT_NE(io, nullptr) << loaded.error().display();
  EXPECT_EQ(io->path, tmp / "https_localhost_443.json");

  EXPECT_EQ(cred::delete_from(tmp.path(), "https://localhost/").value(), true);
  EXPECT_EQ(cred::delete_from(tmp.path(), "https://localhost").value(), false);

  // A folder in the way of the file, for saving, loading and deleting.
  fs::create_directories(tmp / "https_localhost_443.json/inside");
  auto saved = cred::save_to(tmp.path(), sample("https://localhost"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<CE::Io>()->path, tmp / "https_localhost_443.json");
  EXPECT_EQ(saved.error().get_if<CE::Io>()->error, std::errc::is_a_directory);
  ASSERT_FALSE(cred::load_from(tmp.path(), "https://localhost").has_value());
  auto deleted = cred::delete_from(tmp.path(), "https://localhost");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().get_if<CE::Io>()->path, tmp / "https_localhost_443.json");
  EXPECT_TRUE(fs::is_directory(tmp / "https_localhost_443.json/inside"));

  // A file in the way of the folder.
  write_file(tmp / "plain", "x");
  saved = cred::save_to(tmp / "plain/agent", sample("https://localhost"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().get_if<CE::Io>()->path, tmp / "plain/agent");

  // What the writer refuses never shows the token.
  auto bad = sample("https://localhost");
  bad.token = "SECRET\xff";
  saved = cred::save_to(tmp / "fresh", bad);
  ASSERT_FALSE(saved.has_value());
  ASSERT_TRUE(saved.error().is<CE::Encode>());
  EXPECT_EQ(saved.error().display(), "can't write the sign-in: `token` contains invalid UTF-8 characters");
}

}  // namespace

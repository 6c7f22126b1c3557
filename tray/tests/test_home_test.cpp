// The homes the desktop and browser tests run with: testing/own-home gives a
// program a home of its own and removes it afterwards, and testing/watched-home
// is the stand-in for the user's home that a test after them all finds as it
// was made.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_var.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::run_shell;
using testing_support::shell_quoted;
using testing_support::TempDir;

const fs::path own_home = fs::path(MORVISH_SOURCE_DIR) / "testing" / "own-home";
const fs::path watched_home = fs::path(MORVISH_SOURCE_DIR) / "testing" / "watched-home";

std::vector<std::string> own_home_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_empty_folder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

// A user's machine: their home, with the XDG variables pointing into it as
// some desktops set them, and the temporary folder.
class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_home());
    fs::create_directories(tmp());
  }

  fs::path user_home() const { return dir_ / "user"; }
  fs::path tmp() const { return dir_ / "tmp"; }

  // Runs a shell program with own-home as that user; its output, with its
  // standard error.
  std::string run_own_home(const std::string& script, int* status) const {
    const std::string home = shell_quoted(user_home());
    return run_shell("cd " + shell_quoted(dir_.path()) + " && env TMPDIR=" + shell_quoted(tmp()) + " HOME=" + home +
                         " XDG_CONFIG_HOME=" + home + "/.config XDG_DATA_HOME=" + home + "/.local/share" +
                         " XDG_CACHE_HOME=" + home + "/.cache XDG_STATE_HOME=" + home + "/.local/state" +
                         " XDG_RUNTIME_DIR=" + home + "/run GSETTINGS_BACKEND=dconf " + shell_quoted(own_home) +
                         " sh -c " + shell_quoted(script) + " 2>&1",
                     status);
  }

  // Starts own-home on its own, running in a shell that writes its process
  // id into the file given and then waits for a signal; the process id, once
  // the file holds it (none when it never comes).
  std::unique_ptr<Program> start_own_home(const fs::path& started, pid_t* program) {
    auto run = std::make_unique<Program>(
        own_home.string(), dir_.path(), std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + tmp().string()},
        Program::StandardError::File,
        std::vector<std::string>{"sh", "-c",
                                 "echo $$ > " + shell_quoted(started.string() + ".new") + " && mv " +
                                     shell_quoted(started.string() + ".new") + " " + shell_quoted(started) +
                                     " && exec sleep infinity"});
    *program = 0;
    if (testing_support::wait_until([&] { return fs::exists(started); })) {
      *program = std::stoi(testing_support::read_file(started));
      programs_.push_back(*program);
    }
    return run;
  }

  // The folders own-home runs have left in the temporary folder.
  std::size_t own_folders() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()));
  }

  std::string watched(const std::string& command, int* status) const {
    return run_shell(shell_quoted(watched_home) + " " + command + " " + shell_quoted(dir_ / "home") + " 2>&1", status);
  }

  // Runs a shell program in a mount namespace of its own where the user
  // database names the folder as the user's home, as it names the real one
  // outside; false when no such namespace can be made here.
  bool as_user_with_home(const fs::path& database_home, const std::string& script, std::string* out,
                         int* status) const {
    const auto passwd = dir_ / "passwd";
    run_shell("awk -F: -v OFS=: -v uid=" + std::to_string(::getuid()) + " -v home=" + shell_quoted(database_home) +
              " '$3 == uid { $6 = home } { print }' /etc/passwd > " + shell_quoted(passwd));
    int can = -1;
    run_shell("unshare --mount -- true 2>/dev/null", &can);
    if (can != 0) return false;
    *out = run_shell("unshare --mount -- sh -c 'mount --bind \"$0\" /etc/passwd && exec sh -c \"$1\"' " +
                         shell_quoted(passwd) + " " + shell_quoted(script) + " 2>&1",
                     status);
    return true;
  }

  // Whether the process runs with a home in the temporary folder: one that
  // ended (a zombie's environment reads as nothing), or one of the same
  // number since, doesn't.
  bool runs_here(pid_t process) const {
    std::ifstream environ("/proc/" + std::to_string(process) + "/environ");
    const std::string names((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    return names.find(tmp().string() + "/") != std::string::npos;
  }

  // The processes the tests start through own-home, ended if still there.
  void TearDown() override {
    for (pid_t program : programs_) {
      if (runs_here(program)) ::kill(program, SIGKILL);
    }
  }

  TempDir dir_;
  std::vector<pid_t> programs_;
};

TEST_F(TestHome, AProgramGetsAHomeXdgFoldersAndSettingsOfItsOwnAllInOneFolderRemovedAfterIt) {
  int status = -1;
  auto out = run_own_home(
      "for name in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do\n"
      "  eval folder=\\$$name; [ -d \"$folder\" ] && [ -w \"$folder\" ] && echo \"$folder\"\n"
      "done\n"
      "stat -c %a \"$XDG_RUNTIME_DIR\"\n"
      "echo \"$GSETTINGS_BACKEND\"\n"
      "echo a recent file > \"$XDG_DATA_HOME/recently-used.xbel\"\n"
      "exit 3\n",
      &status);
  EXPECT_EQ(status, 3) << out;
  auto lines = own_home_lines(out);
  ASSERT_EQ(lines.size(), 8u) << out;
  // All in one new folder in the temporary folder, none the user's.
  const fs::path own = fs::path(lines[0]).parent_path();
  EXPECT_EQ(own.parent_path(), tmp()) << out;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with(own.string() + "/")) << lines[i];
    EXPECT_FALSE(lines[i].starts_with(user_home().string())) << lines[i];
  }
  EXPECT_EQ(lines[6], "700");
  EXPECT_EQ(lines[7], "memory");
  EXPECT_TRUE(is_empty_folder(tmp())) << "left in the temporary folder: " << run_shell("find " + shell_quoted(tmp()));
  EXPECT_TRUE(is_empty_folder(user_home()));
}

TEST_F(TestHome, TheOwnHomeGoesHoweverTheProgramEnds) {
  struct Case {
    const char* name;
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"with a status", "touch \"$XDG_CACHE_HOME/file\"; exit 77", 77},
      {"by a signal", "touch \"$XDG_CACHE_HOME/file\"; kill -TERM $$", 128 + SIGTERM},
      // As a web view's processes do: they end after their window's program,
      // writing their caches as they go. The process learns that the program
      // ended when its end of the pipe closes.
      {"leaving a process that writes there after it",
       "mkfifo \"$HOME/ended\"\n"
       "(read line < \"$HOME/ended\"\n"
       " for i in $(seq 50); do mkdir -p \"$XDG_CACHE_HOME/late/$i\"; done) &\n"
       "exec 3> \"$HOME/ended\"\n"
       "exit 0\n",
       0},
  };
  for (const auto& c : cases) {
    int status = -1;
    auto out = run_own_home(c.script, &status);
    EXPECT_EQ(status, c.status) << c.name << ": " << out;
    EXPECT_TRUE(is_empty_folder(tmp())) << c.name << ": left in the temporary folder: "
                                        << run_shell("find " + shell_quoted(tmp()));
    EXPECT_TRUE(is_empty_folder(user_home())) << c.name;
    fs::remove_all(tmp());
    fs::create_directories(tmp());
  }
}

TEST_F(TestHome, ASignalToTheOwnHomeIsPassedOnToItsProgramAndTheFolderGoesAfterIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t program = 0;
    auto run = start_own_home(dir_ / ("started-" + std::to_string(sig)), &program);
    ASSERT_GT(program, 0) << run->stderr_text();
    run->signal(sig);
    EXPECT_EQ(run->wait(), 128 + sig) << run->stderr_text();
    EXPECT_FALSE(runs_here(program)) << "the program still runs";
    EXPECT_TRUE(is_empty_folder(tmp())) << "left in the temporary folder: " << run_shell("find " + shell_quoted(tmp()));
  }
}

TEST_F(TestHome, AFolderLeftByAKilledRunGoesAtTheNextRunOnceNothingItStartedRuns) {
  pid_t killed_program = 0, going_program = 0;
  auto killed = start_own_home(dir_ / "killed", &killed_program);
  auto going = start_own_home(dir_ / "going", &going_program);
  ASSERT_GT(killed_program, 0) << killed->stderr_text();
  ASSERT_GT(going_program, 0) << going->stderr_text();
  killed->signal(SIGKILL);
  ASSERT_EQ(killed->wait(), 128 + SIGKILL);
  ASSERT_EQ(own_folders(), 2u);

  // The killed run's program still runs in its folder, and the other run
  // goes on: both folders stay.
  int status = -1;
  auto out = run_own_home("true", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(own_folders(), 2u) << run_shell("find " + shell_quoted(tmp()));

  // Once the killed run's program has ended, its folder goes at the next run.
  ::kill(killed_program, SIGKILL);
  ASSERT_TRUE(testing_support::wait_until([&] { return !runs_here(killed_program); }));
  out = run_own_home("true", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(own_folders(), 1u) << run_shell("find " + shell_quoted(tmp()));

  going->signal(SIGTERM);
  EXPECT_EQ(going->wait(), 128 + SIGTERM) << going->stderr_text();
  EXPECT_TRUE(is_empty_folder(tmp())) << "left in the temporary folder: " << run_shell("find " + shell_quoted(tmp()));
}

TEST_F(TestHome, TheWatchedHomeFailsItsCheckOnAnyChangeAndShowsIt) {
  struct Case {
    const char* name;
    std::string change;  // a shell command run in the home
    std::string shown;   // a part of what the check says changed
  };
  const std::vector<Case> cases = {
      {"nothing", "true", ""},
      {"a file read", "cat .local/share/notes.txt > /dev/null", ""},
      {"a folder made deep inside", "mkdir -p .cache/webkitgtk", "./.cache/webkitgtk d"},
      {"a file added", "echo '<xbel/>' > .local/share/recently-used.xbel", "./.local/share/recently-used.xbel f"},
      {"a file rewritten to the same size", "echo \"a user's OWN file\" > .local/share/notes.txt",
       "./.local/share/notes.txt"},
      {"a file removed", "rm .local/share/notes.txt", "- ./.local/share/notes.txt f"},
      {"a folder's mode changed", "chmod 700 Downloads", "./Downloads d 700"},
  };
  for (const auto& c : cases) {
    int status = -1;
    auto made = watched("make", &status);
    ASSERT_EQ(status, 0) << made;
    run_shell("cd " + shell_quoted(dir_ / "home") + " && " + c.change);
    auto checked = watched("check", &status);
    if (c.shown.empty()) {
      EXPECT_EQ(status, 0) << c.name << ": " << checked;
      continue;
    }
    EXPECT_EQ(status, 1) << c.name << ": " << checked;
    EXPECT_NE(checked.find(c.shown), std::string::npos) << c.name << ": " << checked;
  }
}

TEST_F(TestHome, TheWatchedHomesUserHasItAsHomeAndNoXdgFolderElsewhere) {
  int status = -1;
  ASSERT_EQ((watched("make", &status), status), 0);
  auto out = run_shell(
      "env XDG_CONFIG_HOME=/elsewhere XDG_DATA_HOME=/elsewhere XDG_CACHE_HOME=/elsewhere "
      "XDG_STATE_HOME=/elsewhere XDG_RUNTIME_DIR=/elsewhere " +
          shell_quoted(watched_home) + " run " + shell_quoted(dir_ / "home") +
          " sh -c 'echo \"$HOME\"; env | grep -v _DIRS= | grep ^XDG_; true'",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, (dir_ / "home").string() + "\n");
  // The user database names it too, where a mount namespace of its own could
  // be made for the program.
  out = run_shell(shell_quoted(watched_home) + " run " + shell_quoted(dir_ / "home") +
                      " sh -c 'getent passwd \"$(id -u)\" | cut -d: -f6'",
                  &status);
  EXPECT_EQ(status, 0);
  if (fs::exists(dir_ / "home.passwd")) {
    EXPECT_EQ(out, (dir_ / "home").string() + "\n");
  } else {
    EXPECT_TRUE(fs::exists(dir_ / "home.unwatched"));
  }
  auto never_made = run_shell(shell_quoted(watched_home) + " check " + shell_quoted(dir_ / "other") + " 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(never_made.find("was never made"), std::string::npos) << never_made;
}

// Programs of the user's that the tests didn't start write into the real
// home as they please (Mesa's shader cache goes there, found through the
// user database): the check fails only on what the tests' programs write,
// which lands in the stand-in, however they find the home.
TEST_F(TestHome, TheWatchedHomeFailsOnWhatItsProgramsWriteThroughTheUserDatabaseOnly) {
  const auto real = dir_ / "user";
  auto command = [&](const std::string& what) {
    return shell_quoted(watched_home) + " " + what + " " + shell_quoted(dir_ / "home");
  };
  const std::string cache = "\"$(getent passwd \"$(id -u)\" | cut -d: -f6)/.cache/mesa_shader_cache\"";
  std::string out;
  int status = -1;
  if (!as_user_with_home(real,
                         command("make") + " || exit\n" +
                             // Another program writes there while the tests run.
                             "mkdir -p " + cache + " && " + command("run") + " true && " + command("check") +
                             "; echo \"another program: $?\"\n" + command("run") + " sh -c 'mkdir -p " + cache +
                             "' && " + command("check") + "; echo \"a test's program: $?\"\n",
                         &out, &status)) {
    GTEST_SKIP() << "no mount namespace can be made here to give the user database another home";
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("another program: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("+ ./.cache/mesa_shader_cache d"), std::string::npos) << out;
  EXPECT_NE(out.find("a test's program: 1\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(real / ".cache" / "mesa_shader_cache"));
}

// Where no mount namespace can be made, the check says so and is skipped once
// the stand-in is as it was made; it still fails on a change there.
TEST_F(TestHome, TheWatchedHomeIsSkippedByNameWhereTheUserDatabaseCantNameIt) {
  const auto bin = dir_ / "bin";
  fs::create_directories(bin);
  testing_support::write_file(bin / "unshare",
                              "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n");
  fs::permissions(bin / "unshare", fs::perms::owner_all);
  const std::string no_namespace = "PATH=" + shell_quoted(bin.string() + ":" + std::getenv("PATH")) + " ";
  const std::string home = shell_quoted(dir_ / "home");
  struct Case {
    const char* name;
    std::string make;
  };
  const Case cases[] = {
      {"none for make", no_namespace + shell_quoted(watched_home) + " make " + home},
      // As where the rights changed since the last `make`: CTest lists a
      // program's tests by running it before `make` runs again.
      {"one for make, none for the run", shell_quoted(watched_home) + " make " + home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const auto made = run_shell(c.make + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    if (c.make.starts_with(no_namespace)) {
      EXPECT_NE(made.find("Operation not permitted"), std::string::npos) << made;
    } else if (!fs::exists(dir_ / "home.passwd")) {
      continue;  // no namespace here for `make` either
    }
    auto out =
        run_shell(no_namespace + shell_quoted(watched_home) + " run " + home + " sh -c 'echo \"$HOME\"'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, (dir_ / "home").string() + "\n");
    auto checked = watched("check", &status);
    EXPECT_EQ(status, 77) << checked;
    EXPECT_NE(checked.find("watched-home: Skipped\n"), std::string::npos) << checked;
    EXPECT_NE(checked.find("(unshare: unshare failed: Operation not permitted)"), std::string::npos) << checked;
    EXPECT_NE(checked.find("isn't watched"), std::string::npos) << checked;
    run_shell("touch " + shell_quoted(dir_ / "home" / ".cache" / "new"));
    checked = watched("check", &status);
    EXPECT_EQ(status, 1) << checked;
    EXPECT_NE(checked.find("./.cache/new f"), std::string::npos) << checked;
  }
}

// `make` removes only what it made, and never the user's own home however
// it is named.
TEST_F(TestHome, TheWatchedHomeIsMadeAfreshOnlyWhereItWasMadeBefore) {
  const auto home = dir_ / "home";
  struct Case {
    const char* name;
    std::string lay_out;  // a shell command run in the test's folder
    std::string make;     // the watched-home make command
    const char* said;
  };
  const std::string make = shell_quoted(watched_home) + " make ";
  const std::vector<Case> cases = {
      {"a folder it didn't make", "mkdir home && touch home/mine", make + "home", "not as watched-home made it"},
      {"a file", "echo mine > home", make + "home", "not as watched-home made it"},
      {"the user's home", make + "home && touch home/mine", "HOME=" + shell_quoted(home) + " " + make + "home",
       "the user's own home"},
      {"the user's home, named otherwise", make + "home && touch home/mine",
       "HOME=" + shell_quoted(home.string() + "/") + " " + make + "./home/../home", "the user's own home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_shell("cd " + shell_quoted(dir_.path()) + " && rm -rf home home.* && " + c.lay_out);
    const auto before = run_shell("cd " + shell_quoted(dir_.path()) + " && find home | sort");
    int status = -1;
    auto out = run_shell("cd " + shell_quoted(dir_.path()) + " && " + c.make + " 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(run_shell("cd " + shell_quoted(dir_.path()) + " && find home | sort"), before);
  }

  // Nor the home the user database names.
  std::string out;
  int status = -1;
  run_shell("cd " + shell_quoted(dir_.path()) + " && rm -rf home home.* && " + make + "home && touch home/mine");
  if (!as_user_with_home(home, make + shell_quoted(home) + " 2>&1", &out, &status)) {
    GTEST_SKIP() << "no mount namespace can be made here to give the user database another home";
  }
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("the user's own home"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home / "mine"));
}

}  // namespace
}  // namespace tray

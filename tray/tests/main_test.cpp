// The application as a separate process (headless, with a temporary home
// and agent folder), and the start-up and termination helpers it is made of.
#include "ui/startup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json_io.h"
#include "platform/headless.h"
#include "platform/loop.h"
#include "settings.h"
#include "start_at_login.h"
#include "testing/combat_log_writer.h"
#include "testing/env_var.h"
#include "testing/log_lines.h"
#include "testing/program.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "ui/termination.h"

namespace tray::ui {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvVar;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// ---- helpers in process ---------------------------------------------------------

TEST(StartUp, EnvironmentValuesThatCountAsUnset) {
  {
    EnvVar v("MORVISH_TEST_VALUE", "");
    // An empty value counts as unset.
    EXPECT_EQ(env_var("MORVISH_TEST_VALUE"), std::nullopt);
  }
  {
    EnvVar v("MORVISH_TEST_VALUE", " \t\u2003");
    // A value made only of white space counts as unset, and that includes Unicode spaces such as
    // U+2003.
    EXPECT_EQ(env_var("MORVISH_TEST_VALUE"), std::nullopt);
  }
  {
    EnvVar v("MORVISH_TEST_VALUE", "\xff\xfe");
    // Bytes that aren't valid UTF-8 count as unset.
    EXPECT_EQ(env_var("MORVISH_TEST_VALUE"), std::nullopt);
  }
  {
    EnvVar v("MORVISH_TEST_VALUE", "  http://127.0.0.1:1  ");
    // A value with content is returned exactly as given, blanks included; trimming is left to the
    // caller.
    EXPECT_EQ(env_var("MORVISH_TEST_VALUE"), "  http://127.0.0.1:1  ");
  }
  EnvVar v("MORVISH_TEST_VALUE", nullptr);
  // A nullptr EnvVar removes the variable.
  EXPECT_EQ(env_var("MORVISH_TEST_VALUE"), std::nullopt);
}

TEST(StartUp, ADevelopmentRun) {
  {
    EnvVar v("MORVISH_CONFIG_DIR", " ");
    // A set MORVISH_CONFIG_DIR, even a blank one, makes any run a development run, whatever the
    // executable's path.
    EXPECT_TRUE(development_run(fs::path("/Applications/Morvish.app/Contents/MacOS/morvish-tray")));
  }
  EnvVar v("MORVISH_CONFIG_DIR", nullptr);
  EXPECT_FALSE(development_run(fs::path("/Applications/Morvish.app/Contents/MacOS/morvish-tray")));
  // Without MORVISH_CONFIG_DIR, neither this path nor an unknown executable counts as a
  // development run.
  EXPECT_FALSE(development_run(std::nullopt));
}

TEST(StartUp, TheProcessorOverrideAndTheLogOfTheConfiguration) {
  TempDir dir;
  EnvVar config_dir("MORVISH_CONFIG_DIR", dir.path().string());
  auto log = logfile::Log::open_with(dir / "logs", logfile::default_limit);
  ASSERT_TRUE(log.has_value());
  {
    EnvVar processor("MORVISH_PROCESSOR", "  ");
    auto config = service_config("http://127.0.0.1:9", *log);
    ASSERT_TRUE(config.has_value());
    // A blank MORVISH_PROCESSOR leaves the processor unset rather than refusing it.
    EXPECT_EQ(config->processor, std::nullopt);
    EXPECT_EQ(config->server, "http://127.0.0.1:9");
    EXPECT_EQ(config->client, agent::http::Client::Tray);
    // The agent's folder is MORVISH_CONFIG_DIR with agent appended.
    EXPECT_EQ(config->config_dir, dir / "agent");
    // config->log writes through the Log passed in; the check at the end of this test finds the
    // line in that Log's file.
    config->log("an agent line");
  }
  EnvVar processor("MORVISH_PROCESSOR", "http://127.0.0.1:8");
  auto config = service_config("http://127.0.0.1:9", *log);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->processor, "http://127.0.0.1:8");
  EXPECT_NE(read_file(dir / "logs" / "morvish-tray.log").find(" an agent line\n"), std::string::npos);
}

// A processor address is http or https, a host, a port from 1 to 65535 when
// one is given, and a path: anything else set is refused before anything
// runs, quoted as given but for its user-info, which is never shown. A good
// one is taken without blanks or trailing '/', as the service address is.
TEST(StartUp, AProcessorOverrideThatIsNoAddressIsRefused) {
  TempDir dir;
  EnvVar config_dir("MORVISH_CONFIG_DIR", dir.path().string());
  auto log = logfile::Log::open_with(dir / "logs", logfile::default_limit);
  ASSERT_TRUE(log.has_value());
  struct Case {
    const char* value;
    std::optional<std::string> taken;  // none: refused
    const char* quoted = nullptr;      // in the refusal, when not the value itself
  };
  // Worth noting: a bare "?" or "#" is refused as firmly as a full query. An empty user-info "@"
  // is refused too, as is the port "00". Bytes that aren't UTF-8 are quoted as U+FFFD. The
  // scheme's case is kept ("HTTP"), and only one trailing '/' is removed.
  const Case cases[] = {
      {"not a url", std::nullopt},
      {"127.0.0.1:4748", std::nullopt},
      {"ftp://127.0.0.1:4748", std::nullopt},
      {"http://", std::nullopt},
      {"http://127.0.0.1:4748 /v1", std::nullopt},
      {"http://x/proc?q=1#f", std::nullopt},
      {"http://x/proc?q=1", std::nullopt},
      {"http://x/proc?", std::nullopt},
      {"http://x/proc#f", std::nullopt},
      {"http://x#", std::nullopt},
      {"http://u:p@127.0.0.1:4748/proc", std::nullopt, "http://\u2026@127.0.0.1:4748/proc"},
      {"https://token@processor.example", std::nullopt, "https://\u2026@processor.example"},
      {"http://@127.0.0.1:4748", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:00/v1", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://x/\xff", std::nullopt, "http://x/\ufffd"},
      {"\xff", std::nullopt, "\ufffd"},
      {"https://processor.example/v2", "https://processor.example/v2"},
      {"HTTP://127.0.0.1:1/a/b/", "HTTP://127.0.0.1:1/a/b"},
      {"http://[::1]:65535", "http://[::1]:65535"},
      {"  http://127.0.0.1:4748/  ", "http://127.0.0.1:4748"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EnvVar processor("MORVISH_PROCESSOR", c.value);
    auto config = service_config("http://127.0.0.1:9", *log);
    if (c.taken) {
      ASSERT_TRUE(config.has_value()) << config.error().display();
      EXPECT_EQ(config->processor, c.taken);
    } else {
      ASSERT_FALSE(config.has_value()) << config->processor.value_or("unset");
      // The refusal quotes the value, or the masked form in c.quoted when user-info had to be
      // hidden.
      EXPECT_EQ(config.error().display(),
                fmt::format("\"{}\" isn't a processor address (like http://127.0.0.1:4748): fix or unset "
                            "MORVISH_PROCESSOR",
                            c.quoted ? c.quoted : c.value));
    }
  }
}

TEST(StartUp, AFileInTheWayOfTheAgentFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file blocks the folder at its own path and also at any path beneath it.
  EXPECT_TRUE(folder_blocked(dir / "file").has_value());
  EXPECT_TRUE(folder_blocked(dir / "file" / "agent").has_value());
  // A missing folder isn't blocked, because it can still be made; an existing folder isn't blocked
  // either.
  EXPECT_FALSE(folder_blocked(dir / "missing" / "agent").has_value());
  EXPECT_FALSE(folder_blocked(dir.path()).has_value());
}

TEST(Termination, TheFirstSignalAsksTheLoopASecondEndsAtOnce) {
  TempDir dir;
  auto log = logfile::Log::open_with(dir.path(), logfile::default_limit);
  ASSERT_TRUE(log.has_value());
  std::atomic<int> asked{0};
  std::atomic<int> ended{0};
  std::atomic<int> code{-1};
  // Parts supplies every outside effect: asking the loop to end, the log, ending the process with
  // a code, and the grace sleep.
  Termination::Parts parts;
  parts.ask_to_end = [&] { ++asked; };
  parts.log = *log;
  parts.end = [&](int c) {
    code = c;
    ++ended;
  };
  // The ending thread stays asleep for this test.
  parts.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1h); };
  Termination termination(std::move(parts));
  // The first signal only asks the loop to end.
  termination.on_signal();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ended, 0);
  // The second signal ends the process at once with code 0 and doesn't ask the loop again.
  termination.on_signal();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(code, 0);
  EXPECT_NE(read_file(dir / "morvish-tray.log").find("asked to end again: ending now\n"), std::string::npos);

  // Two waiting together end at once, without asking the loop.
  asked = 0;
  ended = 0;
  Termination::Parts again;
  again.ask_to_end = [&] { ++asked; };
  again.log = *log;
  again.end = [&](int) { ++ended; };
  again.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1h); };
  Termination both(std::move(again));
  // A count of 2 means two signals were pending at once. That counts as being asked twice, so it
  // ends without asking the loop at all.
  both.on_signal(2);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(ended, 1);
}

TEST(Termination, AStuckQuitEndsAfterTheGrace) {
  TempDir dir;
  auto log = logfile::Log::open_with(dir.path(), logfile::default_limit);
  ASSERT_TRUE(log.has_value());
  std::atomic<int> ended{0};
  Termination::Parts parts;
  parts.ask_to_end = [] {};
  parts.log = *log;
  parts.end = [&](int) { ++ended; };
  std::atomic<long long> slept{0};
  std::atomic<bool> go{false};
  // This sleep records the grace it was asked for, then blocks until go is set. That lets the test
  // check that nothing ends before the grace is over.
  parts.sleep = [&](std::chrono::milliseconds d) {
    slept = d.count();
    while (!go) std::this_thread::sleep_for(1ms);
  };
  Termination termination(std::move(parts));
  termination.on_signal();
  // Polls for up to about 500 ms until the ending thread has reached its sleep.
  for (int i = 0; i < 500 && slept == 0; ++i) std::this_thread::sleep_for(1ms);
  // The grace is 3000 ms, which matches the "3 s" in the log line checked below.
  EXPECT_EQ(slept, 3000);
  EXPECT_EQ(ended, 0);
  go = true;
  // Once the sleep returns, the ending thread ends the process by itself, since the stuck loop
  // never quit.
  for (int i = 0; i < 500 && ended == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended, 1);
  EXPECT_NE(read_file(dir / "morvish-tray.log")
                .find("still running 3 s after being asked to end (a dialog open?): ending now\n"),
            std::string::npos);
}

TEST(Termination, AListenerThatCantStartLeavesTheSignalsToEndTheProcess) {
  TempDir dir;
  auto log = logfile::Log::open_with(dir.path(), logfile::default_limit);
  ASSERT_TRUE(log.has_value());
  platform::Headless ui{platform::Headless::Options{}};
  platform::EventLoop<UserEvent> loop(ui);
  ui.attach(loop.link());
  // On a thread of its own, so that this thread's signal mask stays as it is.
  std::vector<int> still_blocked;
  std::thread([&] {
    block_termination_signals();
    // The third argument starts the listener's thread. Here it throws EAGAIN, as if no thread
    // could be made, and that error's text is what the log must show.
    listen_for_termination(loop.proxy(), *log, [](std::function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    sigset_t mask;
    // Reading the mask (a null new set) and each handler (a null new action) changes nothing. Both
    // checks confirm that a failed start undid the blocking, so the default action ends the
    // process again.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      sigaction(signal, nullptr, &action);
      if (sigismember(&mask, signal) || action.sa_handler != SIG_DFL) still_blocked.push_back(signal);
    }
  }).join();
  EXPECT_EQ(still_blocked, std::vector<int>{}) << "blocked, or handled by nobody";
  EXPECT_NE(read_file(dir / "morvish-tray.log")
                .find("can't listen for being asked to end: Resource temporarily unavailable\n"),
            std::string::npos)
      << read_file(dir / "morvish-tray.log");
}

TEST(CrashHook, TheDescriptionNamesTheThreadAndTheMessage) {
  std::string description;
  std::thread([&] {
    // Linux thread names take at most 15 characters, and "morvish-test" fits.
    pthread_setname_np(pthread_self(), "morvish-test");
    try {
      throw std::runtime_error("it broke");
    } catch (...) {
      // Called inside catch(...), so the exception being handled supplies the message.
      description = crash_description();
    }
  }).join();
  EXPECT_EQ(description, "in thread 'morvish-test': it broke");
}

// ---- the program ------------------------------------------------------------------

// One run of the program, its standard error kept in a file.
class Program : public testing_support::Program {
 public:
  // MORVISH_TRAY_BIN is the path to the built program, fixed when the tests are built.
  Program(const fs::path& folder, std::vector<std::string> env, StandardError standard_error = StandardError::File)
      : testing_support::Program(MORVISH_TRAY_BIN, folder, std::move(env), standard_error) {}
};

class ProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    // The program gets a minimal environment: system PATH only, HOME in the temporary folder, and
    // the server set to stand_in_'s address.
    std::vector<std::string> out = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (dir_ / "home").string(),
        "MORVISH_SERVER=" + stand_in_.url(),
    };
    // MORVISH_CONFIG_DIR goes last when present. AFileInTheWayOfTheAgentFolderIsAStartUpFailure
    // overwrites e.back() and depends on that order.
    if (!in_home_) out.push_back("MORVISH_CONFIG_DIR=" + (dir_ / "config").string());
    return out;
  }
  // The agent's folder: in the home, as a player's is, or where MORVISH_CONFIG_DIR puts it.
  fs::path agent_dir() const {
    // With XDG_DATA_HOME unset, dir() falls back to HOME's .local/share, so a home run's folder is
    // there.
    return in_home_ ? dir_ / "home" / ".local" / "share" / "morvish" / "agent" : dir_ / "config" / "agent";
  }
  fs::path log_file() const { return agent_dir() / "logs" / "morvish-tray.log"; }
  // Empty until the program has made its log, so log_shows can poll before the file exists.
  std::string log_text() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

  // Waits, bounded, until the log holds the text.
  bool log_shows(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return testing_support::wait_until([&] { return log_text().find(text) != std::string::npos; }, limit);
  }

  std::vector<std::string> last_lines(std::size_t n) const {
    auto lines = testing_support::log_messages(log_text());
    // Keeps only the last n messages; with fewer than n, all of them are kept.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(n));
    return lines;
  }

  void SetUp() override {
    fs::create_directories(dir_ / "home");
    // A settings file with the welcome already shown and a logs folder.
    fs::create_directories(dir_ / "game" / "_retail_" / "Logs");
    // agent_dir() depends on in_home_, so a subclass must set in_home_ before this SetUp runs.
    fs::create_directories(agent_dir());
    write_file(
        agent_dir() / "settings.json",
        "{\n  \"logs_folder\": \"" + (dir_ / "game" / "_retail_" / "Logs").string() + "\",\n  \"welcomed\": true\n}\n");
  }

  TempDir dir_;
  testing_support::StandIn stand_in_;
  // The agent's folder is the home's: no MORVISH_CONFIG_DIR.
  bool in_home_ = false;
};

TEST_F(ProgramTest, ASecondCopyExitsAndTheFirstQuitsOnATerminationSignal) {
  Program first(dir_.path(), env());
  // "state: " in the log shows that the first copy is up and holds the lock.
  ASSERT_TRUE(log_shows("state: ")) << log_text();

  Program second(dir_.path(), env());
  // A second copy finding the lock taken is no failure: it tells the user and exits with 0.
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.stderr_text().find("Morvish is already running: look for its icon in the menu bar."),
            std::string::npos)
      << second.stderr_text();
  EXPECT_NE(log_text().find("already running: this one exits\n"), std::string::npos);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  // The service logs its own quitting between the two.
  auto last = last_lines(4);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "stopped") << log_text();
  EXPECT_NE(std::find(last.begin(), last.end(), "asked to end: quitting"), last.end()) << log_text();
  // One signal must never take the "asked again" path.
  EXPECT_EQ(log_text().find("asked to end again"), std::string::npos);
}

TEST_F(ProgramTest, TwoSignalsEndAtOnce) {
  Program program(dir_.path(), env());
  ASSERT_TRUE(log_shows("state: ")) << log_text();
  // Two different signals, both waiting when the program runs again: the
  // same one twice would be one.
  program.signal(SIGSTOP);
  // Checking that the stop took effect means both signals arrive while the program can't handle
  // either one. Otherwise SIGTERM might be handled before SIGINT arrives.
  ASSERT_TRUE(program.stopped());
  program.signal(SIGTERM);
  program.signal(SIGINT);
  program.signal(SIGCONT);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(log_text().find("asked to end again: ending now\n"), std::string::npos) << log_text();
}

TEST_F(ProgramTest, ALogFileThatCantBeOpenedLeavesOneLineOnStandardErrorAndItRuns) {
  // A regular file sits where the log folder goes, so opening the log fails. The run must still go
  // on.
  write_file(dir_ / "config" / "agent" / "logs", "a file where the log folder goes");
  Program program(dir_.path(), env());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The headless menu prints "the menu now:" on standard error once the program runs; polled for
  // up to 10 s.
  while (program.stderr_text().find("the menu now:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(program.stderr_text().find("the menu now:"), std::string::npos) << program.stderr_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  std::vector<std::string> own;
  std::istringstream in(program.stderr_text());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("morvish-tray: ", 0) == 0) own.push_back(line);
  ASSERT_EQ(own.size(), 1u) << program.stderr_text();
  EXPECT_EQ(own[0].rfind("morvish-tray: can't open the log file: " + (dir_ / "config" / "agent" / "logs").string(), 0),
            0u)
      << own[0];
  // The program leaves the blocking file as it is: it neither removes nor replaces it.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "config" / "agent" / "logs"));
}

TEST_F(ProgramTest, AStandardErrorNobodyReadsLeavesItRunningUntilItIsAskedToEnd) {
  // Writes to this standard error fail because no one reads it. The run must still survive them
  // and quit on request.
  Program program(dir_.path(), env(), Program::StandardError::BrokenPipe);
  // The headless menu goes to standard error from the first event on.
  ASSERT_TRUE(log_shows("state: ")) << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(log_text().find("asked to end: quitting\n"), std::string::npos) << log_text();
}

TEST_F(ProgramTest, ABackendNameItDoesntKnowIsAStartUpFailure) {
  auto e = env();
  e.push_back("MORVISH_UI=qt");
  Program program(dir_.path(), e);
  // An unknown MORVISH_UI fails start-up with code 1, and the failure shows both on standard error
  // and in the log.
  EXPECT_EQ(program.wait(), 1);
  EXPECT_NE(program.stderr_text().find("morvish-tray: can't set up: MORVISH_UI is \"qt\": it takes gtk or headless\n"),
            std::string::npos)
      << program.stderr_text();
  EXPECT_NE(log_text().find("can't set up: MORVISH_UI is \"qt\""), std::string::npos) << log_text();
}

TEST_F(ProgramTest, AProcessorAddressThatIsNoAddressIsAStartUpFailure) {
  auto e = env();
  e.push_back("MORVISH_PROCESSOR=not a url");
  Program program(dir_.path(), e);
  EXPECT_EQ(program.wait(), 1);
  const std::string failure =
      "can't set up: \"not a url\" isn't a processor address (like http://127.0.0.1:4748): fix or unset "
      "MORVISH_PROCESSOR";
  EXPECT_NE(program.stderr_text().find("morvish-tray: " + failure + "\n"), std::string::npos) << program.stderr_text();
  EXPECT_NE(log_text().find(failure), std::string::npos) << log_text();
}

// A service address may carry a name and a password for the way there: the
// log names the server without them.
TEST_F(ProgramTest, TheLogNeverShowsTheUserInfoOfTheServiceAddress) {
  const std::string host = stand_in_.url().substr(std::string_view("http://").size());
  auto e = env();
  for (auto& variable : e) {
    if (variable.starts_with("MORVISH_SERVER=")) variable = "MORVISH_SERVER=http://u:s3cret@" + host;
  }
  Program program(dir_.path(), e);
  ASSERT_TRUE(log_shows("state: ")) << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  // In the log, the user-info is replaced by U+2026 and the rest of the address is kept.
  EXPECT_NE(log_text().find("; server http://\u2026@" + host + "; settings in "), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("s3cret"), std::string::npos) << log_text();
}

TEST_F(ProgramTest, AHeadlessRunMapsNoneOfTheDesktopsLibraries) {
  Program program(dir_.path(), env());
  ASSERT_TRUE(log_shows("state: ")) << log_text();
  // /proc/<pid>/maps lists every file mapped into the process. A headless run must not have loaded
  // the desktop libraries or the desktop module.
  const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libayatana-appindicator3", "morvish-tray-gtk"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// The desktop's part is loaded from the program's own folder only; when it
// can't be, the program says so and ends.
TEST_F(ProgramTest, ADesktopPartThatCantBeLoadedIsAStartUpFailure) {
  // The desktop module is built beside the program; without it there is nothing to test.
  const fs::path built_module = fs::path(MORVISH_TRAY_BIN).parent_path() / "morvish-tray-gtk.so";
  if (!fs::exists(built_module)) GTEST_SKIP() << "this build has no desktop backend";
  struct Case {
    const char* name;
    std::optional<std::string> module;  // what lies beside the program
  };
  // Two cases: the module file is missing, or a text file sits under its name. Loading fails
  // either way.
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"not a library", "not a library\n"}}) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    // A fresh copy of the program in its own folder shows that the module is looked for beside
    // that copy only, not in the build folder.
    fs::copy_file(MORVISH_TRAY_BIN, bin / "morvish-tray");
    if (c.module) write_file(bin / "morvish-tray-gtk.so", *c.module);
    auto e = env();
    e.push_back("MORVISH_UI=gtk");
    testing_support::Program program((bin / "morvish-tray").string(), dir_.path(), e);
    EXPECT_EQ(program.wait(), 1);
    // The loader's own reason goes between the parentheses and isn't checked; only the text around
    // it is.
    const std::string expected = "morvish-tray: can't set up: can't load Morvish's desktop part " +
                                 (bin / "morvish-tray-gtk.so").string() + " (";
    EXPECT_NE(program.stderr_text().find(expected), std::string::npos) << program.stderr_text();
    EXPECT_NE(program.stderr_text().find("): reinstall Morvish\n"), std::string::npos) << program.stderr_text();
    EXPECT_NE(log_text().find("can't set up: can't load Morvish's desktop part"), std::string::npos) << log_text();
  }
}

TEST_F(ProgramTest, AFileInTheWayOfTheAgentFolderIsAStartUpFailure) {
  write_file(dir_ / "blocked", "not a folder");
  auto e = env();
  // e.back() is MORVISH_CONFIG_DIR because in_home_ is false here.
  e.back() = "MORVISH_CONFIG_DIR=" + (dir_ / "blocked").string();
  Program program(dir_.path(), e);
  EXPECT_EQ(program.wait(), 1);
  std::string err = program.stderr_text();
  // Standard error carries two messages: the prefixed line with the path and its reason, and a
  // "can't start" line.
  EXPECT_NE(err.find("morvish-tray: no settings folder: " + (dir_ / "blocked" / "agent").string() + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Morvish can't start: no settings folder: "), std::string::npos) << err;
}

// Given arguments, the program says how it is used and ends before it makes
// anything: not its folder, its log or its lock, wherever the user's folders
// lie.
TEST(ProgramArguments, AnyArgumentGetsTheUsageLineAndNothingIsMade) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"asked for help", {"--help"}}, {"a short option", {"-h"}},  {"asked for its version", {"--version"}},
      {"a folder", {"/tmp"}},         {"an empty argument", {""}}, {"several", {"--server", "http://127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The user's own folders, as the desktop names them; the program's
    // standard error goes beside them.
    const std::vector<std::pair<std::string, fs::path>> folders = {
        {"HOME", dir / "home"},
        {"XDG_DATA_HOME", dir / "data"},
        {"XDG_CONFIG_HOME", dir / "config"},
        {"XDG_CACHE_HOME", dir / "cache"},
        {"XDG_STATE_HOME", dir / "state"},
        {"XDG_RUNTIME_DIR", dir / "runtime"},
    };
    // No program variables are set, so the program would use these user folders if it made
    // anything at all.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const auto& [name, folder] : folders) {
      fs::create_directories(folder);
      env.push_back(name + "=" + folder.string());
    }
    // c.args are passed as the program's arguments; the empty string in one case is still an
    // argument.
    testing_support::Program program(MORVISH_TRAY_BIN, dir.path(), env, testing_support::Program::StandardError::File,
                                     c.args);
    // Any argument makes the program exit with 2 and print exactly the usage line.
    EXPECT_EQ(program.wait(), 2);
    EXPECT_EQ(program.stderr_text(),
              "usage: morvish-tray (it takes no arguments: the environment variables it reads, such as "
              "MORVISH_CONFIG_DIR, are listed in its README)\n");
    for (const auto& [name, folder] : folders) {
      // The message is built only when the check fails, so the iterator is dereferenced only for a
      // folder that isn't empty.
      EXPECT_TRUE(fs::is_empty(folder)) << name << " holds " << fs::directory_iterator(folder)->path();
    }
  }
}

// ---- the Settings window driven through the page's file ---------------------------

// A driver of the Settings window of a running program: page messages go
// into one file, the views the page gets come out of another.
class SettingsProgramTest : public ProgramTest {
 protected:
  using Json = agent::json_io::Json;

  void SetUp() override {
    ProgramTest::SetUp();
    // Signed out, no logs folder yet, the welcome shown already.
    write_file(agent_dir() / "settings.json", "{\n  \"welcomed\": true\n}\n");
    // Two older logs in the game's Logs folder, of this season and of the last,
    // and one elsewhere to be chosen by hand; none written lately.
    const std::string log = testing_support::written_combat_log(1, 1);
    // Cut after the first line feed at or past byte 4000, so each file ends on a whole line.
    const std::string head = log.substr(0, log.find('\n', 4000) + 1);
    fs::create_directories(dir_ / "elsewhere");
    for (auto path : {logs() / this_season, logs() / last_season, dir_ / "elsewhere" / chosen}) {
      write_file(path, head);
      // Only this season's log is 48 h old; the other two are 2000 h old.
      fs::last_write_time(path, fs::file_time_type::clock::now() - (path.filename() == this_season ? 48h : 2000h));
    }
    // The headless dialogs read their answers here. The folder question gets the game folder, and
    // the file question gets the chosen log.
    write_file(dir_ / "answers",
               "folder " + (dir_ / "game").string() + "\nfiles " + (dir_ / "elsewhere" / chosen).string() + "\n");
    // The program reads menu clicks from "clicks" and page messages from "page"; both start empty.
    write_file(dir_ / "clicks", "");
    write_file(dir_ / "page", "");
  }

  std::vector<std::string> env() const {
    auto out = ProgramTest::env();
    out.push_back("MORVISH_HEADLESS_ANSWERS=" + (dir_ / "answers").string());
    out.push_back("MORVISH_HEADLESS_CLICKS=" + (dir_ / "clicks").string());
    out.push_back("MORVISH_HEADLESS_PAGE=" + (dir_ / "page").string());
    // The sign-in's approval page opens nowhere.
    out.push_back("BROWSER=true");
    return out;
  }

  fs::path logs() const { return dir_ / "game" / "_retail_" / "Logs"; }

  // The views the page got so far, in order.
  std::vector<Json> views() const {
    std::vector<Json> out;
    // The program writes the views to page.views beside the page file; until that file exists
    // there are none.
    if (!fs::exists(dir_ / "page.views")) return out;
    std::string text = read_file(dir_ / "page.views");
    // A line the program is still writing is read next time.
    const auto last = text.rfind('\n');
    // Text after the last line feed is dropped; with no line feed at all, nothing is read.
    text.resize(last == std::string::npos ? 0 : last + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto view = agent::json_io::parse_strict(line);
      EXPECT_TRUE(view) << line;
      if (view) out.push_back(std::move(*view));
    }
    return out;
  }

  // Posts a message as the page, and waits (bounded) for a view given after
  // it that passes the test; that view, or none.
  std::optional<Json> post(const std::string& message, const std::function<bool(const Json&)>& test) {
    // Only views given after this message count, so a matching view from earlier can't pass.
    const std::size_t before = views().size();
    testing_support::append_file(dir_ / "page", message + "\n");
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = views();
      for (std::size_t i = before; i < all.size(); ++i)
        if (test(all[i])) return all[i];
      // Polls every 20 ms until the 15 s deadline, then gives up with nullopt.
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The pointer points into view, so it is valid only while view lives.
  static const Json* section(const Json& view, const std::string& id) {
    for (const auto& s : view["sections"])
      if (s["id"] == id) return &s;
    return nullptr;
  }
  static bool has_line(const Json& view, const std::string& id, const std::string& text) {
    const Json* s = section(view, id);
    if (!s) return false;
    // A line matches when its text contains the given text anywhere.
    for (const auto& l : (*s)["lines"])
      if (l["text"].get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }
  // The checklist item of the upload section with this label.
  static std::optional<Json> listed(const Json& view, const std::string& label) {
    const Json* s = section(view, "upload");
    if (!s || !s->contains("blocks")) return std::nullopt;
    // Searches only the checklist blocks of the upload section, and returns the first item with
    // the label.
    for (const auto& b : (*s)["blocks"])
      if (b["type"] == "checklist")
        for (const auto& item : b["items"])
          if (item["label"] == label) return item;
    return std::nullopt;
  }
  // The upload section's control that posts this kind of message.
  static std::optional<Json> control(const Json& view, const std::string& kind) {
    const Json* s = section(view, "upload");
    if (!s || !s->contains("blocks")) return std::nullopt;
    // Searches only the button blocks of the upload section, matching on the kind of message each
    // button posts.
    for (const auto& b : (*s)["blocks"])
      if (b["type"] == "buttons")
        for (const auto& button : b["buttons"])
          if (button["message"]["kind"] == kind) return button;
    return std::nullopt;
  }

  static constexpr const char* this_season = "WoWCombatLog-030126_190000.txt";
  static constexpr const char* last_season = "WoWCombatLog-121525_190000.txt";
  static constexpr const char* chosen = "WoWCombatLog-020126_190000.txt";
};

TEST_F(SettingsProgramTest, TheSettingsWindowIsDrivenByThePagesMessages) {
  // With auto-approval, sign-in completes without anyone approving it. BROWSER=true means no page
  // opens.
  stand_in_.set_auto_approve(true);
  Program program(dir_.path(), env());
  ASSERT_TRUE(log_shows("state: ")) << log_text();

  // The settings menu item, clicked through the headless clicks file.
  testing_support::append_file(dir_ / "clicks", "settings\n");
  ASSERT_TRUE(log_shows("the settings window opened")) << log_text();

  // The first view after "ready" is taken, whatever it holds.
  auto view = post(R"({"kind":"ready"})", [](const Json&) { return true; });
  ASSERT_TRUE(view) << log_text();
  EXPECT_EQ((*view)["title"], "Morvish settings");
  EXPECT_TRUE(has_line(*view, "account", "Not signed in."));

  view = post(R"({"kind":"signIn"})", [](const Json& v) { return has_line(v, "account", "Signed in as Tester"); });
  ASSERT_TRUE(view) << log_text();

  // The answer was the game folder, yet the view must show its _retail_/Logs folder.
  view = post(R"({"kind":"changeFolder"})", [&](const Json& v) { return has_line(v, "folder", logs().string()); });
  ASSERT_TRUE(view) << log_text();
  EXPECT_TRUE(has_line(*view, "folder", "The folder you chose:"));
  ASSERT_TRUE(log_shows("logs folder: " + logs().string())) << log_text();

  // The older logs are listed: this season's ticked, the last one's not.
  view = post(R"({"kind":"ready"})", [](const Json& v) { return listed(v, last_season).has_value(); });
  ASSERT_TRUE(view) << log_text();
  auto older = *listed(*view, last_season);
  ASSERT_TRUE(older["enabled"]) << older.dump();
  EXPECT_FALSE(older["checked"]);
  // Each item carries the message that toggles it; posting that message must tick last season's
  // log.
  view = post(older["message"].dump(), [](const Json& v) {
    auto item = listed(v, last_season);
    return item && (*item)["checked"] == true;
  });
  ASSERT_TRUE(view) << log_text();

  // chooseLogs takes the file answer, so the chosen log is listed and ticked.
  view = post(R"({"kind":"chooseLogs"})", [](const Json& v) {
    auto item = listed(v, chosen);
    return item && (*item)["checked"] == true;
  });
  ASSERT_TRUE(view) << log_text();
  EXPECT_NE(log_text().find("1 log file(s) chosen to upload"), std::string::npos);

  auto upload = control(*view, "uploadLogs");
  ASSERT_TRUE(upload && (*upload)["enabled"] == true) << view->dump();
  // Counts the ticked items over all checklists. The log line checked later must name the same
  // number.
  std::size_t ticked = 0;
  for (const auto& b : (*section(*view, "upload"))["blocks"])
    if (b["type"] == "checklist")
      for (const auto& item : b["items"]) ticked += item["checked"] == true;
  EXPECT_GE(ticked, 2u);
  // The upload starts and shows in the page: under way, or how it ended.
  view = post((*upload)["message"].dump(), [](const Json& v) {
    const Json* s = section(v, "upload");
    if (!s || !s->contains("blocks")) return false;
    for (const auto& b : (*s)["blocks"]) {
      if (b["type"] == "status") return true;
      if (b["type"] == "lines")
        for (const auto& l : b["lines"]) {
          const auto text = l["text"].get<std::string>();
          if (text.starts_with("The upload stopped") || text.find(" uploaded (") != std::string::npos) return true;
        }
    }
    return false;
  });
  ASSERT_TRUE(view) << log_text();
  EXPECT_TRUE(log_shows(fmt::format("uploading older logs: {} picked", ticked))) << log_text();

  // Close is appended directly: the page gets no view after it, so post() would only wait out its
  // deadline.
  testing_support::append_file(dir_ / "page", "{\"kind\":\"close\"}\n");
  ASSERT_TRUE(log_shows("the settings window closed")) << log_text();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// ---- starting at login, as an installed copy does it ------------------------------

// A copy of the program outside the build folder, so that it is no
// development run, whose folder is the laid-out home's, as a player's is.
class InstalledProgramTest : public SettingsProgramTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, because agent_dir() and env() read in_home_.
    in_home_ = true;
    SettingsProgramTest::SetUp();
    install(exe_);
  }

  static void install(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(MORVISH_TRAY_BIN, exe);
  }
  // With XDG_CONFIG_HOME unset, the autostart folder is under HOME's .config.
  fs::path entry() const { return dir_ / "home" / ".config" / "autostart" / "app.morvish.Morvish.desktop"; }
  // The program the autostart entry starts; none without an entry.
  std::optional<fs::path> entry_program() const {
    return fs::exists(entry()) ? start_at_login::program_in_entry(read_file(entry())) : std::nullopt;
  }
  void click(const std::string& id) const { testing_support::append_file(dir_ / "clicks", id + "\n"); }

  TempDir outside_{fs::temp_directory_path()};
  // outside_ is declared before exe_, so it already exists when exe_ is built from it.
  fs::path exe_ = outside_ / "Morvish" / "morvish-tray";
};

TEST_F(InstalledProgramTest, TheFirstRunStartsAtLoginAndTheMenuAndTheSettingsWindowSwitchIt) {
  {
    // Without a page for the Settings window, the menu carries the switch.
    auto menu_only = env();
    // Without MORVISH_HEADLESS_PAGE there is no Settings page, so the menu carries the switch.
    std::erase_if(menu_only, [](const std::string& v) { return v.starts_with("MORVISH_HEADLESS_PAGE="); });
    testing_support::Program program(exe_.string(), dir_.path(), menu_only);
    ASSERT_TRUE(log_shows("starting at login turned on (the first run's default)")) << log_text();
    EXPECT_EQ(entry_program(), exe_);
    // An empty string means the desktop file check found nothing to complain about.
    EXPECT_EQ(testing_support::desktop_file_complaints(entry()), "");
    ASSERT_TRUE(log_shows("state: ")) << log_text();

    click("settings");
    ASSERT_TRUE(log_shows("the menu keeps the settings")) << log_text();
    click("start-at-login");
    ASSERT_TRUE(log_shows("starting at login turned off\n")) << log_text();
    EXPECT_FALSE(fs::exists(entry()));
    click("start-at-login");
    ASSERT_TRUE(log_shows("starting at login turned on\n")) << log_text();
    EXPECT_EQ(entry_program(), exe_);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  auto settings = agent::settings::load_from(agent_dir());
  ASSERT_TRUE(settings);
  // The settings record that the first run's default was applied, so a later run doesn't apply it
  // again.
  EXPECT_TRUE(settings->start_at_login_applied);
  EXPECT_FALSE(fs::exists(dir_ / "home" / "Library")) << "no macOS folder in a Linux home";
  // The next run's log on its own.
  fs::remove(log_file());

  testing_support::Program program(exe_.string(), dir_.path(), env());
  ASSERT_TRUE(log_shows("state: ")) << log_text();
  click("settings");
  ASSERT_TRUE(log_shows("the settings window opened")) << log_text();
  ASSERT_TRUE(post(R"({"kind":"ready"})", [](const Json& v) { return has_line(v, "login", "Morvish starts when"); }))
      << log_text();
  ASSERT_TRUE(post(R"({"kind":"setStartAtLogin","on":false})", [](const Json& v) {
    return has_line(v, "login", "Morvish doesn't start at login");
  })) << log_text();
  EXPECT_FALSE(fs::exists(entry()));
  ASSERT_TRUE(post(R"({"kind":"setStartAtLogin","on":true})", [](const Json& v) {
    return has_line(v, "login", "Morvish starts when");
  })) << log_text();
  EXPECT_EQ(entry_program(), exe_);
  EXPECT_EQ(testing_support::desktop_file_complaints(entry()), "");
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  // No second first run, and the entry it found was current.
  auto lines = testing_support::log_messages(log_text());
  // Exactly two lines: the window's off and on. There is no second first-run default and no
  // rewrite of the entry.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("starting at login"); }),
            2)
      << log_text();
}

TEST_F(InstalledProgramTest, AMovedCopysEntryIsRewrittenAndADevelopmentRunLeavesItAlone) {
  // The default counts as applied already, so this run only checks the entry it finds.
  write_file(agent_dir() / "settings.json", "{\n  \"welcomed\": true,\n  \"start_at_login_applied\": true\n}\n");
  // The entry an earlier start wrote for a copy moved away since.
  const fs::path moved_away = outside_ / "Old" / "morvish-tray";
  install(moved_away);
  fs::create_directories(entry().parent_path());
  {
    // Writes the entry the way an earlier start would have, naming moved_away. The home lookup
    // points at the temporary home.
    auto earlier = start_at_login::System::create(moved_away, [&] { return std::optional(dir_ / "home"); });
    ASSERT_TRUE(earlier && earlier->enable());
  }
  // The program the entry names is now gone.
  fs::remove_all(moved_away.parent_path());
  // Kept so that each development run below starts from the same old entry, byte for byte.
  const std::string stale = read_file(entry());

  {
    testing_support::Program program(exe_.string(), dir_.path(), env());
    // An installed run rewrites the entry and logs both the new program and the old one.
    ASSERT_TRUE(
        log_shows(fmt::format("starting at login now starts {} (it started {})", exe_.string(), moved_away.string())))
        << log_text();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
  }
  EXPECT_EQ(entry_program(), exe_);
  EXPECT_EQ(testing_support::desktop_file_complaints(entry()), "");

  struct Run {
    const char* name;
    std::string program;
    bool config_dir;  // MORVISH_CONFIG_DIR set
  };
  // The build's own program lies in the build folder, and the other run sets MORVISH_CONFIG_DIR.
  // Both are development runs.
  for (const Run& run : {Run{"the build's own program", MORVISH_TRAY_BIN, false},
                         Run{"an installed copy with MORVISH_CONFIG_DIR", exe_.string(), true}}) {
    SCOPED_TRACE(run.name);
    write_file(entry(), stale);
    auto e = env();
    // e was taken while in_home_ was true, so it has no MORVISH_CONFIG_DIR unless one is pushed.
    // in_home_ now only tells log_file() where this run logs.
    in_home_ = !run.config_dir;
    if (run.config_dir) e.push_back("MORVISH_CONFIG_DIR=" + (dir_ / "config").string());
    fs::remove(log_file());
    testing_support::Program program(run.program, dir_.path(), e);
    EXPECT_TRUE(log_shows("a development run: starting at login is left alone")) << log_text();
    ASSERT_TRUE(log_shows("state: ")) << log_text();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    // A development run leaves the entry exactly as it found it.
    EXPECT_EQ(read_file(entry()), stale);
    // Restored, so the next run's env() and log_file() start from the home's folder.
    in_home_ = true;
  }
}

}  // namespace
}  // namespace tray::ui

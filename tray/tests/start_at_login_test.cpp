#include "start_at_login.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "settings.h"
#include "testing/log_collector.h"
#include "testing/temp_dir.h"

namespace tray::start_at_login {
namespace {

using testing_support::LogCollector;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// A home folder and an installed copy of the application in a temporary folder.
class Machine {
 public:
  Machine() {
    std::filesystem::create_directories(exe_.parent_path());
    write_file(exe_, "#!/bin/sh\n");
    std::filesystem::create_directories(home());
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path agent() const { return dir_ / "home" / "agent"; }
  const std::filesystem::path& exe() const { return exe_; }
  std::filesystem::path plist() const { return home() / "Library" / "LaunchAgents" / "app.morvish.Morvish.plist"; }
  System item() const {
    return *System::create(exe_, [h = home()] { return std::optional(h); });
  }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::filesystem::path exe_ = dir_ / "Applications" / "Morvish.app" / "Contents" / "MacOS" / "morvish-tray";
};

std::string entry(const std::string& program, bool names_app) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key>\n  <string>app.morvish.Morvish</string>\n";
  if (names_app)
    text +=
        "  <key>AssociatedBundleIdentifiers</key>\n  <array>\n    <string>app.morvish.Morvish</string>\n  </array>\n";
  text += "  <key>ProgramArguments</key>\n  <array>\n    <string>" + program +
          "</string>\n  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
  return text;
}

TEST(StartAtLogin, TheLaunchAgentIsAPropertyListPythonReads) {
  Machine m;
  auto exe = m / "Applications" / "Mörvish 'quoted' \"too\".app" / "Contents" / "MacOS" / "morvish-tray";
  auto item = System::create(exe, [&] { return std::optional(m.home()); });
  ASSERT_TRUE(item) << item.error().text;
  EXPECT_EQ(item->is_enabled(), false);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(item->is_enabled(), true);
  EXPECT_EQ(item->registered(), exe);
  EXPECT_FALSE(item->outdated());

  write_file(m / "read.py",
             "import plistlib, sys\n"
             "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
             "sys.stdout.buffer.write(repr(list(d)).encode() + b'\\n')\n"
             "sys.stdout.buffer.write(repr(d['Label']).encode() + b'\\n')\n"
             "sys.stdout.buffer.write(repr(d['AssociatedBundleIdentifiers']).encode() + b'\\n')\n"
             "sys.stdout.buffer.write(repr(len(d['ProgramArguments'])).encode() + b'\\n')\n"
             "sys.stdout.buffer.write(d['ProgramArguments'][0].encode() + b'\\n')\n"
             "sys.stdout.buffer.write(repr(d['RunAtLoad']).encode() + b'\\n')\n");
  int status = -1;
  auto out = run_shell("python3 '" + (m / "read.py").string() + "' '" + m.plist().string() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "['Label', 'AssociatedBundleIdentifiers', 'ProgramArguments', 'RunAtLoad']\n"
            "'app.morvish.Morvish'\n"
            "['app.morvish.Morvish']\n"
            "1\n" +
                exe.string() + "\nTrue\n");

  ASSERT_TRUE(item->disable());
  EXPECT_EQ(item->is_enabled(), false);
  EXPECT_TRUE(item->disable()) << "nothing to remove is no failure";
}

TEST(StartAtLogin, PathsTheLaunchAgentCantCarryAreRefused) {
  struct Case {
    std::string path;
    std::string text;
  };
  std::vector<Case> cases = {
      {"/Apps/M\xff/morvish-tray", "/Apps/M\xef\xbf\xbd/morvish-tray isn't valid Unicode"},
      {"/Apps/Tom & Jerry/morvish-tray",
       "Morvish can't start at login from a folder whose name has &, < or > in it (/Apps/Tom & Jerry/morvish-tray)"},
      {"/Apps/<x>/morvish-tray",
       "Morvish can't start at login from a folder whose name has &, < or > in it (/Apps/<x>/morvish-tray)"},
  };
  for (const auto& c : cases) {
    auto item = System::create(c.path);
    ASSERT_FALSE(item) << c.path;
    EXPECT_EQ(item.error().display(), c.text);
  }
}

TEST(StartAtLogin, TheReadersFindTheProgramAndTheBundleIdentifier) {
  struct Case {
    std::string text;
    std::optional<std::string> program;
    bool names_app;
  };
  std::vector<Case> cases = {
      {entry("/Applications/Morvish.app/Contents/MacOS/morvish-tray", true),
       "/Applications/Morvish.app/Contents/MacOS/morvish-tray", true},
      {entry("/A &amp; B/&lt;x&gt;/&quot;&apos;", false), "/A & B/<x>/\"'", false},
      // &amp; goes last, so an escaped entity stays an entity.
      {entry("/a&amp;lt;b", true), "/a&lt;b", true},
      {entry("", true), std::nullopt, true},
      {"<key>ProgramArguments</key><array><string>/x", std::nullopt, false},
      {"<key>Label</key><string>app.morvish.Morvish</string>", std::nullopt, false},
      {"<key>AssociatedBundleIdentifiers</key><array><string>APP.MORVISH.MORVISH</string></array>", std::nullopt,
       false},
      {"<key>AssociatedBundleIdentifiers</key><array><string>app.morvish.Morvish</string>", std::nullopt, false},
      {"<key>AssociatedBundleIdentifiers</key><array></array><string>app.morvish.Morvish</string>", std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    auto program = program_in_launch_agent(c.text);
    EXPECT_EQ(program ? std::optional(program->string()) : std::nullopt, c.program) << c.text;
    EXPECT_EQ(launch_agent_names_app(c.text), c.names_app) << c.text;
  }
}

TEST(StartAtLogin, StatusAndSetReportProblems) {
  Machine m;
  auto item = m.item();
  LogCollector log;
  EXPECT_EQ(status(item, std::nullopt, log.sink()), (LoginStatus{false, std::nullopt, false}));
  EXPECT_EQ(set(item, true, log.sink()), (LoginStatus{true, std::nullopt, false}));
  EXPECT_EQ(set(item, false, log.sink()), (LoginStatus{false, std::nullopt, false}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"starting at login turned on", "starting at login turned off"}));

  // LaunchAgents can't be made: a file is in the way.
  std::filesystem::remove_all(m.home() / "Library" / "LaunchAgents");
  write_file(m.home() / "Library" / "LaunchAgents", "");
  log.clear();
  auto failed = set(item, true, log.sink());
  EXPECT_FALSE(failed.on);
  ASSERT_TRUE(failed.problem);
  EXPECT_TRUE(failed.problem->starts_with("couldn't turn on starting at login: ")) << *failed.problem;
  EXPECT_EQ(log.lines(), std::vector<std::string>{*failed.problem});

  auto homeless = *System::create(m.exe(), [] { return std::optional<std::filesystem::path>(); });
  log.clear();
  auto unknown = status(homeless, std::nullopt, log.sink());
  EXPECT_EQ(unknown.problem, "can't read starting at login: no home folder to find Library/LaunchAgents in");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "can't tell whether Morvish starts at login: no home folder to find Library/LaunchAgents in"});
  EXPECT_EQ(status(homeless, "an earlier problem", log.sink()).problem, "an earlier problem");
  EXPECT_FALSE(homeless.outdated());
  EXPECT_FALSE(homeless.registered());
}

// What is on disk before a start, and what the start does.
struct Start {
  const char* name;
  std::optional<bool> applied;        // the settings' mark; none: no settings file
  std::optional<std::string> before;  // the launch agent's text, "{exe}" standing for this program
  std::vector<std::string> lines;     // "{exe}" likewise
  LoginStatus status;
  std::optional<std::string> after;  // the program the entry starts afterwards, none: no entry
  bool names_app_after = true;
};

std::string with_exe(std::string text, const std::filesystem::path& exe) {
  for (auto at = text.find("{exe}"); at != std::string::npos; at = text.find("{exe}"))
    text.replace(at, 5, exe.string());
  return text;
}

TEST(StartAtLogin, AtStartTurnsItOnForAFirstRunAndRepairsStaleEntries) {
  const std::string old_app = "/Applications/Old.app/Contents/MacOS/morvish-tray";
  std::vector<Start> cases = {
      {"a first run",
       std::nullopt,
       std::nullopt,
       {"starting at login turned on (the first run's default)"},
       {true, std::nullopt, false},
       "{exe}"},
      {"turned off by the user", true, std::nullopt, {}, {false, std::nullopt, false}, std::nullopt},
      {"a first run with an entry already",
       false,
       entry(old_app, false),
       {"starting at login turned on (the first run's default)"},
       {true, std::nullopt, false},
       "{exe}"},
      {"current", true, entry("{exe}", true), {}, {true, std::nullopt, false}, "{exe}"},
      {"a moved copy",
       true,
       entry(old_app, true),
       {"starting at login now starts {exe} (it started " + old_app + ")"},
       {true, std::nullopt, false},
       "{exe}"},
      {"written by an older version",
       true,
       entry("{exe}", false),
       {"starting at login's entry written again, naming the app (an older Morvish wrote it)"},
       {true, std::nullopt, false},
       "{exe}"},
      {"an empty program",
       true,
       entry("", true),
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       {true, std::nullopt, false},
       "{exe}"},
      {"no program at all",
       true,
       "<plist></plist>",
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       {true, std::nullopt, false},
       "{exe}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.applied) {
      agent::settings::Settings settings;
      settings.start_at_login_applied = *c.applied;
      settings.other["kept"] = "as it was";
      ASSERT_TRUE(agent::settings::save_in(m.agent(), settings));
    }
    if (c.before) {
      std::filesystem::create_directories(m.plist().parent_path());
      write_file(m.plist(), with_exe(*c.before, m.exe()));
    }
    auto item = m.item();
    LogCollector log;
    EXPECT_EQ(at_start(item, m.exe(), m.agent(), log.sink()), c.status);
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(with_exe(line, m.exe()));
    EXPECT_EQ(log.lines(), expected);

    if (c.after) {
      ASSERT_TRUE(std::filesystem::exists(m.plist()));
      auto text = read_file(m.plist());
      EXPECT_EQ(program_in_launch_agent(text), with_exe(*c.after, m.exe()));
      EXPECT_EQ(launch_agent_names_app(text), c.names_app_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(m.plist()));
    }
    auto settings = agent::settings::load_from(m.agent());
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->start_at_login_applied);
    if (c.applied) {
      EXPECT_EQ(settings->other.at("kept"), "as it was");
    }

    // The next start finds nothing to do.
    LogCollector again;
    at_start(item, m.exe(), m.agent(), again.sink());
    EXPECT_EQ(again.lines(), std::vector<std::string>{});
  }
}

TEST(StartAtLogin, AnEntryNamingThisProgramThroughALinkIsLeftAlone) {
  Machine m;
  std::filesystem::create_symlink(m.exe(), m / "link");
  agent::settings::Settings settings;
  settings.start_at_login_applied = true;
  ASSERT_TRUE(agent::settings::save_in(m.agent(), settings));
  std::filesystem::create_directories(m.plist().parent_path());
  write_file(m.plist(), entry((m / "link").string(), true));
  auto item = m.item();
  LogCollector log;
  EXPECT_TRUE(at_start(item, m.exe(), m.agent(), log.sink()).on);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(program_in_launch_agent(read_file(m.plist())), m / "link");
}

TEST(StartAtLogin, FailuresBecomeTheProblemAndNothingStops) {
  const std::string old_app = "/Applications/Old.app/Contents/MacOS/morvish-tray";
  // The entry can't be written: a folder stands where its temporary file goes.
  auto block_writes = [](const Machine& m) {
    auto temp = m.plist();
    temp += "." + std::to_string(getpid()) + ".tmp";
    std::filesystem::create_directories(temp / "full");
  };

  {
    SCOPED_TRACE("the settings can't be read");
    Machine m;
    std::filesystem::create_directories(m.agent());
    write_file(m.agent() / "settings.json", "[]");
    auto item = m.item();
    LogCollector log;
    auto got = at_start(item, m.exe(), m.agent(), log.sink());
    auto error = agent::settings::load_from(m.agent()).error().display();
    EXPECT_EQ(got, (LoginStatus{false, error, false}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"can't read the settings (" + error + "): starting at login is left as it is"});
  }
  {
    SCOPED_TRACE("a first run whose settings can't be saved");
    Machine m;
    auto item = m.item();
    LogCollector log;
    FirstRunMark mark{[] { return std::expected<bool, std::string>(false); },
                      [] { return std::expected<void, std::string>(std::unexpected("disk full")); }};
    EXPECT_EQ(at_start(item, m.exe(), mark, log.sink()), (LoginStatus{false, "disk full", false}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"can't save the settings (disk full): starting at login is left as it is"});
    EXPECT_FALSE(std::filesystem::exists(m.plist()));
  }
  {
    SCOPED_TRACE("a first run whose entry can't be written");
    Machine m;
    block_writes(m);
    auto item = m.item();
    LogCollector log;
    auto got = at_start(item, m.exe(), m.agent(), log.sink());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("couldn't turn on starting at login: ")) << log.lines()[0];
    EXPECT_EQ(got, (LoginStatus{false, log.lines()[0], false}));
    EXPECT_TRUE(agent::settings::load_from(m.agent())->start_at_login_applied) << "not tried again at later starts";
  }
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "a moved copy's entry can't be rewritten" : "an older entry can't be rewritten");
    Machine m;
    agent::settings::Settings settings;
    settings.start_at_login_applied = true;
    ASSERT_TRUE(agent::settings::save_in(m.agent(), settings));
    std::filesystem::create_directories(m.plist().parent_path());
    write_file(m.plist(), moved ? entry(old_app, true) : entry(m.exe().string(), false));
    block_writes(m);
    auto item = m.item();
    LogCollector log;
    auto got = at_start(item, m.exe(), m.agent(), log.sink());
    ASSERT_EQ(log.lines().size(), 1u);
    std::string prefix =
        moved ? "starting at login starts " + old_app + ", and couldn't be changed to " + m.exe().string() + ": "
              : "starting at login's entry, written by an older Morvish, couldn't be written again: ";
    EXPECT_TRUE(log.lines()[0].starts_with(prefix)) << log.lines()[0];
    std::string failure = log.lines()[0].substr(prefix.size());
    EXPECT_EQ(got, (LoginStatus{true, "couldn't turn on starting at login: " + failure, false}));
  }
}

TEST(StartAtLogin, ABuildOutputFolderIsADevelopmentRun) {
  EXPECT_TRUE(in_build_output(MORVISH_TRAY_BIN)) << "this build's own output";
  EXPECT_FALSE(in_build_output("/usr/bin/env"));
  EXPECT_FALSE(in_build_output("/Applications/Morvish.app/Contents/MacOS/morvish-tray"));

  // Outside the build tree, so that its own markers don't count.
  std::string pattern = "/tmp/morvish-build-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern.data()));
  std::filesystem::path base = pattern;
  auto exe = base / "out" / "bin" / "morvish-tray";
  std::filesystem::create_directories(exe.parent_path());
  EXPECT_FALSE(in_build_output(exe));
  write_file(base / "out" / "CACHEDIR.TAG", "Signature: not this one\n");
  EXPECT_FALSE(in_build_output(exe));
  write_file(base / "out" / "CACHEDIR.TAG",
             "Signature: 8a477f597d28d172789f06886806bc55\n# This file is a cache directory tag.\n");
  EXPECT_TRUE(in_build_output(exe));
  std::filesystem::remove(base / "out" / "CACHEDIR.TAG");
  write_file(base / "CMakeCache.txt", "");
  EXPECT_TRUE(in_build_output(exe));
  std::filesystem::remove_all(base);
}

TEST(StartAtLogin, DiskImagesAndTranslocatedCopiesAreTemporary) {
  struct Case {
    const char* path;
    bool temporary;
  };
  for (auto c : std::vector<Case>{
           {"/Volumes/Morvish/Morvish.app/Contents/MacOS/morvish-tray", true},
           {"/private/var/folders/x/T/AppTranslocation/AB12/d/Morvish.app/Contents/MacOS/morvish-tray", true},
           {"/VolumesX/Morvish.app/Contents/MacOS/morvish-tray", false},
           {"/Applications/Volumes/Morvish.app/Contents/MacOS/morvish-tray", false},
           {"/Users/a/AppTranslocations/Morvish.app/Contents/MacOS/morvish-tray", false},
           {"Volumes/Morvish.app/Contents/MacOS/morvish-tray", false},
           {"/Applications/Morvish.app/Contents/MacOS/morvish-tray", false},
       })
    EXPECT_EQ(temporary_location(c.path), c.temporary) << c.path;
}

}  // namespace
}  // namespace tray::start_at_login

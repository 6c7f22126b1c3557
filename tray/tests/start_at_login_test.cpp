#include "start_at_login.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http.h"
#include "settings.h"
#include "testing/env_var.h"
#include "testing/log_collector.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "text.h"

namespace tray::start_at_login {
namespace {

using testing_support::desktop_file_complaints;
using testing_support::EnvVar;
using testing_support::LogCollector;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::shell_quoted;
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
  std::filesystem::path entry() const { return home() / ".config" / "autostart" / "app.morvish.Morvish.desktop"; }
  System item() const {
    return *System::create(exe_, [h = home()] { return std::optional(h); });
  }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  // The autostart folder follows the home folder, whatever the test runner's environment.
  EnvVar config_home_{"XDG_CONFIG_HOME", nullptr};
  TempDir dir_;
  std::filesystem::path exe_ = dir_ / "Applications" / "Morvish.app" / "Contents" / "MacOS" / "morvish-tray";
};

// An autostart entry as another writer may have left it: the Exec value as it
// stands in the file, and the version mark, if any.
std::string entry(const std::string& exec, std::optional<std::string> version) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Morvish\nExec=" + exec +
                     "\nX-GNOME-Autostart-enabled=true\nHidden=false\n";
  if (version) text += "X-Morvish-Version=" + *version + "\n";
  return text;
}
const std::string this_version(agent::http::version);
// The entry as the desktop's settings leave it when they switch it off.
std::string hidden(std::string text) { return text.replace(text.find("Hidden=false"), 12, "Hidden=true"); }

TEST(StartAtLogin, TheEntryIsADesktopEntryTheDesktopRuns) {
  Machine m;
  // Every character the Exec quoting must escape, and the reserved ones it need not.
  auto exe =
      m / "Applications" / "M\u00f6rvish 'quoted' \"too\" $HOME `x` \\ back ~ # ; | * ? ( ) &<>" / "morvish-tray";
  std::filesystem::create_directories(exe.parent_path());
  const auto ran = m / "ran";
  write_file(exe, "#!/bin/sh\nprintf '%s' \"$0\" > " + shell_quoted(ran) + "\n");
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  auto item = System::create(exe, [&] { return std::optional(m.home()); });
  ASSERT_TRUE(item) << item.error().text;
  EXPECT_EQ(item->is_enabled(), false);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(item->is_enabled(), true);
  EXPECT_EQ(item->registered(), exe);
  EXPECT_FALSE(item->outdated());
  EXPECT_EQ(read_file(m.entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Morvish\n"
            "Exec=\"" +
                (m / "Applications").string() +
                "/M\u00f6rvish 'quoted' \\\\\"too\\\\\" \\\\$HOME \\\\`x\\\\` \\\\\\\\ back ~ # ; | * ? ( ) "
                "&<>/morvish-tray\"\n"
                "X-GNOME-Autostart-enabled=true\n"
                "Hidden=false\n"
                "X-Morvish-Version=" +
                this_version + "\n");
  EXPECT_EQ(desktop_file_complaints(m.entry()), "");

  // GLib's launcher, as the desktop's session uses it, starts this very
  // program from the entry.
  int status = -1;
  auto out = run_shell("gio launch " + shell_quoted(m.entry()) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(testing_support::wait_until([&] {
    return std::filesystem::exists(ran) && read_file(ran) == exe.string();
  })) << (std::filesystem::exists(ran) ? read_file(ran) : "nothing ran");

  ASSERT_TRUE(item->disable());
  EXPECT_EQ(item->is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(m.entry()));
  EXPECT_TRUE(item->disable()) << "nothing to remove is no failure";
}

TEST(StartAtLogin, EveryProgramPathIsWrittenSoTheDesktopAcceptsItAndReadsItBack) {
  for (std::string name : {"plain", "with spaces", "tab\there", "line\nbreak", "carriage\rreturn", "\\\\double",
                           "$(true)", "\"", "`", "'", "\u0085next line", "\u00e9t\u00e9"}) {
    SCOPED_TRACE(name);
    Machine m;
    auto exe = m / name / "morvish-tray";
    auto item = System::create(exe, [&] { return std::optional(m.home()); });
    ASSERT_TRUE(item) << item.error().text;
    ASSERT_TRUE(item->enable());
    EXPECT_EQ(desktop_file_complaints(m.entry()), "") << read_file(m.entry());
    EXPECT_EQ(item->registered(), exe);
    EXPECT_FALSE(item->outdated());
  }
}

TEST(StartAtLogin, PathsTheEntryCantCarryAreRefused) {
  struct Case {
    std::string path;
    std::string text;
  };
  std::vector<Case> cases = {
      {"/Apps/M\xff/morvish-tray", "/Apps/M\xef\xbf\xbd/morvish-tray isn't valid Unicode"},
      {"/Apps/100%/morvish-tray",
       "Morvish can't start at login from a folder whose name has % in it (/Apps/100%/morvish-tray)"},
      {"/Apps/bell\a/morvish-tray",
       "Morvish can't start at login from a folder whose name has a control character in it "
       "(/Apps/bell\a/morvish-tray)"},
      {"/Apps/del\x7f/morvish-tray",
       "Morvish can't start at login from a folder whose name has a control character in it "
       "(/Apps/del\x7f/morvish-tray)"},
  };
  for (const auto& c : cases) {
    auto item = System::create(c.path);
    ASSERT_FALSE(item) << c.path;
    EXPECT_EQ(item.error().display(), c.text);
  }
}

// What the program wrote as its own path when GLib's launcher, as the
// desktop's session uses it, started the entry; none when nothing started.
std::optional<std::string> started_from(const std::filesystem::path& entry, const std::filesystem::path& ran) {
  int status = -1;
  run_shell("gio launch " + shell_quoted(entry) + " 2>&1", &status);
  if (status != 0 || !testing_support::wait_until([&] { return std::filesystem::exists(ran); })) return std::nullopt;
  return read_file(ran);
}

// Refused are exactly the paths the desktop can't start from: those the
// entry's format has no room for, as its validator says, and those GLib's
// launcher doesn't start (a "%" in the program's path, written "%%" as the
// format asks, isn't undone before the program is looked for).
TEST(StartAtLogin, ExactlyThePathsTheDesktopCantStartFromAreRefused) {
  using Refusal = std::function<std::string(const std::filesystem::path&)>;
  const Refusal accepted;
  const Refusal percent = [](const std::filesystem::path& exe) {
    return "Morvish can't start at login from a folder whose name has % in it (" + exe.string() + ")";
  };
  const Refusal control = [](const std::filesystem::path& exe) {
    return "Morvish can't start at login from a folder whose name has a control character in it (" + exe.string() + ")";
  };
  const Refusal not_unicode = [](const std::filesystem::path& exe) {
    return agent::text::path_text(exe) + " isn't valid Unicode";
  };
  const struct Case {
    std::string folder;
    const Refusal& refusal;
  } cases[] = {
      {"plain", accepted},
      {"with spaces", accepted},
      {"Tom & Jerry", accepted},
      {"<x>", accepted},
      {"a > b", accepted},
      {"'single' \"double\"", accepted},
      {"back\\slash \\\\ \\s", accepted},
      {"$HOME `x` $(true)", accepted},
      {"tab\there", accepted},
      {"line\nbreak", accepted},
      {"carriage\rreturn", accepted},
      {"~ # ; | * ? ( ) = [x]", accepted},
      {"\u0085next line, \u00e9t\u00e9", accepted},
      {"100%", percent},
      {"%f", percent},
      {"%%", percent},
      {"bell\a", control},
      {"del\x7f", control},
      {"M\xff", not_unicode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Machine m;
    const auto exe = m / c.folder / "morvish-tray";
    const auto ran = m / "ran";
    std::filesystem::create_directories(exe.parent_path());
    write_file(exe, "#!/bin/sh\nprintf '%s' \"$0\" > " + shell_quoted(m / "ran.tmp") + " && mv " +
                        shell_quoted(m / "ran.tmp") + " " + shell_quoted(ran) + "\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    auto item = System::create(exe, [&] { return std::optional(m.home()); });
    if (c.refusal) {
      EXPECT_FALSE(item) << "accepted";
      if (item) continue;
      EXPECT_EQ(item.error().text, c.refusal(exe));
      // The entry the path would have: the validator or the launcher refuses it.
      std::filesystem::create_directories(m.entry().parent_path());
      write_file(m.entry(), autostart_entry_text(exe));
      EXPECT_TRUE(desktop_file_complaints(m.entry()) != "" || started_from(m.entry(), ran) != exe.string());
      continue;
    }
    EXPECT_TRUE(item) << item.error().text;
    if (!item) continue;
    ASSERT_TRUE(item->enable());
    EXPECT_EQ(desktop_file_complaints(m.entry()), "") << read_file(m.entry());
    EXPECT_EQ(item->registered(), exe);
    EXPECT_EQ(started_from(m.entry(), ran), exe.string()) << read_file(m.entry());
  }
}

TEST(StartAtLogin, TheReadersFindTheProgramTheVersionMarkAndTheSwitch) {
  struct Case {
    std::string text;
    std::optional<std::string> program;
    bool older;
    bool switched_off;
  };
  const std::string v = this_version;
  std::vector<Case> cases = {
      {autostart_entry_text("/opt/Morvish/morvish-tray"), "/opt/Morvish/morvish-tray", false, false},
      {entry(R"("/a \\"b\\" \\$c \\`d\\` \\\\e 5%%" --flag %u)", v), R"(/a "b" $c `d` \e 5%)", false, false},
      {entry("/usr/bin/other --flag", v), "/usr/bin/other", false, false},
      {entry(R"(  "/x\sy/z"  arg)", v), "/x y/z", false, false},
      {entry(R"("/not closed)", v), std::nullopt, false, false},
      {entry(R"("")", v), std::nullopt, false, false},
      {entry("", v), std::nullopt, false, false},
      {"[Desktop Entry]\nExec[de]=/x\n#Exec=/y\n[Desktop Action new]\nExec=/z\n", std::nullopt, true, false},
      {"[Other]\nExec=/z\n[Desktop Entry]\nExec = /w\nX-Morvish-Version = " + v + "\n", "/w", false, false},
      {entry("/x", std::nullopt), "/x", true, false},
      {entry("/x", "0.9.0"), "/x", true, false},
      {entry("/x", "0.9"), "/x", true, false},
      {entry("/x", "99.0.0"), "/x", false, false},
      {hidden(entry("/x", v)), "/x", false, true},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\nX-Morvish-Version=" + v + "\n", "/x", false, true},
      {"[Desktop Entry]\nExec=/x\nHidden=True\nX-Morvish-Version=" + v + "\n", "/x", false, false},
  };
  for (const auto& c : cases) {
    auto program = program_in_entry(c.text);
    EXPECT_EQ(program ? std::optional(program->string()) : std::nullopt, c.program) << c.text;
    EXPECT_EQ(written_by_older_version(c.text), c.older) << c.text;
    EXPECT_EQ(switched_off_in_entry(c.text), c.switched_off) << c.text;
  }
}

TEST(StartAtLogin, TheAutostartFolder) {
  struct Case {
    const char* config_home;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> folder;
  };
  std::vector<Case> cases = {
      {nullptr, "/home/p", "/home/p/.config/autostart"}, {"/cfg", "/home/p", "/cfg/autostart"},
      {"/cfg", std::nullopt, "/cfg/autostart"},          {"cfg", "/home/p", "/home/p/.config/autostart"},
      {"", "/home/p", "/home/p/.config/autostart"},      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autostart_folder(c.config_home, c.home), c.folder) << (c.config_home ? c.config_home : "unset");

  Machine m;
  EnvVar config_home("XDG_CONFIG_HOME", (m / "config").string());
  auto item = m.item();
  ASSERT_TRUE(item.enable());
  EXPECT_TRUE(std::filesystem::is_regular_file(m / "config" / "autostart" / "app.morvish.Morvish.desktop"));
  EXPECT_FALSE(std::filesystem::exists(m.entry()));
}

TEST(StartAtLogin, StatusAndSetReportProblems) {
  Machine m;
  auto item = m.item();
  LogCollector log;
  EXPECT_EQ(status(item, std::nullopt, log.sink()), (LoginStatus{false, std::nullopt, false}));
  EXPECT_EQ(set(item, true, log.sink()), (LoginStatus{true, std::nullopt, false}));
  EXPECT_EQ(set(item, false, log.sink()), (LoginStatus{false, std::nullopt, false}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"starting at login turned on", "starting at login turned off"}));

  // An entry the desktop's settings switched off counts as off, and turning
  // it on writes it whole.
  write_file(m.entry(), hidden(entry(m.exe().string(), this_version)));
  EXPECT_EQ(status(item, std::nullopt, log.sink()), (LoginStatus{false, std::nullopt, false}));
  EXPECT_EQ(set(item, true, log.sink()), (LoginStatus{true, std::nullopt, false}));
  EXPECT_EQ(read_file(m.entry()), autostart_entry_text(m.exe()));

  // The autostart folder can't be made: a file is in the way.
  std::filesystem::remove_all(m.entry().parent_path());
  write_file(m.entry().parent_path(), "");
  log.clear();
  auto failed = set(item, true, log.sink());
  EXPECT_FALSE(failed.on);
  ASSERT_TRUE(failed.problem);
  EXPECT_TRUE(failed.problem->starts_with("couldn't turn on starting at login: ")) << *failed.problem;
  EXPECT_EQ(log.lines(), std::vector<std::string>{*failed.problem});

  auto homeless = *System::create(m.exe(), [] { return std::optional<std::filesystem::path>(); });
  log.clear();
  auto unknown = status(homeless, std::nullopt, log.sink());
  EXPECT_EQ(unknown.problem, "can't read starting at login: no home folder to find .config/autostart in");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "can't tell whether Morvish starts at login: no home folder to find .config/autostart in"});
  EXPECT_EQ(status(homeless, "an earlier problem", log.sink()).problem, "an earlier problem");
  EXPECT_FALSE(homeless.outdated());
  EXPECT_FALSE(homeless.registered());
}

// What is on disk before a start, and what the start does.
struct Start {
  const char* name;
  std::optional<bool> applied;        // the settings' mark; none: no settings file
  std::optional<std::string> before;  // the entry's text, "{exe}" standing for this program
  std::vector<std::string> lines;     // "{exe}" likewise
  LoginStatus status;
  std::optional<std::string> after;  // the entry's text afterwards, none: no entry
};

std::string with_exe(std::string text, const std::filesystem::path& exe) {
  for (auto at = text.find("{exe}"); at != std::string::npos; at = text.find("{exe}"))
    text.replace(at, 5, exe.string());
  return text;
}

TEST(StartAtLogin, AtStartTurnsItOnForAFirstRunAndRepairsStaleEntries) {
  const std::string old_app = "/Applications/Old.app/Contents/MacOS/morvish-tray";
  const std::string ours = autostart_entry_text("{exe}");
  const std::string v = this_version;
  const std::string switched_off = hidden(entry(old_app, v));
  std::vector<Start> cases = {
      {"a first run",
       std::nullopt,
       std::nullopt,
       {"starting at login turned on (the first run's default)"},
       {true, std::nullopt, false},
       ours},
      {"turned off by the user", true, std::nullopt, {}, {false, std::nullopt, false}, std::nullopt},
      {"a first run with an entry already",
       false,
       entry(old_app, std::nullopt),
       {"starting at login turned on (the first run's default)"},
       {true, std::nullopt, false},
       ours},
      {"current", true, ours, {}, {true, std::nullopt, false}, ours},
      {"current, written another way",
       true,
       entry("\"{exe}\"", v),
       {},
       {true, std::nullopt, false},
       entry("\"{exe}\"", v)},
      {"a moved copy",
       true,
       entry("\"" + old_app + "\"", v),
       {"starting at login now starts {exe} (it started " + old_app + ")"},
       {true, std::nullopt, false},
       ours},
      {"another program's",
       true,
       entry("/usr/bin/firefox %u", v),
       {"starting at login now starts {exe} (it started /usr/bin/firefox)"},
       {true, std::nullopt, false},
       ours},
      {"written by an older version",
       true,
       entry("{exe}", "0.9.0"),
       {"starting at login's entry written again, naming the app (an older Morvish wrote it)"},
       {true, std::nullopt, false},
       ours},
      {"without a version mark",
       true,
       entry("{exe}", std::nullopt),
       {"starting at login's entry written again, naming the app (an older Morvish wrote it)"},
       {true, std::nullopt, false},
       ours},
      {"written by a newer version",
       true,
       entry("{exe}", "99.0.0"),
       {},
       {true, std::nullopt, false},
       entry("{exe}", "99.0.0")},
      {"switched off in the desktop's settings", true, switched_off, {}, {false, std::nullopt, false}, switched_off},
      {"an empty program",
       true,
       entry("", v),
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       {true, std::nullopt, false},
       ours},
      {"no program at all",
       true,
       "<plist></plist>",
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       {true, std::nullopt, false},
       ours},
      {"not text",
       true,
       std::string("\xff\xfe\0[", 4),
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       {true, std::nullopt, false},
       ours},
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
      std::filesystem::create_directories(m.entry().parent_path());
      write_file(m.entry(), with_exe(*c.before, m.exe()));
    }
    auto item = m.item();
    LogCollector log;
    EXPECT_EQ(at_start(item, m.exe(), m.agent(), log.sink()), c.status);
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(with_exe(line, m.exe()));
    EXPECT_EQ(log.lines(), expected);

    if (c.after) {
      ASSERT_TRUE(std::filesystem::exists(m.entry()));
      EXPECT_EQ(read_file(m.entry()), with_exe(*c.after, m.exe()));
      if (*c.after == ours) {
        EXPECT_EQ(desktop_file_complaints(m.entry()), "");
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(m.entry()));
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
  std::filesystem::create_directories(m.entry().parent_path());
  write_file(m.entry(), entry((m / "link").string(), this_version));
  auto item = m.item();
  LogCollector log;
  EXPECT_TRUE(at_start(item, m.exe(), m.agent(), log.sink()).on);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(program_in_entry(read_file(m.entry())), m / "link");
}

// What stands at the entry's name isn't a file of ours: it is handled as the
// entry it leads to, or as one that can't be read.
TEST(StartAtLogin, OddThingsInTheEntrysPlace) {
  const std::string other_entry = entry("/usr/bin/other", this_version);
  struct Case {
    const char* name;
    std::function<void(const Machine&)> lay_out;
    std::vector<std::string> lines;  // "{exe}" standing for this program, "{error}" for the end of the line
    bool on;
    bool problem;
    bool ours_after;  // the entry is then a file of ours
  };
  std::vector<Case> cases = {
      {"a FIFO",
       [](const Machine& m) { ASSERT_EQ(::mkfifo(m.entry().c_str(), 0644), 0); },
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       true,
       false,
       true},
      {"a folder",
       [](const Machine& m) { std::filesystem::create_directories(m.entry() / "inside"); },
       {"starting at login starts a program that can't be read, and couldn't be changed to {exe}: {error}"},
       true,
       true,
       false},
      {"a link to another program's entry",
       [&](const Machine& m) {
         write_file(m / "other.desktop", other_entry);
         std::filesystem::create_symlink(m / "other.desktop", m.entry());
       },
       {"starting at login now starts {exe} (it started /usr/bin/other)"},
       true,
       false,
       true},
      {"a link to this program's entry",
       [](const Machine& m) {
         write_file(m / "ours.desktop", autostart_entry_text(m.exe()));
         std::filesystem::create_symlink(m / "ours.desktop", m.entry());
       },
       {},
       true,
       false,
       false},
      {"a link that leads nowhere",
       [](const Machine& m) { std::filesystem::create_symlink(m / "nowhere.desktop", m.entry()); },
       {},
       false,
       false,
       false},
      {"a link to a folder",
       [](const Machine& m) {
         std::filesystem::create_directories(m / "folder");
         std::filesystem::create_symlink(m / "folder", m.entry());
       },
       {"starting at login now starts {exe} (it started a program that can't be read)"},
       true,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    agent::settings::Settings settings;
    settings.start_at_login_applied = true;
    ASSERT_TRUE(agent::settings::save_in(m.agent(), settings));
    std::filesystem::create_directories(m.entry().parent_path());
    c.lay_out(m);
    auto item = m.item();
    LogCollector log;
    auto got = at_start(item, m.exe(), m.agent(), log.sink());
    EXPECT_EQ(got.on, c.on);
    ASSERT_EQ(log.lines().size(), c.lines.size()) << ::testing::PrintToString(log.lines());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      auto line = with_exe(c.lines[i], m.exe());
      auto error = line.find("{error}");
      if (error == std::string::npos) {
        EXPECT_EQ(log.lines()[i], line);
        continue;
      }
      ASSERT_TRUE(log.lines()[i].starts_with(line.substr(0, error))) << log.lines()[i];
      EXPECT_EQ(got.problem, "couldn't turn on starting at login: " + log.lines()[i].substr(error));
    }
    EXPECT_EQ(got.problem.has_value(), c.problem);
    if (c.ours_after) {
      EXPECT_FALSE(std::filesystem::is_symlink(m.entry())) << "the link is replaced, not what it leads to";
      EXPECT_EQ(read_file(m.entry()), autostart_entry_text(m.exe()));
      EXPECT_EQ(desktop_file_complaints(m.entry()), "");
    }
    if (std::filesystem::exists(m / "other.desktop")) {
      EXPECT_EQ(read_file(m / "other.desktop"), other_entry);
    }
  }
}

TEST(StartAtLogin, FailuresBecomeTheProblemAndNothingStops) {
  const std::string old_app = "/Applications/Old.app/Contents/MacOS/morvish-tray";
  // The entry can't be written: a folder stands where its temporary file goes.
  auto block_writes = [](const Machine& m) {
    auto temp = m.entry();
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
    EXPECT_FALSE(std::filesystem::exists(m.entry()));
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
    std::filesystem::create_directories(m.entry().parent_path());
    write_file(m.entry(), moved ? entry(old_app, this_version) : entry(m.exe().string(), "0.9.0"));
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

// The application at rest: morvish-tray (headless, signed in to the stand-in
// service on 127.0.0.1, the game closed) with a Logs folder of 2, 2,000 and
// 20,000 old logs. After it has settled, its CPU time, wake-ups and resident
// memory are read from /proc over a fixed window and printed per hour, per
// second and in MB (10^6 bytes), beside the targets; then each other
// folder's figures as ratios to those of the first.
//
// With --ui gtk it runs on the desktop instead (under
// tray/tests/desktop/on-a-desktop: a virtual display, a session bus, and a
// stand-in status-notifier host here), by default with 2 old logs. Its memory
// is read from /proc/PID/smaps_rollup at rest before the Settings window has
// ever opened, with the window open (from the menu, its page drawn), and a
// while after the window closed; then what the process maps that it didn't
// before the window opened. Private pages are the process's alone: the clean
// ones are pages of files (libraries) the system drops when it needs the
// room, the dirty (written) ones are what the process holds.
//
//   idle_bench [--ui headless|gtk] [--window SECONDS] [--settle SECONDS] [--after-close SECONDS]
//              [--logs N,N,...] [--tray PROGRAM]
//
// Build it with the release preset: it runs the morvish-tray of its own
// build. The machine may be busy with other work: the CPU time is the
// process's own and stays meaningful; wall-clock figures don't appear.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "credentials.h"
#include "support/measure.h"
#include "support/options.h"
#ifdef MORVISH_BENCH_DESKTOP
#include "support/desktop/settings_window.h"
#endif
#include "testing/laid_out.h"
#include "testing/processor_stand_in.h"
#include "testing/program.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

#ifndef MORVISH_TRAY_BIN
#define MORVISH_TRAY_BIN "morvish-tray"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Args {
  bool desktop = false;
  std::chrono::seconds window{60};
  std::chrono::seconds settle{10};
  std::chrono::seconds after_close{60};
  std::optional<std::vector<std::size_t>> logs;
  std::string tray = MORVISH_TRAY_BIN;
};

int usage() {
  std::fputs(
      "usage: idle_bench [--ui headless|gtk] [--window SECONDS] [--settle SECONDS] [--after-close SECONDS]\n"
      "                  [--logs N,N,...] [--tray PROGRAM]\n",
      stderr);
  return 2;
}

std::optional<Args> parse(int argc, char** argv) {
  Args args;
  const bool read = bench::read_options(argc, argv, [&](const std::string& arg, const std::string& value) {
    char* end = nullptr;
    if (arg == "--ui") {
      if (value != "gtk" && value != "headless") return false;
      args.desktop = value == "gtk";
    } else if (arg == "--window" || arg == "--settle" || arg == "--after-close") {
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || (arg == "--window" && n == 0)) return false;
      (arg == "--window" ? args.window : arg == "--settle" ? args.settle : args.after_close) = std::chrono::seconds(n);
    } else if (arg == "--logs") {
      args.logs.emplace();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        unsigned long n = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n == 0) return false;
        args.logs->push_back(n);
      }
    } else if (arg == "--tray") {
      args.tray = value;
    } else {
      return false;
    }
    return true;
  });
  if (!read) return std::nullopt;
  return args;
}

// Old logs, one an hour going back from two days ago, each dated by its
// name and its modification time as the game leaves them.
void write_old_logs(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  const auto newest = std::chrono::system_clock::now() - 48h;
  for (std::size_t i = 0; i < count; ++i) {
    const auto when = std::chrono::floor<std::chrono::seconds>(newest - std::chrono::hours(i));
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    char line_time[32];
    std::strftime(stamp, sizeof stamp, "%m%d%y_%H%M%S", &utc);
    std::strftime(line_time, sizeof line_time, "%m/%d/%Y %H:%M:%S", &utc);
    const fs::path path = folder / fmt::format("WoWCombatLog-{}.txt", stamp);
    testing_support::write_file(
        path, fmt::format("{0}.000  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1\n"
                          "{0}.001  ZONE_CHANGE,2601,\"Khaz Algar\",0\n",
                          line_time));
    testing_support::set_modified(path, when);
  }
}

bool log_shows(const fs::path& log, const std::string& text) {
  return fs::exists(log) && testing_support::read_file(log).find(text) != std::string::npos;
}

// On the desktop: the process's memory at three moments, and the mappings
// that came with the Settings window and stayed after it closed.
struct WindowMemory {
  bench::Memory at_rest;  // before the window has ever opened
  bench::Memory open;     // with the window open, its page drawn
  bench::Memory closed;   // the given time after it closed
  std::vector<bench::Mapped> kept;
};

struct Row {
  std::size_t logs = 0;
  bench::Usage usage;
  std::uint64_t rss = 0;
  std::uint64_t peak_rss = 0;
  std::optional<WindowMemory> window;
};

#ifdef MORVISH_BENCH_DESKTOP
// Opens the Settings window from the menu, closes it once its page is drawn,
// and reads the memory on the way.
std::optional<WindowMemory> open_and_close(const Args& args, bench::desktop::SettingsWindow& desktop, pid_t pid) {
  constexpr const char* title = "Morvish settings";
  WindowMemory out;
  auto at_rest = bench::memory_of(pid);
  auto maps_at_rest = bench::mappings_of(pid);
  if (!at_rest || !desktop.open(title, bench::desktop::SettingsWindow::Drawn::Settled, 60s)) return std::nullopt;
  out.at_rest = *at_rest;
  auto open = bench::memory_of(pid);
  if (!open || !desktop.close(title, 30s)) return std::nullopt;
  out.open = *open;
  std::this_thread::sleep_for(args.after_close);
  auto closed = bench::memory_of(pid);
  if (!closed) return std::nullopt;
  out.closed = *closed;
  // What is mapped now that wasn't at rest, or more of it.
  for (auto& now : bench::mappings_of(pid)) {
    auto was = std::find_if(maps_at_rest.begin(), maps_at_rest.end(),
                            [&](const bench::Mapped& m) { return m.name == now.name; });
    if (was != maps_at_rest.end()) {
      auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
      now.rss = less(now.rss, was->rss);
      now.private_bytes = less(now.private_bytes, was->private_bytes);
      now.private_dirty = less(now.private_dirty, was->private_dirty);
    }
    if (now.rss >= 256 * 1024 || now.private_bytes >= 256 * 1024) out.kept.push_back(std::move(now));
  }
  return out;
}
#endif

std::optional<Row> measure(const Args& args, std::size_t logs) {
  testing_support::TempDir dir;
  const fs::path logs_folder = dir / "World of Warcraft" / "_retail_" / "Logs";
  const fs::path agent_folder = dir / "config" / "agent";
  write_old_logs(logs_folder, logs);
  fs::create_directories(dir / "home");
  fs::create_directories(agent_folder);

  // The stand-in service with its processor on the same server, as the
  // morvish-stand-in program serves them.
  std::unique_ptr<testing_support::ProcessorStandIn> processor;
  testing_support::StandIn::Options options;
  options.data_dir = dir / "service";
  options.mount = [&processor](testing_support::StandIn& api) {
    processor = std::make_unique<testing_support::ProcessorStandIn>(api.data_dir() / "processor");
    processor->mount(api.server());
    processor->admit_with([&api](const std::string& token) { return api.session_of_pass(token); });
  };
  testing_support::StandIn service(options);

  // Signed in, the folder chosen and the welcome seen, as after a first run.
  agent::credentials::Credentials signed_in;
  signed_in.server = service.url();
  signed_in.token = service.add_token("bench");
  signed_in.user = agent::api::User{"42", "Tester"};
  signed_in.device_name = "bench";
  signed_in.created_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto saved = agent::credentials::save_to(agent_folder, signed_in); !saved) {
    fmt::print(stderr, "can't store the sign-in: {}\n", saved.error().display());
    return std::nullopt;
  }
  testing_support::write_file(
      agent_folder / "settings.json",
      fmt::format("{{\n  \"logs_folder\": \"{}\",\n  \"welcomed\": true\n}}\n", logs_folder.string()));

  std::vector<std::string> env = testing_support::home_environment(dir / "home");
  env.insert(env.end(), {"PATH=/usr/bin:/bin", "MORVISH_CONFIG_DIR=" + (dir / "config").string(),
                         "MORVISH_SERVER=" + service.url()});
#ifdef MORVISH_BENCH_DESKTOP
  // The panel's host is there before the program, as on a desktop.
  std::optional<bench::desktop::SettingsWindow> desktop;
  if (args.desktop) {
    desktop.emplace();
    if (desktop->error()) {
      fmt::print(stderr, "{}\n", *desktop->error());
      return std::nullopt;
    }
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    for (auto& passed : bench::desktop::desktop_environment()) env.push_back(std::move(passed));
  }
#endif
  env.push_back(args.desktop ? "MORVISH_UI=gtk" : "MORVISH_UI=headless");
  testing_support::Program tray(args.tray, dir.path(), env);
  const fs::path log = agent_folder / "logs" / "morvish-tray.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!log_shows(log, "signed in as ")) {
    if (std::chrono::steady_clock::now() > deadline || tray.wait(0ms)) {
      fmt::print(stderr, "morvish-tray didn't sign in ({} logs):\n{}\n", logs,
                 fs::exists(log) ? testing_support::read_file(log) : tray.stderr_text());
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(args.settle);

  auto before = bench::sample_process(tray.pid());
  std::this_thread::sleep_for(args.window);
  auto after = bench::sample_process(tray.pid());
  if (!before || !after) {
    fmt::print(stderr, "morvish-tray ended during the window ({} logs)\n", logs);
    return std::nullopt;
  }
  Row row{logs, bench::usage_between(*before, *after), after->rss_bytes, after->peak_rss_bytes, std::nullopt};
#ifdef MORVISH_BENCH_DESKTOP
  if (desktop) {
    row.window = open_and_close(args, *desktop, tray.pid());
    if (!row.window) {
      fmt::print(stderr, "the Settings window didn't open and close ({} logs):\n{}\n", logs,
                 testing_support::read_file(log));
      return std::nullopt;
    }
  }
#endif
  tray.signal(SIGTERM);
  if (tray.wait(10s) != 0) fmt::print(stderr, "morvish-tray didn't end cleanly ({} logs)\n", logs);
  return row;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

void print_window(const Row& row, std::chrono::seconds after_close) {
  const WindowMemory& w = *row.window;
  fmt::print("{:>10} {:>28} {:>10} {:>10} {:>10} {:>10} {:>10}   {}\n", "old logs", "Settings window", "RSS MB",
             "PSS MB", "private MB", "dirty MB", "anon MB", "target");
  auto line = [&](const char* when, const bench::Memory& m, const std::string& target) {
    fmt::print("{:>10} {:>28} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f}   {}\n", row.logs, when, mb(m.rss),
               mb(m.pss), mb(m.private_bytes), mb(m.private_dirty), mb(m.anonymous), target);
  };
  line("never opened", w.at_rest, "RSS <= 45 MB");
  line("open", w.open, "");
  line(fmt::format("{} s after closing", after_close.count()).c_str(), w.closed,
       fmt::format("dirty <= {:.1f} MB", mb(w.at_rest.private_dirty) + 10));
  fmt::print("  kept after closing, beyond what was mapped at rest (RSS, private, dirty MB):\n");
  for (const auto& kept : w.kept)
    fmt::print("    {:>7.1f} {:>7.1f} {:>7.1f}  {}\n", mb(kept.rss), mb(kept.private_bytes), mb(kept.private_dirty),
               kept.name);
}

std::string targets(std::size_t logs) {
  if (logs <= 2) return "CPU <= 4 s/hour";
  if (logs >= 20000) return "CPU <= 6 s/hour, RSS <= 25 MB";
  return "flat in the number of logs";
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) return usage();
  bench::no_proxies();
  if (!fs::exists(args->tray)) {
    fmt::print(stderr, "no morvish-tray at {}\n", args->tray);
    return 1;
  }
  if (args->desktop) {
#ifdef MORVISH_BENCH_DESKTOP
    if (!bench::desktop::on_a_desktop()) {
      std::fputs("idle_bench: no display and session bus: run it under tray/tests/desktop/on-a-desktop\n", stderr);
      return 2;
    }
#else
    std::fputs("idle_bench: this build has no desktop\n", stderr);
    return 2;
#endif
  }
  const auto logs_list =
      args->logs.value_or(args->desktop ? std::vector<std::size_t>{2} : std::vector<std::size_t>{2, 2000, 20000});
  fmt::print("idle morvish-tray ({}, {}), signed in, game closed; window {} s after {} s to settle\n", args->tray,
             args->desktop ? "on the desktop" : "headless", args->window.count(), args->settle.count());
  std::vector<Row> rows;
  for (std::size_t logs : logs_list) {
    auto row = measure(*args, logs);
    if (!row) return 1;
    rows.push_back(*row);
    std::string threads;
    for (const auto& t : row->usage.threads) {
      threads += fmt::format("  {} {:.1f} ms, {:.2f}/s;", t.name, t.cpu * 1000,
                             static_cast<double>(t.switches) / row->usage.seconds);
    }
    fmt::print("  {} logs, by thread:{}\n", logs, threads);
  }
  fmt::print("{:>10} {:>14} {:>14} {:>12} {:>12} {:>10}   {}\n", "old logs", "CPU s/hour", "(ticks)", "wake-ups/s",
             "RSS MB", "peak MB", "target");
  for (const auto& row : rows) {
    fmt::print("{:>10} {:>14.2f} {:>14.2f} {:>12.2f} {:>12.1f} {:>10.1f}   {}\n", row.logs, row.usage.cpu_per_hour(),
               row.usage.cpu_ticks / row.usage.seconds * 3600, row.usage.wakeups_per_second(),
               static_cast<double>(row.rss) / 1e6, static_cast<double>(row.peak_rss) / 1e6, targets(row.logs));
  }
  for (const auto& row : rows)
    if (row.window) print_window(row, args->after_close);
  // The first folder, measured in the same run, is the reference of the
  // others: staying flat means ratios near 1.
  const Row& first = rows.front();
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Row& row = rows[i];
    fmt::print("{} logs / {} logs: {:.2f}x the CPU, {:.2f}x the wake-ups, {:.2f}x the RSS\n", row.logs, first.logs,
               ratio(row.usage.cpu_per_hour(), first.usage.cpu_per_hour()),
               ratio(row.usage.wakeups_per_second(), first.usage.wakeups_per_second()),
               ratio(static_cast<double>(row.rss), static_cast<double>(first.rss)));
  }
  return 0;
}

// The application at rest: morvish-tray (headless, signed in to the stand-in
// service on 127.0.0.1, the game closed) with a Logs folder of 2, 2,000 and
// 20,000 old logs. After it has settled, its CPU time, wake-ups and resident
// memory are read from /proc over a fixed window and printed per hour, per
// second and in MB (10^6 bytes), beside the targets; then each other
// folder's figures as ratios to those of the first.
//
//   idle_bench [--window SECONDS] [--settle SECONDS] [--logs N,N,...] [--tray PROGRAM]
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
  std::chrono::seconds window{60};
  std::chrono::seconds settle{10};
  std::vector<std::size_t> logs{2, 2000, 20000};
  std::string tray = MORVISH_TRAY_BIN;
};

int usage() {
  std::fputs("usage: idle_bench [--window SECONDS] [--settle SECONDS] [--logs N,N,...] [--tray PROGRAM]\n", stderr);
  return 2;
}

std::optional<Args> parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--window" || arg == "--settle") {
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || (arg == "--window" && n == 0)) return std::nullopt;
      (arg == "--window" ? args.window : args.settle) = std::chrono::seconds(n);
    } else if (arg == "--logs") {
      args.logs.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        unsigned long n = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n == 0) return std::nullopt;
        args.logs.push_back(n);
      }
    } else if (arg == "--tray") {
      args.tray = value;
    } else {
      return std::nullopt;
    }
  }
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

struct Row {
  std::size_t logs = 0;
  bench::Usage usage;
  std::uint64_t rss = 0;
  std::uint64_t peak_rss = 0;
};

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

  testing_support::Program tray(
      args.tray, dir.path(),
      {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "MORVISH_CONFIG_DIR=" + (dir / "config").string(),
       "MORVISH_SERVER=" + service.url(), "MORVISH_UI=headless"});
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
  tray.signal(SIGTERM);
  if (tray.wait(10s) != 0) fmt::print(stderr, "morvish-tray didn't end cleanly ({} logs)\n", logs);
  return Row{logs, bench::usage_between(*before, *after), after->rss_bytes, after->peak_rss_bytes};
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
  fmt::print("idle morvish-tray ({}), signed in, game closed; window {} s after {} s to settle\n", args->tray,
             args->window.count(), args->settle.count());
  std::vector<Row> rows;
  for (std::size_t logs : args->logs) {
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

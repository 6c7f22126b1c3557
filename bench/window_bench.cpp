// The Settings window's opening: morvish-tray on a desktop of its own (a
// virtual display and a session bus with a stand-in status-notifier host),
// not signed in, its menu's "Settings…" clicked as a panel clicks it, and the
// window watched on the display until its page shows the view (the account's
// filled "Sign in…" button on the page's background); then the window is
// closed as a window manager closes it, and opened again. Prints each
// opening's time from the click to the window on show and to its page drawn,
// the pictures that caught the window on show without its page (blank, or
// only the page's background), and p50 and p95 over all openings.
//
//   tray/tests/desktop/on-a-desktop window_bench [--openings N] [--tray PROGRAM]
//
// Build it with the release preset: it runs the morvish-tray of its own
// build. The first opening also loads the web view's libraries.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/desktop/settings_window.h"
#include "support/measure.h"
#include "support/options.h"
#include "testing/program.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

#ifndef MORVISH_TRAY_BIN
#define MORVISH_TRAY_BIN "morvish-tray"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* window_title = "Morvish settings";

struct Args {
  int openings = 10;
  std::string tray = MORVISH_TRAY_BIN;
};

int usage() {
  std::fputs("usage: window_bench [--openings N] [--tray PROGRAM]\n", stderr);
  return 2;
}

std::optional<Args> parse(int argc, char** argv) {
  Args args;
  const bool read = bench::read_options(argc, argv, [&](const std::string& name, const std::string& value) {
    if (name == "--tray") {
      args.tray = value;
      return true;
    }
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (name != "--openings" || *end != '\0' || n < 1 || n > 1000) return false;
    args.openings = static_cast<int>(n);
    return true;
  });
  if (!read) return std::nullopt;
  return args;
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) return usage();
  bench::no_proxies();
  if (!bench::desktop::on_a_desktop()) {
    std::fputs("window_bench: no display and session bus: run it under tray/tests/desktop/on-a-desktop\n", stderr);
    return 2;
  }
  if (!fs::exists(args->tray)) {
    fmt::print(stderr, "no morvish-tray at {}\n", args->tray);
    return 1;
  }
  bench::desktop::SettingsWindow desktop;
  if (desktop.error()) {
    fmt::print(stderr, "{}\n", *desktop.error());
    return 1;
  }

  testing_support::TempDir dir;
  const fs::path logs = dir / "World of Warcraft" / "_retail_" / "Logs";
  const fs::path agent_folder = dir / "config" / "agent";
  fs::create_directories(logs);
  fs::create_directories(agent_folder);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  testing_support::write_file(agent_folder / "settings.json",
                              fmt::format("{{\n  \"logs_folder\": \"{}\",\n  \"welcomed\": true\n}}\n", logs.string()));
  testing_support::StandIn service;

  std::vector<std::string> env = testing_support::home_environment(dir / "home");
  env.insert(env.end(),
             {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
              "MORVISH_CONFIG_DIR=" + (dir / "config").string(), "MORVISH_SERVER=" + service.url(), "MORVISH_UI=gtk"});
  for (auto& passed : bench::desktop::desktop_environment()) env.push_back(std::move(passed));
  testing_support::Program tray(args->tray, dir.path(), env);
  const fs::path log = agent_folder / "logs" / "morvish-tray.log";
  auto log_text = [&] { return fs::exists(log) ? testing_support::read_file(log) : tray.stderr_text(); };

  fmt::print("Settings window of {} on a {}: menu click to the page drawn, {} openings\n", args->tray,
             std::getenv("DISPLAY"), args->openings);
  fmt::print("{:>8} {:>12} {:>12} {:>16} {:>20}\n", "opening", "shown ms", "drawn ms", "blank pictures",
             "background pictures");
  std::vector<std::chrono::nanoseconds> shown, drawn;
  int blank = 0, background = 0;
  for (int i = 1; i <= args->openings; ++i) {
    auto opening = desktop.open(window_title, bench::desktop::SettingsWindow::Drawn::Button, 60s);
    if (!opening) {
      fmt::print(stderr, "opening {}: the page wasn't drawn within 60 s\n{}", i, log_text());
      return 1;
    }
    fmt::print("{:>8} {:>12.0f} {:>12.0f} {:>16} {:>20}\n", i, ms(opening->shown), ms(opening->drawn),
               opening->blank_pictures, opening->background_pictures);
    shown.push_back(opening->shown);
    drawn.push_back(opening->drawn);
    blank += opening->blank_pictures;
    background += opening->background_pictures;
    if (!desktop.close(window_title, 30s)) {
      fmt::print(stderr, "opening {}: the window didn't close\n{}", i, log_text());
      return 1;
    }
    // As a user takes a moment before opening it again.
    std::this_thread::sleep_for(1s);
  }
  tray.signal(SIGTERM);
  if (tray.wait(10s) != 0) fmt::print(stderr, "morvish-tray didn't end cleanly\n{}", log_text());

  fmt::print("click to shown: p50 {:.0f} ms, p95 {:.0f} ms\n", ms(bench::percentile(shown, 0.5)),
             ms(bench::percentile(shown, 0.95)));
  fmt::print("click to drawn: p50 {:.0f} ms, p95 {:.0f} ms (first {:.0f} ms)\n", ms(bench::percentile(drawn, 0.5)),
             ms(bench::percentile(drawn, 0.95)), ms(drawn.front()));
  fmt::print("pictures of the window on show without its page: {} blank, {} of its background alone\n", blank,
             background);
  return 0;
}

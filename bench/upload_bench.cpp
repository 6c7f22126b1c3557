// The live uploader against the processor stand-in on 127.0.0.1: a log of
// more than 200 MB (the sample logs repeated) uploaded from a cold start,
// in MB of log per second and CPU seconds per 100 MB; then the same log
// through `gzip -1 | curl` to the same stand-in, for comparison.
//
// MB are 10^6 bytes. The uploader's CPU is that of the thread that steps it
// (reading, feeding the activity tracker, compressing and sending); the
// pipeline's is that of its processes. The stand-in's own work, on its
// threads, counts for neither.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/processor_stand_in.h"
#include "testing/temp_dir.h"
#include "upload/uploader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t target_bytes = 210'000'000;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class BenchPasses final : public agent::upload::PassSource {
 public:
  explicit BenchPasses(agent::upload::Pass pass) : pass_(std::move(pass)) {}
  std::string debug() const override { return "bench passes"; }
  agent::upload::PassResult current() override { return pass_; }
  agent::upload::PassResult refresh() override { return pass_; }
  agent::upload::PassResult restart() override { return pass_; }
  std::optional<agent::upload::Opened> opened() const override { return std::nullopt; }

 private:
  agent::upload::Pass pass_;
};

struct Figures {
  double wall = 0;
  double cpu = 0;
};

void report(const char* what, const Figures& f, std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("{:<22} {:8.1f} MB/s   {:6.3f} CPU s per 100 MB   ({:.2f} s wall, {:.2f} s CPU)\n", what, mb / f.wall,
             f.cpu / mb * 100, f.wall, f.cpu);
}

}  // namespace

int main() {
  // Straight to 127.0.0.1, whatever the machine's proxy.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  testing_support::TempDir dir;
  const auto logs = dir / "Logs";
  std::filesystem::create_directories(logs);
  const auto path = logs / "WoWCombatLog-121226_150000.txt";

  // The real logs, over and over, written to disk.
  const std::string a = testing_support::read_file(testing_support::testdata("combat-logs/WoWCombatLog-encounters.txt"));
  const std::string b = testing_support::read_file(testing_support::testdata("combat-logs/WoWCombatLog.txt"));
  std::uint64_t size = 0;
  {
    std::ofstream out(path, std::ios::binary);
    while (size < target_bytes) {
      out.write(a.data(), static_cast<std::streamsize>(a.size()));
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
      size += a.size() + b.size();
    }
    if (!out.flush()) {
      fmt::print(stderr, "can't write {}\n", path.string());
      return 1;
    }
  }
  fmt::print("log: {:.1f} MB on disk at {}\n", static_cast<double>(size) / 1e6, path.string());

  testing_support::ProcessorStandIn processor(dir / "processor");
  processor.keep_bodies(false);
  const std::string url = processor.start();
  processor.admit("bench1", "token1");
  processor.admit("bench2", "token2");

  // The live uploader, from a cold start.
  Figures uploader;
  {
    agent::upload::Options options;
    options.logs_folder = logs;
    options.start = agent::upload::StartMode::Newest;
    options.tracker = agent::activity::shared();
    const double cpu_before = cpu(RUSAGE_THREAD);
    const auto start = Clock::now();
    agent::upload::Uploader up(options, std::make_unique<BenchPasses>(agent::upload::Pass{"bench1", url, "token1"}));
    std::vector<agent::upload::Notice> notices;
    for (std::uint64_t steps = 0;; ++steps) {
      auto step = up.step(notices);
      if (step.stopped()) {
        fmt::print(stderr, "stopped: {}\n", step.stopped()->text);
        return 1;
      }
      if (const auto* wait = step.wait()) {
        fmt::print(stderr, "{}\n", notices.empty() ? "waiting" : notices.back().log_line());
        std::this_thread::sleep_for(wait->after);
      }
      auto current = up.current_file();
      if (step.idle() && current && current->stored == size) break;
      if (step.idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (steps > 10'000'000) {
        fmt::print(stderr, "the uploader never finished\n");
        return 1;
      }
    }
    uploader.wall = std::chrono::duration<double>(Clock::now() - start).count();
    uploader.cpu = cpu(RUSAGE_THREAD) - cpu_before;
  }
  auto held = processor.files("bench1");
  if (held.size() != 1 || held[0].bytes != size) {
    fmt::print(stderr, "the processor doesn't hold the whole log\n");
    return 1;
  }

  // gzip -1 piped to curl, posting the same bytes to the same stand-in.
  Figures pipeline;
  {
    const std::string command = fmt::format(
        "gzip -1 -c '{}' | curl -s -o /dev/null --data-binary @- -H 'authorization: Bearer token2' "
        "-H 'content-encoding: gzip' -H 'content-type: application/octet-stream' "
        "'{}/v1/sessions/bench2/files/WoWCombatLog-121226_150000.txt?offset=0'",
        path.string(), url);
    const double cpu_before = cpu(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    int status = std::system(command.c_str());
    pipeline.wall = std::chrono::duration<double>(Clock::now() - start).count();
    pipeline.cpu = cpu(RUSAGE_CHILDREN) - cpu_before;
    if (status != 0) {
      fmt::print(stderr, "gzip | curl failed ({})\n", status);
      return 1;
    }
  }
  held = processor.files("bench2");
  if (held.size() != 1 || held[0].bytes != size) {
    fmt::print(stderr, "the processor doesn't hold the whole log sent by curl\n");
    return 1;
  }

  report("live uploader", uploader, size);
  report("gzip -1 | curl", pipeline, size);
  fmt::print("uploader / pipeline: {:.2f}x the throughput, {:.2f}x the CPU per MB\n", pipeline.wall / uploader.wall,
             uploader.cpu / pipeline.cpu);
  return 0;
}

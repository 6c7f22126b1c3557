// The live uploader against gzip -1 | curl, both sending to the same plain
// sink on 127.0.0.1 (it counts and answers, never decompresses):
//
// 1. A log of more than 200 MB (the real logs repeated, else one of the
//    project's own writer's) uploaded from a cold start: MB of log per second,
//    CPU seconds per 100 MB and bytes on the wire, for the uploader and for
//    `gzip -1 | curl --data-binary @-`.
// 2. Small bursts written to the log while the uploader is stepped as the
//    service steps it (again at once while busy, after the 0.5 s poll while
//    idle): the lag from each write to the sink holding its bytes, p50 and
//    p95. That is how far behind the game the live session runs.
//
// MB are 10^6 bytes. The uploader's CPU is that of the thread that steps it
// (reading, feeding the activity tracker, compressing and sending); the
// pipeline's is that of its processes. The sink's work counts for neither.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "service/config.h"
#include "support/measure.h"
#include "support/sink.h"
#include "testing/combat_log_writer.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"
#include "upload/uploader.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t target_bytes = 210'000'000;
// The service's wait after an idle step.
const agent::service::Duration poll = agent::service::Config{}.poll;
constexpr int bursts = 40;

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
  std::uint64_t wire = 0;
};

void report(const char* what, const Figures& f, std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("{:<16} {:7.1f} MB/s  {:6.3f} CPU s per 100 MB  {:7.2f} MB on the wire ({:.1f}% of the log)\n", what,
             mb / f.wall, f.cpu / mb * 100, static_cast<double>(f.wire) / 1e6,
             100.0 * static_cast<double>(f.wire) / static_cast<double>(bytes));
}

// Steps the uploader as the service does until `done` says so; false when it
// stopped or never got there within `limit`.
template <class Done>
bool run(agent::upload::Uploader& up, Done done, std::chrono::seconds limit) {
  std::vector<agent::upload::Notice> notices;
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) {
      fmt::print(stderr, "the uploader didn't finish in {} s\n", limit.count());
      return false;
    }
    notices.clear();
    auto step = up.step(notices);
    if (step.stopped()) {
      fmt::print(stderr, "stopped: {}\n", step.stopped()->text);
      return false;
    }
    if (const auto* wait = step.wait()) {
      fmt::print(stderr, "{}\n", notices.empty() ? "waiting" : notices.back().log_line());
      std::this_thread::sleep_for(wait->after);
    } else if (step.idle()) {
      if (done()) break;
      std::this_thread::sleep_for(poll);
    }
  }
  return true;
}

}  // namespace

int main() {
  bench::no_proxies();
  testing_support::TempDir dir;
  const auto logs = dir / "Logs";
  std::filesystem::create_directories(logs);
  const std::string name = "WoWCombatLog-121226_150000.txt";
  const auto path = logs / name;

  // The real logs, over and over (else the project's own), written to disk.
  const std::uint64_t size = testing_support::lay_out_repeated_samples(path, target_bytes);
  if (size == 0) {
    fmt::print(stderr, "can't write {}\n", path.string());
    return 1;
  }
  fmt::print("log: {:.1f} MB on disk at {}\n", static_cast<double>(size) / 1e6, path.string());

  bench::PlainSink sink;

  // gzip -1 piped to curl, posting the whole log at once.
  Figures pipeline;
  {
    const std::string command = fmt::format(
        "gzip -1 -c {} | curl -s -f -o /dev/null --data-binary @- -H 'authorization: Bearer token2' "
        "-H 'content-encoding: gzip' -H 'content-type: application/octet-stream' "
        "'{}/v1/sessions/bench2/files/{}?offset=0'",
        testing_support::shell_quoted(path), sink.url(), name);
    const double cpu_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    const std::uint64_t wire_before = sink.wire_bytes();
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    pipeline.wall = std::chrono::duration<double>(Clock::now() - start).count();
    pipeline.cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    pipeline.wire = sink.wire_bytes() - wire_before;
    if (status != 0 || sink.held("bench2", name) != size % (std::uint64_t{1} << 32)) {
      fmt::print(stderr, "gzip | curl failed ({})\n", status);
      return 1;
    }
  }

  // The live uploader, from a cold start.
  Figures uploader;
  agent::upload::Options options;
  options.logs_folder = logs;
  options.start = agent::upload::StartMode::Newest;
  options.tracker = agent::activity::shared();
  agent::upload::Uploader up(options,
                             std::make_unique<BenchPasses>(agent::upload::Pass{"bench1", sink.url(), "token1"}));
  {
    const double cpu_before = bench::cpu_seconds(RUSAGE_THREAD);
    const std::uint64_t wire_before = sink.wire_bytes();
    const auto start = Clock::now();
    if (!run(
            up, [&] { return sink.held("bench1", name) >= size; }, 600s))
      return 1;
    uploader.wall = std::chrono::duration<double>(Clock::now() - start).count();
    uploader.cpu = bench::cpu_seconds(RUSAGE_THREAD) - cpu_before;
    uploader.wire = sink.wire_bytes() - wire_before;
  }

  // Small bursts while the game plays: a few lines at a time, at intervals
  // that fall at every point of the uploader's poll.
  const std::string sample =
      testing_support::testdata_missing()
          ? testing_support::written_combat_log(1, 4000)
          : testing_support::read_file(testing_support::testdata("combat-logs/WoWCombatLog-encounters.txt"));
  const std::string lines = sample.substr(0, sample.find('\n', 2000) + 1);
  std::vector<Clock::time_point> written(bursts);
  std::vector<std::uint64_t> ends(bursts);
  {
    std::jthread game([&] {
      std::uint64_t end = size;
      for (int i = 0; i < bursts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(170 + 37 * (i % 7)));
        end += lines.size();
        ends[i] = end;
        written[i] = Clock::now();
        testing_support::append_file(path, lines);
      }
    });
    const std::uint64_t last = size + bursts * lines.size();
    if (!run(
            up, [&] { return sink.held("bench1", name) >= last; }, 120s))
      return 1;
  }
  std::vector<std::chrono::nanoseconds> lags;
  const auto arrivals = sink.arrivals("bench1", name);
  for (int i = 0; i < bursts; ++i) {
    for (const auto& arrival : arrivals) {
      if (arrival.held >= ends[i]) {
        lags.push_back(arrival.at - written[i]);
        break;
      }
    }
  }

  report("live uploader", uploader, size);
  report("gzip -1 | curl", pipeline, size);
  fmt::print(
      "uploader / pipeline: {:.2f}x the throughput, {:.2f}x the CPU per MB, {:.3f}x the bytes on the wire "
      "(targets: CPU <= 0.5x, bytes <= 0.8x)\n",
      pipeline.wall / uploader.wall, uploader.cpu / pipeline.cpu,
      static_cast<double>(uploader.wire) / static_cast<double>(pipeline.wire));
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  fmt::print("write-to-processor lag of {} bursts of {} bytes (poll every {} ms): p50 {:.0f} ms, p95 {:.0f} ms\n",
             lags.size(), lines.size(), poll.count(), ms(bench::percentile(lags, 0.5)),
             ms(bench::percentile(lags, 0.95)));
  return 0;
}

// Older logs through the upload job, beside `gzip -1 | curl --data-binary @-`
// of the same bytes, both to the same stand-in on 127.0.0.1: a log of 1 GB
// (the real logs repeated, else one of the project's own writer's, made in a
// temporary folder), plain and as .txt.gz. The stand-in runs in a process of its own with its processor as a
// sink that neither decompresses nor keeps what it gets, so that neither
// side pays for the other's receiving.
//
//   backfill_bench [--mb N] [--rounds N]
//
// For each side: MB of log text per second, CPU seconds per 100 MB, bytes
// that arrived at the processor and peak resident memory; then the job's
// figures as ratios to the pipeline's. Each figure is the median of the
// rounds, job and pipeline taking turns. MB are 10^6 bytes. The job's CPU
// and memory are this process's (the job's thread and the one that
// compresses ahead); the pipeline's are those of its shell, gzip and curl
// (memory: the largest of them), as GNU time (/usr/bin/time) reports them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api.h"
#include "backfill/state.h"
#include "past_logs/job.h"
#include "support/measure.h"
#include "testing/laid_out.h"
#include "testing/temp_dir.h"
#include "upload/protocol.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "backfill_bench: {}\n", why);
  std::exit(1);
}

// This process's peak resident memory since the last reset, in bytes.
std::uint64_t peak_rss() {
  auto sample = bench::sample_process(getpid());
  return sample ? sample->peak_rss_bytes : 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  double wall = 0;
  double cpu = 0;
  std::uint64_t wire = 0;
  std::uint64_t rss = 0;
};

// The stand-in in a process of its own, its standard output read by lines.
class StandIn {
 public:
  explicit StandIn(const fs::path& data) {
    int out[2];
    if (pipe(out) != 0) fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string data_text = data.string();
    std::vector<const char*> argv{MORVISH_STAND_IN, "--auto-approve", "--sink", "--data", data_text.c_str(), nullptr};
    if (posix_spawn(&pid_, MORVISH_STAND_IN, &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
      fail("can't start " MORVISH_STAND_IN);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    const std::string first = line();
    const std::string prefix = "listening on ";
    if (first.rfind(prefix, 0) != 0) fail("the stand-in said: " + first);
    url_ = first.substr(prefix.size());
  }
  ~StandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  const std::string& url() const { return url_; }

  // Ends it: what arrived, by session.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> end() {
    kill(pid_, SIGTERM);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
    for (std::string l = line(); !l.empty(); l = line()) {
      std::istringstream words(l);
      std::string word, session, name;
      std::uint64_t bytes = 0, arrived = 0;
      words >> word >> session >> name >> bytes >> arrived;
      if (word == "received") got[session] = {bytes, arrived};
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return got;
  }

 private:
  std::string line() {
    char buffer[4096];
    if (!fgets(buffer, sizeof buffer, out_)) return {};
    std::string l = buffer;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string url_;
};

// Runs a shell command line under GNU time: its wall time, and the CPU and
// largest memory of the shell and what it waited for. (The shell's own
// figures, had this process started it, would count this process's memory
// from before the shell's exec.)
Figures pipeline(const std::string& command, const fs::path& report) {
  const std::string report_text = report.string();
  const char* argv[] = {"/usr/bin/time", "-f", "%U %S %M",      "-o",   report_text.c_str(),
                        "/bin/sh",       "-c", command.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    fail("can't run /usr/bin/time (GNU time)");
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("lost the pipeline");
  Figures f;
  f.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the pipeline failed: " + command);
  std::ifstream in(report);
  double user = 0, system = 0;
  std::uint64_t kb = 0;
  if (!(in >> user >> system >> kb)) fail("no figures from /usr/bin/time");
  f.cpu = user + system;
  f.rss = kb * 1024;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 1000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = std::stoull(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: backfill_bench [--mb N] [--rounds N]\n");
      return 2;
    }
  }
  bench::no_proxies();

  testing_support::TempDir dir;
  const auto logs = dir / "Logs";
  fs::create_directories(logs);
  const auto plain = logs / "WoWCombatLog-010124_100000.txt";
  const auto gz = logs / "WoWCombatLog-010224_100000.txt.gz";
  const std::uint64_t target = mb * 1'000'000;

  // The real logs, over and over (else the project's own): the log is never
  // whole in memory here either.
  const std::uint64_t size = testing_support::lay_out_repeated_samples(plain, target);
  if (size == 0) fail("can't write " + plain.string());
  int status = 0;
  testing_support::run_shell(
      "gzip -c " + testing_support::shell_quoted(plain) + " > " + testing_support::shell_quoted(gz), &status);
  if (status != 0) fail("can't make " + gz.string());
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  testing_support::set_modified(plain, old);
  testing_support::set_modified(gz, old);
  fmt::print("log: {:.1f} MB of text; {} ({:.1f} MB), {} ({:.1f} MB)\n", static_cast<double>(size) / 1e6,
             plain.filename().string(), static_cast<double>(fs::file_size(plain)) / 1e6, gz.filename().string(),
             static_cast<double>(fs::file_size(gz)) / 1e6);

  StandIn stand_in(dir / "stand-in");
  auto server = agent::api::Server::with_timeout(stand_in.url(), std::chrono::seconds(30), agent::http::Client::Tray);
  auto login = server.start_login("bench");
  if (!login) fail("can't sign in: " + login.error().display());
  auto polled = server.poll_token(login->device_code);
  if (!polled || !polled->signed_in) fail("the sign-in wasn't approved");
  const auto token = polled->signed_in->token;
  const auto user = polled->signed_in->user.id;
  const auto agent_dir = dir / "agent";

  struct Side {
    std::vector<Figures> runs;
    std::vector<std::string> sessions;
  };
  struct Kind {
    const char* what;
    fs::path log;
    std::string command;  // the pipeline's, its session's address and pass left as {url} and {pass}
    Side job, pipe;
  };
  Kind kinds[] = {
      {"plain", plain,
       fmt::format("gzip -1 -c {} | curl -sS -o /dev/null --data-binary @- -H 'authorization: Bearer {{pass}}' "
                   "-H 'content-encoding: gzip' -H 'content-type: application/octet-stream' '{{url}}'",
                   testing_support::shell_quoted(plain))},
      {".txt.gz", gz,
       fmt::format("gzip -dc {} | gzip -1 | curl -sS -o /dev/null --data-binary @- -H 'authorization: Bearer {{pass}}' "
                   "-H 'content-encoding: gzip' -H 'content-type: application/octet-stream' '{{url}}'",
                   testing_support::shell_quoted(gz))},
  };

  for (int round = 0; round < rounds; ++round) {
    for (auto& kind : kinds) {
      // The job, as the service starts it.
      {
        agent::past_logs::Spec spec{
            .server = server,
            .token = token,
            .dir = agent_dir,
            .user = user,
            .request = {{kind.log}, false, agent::past_logs::Visibility::Party},
        };
        reset_peak_rss();
        const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
        const auto start = Clock::now();
        auto job = agent::past_logs::Job::start(std::move(spec));
        while (!job.thread_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Figures f;
        f.wall = std::chrono::duration<double>(Clock::now() - start).count();
        f.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
        f.rss = peak_rss();
        const auto progress = job.progress();
        const auto* ended = progress.stage.get_if<agent::past_logs::Stage::Ended>();
        if (!ended || !ended->outcome.is<agent::past_logs::Outcome::Done>() || progress.uploaded().first != 1) {
          std::string lines;
          for (const auto& l : job.take_lines()) lines += "\n  " + l;
          fail(fmt::format("the job didn't upload {}:{}", kind.log.string(), lines));
        }
        kind.job.runs.push_back(f);
        kind.job.sessions.push_back(agent::backfill::State::load(agent_dir / "backfill.json")->session);
      }
      // The pipeline, into a session of its own.
      {
        auto session = server.start_backfill(token, "party");
        if (!session) fail("can't open a session: " + session.error().display());
        const std::string url = fmt::format("{}/v1/sessions/{}/files/{}?offset=0", session->processor_url,
                                            session->session_id, agent::upload::remote_name(plain));
        std::string command = kind.command;
        command.replace(command.find("{pass}"), 6, session->pass);
        command.replace(command.find("{url}"), 5, url);
        kind.pipe.runs.push_back(pipeline(command, dir / "time.txt"));
        kind.pipe.sessions.push_back(session->session_id);
      }
    }
  }

  // What arrived: each upload whole, and its bytes on the wire.
  const auto arrived = stand_in.end();
  for (auto& kind : kinds) {
    for (Side* side : {&kind.job, &kind.pipe}) {
      for (std::size_t i = 0; i < side->runs.size(); ++i) {
        auto it = arrived.find(side->sessions[i]);
        if (it == arrived.end() || it->second.first != size) {
          fail(fmt::format("session {} doesn't hold the whole log", side->sessions[i]));
        }
        side->runs[i].wire = it->second.second;
      }
    }
  }

  const double text_mb = static_cast<double>(size) / 1e6;
  fmt::print("{} round(s); medians\n", rounds);
  fmt::print("{:<26} {:>9} {:>16} {:>14} {:>10}\n", "", "MB/s", "CPU s per 100 MB", "on the wire", "peak RSS");
  for (auto& kind : kinds) {
    struct Row {
      double mbs, cpu, wire, rss;
    };
    auto row = [&](const Side& side) {
      std::vector<double> mbs, cpu, wire, rss;
      for (const auto& f : side.runs) {
        mbs.push_back(text_mb / f.wall);
        cpu.push_back(f.cpu / text_mb * 100);
        wire.push_back(static_cast<double>(f.wire));
        rss.push_back(static_cast<double>(f.rss));
      }
      return Row{median(mbs), median(cpu), median(wire), median(rss)};
    };
    const Row job = row(kind.job), pipe = row(kind.pipe);
    auto print = [&](const std::string& what, const Row& r) {
      fmt::print("{:<26} {:>9.1f} {:>16.3f} {:>11.1f} MB {:>7.1f} MB\n", what, r.mbs, r.cpu, r.wire / 1e6, r.rss / 1e6);
    };
    print(fmt::format("job, {}", kind.what), job);
    print(fmt::format("gzip -1 | curl, {}", kind.what), pipe);
    fmt::print("{:<26} {:>8.2f}x {:>15.2f}x {:>13.2f}x {:>9.2f}x\n", "job / pipeline", job.mbs / pipe.mbs,
               job.cpu / pipe.cpu, job.wire / pipe.wire, job.rss / pipe.rss);
  }
  return 0;
}

/*
 * Reads a process's CPU time, context switches and memory from the text files under /proc/PID, and
 * this process's own CPU time from getrusage. sample_process takes one snapshot of a process and
 * its threads. usage_between turns two snapshots of the same process into the CPU time and
 * switches used between them, matching threads by id and adding them up by name. memory_of and
 * mappings_of read smaps_rollup and smaps, which give kilobytes, and return bytes; percentile
 * ranks a set of durations. Nothing is kept between calls.
 */
#include "support/measure.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {
namespace {

// Joins the seconds and microseconds of a getrusage time into one number of seconds.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Returns the whole file as text, or none when it can't be opened, which for a /proc file means
// the process or thread has ended.
std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "key:" in a /proc status file.
std::uint64_t status_field(const std::string& status, const std::string& key) {
  // Searching for the key right after a newline matches it only at the start of a line, so "Pss"
  // doesn't hit "SwapPss:". Callers prepend "\n" so a key on the first line matches too.
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  // Skips the newline, the key and the colon. strtoull skips the spaces or tab and stops at " kB",
  // so "\nVmRSS:\t  1234 kB" gives 1234. A missing key gives 0.
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

// Clears both spellings of each variable from this process's environment, which child processes
// started later inherit.
void no_proxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
}

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  // User and system time are added into one figure.
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<ProcessSample> sample_process(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessSample sample;
  // The time is taken before the reads, so a sample's time marks when it started.
  sample.at = std::chrono::steady_clock::now();
  auto stat = slurp(proc / "stat");
  auto status = slurp(proc / "status");
  // Either file missing means the process has gone.
  if (!stat || !status) return std::nullopt;
  // The fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th of the line.
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  // The command name in parentheses may hold spaces and ')', so the split starts past the last ')'
  // and the space after it. Field 3, the state, is then after[0], so utime and stime land at
  // indexes 11 and 12.
  std::string field;
  std::vector<std::string> after;
  while (fields >> field) after.push_back(field);
  // A line that is too short leaves cpu_seconds at 0.
  if (after.size() > 12) {
    // Both counts are clock ticks. For example, 250 + 50 ticks at 100 ticks per second give 3.0 s.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    sample.cpu_seconds = (std::strtod(after[11].c_str(), nullptr) + std::strtod(after[12].c_str(), nullptr)) / tick;
  }
  sample.rss_bytes = status_field("\n" + *status, "VmRSS") * 1024;
  sample.peak_rss_bytes = status_field("\n" + *status, "VmHWM") * 1024;

  std::error_code ec;
  // With the error code, a task directory that has vanished ends the loop with no threads instead
  // of throwing.
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    ThreadSample thread;
    // Each task entry is named by its thread id.
    thread.tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    auto name = slurp(task.path() / "comm");
    auto schedstat = slurp(task.path() / "schedstat");
    auto task_status = slurp(task.path() / "status");
    if (!name || !schedstat || !task_status) continue;  // ended meanwhile
    thread.name = name->substr(0, name->find('\n'));
    // The first number in schedstat is the nanoseconds the thread has run on a CPU.
    thread.cpu_ns = std::strtoull(schedstat->c_str(), nullptr, 10);
    thread.switches = status_field("\n" + *task_status, "voluntary_ctxt_switches") +
                      status_field("\n" + *task_status, "nonvoluntary_ctxt_switches");
    sample.threads.push_back(std::move(thread));
  }
  return sample;
}

std::optional<Memory> memory_of(pid_t pid) {
  auto rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return std::nullopt;
  const std::string text = "\n" + *rollup;
  Memory memory;
  // Every field in smaps_rollup is in kB; private bytes are clean plus dirty.
  memory.rss = status_field(text, "Rss") * 1024;
  memory.pss = status_field(text, "Pss") * 1024;
  memory.private_dirty = status_field(text, "Private_Dirty") * 1024;
  memory.private_bytes = status_field(text, "Private_Clean") * 1024 + memory.private_dirty;
  memory.anonymous = status_field(text, "Anonymous") * 1024;
  return memory;
}

std::vector<Mapped> mappings_of(pid_t pid) {
  std::vector<Mapped> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  // Mappings with the same name are added into one entry. std::map keeps the pointer to an entry
  // valid while other entries are inserted.
  std::map<std::string, Mapped> by_name;
  Mapped* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    // A mapping's first line: "start-end perms offset dev inode [name]".
    const auto colon = line.find(':');
    // A header's device field ("08:01") holds a colon, but a space comes before it. A field line
    // ("Rss:   4 kB") has its colon before any space.
    const bool header = colon == std::string::npos || line.find(' ') < colon;
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      // Every mapping with no name is pooled under "[anon]".
      if (name.empty()) name = "[anon]";
      current = &by_name[name];
      current->name = name;
      continue;
    }
    // Field lines before the first header are skipped.
    if (!current) continue;
    const std::string key = line.substr(0, colon);
    // Fields such as VmFlags parse as 0 and match no key, so they add nothing.
    const std::uint64_t kb = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    if (key == "Rss") current->rss += kb * 1024;
    else if (key == "Private_Clean" || key == "Private_Dirty") current->private_bytes += kb * 1024;
    if (key == "Private_Dirty") current->private_dirty += kb * 1024;
  }
  for (auto& [name, mapped] : by_name) out.push_back(std::move(mapped));
  // Largest resident size first.
  std::sort(out.begin(), out.end(), [](const Mapped& a, const Mapped& b) { return a.rss > b.rss; });
  return out;
}

Usage usage_between(const ProcessSample& before, const ProcessSample& after) {
  Usage usage;
  usage.seconds = std::chrono::duration<double>(after.at - before.at).count();
  // Comes from the process-wide tick counts, so threads that ended within the window count here
  // but not in cpu.
  usage.cpu_ticks = after.cpu_seconds - before.cpu_seconds;
  std::map<std::string, Usage::PerThread> by_name;
  for (const auto& thread : after.threads) {
    // Threads are matched by id. A thread missing from before started within the window, so its
    // whole count is used.
    auto was = std::find_if(before.threads.begin(), before.threads.end(),
                            [&](const ThreadSample& t) { return t.tid == thread.tid; });
    const std::uint64_t cpu_ns = thread.cpu_ns - (was == before.threads.end() ? 0 : was->cpu_ns);
    const std::uint64_t switches = thread.switches - (was == before.threads.end() ? 0 : was->switches);
    usage.cpu += static_cast<double>(cpu_ns) / 1e9;
    usage.switches += switches;
    // Threads that share a name add into one entry.
    auto& named = by_name[thread.name];
    named.name = thread.name;
    named.cpu += static_cast<double>(cpu_ns) / 1e9;
    named.switches += switches;
  }
  for (auto& [name, thread] : by_name) usage.threads.push_back(thread);
  // Most switches first.
  std::sort(usage.threads.begin(), usage.threads.end(),
            [](const auto& a, const auto& b) { return a.switches > b.switches; });
  return usage;
}

std::chrono::nanoseconds percentile(std::vector<std::chrono::nanoseconds> values, double q) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // Nearest rank: with 10 values, q = 0.95 gives rank ceil(9.5) = 10, the largest, and q = 0.5
  // gives rank 5, the fifth smallest. The clamp makes q = 0 give the smallest value.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench

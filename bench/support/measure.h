// What the benchmarks measure and how they print it: a process's CPU time,
// wake-ups and resident memory read from /proc, their own CPU time, and
// percentiles of a set of durations.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Requests go straight to 127.0.0.1, whatever the machine's proxy.
void no_proxies();

// User and system CPU seconds (getrusage): RUSAGE_SELF, RUSAGE_THREAD or
// RUSAGE_CHILDREN (children already waited for).
double cpu_seconds(int who);

// One thread of a process as /proc shows it.
struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  // Time on a CPU (schedstat), in nanoseconds.
  std::uint64_t cpu_ns = 0;
  // Voluntary and involuntary context switches: each is a wake-up.
  std::uint64_t switches = 0;
};

// A process at one moment.
struct ProcessSample {
  std::chrono::steady_clock::time_point at;
  std::vector<ThreadSample> threads;
  // User and system time of the whole process, dead threads included, at
  // the clock tick's resolution.
  double cpu_seconds = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t peak_rss_bytes = 0;
};
// None when the process is gone.
std::optional<ProcessSample> sample_process(pid_t pid);

// A process's memory as /proc/PID/smaps_rollup gives it, in bytes: resident,
// its proportional share, what is its own alone (private, clean or dirty),
// what of that it wrote (dirty: the system can't drop it), and anonymous.
struct Memory {
  std::uint64_t rss = 0;
  std::uint64_t pss = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t private_dirty = 0;
  std::uint64_t anonymous = 0;
};
// None when the process is gone.
std::optional<Memory> memory_of(pid_t pid);

// A process's mappings by what they map (a file's path, or "[heap]",
// "[anon]" and the like), each with its resident and private bytes, from
// /proc/PID/smaps.
struct Mapped {
  std::string name;
  std::uint64_t rss = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t private_dirty = 0;
};
std::vector<Mapped> mappings_of(pid_t pid);

// Between two samples of one process.
struct Usage {
  double seconds = 0;  // the window
  // CPU time of the threads alive at the end (nanosecond resolution);
  // threads that ended inside the window count only in cpu_ticks.
  double cpu = 0;
  double cpu_ticks = 0;
  std::uint64_t switches = 0;
  struct PerThread {
    std::string name;
    double cpu = 0;
    std::uint64_t switches = 0;
  };
  // By thread name, threads of one name added up.
  std::vector<PerThread> threads;

  double cpu_per_hour() const { return seconds > 0 ? cpu / seconds * 3600 : 0; }
  double wakeups_per_second() const { return seconds > 0 ? static_cast<double>(switches) / seconds : 0; }
};
Usage usage_between(const ProcessSample& before, const ProcessSample& after);

// The q-th quantile (0..1) of the values, nearest rank; zero when empty.
std::chrono::nanoseconds percentile(std::vector<std::chrono::nanoseconds> values, double q);

}  // namespace bench

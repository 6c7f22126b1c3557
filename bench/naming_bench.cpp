// Naming the older logs that would share a name on the processor
// (agent::backfill::keep_named), the case of the finding's test of many logs
// of one name at sizes that test can't afford: N logs of one name (the game's
// unstamped WoWCombatLog.txt kept in N folders), each but the first given a
// generation of its own, beside N logs of N names, which need none.
//
//   naming_bench [--logs N,N,...] [--rounds N]
//
// For each N: the microseconds per log of either list, and the one name's
// figure as a ratio to the N names' measured in the same run. A naming that
// goes on from the last generation given keeps that ratio flat as N grows;
// one that looks again from the first makes it grow with N. Each figure is
// the median of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backfill/find.h"
#include "support/options.h"

namespace {

using agent::backfill::Found;
using agent::backfill::Log;
using Clock = std::chrono::steady_clock;

// N logs in N folders, sorted as the finding sorts them (all of one time);
// of one name, or each of its own.
std::vector<Log> logs(std::size_t n, bool one_name) {
  std::vector<Log> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = one_name ? "WoWCombatLog.txt" : fmt::format("WoWCombatLog-{:06}.txt", i);
    out.push_back(Log{std::filesystem::path("/logs") / fmt::format("{:06}", i) / name, name, name, 10, 0, {}, false});
  }
  return out;
}

// Microseconds per log of one naming, and the names it gave (to check).
double per_log(const std::vector<Log>& list, Found& found) {
  std::vector<Log> copy = list;
  found = Found{};
  const auto start = Clock::now();
  agent::backfill::keep_named(std::move(copy), found);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds * 1e6 / static_cast<double>(list.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1'000, 4'000, 16'000};
  int rounds = 5;
  const bool read = bench::read_options(argc, argv, [&](const std::string& name, const std::string& value) {
    if (name == "--logs") {
      sizes.clear();
      std::istringstream list(value);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::stoull(n));
      return !sizes.empty() && std::find(sizes.begin(), sizes.end(), 0u) == sizes.end();
    }
    if (name == "--rounds") {
      rounds = std::max(1, std::stoi(value));
      return true;
    }
    return false;
  });
  if (!read) {
    fmt::print(stderr, "usage: naming_bench [--logs N,N,...] [--rounds N]\n");
    return 2;
  }

  fmt::print("{} round(s); medians, microseconds per log\n", rounds);
  fmt::print("{:>8} {:>12} {:>12} {:>16}\n", "logs", "one name", "N names", "one / N names");
  double first_ratio = 0, last_ratio = 0;
  for (const auto n : sizes) {
    const auto one = logs(n, true);
    const auto many = logs(n, false);
    std::vector<double> one_us, many_us;
    for (int round = 0; round < rounds; ++round) {
      Found found;
      one_us.push_back(per_log(one, found));
      // Every log kept, each under a name of its own.
      if (found.logs.size() != n || found.logs.back().name != fmt::format("WoWCombatLog.r{}.txt", n)) {
        fmt::print(stderr, "naming_bench: {} logs of one name weren't each given a name of their own\n", n);
        return 1;
      }
      many_us.push_back(per_log(many, found));
    }
    const double ratio = median(one_us) / median(many_us);
    if (first_ratio == 0) first_ratio = ratio;
    last_ratio = ratio;
    fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>15.2f}x\n", n, median(one_us), median(many_us), ratio);
  }
  fmt::print("the ratio at {} logs over that at {}: {:.2f}x (flat near 1 when the naming is linear)\n", sizes.back(),
             sizes.front(), last_ratio / first_ratio);
  return 0;
}

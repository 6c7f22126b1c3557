// Combat logs of the project's own, for the demo, for benchmarks where the
// real game logs aren't at hand, and for tests that need a log but not those.
// The game's line form (the current, longer
// time stamp, two spaces, the event and its fields) after the
// COMBAT_LOG_VERSION first line, and a night of keystone runs: a zone change
// into the dungeon, the run's start, pulls of ordinary events with boss
// encounters started and ended among them (a wipe now and then), the run's
// end and a zone change out to town. The same seed writes the same bytes on
// any machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace testing_support {

class CombatLogWriter {
 public:
  explicit CombatLogWriter(std::uint64_t seed);

  // The log's next whole lines: one keystone run, from the zone change into
  // its dungeon to the time spent in town after it. The first call's start
  // with the COMBAT_LOG_VERSION line.
  std::string next_run();

 private:
  std::uint64_t below(std::uint64_t n);
  void line(std::string& out, std::string_view event);
  std::string unit_state(std::string_view guid, std::uint64_t max_health, int level);
  void fight(std::string& out, const char* name, int npc, int mobs, int events, bool fall);

  std::mt19937_64 random_;
  // Milliseconds since 1970 of the last line written.
  std::int64_t now_ms_;
  bool started_ = false;
  int runs_ = 0;
  std::uint64_t spawn_ = 0;
};

// A whole log of at least `bytes` bytes, ending after a run.
std::string written_combat_log(std::uint64_t seed, std::uint64_t bytes);

// Writes such a log to a file, a run at a time; gives its size, or 0 when
// it couldn't be written.
std::uint64_t write_combat_log(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t bytes);

// The logs tests share where any log will do, each written once a process:
// a night of keystone runs (2.8 MB at least, ending after a run), and the
// first whole lines, 640,000 bytes at most, of another night (a log the game
// was still writing: it ends inside a run).
const std::string& long_combat_log();
const std::string& short_combat_log();

}  // namespace testing_support

// The project's own combat logs (testing/combat_log_writer.h), which stand in
// for the real game logs in the demo and the benchmarks: they must read as
// the game's, to the agent too.
#include "testing/combat_log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::written_combat_log;

// A line's time stamp as the game writes it (month/day/year, time with
// milliseconds, the zone's offset, then two spaces): its time, and where the
// event starts; nothing when it isn't one.
struct WrittenStamp {
  std::chrono::sys_time<std::chrono::milliseconds> at;
  std::size_t event;
};
std::optional<WrittenStamp> written_stamp(const std::string& line) {
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  int year = 0, offset = 0, end = -1;
  if (std::sscanf(line.c_str(), "%u/%u/%d %2u:%2u:%2u.%3u%d%n", &month, &day, &year, &hour, &minute, &second, &ms,
                  &offset, &end) != 8 ||
      end < 0) {
    return std::nullopt;
  }
  const auto stamp = static_cast<std::size_t>(end);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // One space inside the stamp, between date and time; then exactly two
  // spaces and the event. (A space in a scanf format takes any run of
  // whitespace, none included, so the separator is checked here.)
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || std::count(line.begin(), line.begin() + end, ' ') != 1 ||
      line.compare(stamp, 2, "  ") != 0 || stamp + 2 >= line.size() ||
      std::isspace(static_cast<unsigned char>(line[stamp + 2]))) {
    return std::nullopt;
  }
  using namespace std::chrono;
  return WrittenStamp{sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms), stamp + 2};
}

std::vector<std::string> written_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return lines;
}

// The check the shape test below relies on takes a line only as the game
// writes it: the stamp, exactly two spaces, the event.
TEST(CombatLogWriter, TheStampCheckTakesOnlyTheGamesSeparator) {
  const struct {
    const char* line;
    const char* event;  // where the event is found; none: refused
  } cases[] = {
      {"5/20/2026 21:03:11.793-7  SPELL_DAMAGE,a", "SPELL_DAMAGE,a"},
      {"12/31/2026 23:59:59.999+10  ZONE_CHANGE,1", "ZONE_CHANGE,1"},
      {"5/20/2026 21:03:11.793-7 SPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793-7SPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793-7   SPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793-7\t SPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793-7 \tSPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793-7  ", nullptr},
      {"5/20/2026  21:03:11.793-7  SPELL_DAMAGE,a", nullptr},
      {"5/20/2026 21:03:11.793 -7  SPELL_DAMAGE,a", nullptr},
  };
  for (const auto& c : cases) {
    const auto stamp = written_stamp(c.line);
    EXPECT_EQ(stamp.has_value(), c.event != nullptr) << c.line;
    if (stamp && c.event) {
      EXPECT_EQ(std::string_view(c.line).substr(stamp->event), c.event);
    }
  }
}

TEST(CombatLogWriter, ALogOfAFewMegabytesHasTheGamesShape) {
  const std::string log = written_combat_log(7, 3'000'000);
  EXPECT_GE(log.size(), 3'000'000u);
  EXPECT_LT(log.size(), 6'000'000u);
  ASSERT_TRUE(log.ends_with('\n'));

  const auto lines = written_lines(log);
  ASSERT_GT(lines.size(), 1000u);
  EXPECT_TRUE(lines[0].find("  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,") != std::string::npos) << lines[0];

  // Every line: a time stamp no earlier than the last, two spaces, an event
  // name and its fields. Runs and encounters start and end in pairs, a zone
  // change leads into each run, and the log ends between runs.
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last;
  std::string zone, run, encounter;
  int runs = 0, encounters = 0, wipes = 0, ordinary = 0;
  for (const auto& line : lines) {
    const auto stamp = written_stamp(line);
    ASSERT_TRUE(stamp) << line;
    if (last) {
      ASSERT_GE(stamp->at, *last) << line;
    }
    last = stamp->at;
    const std::string_view event = std::string_view(line).substr(stamp->event);
    const auto comma = event.find(',');
    ASSERT_NE(comma, std::string_view::npos) << line;
    const std::string name(event.substr(0, comma));
    ASSERT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << line;
    std::vector<std::string> fields;
    for (std::size_t at = comma + 1; at <= event.size();) {
      const auto next = std::min(event.find(',', at), event.size());
      fields.emplace_back(event.substr(at, next - at));
      at = next + 1;
    }
    if (name == "ZONE_CHANGE") {
      ASSERT_TRUE(run.empty()) << line;
      zone = fields.at(0);
    } else if (name == "CHALLENGE_MODE_START") {
      ASSERT_TRUE(run.empty()) << line;
      run = fields.at(1);
      EXPECT_EQ(run, zone) << line;
      ++runs;
    } else if (name == "CHALLENGE_MODE_END") {
      ASSERT_EQ(fields.at(0), run) << line;
      ASSERT_TRUE(encounter.empty()) << line;
      run.clear();
    } else if (name == "ENCOUNTER_START") {
      ASSERT_FALSE(run.empty()) << line;
      ASSERT_TRUE(encounter.empty()) << line;
      encounter = fields.at(0);
      ++encounters;
    } else if (name == "ENCOUNTER_END") {
      ASSERT_EQ(fields.at(0), encounter) << line;
      if (fields.at(4) == "0") ++wipes;
      encounter.clear();
    } else if (name != "COMBAT_LOG_VERSION") {
      ++ordinary;
    }
  }
  EXPECT_TRUE(run.empty());
  EXPECT_GE(runs, 2);
  EXPECT_GE(encounters, 4 * runs);
  EXPECT_GE(wipes, 1);
  EXPECT_GT(ordinary, 10 * encounters);
}

TEST(CombatLogWriter, TheAgentSeesItsRunsAndEncounters) {
  const std::string log = written_combat_log(3, 1);
  const auto first_boss = log.find("  ENCOUNTER_START,");
  ASSERT_NE(first_boss, std::string::npos);
  testing_support::FakeClock clock;
  agent::activity::Tracker tracker;
  tracker.read(log.substr(0, log.find('\n', first_boss) + 1), clock.monotonic());
  EXPECT_EQ(tracker.facts(clock.monotonic()), (agent::activity::Facts{true, true, false}));
  tracker.read(log.substr(log.find('\n', first_boss) + 1), clock.monotonic());
  EXPECT_EQ(tracker.facts(clock.monotonic()), (agent::activity::Facts{false, false, false}));
}

TEST(CombatLogWriter, TheSameSeedWritesTheSameBytes) {
  const std::string log = written_combat_log(5, 1'500'000);
  EXPECT_TRUE(written_combat_log(5, 1'500'000) == log);
  EXPECT_FALSE(written_combat_log(6, 1'500'000) == log);
  testing_support::TempDir dir;
  EXPECT_EQ(testing_support::write_combat_log(dir / "log.txt", 5, 1'500'000), log.size());
  EXPECT_TRUE(testing_support::read_file(dir / "log.txt") == log);
}

}  // namespace

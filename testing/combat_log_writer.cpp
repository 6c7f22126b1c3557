/*
 * Builds a combat log in the game's style from a seeded 64-bit Mersenne Twister, one keystone run
 * per next_run call. Each call advances a millisecond clock and appends the run's lines, drawing
 * every random choice from the one generator in a fixed order. fight writes the events of a pull
 * or boss attempt and the deaths that end it, unit_state adds the advanced-logging fields, and
 * line stamps each event with the clock. runs_ picks the dungeon for the whole run and only
 * advances once the run is written, so every helper called during a run sees the same dungeon. The
 * free functions repeat next_run until a byte count is reached, into a string or a file, and two
 * cached logs are built from them.
 */
#include "testing/combat_log_writer.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

// A party member: the GUID and the quoted name written as the source or destination of events.
struct WrittenUnit {
  const char* guid;
  const char* name;
};

// A spell as events write it: the id, the name, and the school, which is printed in hex after the
// name and again in decimal among the damage fields.
struct WrittenSpell {
  int id;
  const char* name;
  int school;
};

// A boss: encounter goes into ENCOUNTER_START and ENCOUNTER_END, name is its unit name, and npc is
// the creature id inside its GUID.
struct WrittenBoss {
  int encounter;
  const char* name;
  int npc;
};

// instance is the zone id in ZONE_CHANGE and creature GUIDs and gives the map field (2000 +
// instance % 1000, so 9101 gives 2101); challenge goes into CHALLENGE_MODE_START; trash names
// every trash pull's enemies; bosses are fought in array order.
struct WrittenDungeon {
  int instance;
  const char* name;
  int challenge;
  const char* trash;
  std::array<WrittenBoss, 4> bosses;
};

// The party: a tank, a healer and three who deal damage; names of our own.
constexpr std::array<WrittenUnit, 5> written_party{{
    {"Player-4184-0A1B2C3D", "Brannoc-Morvale"},
    {"Player-4184-0B2C3D4E", "Ysolde-Morvale"},
    {"Player-4184-0C3D4E5F", "Kettrin-Saltmere"},
    {"Player-4184-0D4E5F60", "Orlaith-Saltmere"},
    {"Player-4184-0E5F6071", "Tamsin-Morvale"},
}};

// SPELL_DAMAGE events pick one of these with equal odds.
constexpr std::array<WrittenSpell, 8> written_attacks{{
    {410001, "Ember Lance", 4},
    {410002, "Rending Strike", 1},
    {410003, "Frost Shard", 16},
    {410004, "Shadow Lash", 32},
    {410005, "Thorn Volley", 8},
    {410006, "Holy Brand", 2},
    {410007, "Arcane Needle", 64},
    {410008, "Cleave", 1},
}};
// The heal is cast only by the healer (party member 1), and the buff is applied or removed only by
// that member. The interrupt can come from any member, and it always names written_enemy_cast as
// the spell it stopped, which enemies cast in SPELL_CAST_SUCCESS.
constexpr WrittenSpell written_heal{410101, "Tidal Mend", 8};
constexpr WrittenSpell written_buff{410201, "Warding Hymn", 2};
constexpr WrittenSpell written_interrupt{410301, "Silencing Jab", 1};
constexpr WrittenSpell written_enemy_cast{420001, "Drowned Hex", 32};

// Runs go through these in order, choosing by runs_ modulo 4, so the fifth run is back in the
// first dungeon.
constexpr std::array<WrittenDungeon, 4> written_dungeons{{
    {9101,
     "The Sunken Belfry",
     601,
     "Drowned Thrall",
     {{{3101, "Warden Ossuary", 230101},
       {3102, "The Drowned Choir", 230102},
       {3103, "Mother Kelpwater", 230103},
       {3104, "Bellmaster Crane", 230104}}}},
    {9102,
     "Vaults of Ember",
     602,
     "Slag Hound",
     {{{3201, "Cinderjaw", 230201},
       {3202, "Forgewife Hathra", 230202},
       {3203, "The Slag Twins", 230203},
       {3204, "Emberlord Vost", 230204}}}},
    {9103,
     "Hollowroot Sanctum",
     603,
     "Thornling",
     {{{3301, "Mossback", 230301},
       {3302, "Sister Bramble", 230302},
       {3303, "The Rootbound", 230303},
       {3304, "Elder Hollowbark", 230304}}}},
    {9104,
     "Saltmarsh Keep",
     604,
     "Brine Reaver",
     {{{3401, "Captain Wrack", 230401},
       {3402, "Gullmother", 230402},
       {3403, "The Tide Engine", 230403},
       {3404, "Lord Saltmere", 230404}}}},
}};
// Every run ends with a change to this zone, written with difficulty 0 where the dungeon's change
// has 8.
constexpr int written_town = 9100;
constexpr const char* written_town_name = "Morvale Harbour";

// When the log starts: 20 May 2026, 19:00, moved on by the seed a minute at a
// time, up to a day.
constexpr std::int64_t written_first_ms = 1'779'303'600'000;

}  // namespace

// The start moves one minute per unit of seed modulo 1440: seed 1 starts 60,000 ms after
// written_first_ms, and seed 1441 starts at the same time as seed 1 but with different draws.
CombatLogWriter::CombatLogWriter(std::uint64_t seed)
    : random_(seed), now_ms_(written_first_ms + static_cast<std::int64_t>(seed % 1440) * 60'000) {}

// mt19937_64's sequence is fixed by the standard, which keeps a seed's log the same on any
// machine; n must not be 0.
std::uint64_t CombatLogWriter::below(std::uint64_t n) { return random_() % n; }

// One line at the current time: the game's local time as it writes it,
// month/day/year without leading zeros, milliseconds and the zone's offset.
void CombatLogWriter::line(std::string& out, std::string_view event) {
  using namespace std::chrono;
  // The clock fields are the UTC calendar of now_ms_, and the -7 after them is fixed text that is
  // not applied to the time. For example, now_ms_ = 0 writes "1/1/1970 00:00:00.000-7  " before
  // the event.
  const sys_time<milliseconds> at{milliseconds(now_ms_)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // Over a millisecond duration, subseconds() gives the milliseconds, printed as three digits.
  const hh_mm_ss time{at - day};
  fmt::format_to(std::back_inserter(out), "{}/{}/{} {:02}:{:02}:{:02}.{:03}-7  {}\n",
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(date.year()),
                 time.hours().count(), time.minutes().count(), time.seconds().count(), time.subseconds().count(),
                 event);
}

// The fields the game's advanced logging adds about a unit: who, its health
// and armour, where it stands (the dungeon's map) and its level.
std::string CombatLogWriter::unit_state(std::string_view guid, std::uint64_t max_health, int level) {
  // Health lies between a tenth of the maximum and one below it: for 10,000,000 this is 1,000,000
  // + below(9,000,000), giving 1,000,000 to 9,999,999.
  const auto health = max_health / 10 + below(max_health - max_health / 10);
  // Positions are drawn in tenths: x runs from -1000.0 to 999.9, y from 2000.0 to 3999.9, and
  // facing from 0.0000 to 6.2831.
  const auto x = -1000.0 + static_cast<double>(below(20000)) / 10.0;
  const auto y = 2000.0 + static_cast<double>(below(20000)) / 10.0;
  const auto facing = static_cast<double>(below(62832)) / 10000.0;
  // This is the same dungeon next_run chose, because runs_ only advances after the run.
  const auto& dungeon = written_dungeons[static_cast<std::size_t>(runs_) % written_dungeons.size()];
  return fmt::format("{},0000000000000000,{},{},0,0,3210,0,0,0,0,0,{:.2f},{:.2f},{},{:.4f},{}", guid, health,
                     max_health, x, y, 2000 + dungeon.instance % 1000, facing, level);
}

// A fight of `events` events: the party against `mobs` enemies of one kind,
// who fall in turn through it when `fall`. Enemies' GUIDs follow the game's
// form, each spawn its own.
void CombatLogWriter::fight(std::string& out, const char* name, int npc, int mobs, int events, bool fall) {
  const auto& dungeon = written_dungeons[static_cast<std::size_t>(runs_) % written_dungeons.size()];
  std::vector<std::string> guids;
  for (int i = 0; i < mobs; ++i) {
    // spawn_ counts across every fight of this writer, so each enemy gets a distinct suffix: the
    // first is 3F00000001, printed as ten upper-case hex digits.
    guids.push_back(fmt::format("Creature-0-4184-{}-1977-{}-{:010X}", dungeon.instance, npc, 0x3F00000000 + ++spawn_));
  }
  // fallen is both the number of enemies dead and the index of the one now attacked. With fall
  // false it stays 0, so every event targets the first enemy.
  int fallen = 0;
  std::string event;
  // Every draw of the random numbers is a statement of its own, in order:
  // the order in which a call's arguments are worked out is the compiler's.
  for (int e = 0; e < events; ++e) {
    // Each event comes 5 to 404 ms after the last.
    now_ms_ += static_cast<std::int64_t>(5 + below(400));
    const auto& target = guids[static_cast<std::size_t>(fallen)];
    // The player is drawn on every event, including branches that don't write it, so the draws
    // that follow don't depend on the roll.
    const auto& player = written_party[below(written_party.size())];
    // The roll sets the event kind: 0–44 a player's damage (45%), 45–59 the enemy's melee on the
    // tank (15%), 60–77 a heal (18%), 78–87 a buff change (10%), 88–96 an enemy cast (9%), 97–99
    // an interrupt (3%).
    const auto roll = below(100);
    event.clear();
    auto to = std::back_inserter(event);
    if (roll < 45) {
      const auto& spell = written_attacks[below(written_attacks.size())];
      // unit_state draws numbers of its own, so it must stay ahead of the amount and critical
      // draws for a seed to keep writing the same log.
      const auto state = unit_state(target, 10'000'000, 82);
      const auto amount = 2000 + below(60000);
      const char* critical = below(4) == 0 ? "1" : "nil";
      fmt::format_to(
          to, "SPELL_DAMAGE,{},\"{}\",0x512,0x0,{},\"{}\",0x10a48,0x0,{},\"{}\",0x{:x},{},{},{},-1,{},0,0,0,{},nil,nil",
          player.guid, player.name, target, name, spell.id, spell.name, spell.school, state, amount, amount,
          spell.school, critical);
    } else if (roll < 60) {
      const auto& tank = written_party[0];
      const auto state = unit_state(target, 10'000'000, 82);
      const auto amount = 5000 + below(90000);
      // One swing in eight has an absorbed part below 5000; the others have none.
      const auto absorbed = below(8) == 0 ? below(5000) : 0;
      fmt::format_to(to, "SWING_DAMAGE,{},\"{}\",0xa48,0x0,{},\"{}\",0x511,0x0,{},{},{},-1,1,0,0,{},nil,nil,nil",
                     target, name, tank.guid, tank.name, state, amount, amount, absorbed);
    } else if (roll < 78) {
      const auto& healer = written_party[1];
      const auto state = unit_state(healer.guid, 700'000, 80);
      const auto amount = 3000 + below(80000);
      // A third of heals overheal, always by less than the amount.
      const auto over = below(3) == 0 ? below(amount) : 0;
      const char* critical = below(5) == 0 ? "1" : "nil";
      fmt::format_to(to, "SPELL_HEAL,{},\"{}\",0x511,0x0,{},\"{}\",0x512,0x0,{},\"{}\",0x{:x},{},{},{},{},0,{}",
                     healer.guid, healer.name, player.guid, player.name, written_heal.id, written_heal.name,
                     written_heal.school, state, amount, amount, over, critical);
    } else if (roll < 88) {
      // Applied and removed are drawn separately each time, so a removal can come without an
      // earlier application.
      const char* change = below(2) == 0 ? "APPLIED" : "REMOVED";
      fmt::format_to(to, "SPELL_AURA_{},{},\"{}\",0x511,0x0,{},\"{}\",0x512,0x0,{},\"{}\",0x{:x},BUFF", change,
                     written_party[1].guid, written_party[1].name, player.guid, player.name, written_buff.id,
                     written_buff.name, written_buff.school);
    } else if (roll < 97) {
      // Enemy casts have no target: the zero GUID, a nil name and 0x80000000 flags.
      const auto state = unit_state(target, 10'000'000, 82);
      fmt::format_to(to,
                     "SPELL_CAST_SUCCESS,{},\"{}\",0xa48,0x0,0000000000000000,nil,0x80000000,0x80000000,{},\"{}\","
                     "0x{:x},{}",
                     target, name, written_enemy_cast.id, written_enemy_cast.name, written_enemy_cast.school, state);
    } else {
      fmt::format_to(to, "SPELL_INTERRUPT,{},\"{}\",0x512,0x0,{},\"{}\",0x10a48,0x0,{},\"{}\",0x{:x},{},\"{}\",{}",
                     player.guid, player.name, target, name, written_interrupt.id, written_interrupt.name,
                     written_interrupt.school, written_enemy_cast.id, written_enemy_cast.name,
                     written_enemy_cast.school);
    }
    line(out, event);
    // The enemies fall evenly through the fight, the last with its last event.
    if (fall && (e + 1) * mobs >= (fallen + 1) * events) {
      // For example, 3 enemies over 120 events die after events 40, 80 and 120, the counts at
      // which (e + 1) * 3 >= (fallen + 1) * 120 first holds; a single boss dies on the last event.
      now_ms_ += static_cast<std::int64_t>(below(80));
      // The kill is credited to this event's player.
      line(out, fmt::format("PARTY_KILL,{},\"{}\",0x512,0x0,{},\"{}\",0x10a48,0x0,0", player.guid, player.name, target,
                            name));
      line(out,
           fmt::format("UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,{},\"{}\",0x10a48,0x0,0", target, name));
      // Ending the fight once all have fallen also keeps fallen a valid index into guids.
      if (++fallen == mobs) break;
    }
  }
}

std::string CombatLogWriter::next_run() {
  std::string out;
  // The version header is written once per writer, ahead of the first run's zone change.
  if (!started_) {
    line(out, "COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.5,PROJECT_ID,1");
    started_ = true;
  }
  const auto& dungeon = written_dungeons[static_cast<std::size_t>(runs_) % written_dungeons.size()];
  // The keystone level is 8 to 15 and is written at both the run's start and its end.
  const auto level = 8 + below(8);
  now_ms_ += static_cast<std::int64_t>(2'000 + below(5'000));
  line(out, fmt::format("ZONE_CHANGE,{},\"{}\",8", dungeon.instance, dungeon.name));
  now_ms_ += static_cast<std::int64_t>(10'000 + below(20'000));
  line(out, fmt::format("CHALLENGE_MODE_START,\"{}\",{},{},{},[10,147,9]", dungeon.name, dungeon.instance,
                        dungeon.challenge, level));
  // The run's time in CHALLENGE_MODE_END counts from the start line and includes every wipe.
  const auto run_start = now_ms_;
  for (const auto& boss : dungeon.bosses) {
    // Each boss is preceded by one to three trash pulls of 2–5 enemies each, with 40–89 events per
    // enemy.
    for (auto pulls = 1 + below(3); pulls > 0; --pulls) {
      now_ms_ += static_cast<std::int64_t>(8'000 + below(30'000));
      const int mobs = 2 + static_cast<int>(below(4));
      // Each pull takes one of 40 trash creature ids, so pulls can share an npc but never a spawn
      // number.
      const int npc = 210'000 + static_cast<int>(below(40));
      const int events = mobs * static_cast<int>(40 + below(50));
      fight(out, dungeon.trash, npc, mobs, events, true);
    }
    // Now and then a wipe: the encounter ends unsuccessful, the party dies and
    // tries again.
    for (bool killed = false; !killed;) {
      // Four attempts in five kill the boss, and each wipe adds another attempt, so the number of
      // attempts has no fixed limit.
      killed = below(5) != 0;
      now_ms_ += static_cast<std::int64_t>(15'000 + below(30'000));
      const auto fight_start = now_ms_;
      line(out, fmt::format("ENCOUNTER_START,{},\"{}\",8,5,{}", boss.encounter, boss.name, dungeon.instance));
      // An attempt runs 200 to 699 events. On a wipe fall is false, so the boss never dies and no
      // PARTY_KILL is written.
      fight(out, boss.name, boss.npc, 1, 200 + static_cast<int>(below(500)), killed);
      if (!killed) {
        // A wipe kills all five party members in order, 200–3199 ms apart.
        for (const auto& member : written_party) {
          now_ms_ += static_cast<std::int64_t>(200 + below(3'000));
          line(out, fmt::format("UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,{},\"{}\",0x512,0x0,0",
                                member.guid, member.name));
        }
      }
      now_ms_ += static_cast<std::int64_t>(below(500));
      // The end line carries 1 for a kill or 0 for a wipe, then the attempt's milliseconds since
      // its start line.
      line(out, fmt::format("ENCOUNTER_END,{},\"{}\",8,5,{},{}", boss.encounter, boss.name, killed ? 1 : 0,
                            now_ms_ - fight_start));
    }
  }
  now_ms_ += static_cast<std::int64_t>(500 + below(1'000));
  // Every run ends with success 1, its level and its milliseconds since run_start.
  line(out, fmt::format("CHALLENGE_MODE_END,{},1,{},{},{:.6f},{:.6f}", dungeon.instance, level, now_ms_ - run_start,
                        0.0, 2000.0 + static_cast<double>(below(10000)) / 10.0));
  now_ms_ += static_cast<std::int64_t>(20'000 + below(40'000));
  line(out, fmt::format("ZONE_CHANGE,{},\"{}\",0", written_town, written_town_name));
  // Time in town before the next key.
  now_ms_ += static_cast<std::int64_t>(180'000 + below(420'000));
  // runs_ is advanced last, after every helper that reads it for this run's dungeon.
  ++runs_;
  return out;
}

// Whole runs are appended until the size reaches bytes, so the log can overshoot by up to one run;
// bytes 0 gives an empty log.
std::string written_combat_log(std::uint64_t seed, std::uint64_t bytes) {
  CombatLogWriter writer(seed);
  std::string log;
  while (log.size() < bytes) log += writer.next_run();
  return log;
}

// Each run is written as soon as it is made instead of being held in memory. Writing stops once
// the stream fails, and size counts the bytes handed to write.
std::uint64_t write_combat_log(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t bytes) {
  CombatLogWriter writer(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t size = 0;
  while (out && size < bytes) {
    const std::string run = writer.next_run();
    out.write(run.data(), static_cast<std::streamsize>(run.size()));
    size += run.size();
  }
  // A failed open or write leaves the stream failed, so flush reports false and the result is 0.
  return out.flush() ? size : 0;
}

const std::string& long_combat_log() {
  // A function-local static is built once, on the first call, even when several threads call; seed
  // 1 keeps the log the same in every process.
  static const std::string log = written_combat_log(1, 2'800'000);
  return log;
}

const std::string& short_combat_log() {
  static const std::string log = [] {
    // The log is written past 640,000 bytes, then cut after the last newline at index 639,999 or
    // before. The result is at most 640,000 bytes, ends with a whole line and normally stops
    // inside a run.
    std::string whole = written_combat_log(2, 640'000);
    whole.resize(whole.rfind('\n', 640'000 - 1) + 1);
    return whole;
  }();
  return log;
}

}  // namespace testing_support

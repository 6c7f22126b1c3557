#include "activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace {

namespace fs = std::filesystem;
using agent::activity::Facts;
using KeyRun = agent::activity::Run;
using agent::activity::Tracker;
using testing_support::FakeClock;
using namespace std::chrono_literals;

// One log line as the game writes it.
std::string ev(std::string_view event) { return "5/20/2026 21:03:11.793-7  " + std::string(event) + "\n"; }

KeyRun unconfirmed(std::string id) { return KeyRun{std::move(id), false}; }
KeyRun confirmed(std::string id) { return KeyRun{std::move(id), true}; }

class TrackerTest : public ::testing::Test {
 protected:
  void feed(std::string_view bytes) { tracker.read(bytes, clock.monotonic()); }
  Facts facts() const { return tracker.facts(clock.monotonic()); }

  FakeClock clock;
  Tracker tracker;
};

// The keystone log of a real night, fed in pieces of odd sizes that split
// lines anywhere; after every event line the state is what the line means.
TEST_F(TrackerTest, RealKeystoneLogFedInOddPieces) {
  MORVISH_NEEDS_TESTDATA(
      "the keystone events of a night the game itself logged: more run ends than starts, nine of them all zeros");
  const std::string log =
      testing_support::read_file(testing_support::testdata("combat-logs/WoWCombatLog-encounters.txt"));
  ASSERT_EQ(log.back(), '\n');

  // What each event line leaves behind, worked out line by line.
  struct Expected {
    std::size_t end;  // offset just after the line
    std::optional<std::string> run;
    bool encounter;
    std::optional<std::string> ended;
  };
  std::vector<Expected> expected;
  std::optional<std::string> run, ended;
  bool encounter = false;
  std::size_t starts = 0, ends = 0, zero_ends = 0, encounter_starts = 0;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at) + 1;
    std::string_view line(log.data() + at, end - at - 1);
    auto event = line.substr(line.find("  ") + 2);
    auto name = event.substr(0, event.find(','));
    auto fields = event.substr(name.size() + 1);
    bool counted = true;
    if (name == "CHALLENGE_MODE_START") {
      ++starts;
      // "Zone name",instance id,...
      auto after = fields.substr(fields.find("\",") + 2);
      run = std::string(after.substr(0, after.find(',')));
      encounter = false;
      ended.reset();
    } else if (name == "CHALLENGE_MODE_END") {
      ++ends;
      auto id = fields.substr(0, fields.find(','));
      if (fields.substr(id.size()).starts_with(",0,0,0")) {
        ++zero_ends;
      } else {
        run.reset();
        encounter = false;
        ended = std::string(id);
      }
    } else if (name == "ENCOUNTER_START") {
      ++encounter_starts;
      encounter = true;
    } else if (name == "ENCOUNTER_END") {
      encounter = false;
    } else {
      counted = false;
    }
    if (counted) expected.push_back({end, run, encounter, ended});
    at = end;
  }
  ASSERT_EQ(starts, 9u);
  ASSERT_EQ(ends, 19u);
  ASSERT_EQ(encounter_starts, 112u);
  ASSERT_EQ(zero_ends, 9u);

  // Pieces of odd sizes, also cut inside each event line (at a point that
  // moves from line to line) and just after it: the half line changes
  // nothing, the whole line gives the state it means.
  const std::size_t pieces[] = {1, 7, 13, 97, 4093, 2, 331, 8191, 5, 65537, 29};
  std::size_t fed = 0, piece = 0, checked = 0;
  auto feed_to = [&](std::size_t end) {
    while (fed < end) {
      std::size_t size = std::min(pieces[piece++ % std::size(pieces)], end - fed);
      clock.advance(1s);
      feed(std::string_view(log).substr(fed, size));
      fed += size;
    }
  };
  auto check = [&](const Expected& e, std::size_t at) {
    ASSERT_EQ(tracker.run.has_value(), e.run.has_value()) << "at offset " << at;
    if (e.run) {
      EXPECT_EQ(*tracker.run, unconfirmed(*e.run)) << "at offset " << at;
    }
    EXPECT_EQ(tracker.encounter, e.encounter) << "at offset " << at;
    EXPECT_EQ(tracker.ended, e.ended) << "at offset " << at;
    EXPECT_EQ(facts(), (Facts{e.run.has_value(), e.encounter, false})) << "at offset " << at;
  };
  Expected before{0, std::nullopt, false, std::nullopt};
  for (const auto& e : expected) {
    const std::size_t line_start = log.rfind('\n', e.end - 2) + 1;
    const std::size_t inside = line_start + 1 + checked % (e.end - line_start - 1);
    if (inside > fed) {
      feed_to(inside);
      check(before, inside);
    }
    feed_to(e.end);
    check(e, e.end);
    before = e;
    ++checked;
  }
  feed(std::string_view(log).substr(fed));
  EXPECT_EQ(checked, 9u + 19u + 2u * 112u);
  EXPECT_TRUE(tracker.line.empty());
  EXPECT_EQ(tracker.last_data, clock.monotonic());
  EXPECT_FALSE(tracker.unclear_until.has_value());
  EXPECT_FALSE(tracker.zone.has_value());
}

TEST_F(TrackerTest, KeystoneLogLinesOneByOne) {
  struct Step {
    std::string line;
    std::optional<KeyRun> run;
    bool encounter;
    std::optional<std::string> ended;
  } steps[] = {
      // The log's own first events: an end that ends nothing, then a start.
      {"CHALLENGE_MODE_END,1501,0,0,0", {}, false, {}},
      {"CHALLENGE_MODE_START,\"Black Rook Hold\",1501,199,10,[6,3,9]", unconfirmed("1501"), false, {}},
      {"ENCOUNTER_START,1832,\"Amalgam of Souls\",8,5", unconfirmed("1501"), true, {}},
      {"ENCOUNTER_END,1832,\"Amalgam of Souls\",8,5,1", unconfirmed("1501"), false, {}},
      {"ENCOUNTER_START,1835,\"Lord Kur'talos Ravencrest\",8,5", unconfirmed("1501"), true, {}},
      {"CHALLENGE_MODE_END,1501,1,10,1549983", {}, false, "1501"},
      {"CHALLENGE_MODE_END,1456,0,0,0", {}, false, "1501"},
      {"CHALLENGE_MODE_START,\"Eye of Azshara\",1456,197,2,[]", unconfirmed("1456"), false, {}},
      // A raid boss with no run under way.
      {"CHALLENGE_MODE_END,1456,1,2,906245", {}, false, "1456"},
      {"ENCOUNTER_START,2076,\"Garothi Worldbreaker\",14,10", {}, true, "1456"},
      {"CHALLENGE_MODE_START,\"Court of Stars\",1571,210,2,[]", unconfirmed("1571"), false, {}},
  };
  for (const auto& s : steps) {
    feed(ev(s.line));
    EXPECT_EQ(tracker.run, s.run) << s.line;
    EXPECT_EQ(tracker.encounter, s.encounter) << s.line;
    EXPECT_EQ(tracker.ended, s.ended) << s.line;
  }
}

TEST_F(TrackerTest, LinesThatAreNotEventsAreIgnored) {
  const std::string ignored[] = {
      "5/20 21:03:11.793 ENCOUNTER_START,1,\"Boss\",8,5\n",  // one space
      ev("encounter_start,1,\"Boss\",8,5"),                  // lower case
      ev("ENCOUNTER_START"),                                 // no comma
      ev("ENCOUNTER_STARTED,1"),                             // another name
      "  \n",                                                // nothing after the spaces
      "x\n",
      "\n",
  };
  for (const auto& line : ignored) {
    feed(line);
    EXPECT_FALSE(tracker.encounter) << line;
  }
  // The first two spaces start the event, even with no time stamp before them.
  feed("  ENCOUNTER_START,1\n");
  EXPECT_TRUE(tracker.encounter);
}

TEST_F(TrackerTest, LineIsHandledOnlyWhenItsLineFeedComes) {
  const std::string line = ev("ENCOUNTER_START,1832,\"Amalgam of Souls\",8,5");
  const auto split = line.find("COUNTER");
  feed(line.substr(0, split));
  EXPECT_FALSE(tracker.encounter);
  feed(line.substr(split, line.size() - split - 1));
  EXPECT_FALSE(tracker.encounter);
  feed("\n");
  EXPECT_TRUE(tracker.encounter);
  EXPECT_TRUE(tracker.line.empty());
}

TEST_F(TrackerTest, OverlongLinesKeepTheirStartOnly) {
  const std::string tail(400, 'x');
  // A zone change longer than the room is not trusted.
  feed(ev("ZONE_CHANGE,71,\"Halls of Valor\"," + tail + ",8"));
  EXPECT_FALSE(tracker.zone.has_value());
  EXPECT_FALSE(tracker.run.has_value());
  EXPECT_FALSE(tracker.overlong);
  // Other events still count from the start of the line.
  feed(ev("ENCOUNTER_START,1,\"Boss\",8,5," + tail));
  EXPECT_TRUE(tracker.encounter);
  feed(ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15," + tail));
  EXPECT_EQ(tracker.run, unconfirmed("71"));
  // Split across reads, the line is still overlong.
  const std::string long_zone = ev("ZONE_CHANGE,72,\"Elsewhere\"," + tail + ",8");
  feed(long_zone.substr(0, 200));
  EXPECT_LE(tracker.line.size(), agent::activity::line_room);
  feed(long_zone.substr(200));
  EXPECT_FALSE(tracker.zone.has_value());
  EXPECT_EQ(tracker.run, unconfirmed("71"));
}

TEST(StartInstance, IdIsTheFieldAfterTheQuotedZoneName) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"\"Halls of Valor\",71,375,15", "71"},
      {"\"Halls, of \"Valor\",71,375", "71"},
      {"\"Halls of Valor\", \t71 \r,375", "71"},
      {"\"Halls of Valor\",71", "71"},
      {"\"Halls of Valor\",,375", std::nullopt},
      {"\"Halls of Valor\",", std::nullopt},
      {"\"Halls of Valor\"", std::nullopt},
      {"Halls of Valor,71,375", std::nullopt},
      {"\"\",", std::nullopt},
      {"\"a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::activity::start_instance(c.text), c.id) << c.text;
}

TEST_F(TrackerTest, KeystoneEndNeedsAResultField) {
  struct Case {
    const char* line;
    bool ends;
  } cases[] = {
      {"CHALLENGE_MODE_END,71,0,0,0", false},    {"CHALLENGE_MODE_END,71, 0 ,0,\t0", false},
      {"CHALLENGE_MODE_END,71,0,0,0,12", false}, {"CHALLENGE_MODE_END,71,0", false},
      {"CHALLENGE_MODE_END,71", false},          {"CHALLENGE_MODE_END,71,1,15,1834321", true},
      {"CHALLENGE_MODE_END,71,0,0,1", true},     {"CHALLENGE_MODE_END,71,", true},
      {"CHALLENGE_MODE_END,71,00,0,0", true},
  };
  for (const auto& c : cases) {
    tracker = Tracker{};
    feed(ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15"));
    feed(ev("ENCOUNTER_START,1,\"Boss\",8,5"));
    feed(ev(c.line));
    EXPECT_EQ(!tracker.run.has_value(), c.ends) << c.line;
    EXPECT_EQ(!tracker.encounter, c.ends) << c.line;
    EXPECT_EQ(tracker.ended.has_value(), c.ends) << c.line;
  }
  // The id is kept as written.
  feed(ev("CHALLENGE_MODE_END, 71 ,1,15,1834321"));
  EXPECT_EQ(tracker.ended, " 71 ");
}

TEST_F(TrackerTest, ZoneChangesStartAndEndRuns) {
  // A zone change into a keystone zone (difficulty 8) infers a run there,
  // commas inside the zone's name notwithstanding.
  feed(ev("ZONE_CHANGE,71,\"Halls, of Valor\",8"));
  EXPECT_EQ(tracker.zone, "71");
  EXPECT_EQ(tracker.run, confirmed("71"));
  // The run ends with a result; coming back into its zone starts none.
  feed(ev("CHALLENGE_MODE_END,71,1,15,1834321"));
  EXPECT_FALSE(tracker.run.has_value());
  EXPECT_EQ(tracker.ended, "71");
  feed(ev("ZONE_CHANGE,71,\"Halls of Valor\",8"));
  EXPECT_FALSE(tracker.run.has_value());
  EXPECT_EQ(tracker.ended, "71");
  // Another zone forgets the ended run; a keystone zone there starts one.
  feed(ev("ZONE_CHANGE,72,\"Neltharion's Lair\",8"));
  EXPECT_FALSE(tracker.ended.has_value());
  EXPECT_EQ(tracker.run, confirmed("72"));
  // A run inferred from a zone ends in that zone at another difficulty.
  feed(ev("ZONE_CHANGE,72,\"Neltharion's Lair\",23"));
  EXPECT_FALSE(tracker.run.has_value());
}

TEST_F(TrackerTest, ZoneChangesAroundAStartedRun) {
  feed(ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15"));
  feed(ev("ENCOUNTER_START,1,\"Boss\",8,5"));
  // Its own zone, at any difficulty, leaves it under way.
  feed(ev("ZONE_CHANGE,71,\"Halls of Valor\",23"));
  EXPECT_EQ(tracker.run, unconfirmed("71"));
  EXPECT_TRUE(tracker.encounter);
  feed(ev("ZONE_CHANGE,71,\"Halls of Valor\",8"));
  EXPECT_EQ(tracker.run, unconfirmed("71"));
  // Another zone ends it, and a keystone zone starts a run there.
  feed(ev("ZONE_CHANGE,72,\"Neltharion's Lair\",8"));
  EXPECT_EQ(tracker.run, confirmed("72"));
  EXPECT_FALSE(tracker.encounter);
  feed(ev("ZONE_CHANGE,1,\"Orgrimmar\",0"));
  EXPECT_FALSE(tracker.run.has_value());
}

TEST_F(TrackerTest, RunWithoutIdLastsUntilAnEndOrStart) {
  feed(ev("CHALLENGE_MODE_START,Halls of Valor,71,375,15"));
  EXPECT_EQ(tracker.run, KeyRun{});
  feed(ev("ENCOUNTER_START,1,\"Boss\",8,5"));
  feed(ev("ZONE_CHANGE,72,\"Neltharion's Lair\",8"));
  feed(ev("ZONE_CHANGE,1,\"Orgrimmar\",0"));
  EXPECT_EQ(tracker.run, KeyRun{});
  EXPECT_TRUE(tracker.encounter);
  EXPECT_TRUE(facts().keystone);
  feed(ev("CHALLENGE_MODE_END,72,1,15,1834321"));
  EXPECT_FALSE(tracker.run.has_value());
}

TEST_F(TrackerTest, EncounterEndsWithAnotherZoneWhileNoRun) {
  feed(ev("ZONE_CHANGE,1,\"Antorus\",14"));
  feed(ev("ENCOUNTER_START,2076,\"Garothi Worldbreaker\",14,10"));
  feed(ev("ZONE_CHANGE,1,\"Antorus\",14"));
  EXPECT_TRUE(tracker.encounter);
  feed(ev("ZONE_CHANGE,2,\"Orgrimmar\",0"));
  EXPECT_FALSE(tracker.encounter);
}

TEST_F(TrackerTest, MalformedZoneChangesAreIgnoredWhole) {
  feed(ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15"));
  tracker.unclear_until = clock.monotonic() + 1000s;
  for (const char* line : {"ZONE_CHANGE,72,8", "ZONE_CHANGE, ,\"X\",8", "ZONE_CHANGE,72,\"X\", ", "ZONE_CHANGE,"}) {
    feed(ev(line));
    EXPECT_FALSE(tracker.zone.has_value()) << line;
    EXPECT_EQ(tracker.run, unconfirmed("71")) << line;
    EXPECT_TRUE(tracker.unclear_until.has_value()) << line;
  }
  feed(ev("ZONE_CHANGE, 71 ,\"Halls of Valor\", 8 "));
  EXPECT_EQ(tracker.zone, "71");
  EXPECT_FALSE(tracker.unclear_until.has_value());
}

TEST_F(TrackerTest, UnclearUntilTheLogTellsOrGoesQuiet) {
  // Reading never sets it.
  feed(ev("SPELL_DAMAGE,1"));
  EXPECT_FALSE(tracker.unclear_until.has_value());
  EXPECT_FALSE(facts().unclear);

  // As the service sets it at start for a log written 100 s ago.
  const auto start = clock.monotonic();
  tracker.unclear_until = start + 500s;
  EXPECT_TRUE(facts().unclear);
  clock.advance(499s);
  EXPECT_TRUE(facts().unclear);
  clock.advance(1s);
  EXPECT_FALSE(facts().unclear);

  // Each read moves it to 600 s after the read, never earlier.
  tracker.unclear_until = start + 500s;
  clock.set_system(agent::clock::System::time_point{});
  feed(ev("SPELL_DAMAGE,1"));
  EXPECT_EQ(tracker.unclear_until, start + 1100s);
  feed("");
  EXPECT_EQ(tracker.unclear_until, start + 1100s);
  tracker.unclear_until = start + 5000s;
  feed(ev("SPELL_DAMAGE,1"));
  EXPECT_EQ(tracker.unclear_until, start + 5000s);

  // A keystone end line without a result doesn't tell; one with a result,
  // a start or a zone change does.
  const std::string telling[] = {
      ev("CHALLENGE_MODE_END,71,1,15,1834321"),
      ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15"),
      ev("ZONE_CHANGE,71,\"Halls of Valor\",8"),
  };
  for (const auto& line : telling) {
    tracker.unclear_until = clock.monotonic() + 600s;
    feed(ev("CHALLENGE_MODE_END,71,0,0,0"));
    feed(ev("ENCOUNTER_START,1,\"Boss\",8,5"));
    EXPECT_TRUE(facts().unclear);
    feed(line);
    EXPECT_FALSE(facts().unclear) << line;
  }
}

TEST_F(TrackerTest, RunsAndEncountersGoStaleAfterTenQuietMinutes) {
  EXPECT_EQ(facts(), Facts{});
  feed(ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15"));
  feed(ev("ENCOUNTER_START,1,\"Boss\",8,5"));
  EXPECT_EQ(facts(), (Facts{true, true, false}));
  clock.advance(599s + 900ms);
  EXPECT_EQ(facts(), (Facts{true, true, false}));
  clock.advance(100ms);
  EXPECT_EQ(facts(), Facts{});
  EXPECT_TRUE(tracker.run.has_value());
  EXPECT_TRUE(tracker.encounter);
  // New bytes make them count again.
  feed(ev("SPELL_DAMAGE,1"));
  EXPECT_EQ(facts(), (Facts{true, true, false}));
}

TEST_F(TrackerTest, NewLogDropsAPartialLine) {
  feed("5/20/2026 21:03:11.793-7  ENCOUNTER_ST");
  agent::follow::Follow started{agent::follow::Follow::Started{{}, "WoWCombatLog.txt", 0, 0, 0, {}, false}};
  tracker.feed(started, clock.monotonic());
  EXPECT_TRUE(tracker.line.empty());
  // Were the old line's start kept, this would read "ENCOUNTER_STENCOUNTER_START".
  const std::string first = "ART,1\n";
  tracker.feed(agent::follow::Follow{agent::follow::Follow::Data{first, 0}}, clock.monotonic());
  EXPECT_FALSE(tracker.encounter);
  const std::string line = ev("ENCOUNTER_START,1");
  tracker.feed(agent::follow::Follow{agent::follow::Follow::Data{line, 6}}, clock.monotonic());
  EXPECT_TRUE(tracker.encounter);
}

// The watcher on a real Logs folder, feeding the shared tracker.
TEST(Watcher, FollowsTheNewestLogFromItsEndAndFeedsTheTracker) {
  testing_support::TempDir dir;
  const auto logs = dir / "Logs";
  fs::create_directory(logs);
  agent::platform::override_file_identity(dir.path(), true);
  FakeClock clock;
  // What was written before the watcher started is not read.
  testing_support::write_file(logs / "WoWCombatLog.txt",
                              ev("COMBAT_LOG_VERSION,22") + ev("ENCOUNTER_START,1,\"Boss\",8,5"));
  auto shared = agent::activity::shared();
  agent::activity::Watcher watcher(logs, shared, clock);
  EXPECT_EQ(watcher.folder(), logs);
  EXPECT_EQ(watcher.follower().limit(), 1024u * 1024u);
  EXPECT_FALSE(watcher.follower().every_log());
  watcher.poll(clock.monotonic());
  EXPECT_EQ(shared->lock()->facts(clock.monotonic()), Facts{});

  const std::string start = ev("CHALLENGE_MODE_START,\"Halls of Valor\",71,375,15");
  testing_support::append_file(logs / "WoWCombatLog.txt", start.substr(0, 40));
  clock.advance(1s);
  watcher.poll(clock.monotonic());
  EXPECT_FALSE(shared->lock()->run.has_value());
  testing_support::append_file(logs / "WoWCombatLog.txt", start.substr(40));
  clock.advance(1s);
  watcher.poll(clock.monotonic());
  {
    auto held = shared->lock();
    EXPECT_EQ(held->run, unconfirmed("71"));
    EXPECT_EQ(held->last_data, clock.monotonic());
  }

  // A new log takes over; the old log's partial line is dropped.
  testing_support::append_file(logs / "WoWCombatLog.txt", "5/20/2026 21:03:11.793-7  ENCOUNTER_ST");
  watcher.poll(clock.monotonic());
  testing_support::write_file(logs / "WoWCombatLog-2.txt", "ART,1\n" + ev("CHALLENGE_MODE_END,71,1,15,1834321"));
  watcher.poll(clock.monotonic());
  {
    auto held = shared->lock();
    EXPECT_FALSE(held->encounter);
    EXPECT_FALSE(held->run.has_value());
    EXPECT_EQ(held->ended, "71");
  }
  EXPECT_EQ(watcher.follower().current()->path, logs / "WoWCombatLog-2.txt");

  // A vanished folder is no error to anyone.
  fs::remove_all(logs);
  watcher.poll(clock.monotonic());
  agent::platform::override_file_identity(dir.path(), std::nullopt);
}

TEST(Watcher, PollHoldsTheTrackerLockThroughout) {
  testing_support::TempDir dir;
  const auto logs = dir / "Logs";
  fs::create_directory(logs);
  testing_support::write_file(logs / "WoWCombatLog.txt", "");
  FakeClock clock;
  auto shared = agent::activity::shared();
  agent::activity::Watcher watcher(logs, shared, clock);
  watcher.poll(clock.monotonic());
  testing_support::append_file(logs / "WoWCombatLog.txt", ev("ENCOUNTER_START,1"));

  // While another holder has the lock, the poll waits for it.
  std::optional<agent::activity::SharedTracker::Lock> held = shared->lock();
  std::atomic<bool> done = false;
  std::thread poller([&] {
    watcher.poll(clock.monotonic());
    done = true;
  });
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done);
  EXPECT_FALSE((*held)->encounter);
  held.reset();
  poller.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(shared->lock()->encounter);
}

}  // namespace

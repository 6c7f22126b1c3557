/*
 * Checks the agent's Service, the state machine that signs in, checks the sign-in with the server,
 * finds the logs folder, follows the settings file and runs the live uploader, archiver,
 * character-data upload, addon upkeep, older-log uploads and set-up check. Most tests build a
 * Bench of temporary folders, a FakeClock, a local test server and a log collector, make a Service
 * from its Config, call handle() with commands and tick(), and advance the fake clock by the wait
 * each tick returns, so timings are checked without sleeping. ServiceTest reaches two of the
 * service's own steps directly. The last tests run the service on its own thread through spawn()
 * and its handle, waiting on the snapshots its callbacks deliver.
 */
#include "service/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "archive_layout.h"
#include "character_data/state.h"
#include "character_data/task.h"
#include "credentials.h"
#include "follow.h"
#include "game_layout.h"
#include "json_io.h"
#include "platform.h"
#include "service/thread.h"
#include "settings.h"
#include "testing/combat_log_writer.h"
#include "testing/env_var.h"
#include "testing/fake_clock.h"
#include "testing/laid_out.h"
#include "testing/log_collector.h"
#include "testing/processor_stand_in.h"
#include "testing/recording_browser.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "upload/protocol.h"

namespace agent::service {

// The service's own moves that these tests check one at a time.
struct ServiceTest {
  // Acts as if the server refused this token; an empty token matches no stored sign-in.
  static void refused(Service& service, std::string_view token) { service.refused(token); }
  static bool follow_settings(Service& service, settings::Settings next) {
    // Applies a whole new settings value the way a change to the settings file would.
    return service.follow_settings(std::move(next));
  }
};

namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::RecordingBrowser;
using testing_support::StandIn;
using testing_support::TempDir;

// Hands the service a browser the test keeps looking at.
class SharedBrowser final : public login::Browser {
 public:
  // The Config takes ownership of a Browser, so this wrapper shares the RecordingBrowser and the
  // test can still read what was opened.
  explicit SharedBrowser(std::shared_ptr<RecordingBrowser> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> open(std::string_view address) const override { return inner_->open(address); }

 private:
  std::shared_ptr<RecordingBrowser> inner_;
};

// With auto_approve the test server approves a sign-in by itself, so the next token poll succeeds
// without a person.
StandIn::Options approving() {
  StandIn::Options options;
  options.auto_approve = true;
  return options;
}

// Temporary folders, a stand-in service, a fake clock and the log lines.
struct Bench {
  TempDir dir;
  FakeClock clock;
  StandIn stand_in;

  // The stand-in answers 503 to matching requests, once or (times 0) always.
  void server_down(const char* method, const char* path, int times = 1) {
    testing_support::Failure down;
    down.status = 503;
    down.times = times;
    stand_in.fail(method, path, down);
  }
  // Shared with the SharedBrowser handed to each Config.
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::filesystem::path creds = dir / "creds";
  std::filesystem::path agent = dir / "agent";
  std::filesystem::path install = dir / "World of Warcraft";
  // The logs folder sits under _retail_/Logs of the install; nothing here creates it until
  // make_logs_folder.
  std::filesystem::path logs = install / "_retail_" / "Logs";
  // The finder answers with the install while this is set.
  std::shared_ptr<std::atomic<bool>> game = std::make_shared<std::atomic<bool>>(false);
  // Counts finder calls, so tests can check when and how often the service looked for the game.
  std::shared_ptr<std::atomic<int>> finds = std::make_shared<std::atomic<int>>(0);
  testing_support::LogCollector logged;

  // Only the credentials and agent folders are made; the install stays absent until a test lays it
  // out.
  explicit Bench(StandIn::Options options = {}) : stand_in(std::move(options)) {
    std::filesystem::create_directories(creds);
    std::filesystem::create_directories(agent);
  }

  Config config() {
    // Copies of the path and shared pointers are captured, so the finder stays usable for as long
    // as the Config holds it.
    auto install_folder = install;
    auto game_on = game;
    auto count = finds;
    Config config =
        Config::make(stand_in.url(), creds, agent, std::make_unique<SharedBrowser>(browser),
                     [install_folder, game_on, count]() -> wow_folder::Detected {
                       ++*count;
                       // With the game off, the finder reports one place it looked and found
                       // nothing.
                       if (!*game_on) return wow_folder::NotFound{{"/Applications/World of Warcraft"}};
                       wow_folder::Install found;
                       found.candidate = {wow_folder::Source::usual(), install_folder, install_folder / "_retail_"};
                       // Read on each call, so a logs folder made later is seen by the next look.
                       found.logs_folder_exists = std::filesystem::is_directory(install_folder / "_retail_" / "Logs");
                       return wow_folder::Found{found, {}};
                     });
    // The Config points at the Bench's clock, so the Bench must outlive any Service made from it.
    config.clock = &clock;
    config.log = logged.sink();
    return config;
  }

  std::vector<std::string> log() const { return logged.lines(); }
  int count(std::string_view line) const { return logged.count(line); }
  void clear_log() { logged.clear(); }

  // A sign-in stored as another run of the agent left it.
  std::string store_sign_in() {
    auto token = stand_in.add_token();
    // Saved under this test server's address, so a Service made afterwards loads it at start and
    // goes to check it.
    credentials::Credentials c{stand_in.url(), token, {"42", "Tester"}, "test device", 1780000000};
    EXPECT_TRUE(credentials::save_to(creds, c).has_value());
    return token;
  }

  void write_settings(const settings::Settings& s) { ASSERT_TRUE(settings::save_to(agent, s).has_value()); }
  // Dereferenced unchecked: only for tests whose settings file is readable.
  settings::Settings read_settings() const { return *settings::load_from(agent); }

  void make_logs_folder() { std::filesystem::create_directories(logs); }

  // Each GET to this path is one sign-in check.
  std::size_t me_requests() const { return stand_in.requests_to("/v1/agent/me").size(); }
};

// Builds one string of the log for failure messages.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// ---- Configuration ----------------------------------------------------------

TEST(ServiceConfig, MakeGivesTheFixedTimings) {
  // With no browser and no finder, make still fills the server, folders, a device name and every
  // fixed timing.
  Config c = Config::make("https://example.test", "/c", "/a", nullptr, nullptr);
  EXPECT_EQ(c.server, "https://example.test");
  EXPECT_EQ(c.credentials_dir, "/c");
  EXPECT_EQ(c.config_dir, "/a");
  EXPECT_FALSE(c.device_name.empty());
  struct Case {
    const char* name;
    Duration value;
    Duration expected;
  };
  // Each timing with its expected default, named so a failure says which one differs.
  const Case cases[] = {
      {"poll", c.poll, 500ms},
      {"look_again", c.look_again, 300s},
      {"recheck", c.recheck, 900s},
      {"request_timeout", c.request_timeout, 10s},
      {"recent_window", c.recent_window, 600s},
      {"stale_window", c.stale_window, 3600s},
      {"archive_interval", c.archive_interval, 300s},
      {"backfill_live_window", c.backfill_live_window, 300s},
      {"character_data_quiet", c.character_data_quiet, 5s},
      {"addon_interval", c.addon_interval, 30s},
      {"addon_retry", c.addon_retry, 600s},
  };
  for (const auto& k : cases) EXPECT_EQ(k.value, k.expected) << k.name;
  // Older logs go up in pieces of 8388608 bytes, that is 8 MiB.
  EXPECT_EQ(c.backfill_piece, 8388608u);
  EXPECT_FALSE(c.processor);
  EXPECT_EQ(c.client, http::Client::Tray);
  // The default clock is the real one, and the default log sink accepts a line and does nothing
  // visible.
  EXPECT_EQ(c.clock, &clock::real());
  ASSERT_TRUE(c.log);
  c.log("nothing happens");
}

TEST(ServiceConfig, ForThisComputerUsesTheAgentFolder) {
  TempDir dir;
  // Both folders come out as an agent folder below the folder this environment variable names.
  testing_support::EnvVar env("MORVISH_CONFIG_DIR", dir.path().string());
  auto config = Config::for_this_computer("https://example.test");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->credentials_dir, dir / "agent");
  EXPECT_EQ(config->config_dir, dir / "agent");
  EXPECT_TRUE(config->browser);
  EXPECT_TRUE(config->find);

  // A credentials error wrapped in a SetupError shows the same text as the credentials error
  // alone.
  SetupError error{SetupError::Credentials{credentials::CredentialsError::NoConfigFolder{}}};
  EXPECT_EQ(error.display(), credentials::CredentialsError(credentials::CredentialsError::NoConfigFolder{}).display());
}

// ---- Snapshot rules -----------------------------------------------------------

TEST(ServiceSnapshot, ProblemsWinInTheirOrder) {
  // first_problem takes the first filled slot in order: sign-out, check, settings, a text slot,
  // addon, then another text slot. Text slots come out as Problem::other.
  const auto sign_out = Problem::site_not_told("a");
  const auto check = Problem::offline("b");
  const auto settings = Problem::other("c");
  const auto addon = Problem::other("e");
  struct Case {
    ProblemSlots slots;
    std::optional<Problem> shown;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{sign_out, check, settings, "d", addon, "f"}, sign_out},
      {{std::nullopt, check, settings, "d", addon, "f"}, check},
      {{std::nullopt, std::nullopt, settings, "d", addon, "f"}, settings},
      {{std::nullopt, std::nullopt, std::nullopt, "d", addon, "f"}, Problem::other("d")},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, addon, "f"}, addon},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "f"}, Problem::other("f")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(first_problem(cases[i].slots), cases[i].shown) << i;
}

TEST(ServiceSnapshot, UploadStatesInTheirOrder) {
  const upload::CurrentFile file{"/logs/WoWCombatLog.txt", "WoWCombatLog.txt", 300, false};
  const upload::CurrentFile skipped_empty{"/logs/a.txt", "a.txt", 0, true};
  const upload::CurrentFile skipped_held{"/logs/a.txt", "a.txt", 12, true};
  struct Case {
    UploadFacts facts;
    Upload shown;
  };
  // Off wins over everything; without the second fact the upload only waits. An error shows as
  // Trouble; otherwise the current file is Active unless it was skipped while empty, when it
  // waits. A skipped file with bytes in it still shows Active.
  const Case cases[] = {
      {{false, true, "boom", file}, Upload{Upload::Off{}}},
      {{true, false, std::nullopt, std::nullopt}, Upload{Upload::Waiting{}}},
      {{true, true, "boom", file}, Upload{Upload::Trouble{"boom"}}},
      {{true, true, std::nullopt, file}, Upload{Upload::Active{"WoWCombatLog.txt", 300}}},
      {{true, true, std::nullopt, skipped_empty}, Upload{Upload::Waiting{}}},
      {{true, true, std::nullopt, skipped_held}, Upload{Upload::Active{"a.txt", 12}}},
      {{true, true, std::nullopt, std::nullopt}, Upload{Upload::Waiting{}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(upload_state(cases[i].facts), cases[i].shown) << i;
}

TEST(ServiceSnapshot, KeystoneAndBossCountForSixHundredSecondsOfSilence) {
  // The last data came at 1000 s, with a keystone run and an encounter under way, and unclear for
  // the first 100 s after it.
  const Instant t0 = Instant(1000s);
  activity::Tracker tracker;
  tracker.last_data = t0;
  tracker.run = activity::Run{"2441", false};
  tracker.encounter = true;
  tracker.unclear_until = t0 + 100s;
  struct Case {
    clock::Monotonic::duration after;
    bool counts;
    bool unclear;
  };
  const Case cases[] = {
      {0s, true, true},        {99999ms, true, true}, {100s, true, false},
      {599900ms, true, false}, {600s, false, false},  {-5s, true, true},  // data stamped after now counts as fresh
  };
  for (const auto& c : cases) {
    // The third argument is passed as true here, and every case expects idle; the empty tracker
    // below, given false, shows nothing at all.
    auto a = activity_of(tracker, t0 + c.after, true);
    EXPECT_EQ(a.keystone, c.counts) << c.after.count();
    EXPECT_EQ(a.boss, c.counts) << c.after.count();
    EXPECT_EQ(a.unclear, c.unclear) << c.after.count();
    EXPECT_TRUE(a.idle);
  }
  activity::Tracker empty;
  EXPECT_EQ(activity_of(empty, t0, false), (Activity{false, false, false, false}));
}

TEST(ServiceSnapshot, AddonOfferFollowsTheSettings) {
  struct Case {
    bool declined;
    std::optional<settings::AddonConsent> consent;
    AddonOffer offer;
  };
  // A decline shows Declined; a consent with no withdrawal date shows Offered; one with a
  // withdrawal date shows Withdrawn; with neither the addon is still offered.
  const Case cases[] = {
      {false, std::nullopt, AddonOffer::Offered},
      {true, settings::AddonConsent{2, "2026-01-01", std::nullopt}, AddonOffer::Declined},
      {false, settings::AddonConsent{2, "2026-01-01", std::nullopt}, AddonOffer::Offered},
      {false, settings::AddonConsent{2, "2026-01-01", "2026-02-01"}, AddonOffer::Withdrawn},
  };
  for (const auto& c : cases) {
    // A fresh Bench per case, so one case's settings file doesn't carry into the next.
    Bench bench;
    settings::Settings s;
    s.addon_declined = c.declined;
    s.addon_consent = c.consent;
    bench.write_settings(s);
    Service service(bench.config());
    EXPECT_EQ(service.snapshot().addon_offer, c.offer);
  }
}

// ---- Sign-in ------------------------------------------------------------------

TEST(Service, SignInIsApprovedStoredAndCheckedInOneTick) {
  Bench bench(approving());
  Service service(bench.config());
  // With nothing stored the service starts signed out.
  EXPECT_TRUE(service.snapshot().account.is<Account::SignedOut>());

  service.handle(Command::SignIn{});
  EXPECT_EQ(bench.log().back(), "signing in: approve it in the browser");
  const auto first = service.snapshot();
  // After SignIn the account is Pending with the server's code, and the browser was asked to open
  // the pending approval address once.
  auto pending = first.account.get_if<Account::Pending>();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->code, *bench.stand_in.last_user_code());
  EXPECT_EQ(bench.browser->opened(), std::vector<std::string>{pending->url});

  // A second SignIn while pending does nothing.
  service.handle(Command::SignIn{});
  // Only one login request, so the second SignIn started nothing new.
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/login").size(), 1u);

  bench.clear_log();
  // One tick polls the token, stores the approved sign-in and checks it with the server.
  service.tick();
  EXPECT_EQ(bench.count("signed in as Tester"), 1) << joined(bench.log());
  EXPECT_EQ(bench.me_requests(), 1u) << "checked with the server in the same tick";
  auto snapshot = service.snapshot();
  EXPECT_EQ(snapshot.account, (Account{Account::SignedIn{"Tester", true}}));
  // Without an address from the check, the live page is the server address plus /live.
  EXPECT_EQ(snapshot.dashboard_url, bench.stand_in.url() + "/live");
  EXPECT_FALSE(snapshot.problem);
  // The approved sign-in was written to the credentials folder and reads back with its display
  // name.
  auto stored = credentials::load_from(bench.creds, bench.stand_in.url());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->user.display_name, "Tester");
}

TEST(Service, RefusedAndFailedSignInsShowTheirReason) {
  Bench bench;
  // The test server now denies sign-ins, so the first token poll ends the sign-in as denied.
  bench.stand_in.set_refuse_sign_ins(true);
  Service service(bench.config());
  service.handle(Command::SignIn{});
  service.tick();
  EXPECT_EQ(bench.log().back(), "Sign-in denied");
  // The denial is kept as the reason while signed out.
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{SignedOutWhy::denied()}}));

  // After a denial a new sign-in can start.
  bench.stand_in.set_refuse_sign_ins(false);
  service.handle(Command::SignIn{});
  EXPECT_TRUE(service.snapshot().account.is<Account::Pending>());
  // Cancelling logs a line and leaves no reason behind.
  service.handle(Command::CancelSignIn{});
  EXPECT_EQ(bench.log().back(), "sign-in cancelled");
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{}}));

  // A 403 on the login start carries its detail in the body; that text must reach both the log
  // line and the shown reason.
  testing_support::Failure failure;
  failure.status = 403;
  failure.body = R"({"detail":"no more devices"})";
  bench.stand_in.fail("POST", "/v1/agent/login", failure);
  service.handle(Command::SignIn{});
  const auto line = bench.log().back();
  EXPECT_TRUE(line.starts_with("couldn't start signing in: ")) << line;
  EXPECT_NE(line.find("no more devices"), std::string::npos) << line;
  const auto after = service.snapshot();
  auto account = after.account.get_if<Account::SignedOut>();
  ASSERT_TRUE(account && account->why);
  // The shown reason is the log's reason with a different lead-in.
  EXPECT_EQ(account->why->display(),
            "Couldn't sign in: " + line.substr(std::string("couldn't start signing in: ").size()));
}

TEST(Service, AnApprovalPageThatDoesntOpenIsLoggedAndCanBeOpenedAgain) {
  Bench bench;
  // The recording browser now fails each open with this text, until given std::nullopt.
  bench.browser->refuse("no browser here");
  Service service(bench.config());
  service.handle(Command::SignIn{});
  EXPECT_EQ(bench.count("signing in: the approval page didn't open (no browser here)"), 1);
  // OpenApproval asks the browser again and logs its failure; a successful open below adds no
  // line.
  service.handle(Command::OpenApproval{});
  EXPECT_EQ(bench.count("couldn't open the approval page: no browser here"), 1);
  EXPECT_EQ(bench.browser->opened().size(), 2u);
  bench.browser->refuse(std::nullopt);
  auto before = bench.log().size();
  service.handle(Command::OpenApproval{});
  EXPECT_EQ(bench.log().size(), before);
  EXPECT_EQ(bench.browser->opened().size(), 3u);
}

// Without a browser the sign-in is finished by hand: the log says where to
// approve it, when it began and each time the page fails to open again. An
// address that isn't a web address is never offered.
TEST(Service, AnApprovalPageThatDoesntOpenLeavesItsAddressInTheLog) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // the browser's
    std::optional<std::string> address;  // the server's approval address, when not its own
    bool logged;                         // the address is logged
  };
  const Case cases[] = {
      {"no browser", "no browser here", std::nullopt, true},
      {"a browser", std::nullopt, std::nullopt, false},
      {"not a web address", std::nullopt, "morvish://approve?user_code=ABCD-EFGH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    // A 200 answer replacing the login start, with an approval address of a non-web scheme.
    if (c.address) {
      testing_support::Failure answer;
      answer.status = 200;
      answer.body = json_io::Json{
          {"device_code", "device"},
          {"user_code", "ABCD-EFGH"},
          {"verification_uri", "morvish://approve"},
          {"verification_uri_complete", *c.address},
          {"expires_in", 900},
          {"interval",
           5}}.dump();
      bench.stand_in.fail("POST", "/v1/agent/login", answer);
    }
    bench.browser->refuse(c.refusal);
    Service service(bench.config());
    service.handle(Command::SignIn{});
    const auto snapshot = service.snapshot();
    const auto* pending = snapshot.account.get_if<Account::Pending>();
    ASSERT_TRUE(pending) << joined(bench.log());
    // The hand-off line a user follows when no browser opened.
    const std::string line =
        fmt::format("signing in: open {} in a browser to approve it (code {})", pending->url, pending->code);
    auto log = bench.log();
    ASSERT_FALSE(log.empty());
    // The address line ends the log only when the browser failed; with a browser, or a non-web
    // address, it never appears.
    EXPECT_EQ(log.back() == line, c.logged) << joined(log);
    if (c.logged) {
      ASSERT_GE(log.size(), 2u);
      // In the failing case the browser's failure is logged just before the address.
      EXPECT_EQ(log[log.size() - 2], "signing in: the approval page didn't open (no browser here)");
    }

    bench.clear_log();
    service.handle(Command::OpenApproval{});
    if (c.logged) {
      EXPECT_EQ(bench.log(), (std::vector<std::string>{"couldn't open the approval page: no browser here", line}));
    }
    // After OpenApproval the address is logged once more only in the failing case, and never
    // otherwise.
    EXPECT_EQ(bench.count(line), 0 + c.logged) << joined(bench.log());
  }
}

// The sign-in check while the server can't be reached: checks at 0, 1, 3,
// 7, 15, 31, 63 and 123 s, then every 60 s.
TEST(Service, TheCheckBacksOffWhileTheServerIsUnreachable) {
  Bench bench;
  bench.store_sign_in();
  // times 0 makes every check fail, so the back-off runs to its ceiling.
  bench.server_down("GET", "/v1/agent/me", 0);

  // At start the stored sign-in is Checking.
  Service service(bench.config());
  EXPECT_TRUE(service.snapshot().account.is<Account::Checking>());
  const auto start = bench.clock.monotonic();
  std::vector<long> checks;
  std::size_t seen = 0;
  // Up to 250 s of fake time, with a cap on ticks so a loop that never advances still ends.
  for (int i = 0; i < 200 && bench.clock.monotonic() - start <= 250s; ++i) {
    auto wait = service.tick();
    if (bench.me_requests() > seen) {
      seen = bench.me_requests();
      checks.push_back(std::chrono::duration_cast<std::chrono::seconds>(bench.clock.monotonic() - start).count());
    }
    // After the first failed check the stored sign-in is used anyway: signed in but not confirmed,
    // with an Offline problem.
    if (i == 0) {
      auto log = bench.log();
      EXPECT_NE(std::find_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.starts_with("signed in as Tester (not checked: "); }),
                log.end())
          << joined(log);
      auto snapshot = service.snapshot();
      EXPECT_EQ(snapshot.account, (Account{Account::SignedIn{"Tester", false}}));
      ASSERT_TRUE(snapshot.problem);
      EXPECT_TRUE(snapshot.problem->is<Problem::Offline>());
    }
    // No wait exceeds 60 s, so each check time lands where the clock stops.
    EXPECT_LE(wait, 60s);
    bench.clock.advance(wait);
  }
  // The gaps double from 1 s (1, 2, 4, 8, 16, 32) and the next, 64 s, is held to 60 s: 63 + 60 =
  // 123, then 183 and 243.
  EXPECT_EQ(checks, (std::vector<long>{0, 1, 3, 7, 15, 31, 63, 123, 183, 243}));

  // The server answers again: the problem goes and the next check is 900 s on.
  bench.stand_in.clear_failures();
  bench.clear_log();
  for (int i = 0; i < 100; ++i) {
    auto wait = service.tick();
    if (bench.me_requests() > seen) break;
    bench.clock.advance(wait);
  }
  EXPECT_EQ(bench.count("signed in as Tester"), 1) << joined(bench.log());
  auto snapshot = service.snapshot();
  EXPECT_EQ(snapshot.account, (Account{Account::SignedIn{"Tester", true}}));
  EXPECT_FALSE(snapshot.problem);
  const auto* signed_in = service.state().get_if<State::SignedIn>();
  ASSERT_TRUE(signed_in);
  // After a success the next check is the 900 s recheck away.
  EXPECT_GE(signed_in->next_check - bench.clock.monotonic(), 899s);
}

TEST(Service, ARefusedTokenSignsOutUnlessANewerOneIsKept) {
  Bench bench;
  auto token = bench.store_sign_in();
  // The token is revoked on the server, so the first check is refused.
  bench.stand_in.revoke(token);
  Service service(bench.config());
  service.tick();
  EXPECT_EQ(bench.log().back(), "the sign-in was ended on the site: signed out");
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{SignedOutWhy::ended()}}));
  // The refused sign-in's file is deleted, so loading gives an empty value.
  EXPECT_FALSE(*credentials::load_from(bench.creds, bench.stand_in.url())) << "the refused sign-in is deleted";

  // An empty token with a sign-in stored: the stored one is newer.
  bench.store_sign_in();
  // The stored sign-in doesn't match the refused empty token, so it counts as newer and is checked
  // instead of signing out.
  ServiceTest::refused(service, "");
  EXPECT_EQ(bench.log().back(), "the sign-in was refused, but a newer one is kept here: checking it");
  EXPECT_TRUE(service.state().is<State::Checking>());
  EXPECT_TRUE(service.snapshot().account.is<Account::Checking>());
  // The stored sign-in is valid, so one tick confirms it.
  service.tick();
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedIn{"Tester", true}}));
}

TEST(Service, SignOutTellsTheServerAndSaysWhenItCouldnt) {
  Bench bench;
  bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.state().is<State::SignedIn>());
  service.handle(Command::SignOut{});
  EXPECT_EQ(bench.log().back(), "signed out (was Tester)");
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{}}));
  EXPECT_FALSE(service.snapshot().problem);
  // Signing out tells the server once.
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/logout").size(), 1u);

  // Signed out already: nothing.
  service.handle(Command::SignOut{});
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/logout").size(), 1u);

  // A fresh stored sign-in is picked up and confirmed, then the logout request fails once.
  bench.store_sign_in();
  ServiceTest::refused(service, "");
  service.tick();
  bench.server_down("POST", "/v1/agent/logout");
  service.handle(Command::SignOut{});
  const auto line = bench.log().back();
  // Signed out here all the same, with a SiteNotTold problem, and the stored sign-in deleted.
  EXPECT_TRUE(line.starts_with("signed out here (was Tester), but the server couldn't be told: ")) << line;
  auto problem = service.snapshot().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->is<Problem::SiteNotTold>());
  EXPECT_FALSE(*credentials::load_from(bench.creds, bench.stand_in.url()));

  // A sign-in under way ends without a line and without a request.
  service.handle(Command::SignIn{});
  auto lines = bench.log().size();
  service.handle(Command::SignOut{});
  EXPECT_EQ(bench.log().size(), lines);
  EXPECT_TRUE(service.state().is<State::SignedOut>());
}

// ---- The wait -----------------------------------------------------------------

// Runs the service for a while of fake time, moving the clock by each wait.
std::vector<Duration> waits_over(Service& service, FakeClock& clock, Duration span) {
  std::vector<Duration> waits;
  const auto start = clock.monotonic();
  // The 10000-tick cap ends the loop if the service spins on zero waits.
  while (clock.monotonic() - start < span && waits.size() < 10000) {
    auto wait = service.tick();
    waits.push_back(wait);
    clock.advance(wait);
  }
  return waits;
}

TEST(Service, NeverSpinsWithoutAFolderWithArchivingOnOrWithTheServerDown) {
  {
    // Signed out, no game: the addon refresh every 30 s, the look every 300 s.
    Bench bench;
    Service service(bench.config());
    auto waits = waits_over(service, bench.clock, 900s);
    // 900 s at about 30 s a wait makes 30 ticks, plus the first, so at most 32.
    EXPECT_LE(waits.size(), 32u) << waits.size();
    // The first wait is skipped: the first tick may follow start-up work.
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i], 29s) << i;
    // Three looks: at start, 300 s and 600 s; the run ends before 900 s.
    EXPECT_EQ(*bench.finds, 3) << "found at start, then at 300 and 600 s";
    EXPECT_EQ(bench.count("World of Warcraft not found"), 1) << "logged when the result changed only";
  }
  {
    // Archiving on, but no folder to archive.
    Bench bench;
    settings::Settings s;
    s.archive_after_minutes = 720;
    bench.write_settings(s);
    Service service(bench.config());
    ASSERT_TRUE(service.archiver());
    auto waits = waits_over(service, bench.clock, 600s);
    // 600 s at about 30 s a wait gives about 20 ticks; at most 22.
    EXPECT_LE(waits.size(), 22u);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i], 29s) << i;
  }
  {
    // Signed in, no game, the server down: the check's back-off sets the pace.
    Bench bench;
    bench.store_sign_in();
    // Every method on every path under /v1 fails on every try.
    bench.server_down("*", "/v1/*", 0);
    Service service(bench.config());
    auto waits = waits_over(service, bench.clock, 600s);
    EXPECT_LE(waits.size(), 40u);
    // The back-off is capped at 60 s, so no wait is longer.
    for (auto w : waits) EXPECT_LE(w, 60s);
  }
}

TEST(Service, AfterQuitTheTickDoesNothingAndCommandsAreDropped) {
  Bench bench(approving());
  Service service(bench.config());
  service.handle(Command::SignIn{});
  // Quit ends the pending sign-in and logs one line.
  service.handle(Command::Quit{});
  EXPECT_EQ(bench.log().back(), "quitting");
  EXPECT_TRUE(service.quitting());
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{}})) << "the sign-in under way ends";
  auto lines = bench.log().size();
  // After Quit, commands are dropped: nothing logged, the settings file not changed.
  service.handle(Command::SetUploading{false});
  service.handle(Command::Quit{});
  // A tick after Quit does nothing and asks for the 60 s wait, and no token poll is made.
  EXPECT_EQ(service.tick(), 60s);
  EXPECT_EQ(bench.log().size(), lines);
  EXPECT_FALSE(bench.read_settings().upload_paused);
  EXPECT_TRUE(bench.stand_in.requests_to("/v1/agent/token").empty());
}

// ---- The folder ---------------------------------------------------------------

TEST(Service, TheFolderIsFoundAndListedAgainUntilTheFirstLog) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  Service service(bench.config());
  // A found folder is logged with how it was found.
  EXPECT_EQ(bench.log().front(), "logs folder: " + bench.logs.string() + " (found: a usual install folder)");
  EXPECT_EQ(service.snapshot().folder, (Folder{Folder::NoLogsYet{bench.logs, wow_folder::Source::usual()}}));
  // No further look is planned once the folder is found.
  EXPECT_FALSE(service.look_again_at());
  EXPECT_FALSE(service.snapshot().activity);

  // The first tick starts the activity watcher on the folder, before any log exists.
  service.tick();
  ASSERT_TRUE(service.watcher());
  auto activity = service.snapshot().activity;
  ASSERT_TRUE(activity) << "the activity watcher follows the folder";
  EXPECT_TRUE(activity->idle);
  // A new combat log file with one version line.
  testing_support::write_file(bench.logs / "WoWCombatLog-121226_101010.txt",
                              "1/1 00:00:00.000  COMBAT_LOG_VERSION,22\n");
  service.tick();
  // The folder is rescanned every poll (500 ms), so a tick at the same instant still shows no
  // logs.
  EXPECT_TRUE(service.snapshot().folder.is<Folder::NoLogsYet>()) << "the rescan comes 0.5 s on";
  bench.clock.advance(500ms);
  service.tick();
  EXPECT_EQ(service.snapshot().folder, (Folder{Folder::Logs{bench.logs, wow_folder::Source::usual()}}));
}

TEST(Service, ASavedFolderIsUsedAsItIs) {
  Bench bench;
  settings::Settings s;
  // A saved folder that doesn't exist on disk.
  s.logs_folder = bench.dir / "nowhere" / "Logs";
  bench.write_settings(s);
  Service service(bench.config());
  // A saved folder is used as it is, shown with no source, without calling the finder or planning
  // a look.
  EXPECT_EQ(service.snapshot().folder, (Folder{Folder::NoLogsYet{*s.logs_folder, std::nullopt}}));
  EXPECT_EQ(*bench.finds, 0);
  EXPECT_FALSE(service.look_again_at());
  EXPECT_EQ(bench.count("World of Warcraft not found"), 0);
  EXPECT_EQ(bench.count("logs folder: " + s.logs_folder->string() + " (saved)"), 1);

  // Forgetting it finds the game's folder.
  *bench.game = true;
  // FindAutomatically removes the saved folder from the file; following that change makes the one
  // call to the finder.
  service.handle(Command::FindAutomatically{});
  EXPECT_EQ(*bench.finds, 1) << "looked once, through following the settings";
  EXPECT_FALSE(bench.read_settings().logs_folder);
  EXPECT_EQ(service.snapshot().folder, (Folder{Folder::NoLogsYet{bench.logs, wow_folder::Source::usual()}}));

  // The same folder saved by the user: logged again, the path didn't change.
  service.handle(Command::SetLogsFolder{bench.logs});
  EXPECT_EQ(bench.log().back(), "logs folder: " + bench.logs.string() + " (saved)");
  EXPECT_EQ(bench.read_settings().logs_folder, bench.logs);

  // Outside _retail_ there is no AddOns folder for the addon.
  service.handle(Command::SetLogsFolder{bench.dir / "elsewhere"});
  service.handle(Command::InstallAddon{});
  EXPECT_EQ(bench.log().back(), "no game folder to install the logging addon in");
  EXPECT_FALSE(bench.read_settings().addon_consent);
}

// ---- Settings -----------------------------------------------------------------

TEST(Service, SettingsCommandsChangeOneFieldOfTheFileAsItIsNow) {
  Bench bench;
  settings::Settings s;
  s.archive_after_minutes = 1440;
  // An unknown key kept in the file; every write must keep it.
  s.other["kept"] = "by another program";
  bench.write_settings(s);
  Service service(bench.config());

  // Another program changes a setting meanwhile: it survives.
  auto file = bench.read_settings();
  file.setup_check = true;
  bench.write_settings(file);

  struct Case {
    Command command;
    const char* line;
    std::function<void(const settings::Settings&)> check;
  };
  std::vector<Case> cases;
  // Turning archiving on keeps the saved 1440 minutes; turning it off clears them; on again with
  // none saved gives 720.
  cases.push_back({Command::SetArchiving{true}, "archiving old logs turned on",
                   [](const settings::Settings& s) { EXPECT_EQ(s.archive_after_minutes, 1440u); }});
  cases.push_back({Command::SetArchiving{false}, "archiving old logs turned off",
                   [](const settings::Settings& s) { EXPECT_FALSE(s.archive_after_minutes); }});
  cases.push_back({Command::SetArchiving{true}, "archiving old logs turned on",
                   [](const settings::Settings& s) { EXPECT_EQ(s.archive_after_minutes, 720u); }});
  cases.push_back({Command::SetCharacterData{false}, "sharing character data turned off",
                   [](const settings::Settings& s) { EXPECT_EQ(s.share_character_data, false); }});
  cases.push_back({Command::SetSetupCheck{false}, "setup check turned off",
                   [](const settings::Settings& s) { EXPECT_FALSE(s.setup_check); }});
  cases.push_back({Command::SetUploading{false}, "uploading turned off",
                   [](const settings::Settings& s) { EXPECT_TRUE(s.upload_paused); }});
  cases.push_back({Command::SetUploading{true}, "uploading turned on",
                   [](const settings::Settings& s) { EXPECT_FALSE(s.upload_paused); }});
  cases.push_back({Command::DeclineAddon{}, "logging addon: no thanks (the menu stops recommending it)",
                   [](const settings::Settings& s) { EXPECT_TRUE(s.addon_declined); }});
  for (auto& c : cases) {
    service.handle(c.command);
    EXPECT_EQ(bench.log().back(), c.line);
    auto now = bench.read_settings();
    c.check(now);
    // The settings in force equal the file after each command.
    EXPECT_EQ(now, service.settings());
    EXPECT_EQ(now.other.at("kept"), "by another program");
  }
  // The other program's setup_check survived until SetSetupCheck turned it off.
  EXPECT_TRUE(bench.read_settings().setup_check == false);

  auto lines = bench.log().size();
  // Welcomed writes its flag without a log line or a problem.
  service.handle(Command::Welcomed{});
  EXPECT_EQ(bench.log().size(), lines) << "Welcomed logs nothing";
  EXPECT_TRUE(bench.read_settings().welcomed);
  EXPECT_FALSE(service.snapshot().problem);
}

TEST(Service, ArchiverFollowsTheMinutes) {
  Bench bench;
  Service service(bench.config());
  EXPECT_FALSE(service.archiver());
  settings::Settings s = service.settings();
  s.archive_after_minutes = 720;
  ServiceTest::follow_settings(service, s);
  const auto* first = service.archiver();
  ASSERT_TRUE(first);
  // The minimum age is the minutes times 60 s; two logs a pass, one pass every 300 s.
  EXPECT_EQ(first->rules().min_age, 720 * 60s);
  EXPECT_EQ(first->rules().per_pass, 2u);
  EXPECT_EQ(first->interval(), 300s);
  ServiceTest::follow_settings(service, s);
  // Equal minutes keep the same archiver object, compared by address.
  EXPECT_EQ(service.archiver(), first) << "the same minutes keep it";
  s.archive_after_minutes = 60;
  ServiceTest::follow_settings(service, s);
  ASSERT_TRUE(service.archiver());
  EXPECT_EQ(service.archiver()->rules().min_age, 3600s);
  // The largest uint64 minutes saturates to the largest seconds count instead of overflowing.
  s.archive_after_minutes = std::numeric_limits<std::uint64_t>::max();
  ServiceTest::follow_settings(service, s);
  EXPECT_EQ(service.archiver()->rules().min_age, std::chrono::seconds::max()) << "saturated";
  // No minutes removes the archiver.
  s.archive_after_minutes.reset();
  ServiceTest::follow_settings(service, s);
  EXPECT_FALSE(service.archiver());
}

TEST(Service, ArchivingOnArchivesTheFullyUploadedOldLogs) {
  Bench bench;
  archive_tests::LogsLayout layout;
  // The uploads list in the agent folder marks which logs went up whole; not_uploaded is laid out
  // as not uploaded.
  layout.names = bench.agent / "uploads.json";
  const auto first = layout.add_log("WoWCombatLog-121201_200000.txt", testing_support::short_combat_log(), 4h);
  const auto refused = layout.add_log("WoWCombatLog-121202_200000.txt", std::string(4000, 'r'), 3h);
  const auto second = layout.add_log("WoWCombatLog-121203_200000.txt", std::string(3000, 's'), 2h);
  const auto not_uploaded = layout.add_log("WoWCombatLog-121204_200000.txt", "not uploaded\n", 2h, false);
  layout.add_log("WoWCombatLog-121205_200000.txt", "the newest\n", 1h);
  std::filesystem::create_directories(layout.folder);
  // A different file already at refused's archive path, so archiving it must fail and leave both
  // alone.
  testing_support::write_file(layout.archive_of(refused), "not a copy of it");
  // Ages are measured from the layout's time.
  bench.clock.set_system(layout.now);
  settings::Settings s;
  s.logs_folder = layout.logs;
  s.archive_after_minutes = 60;
  bench.write_settings(s);
  Service service(bench.config());

  // Each pass runs on its own thread; the ticks collect it.
  auto run_pass = [&] {
    service.tick();
    ASSERT_TRUE(service.archiver() && service.archiver()->pass_running());
    for (int i = 0; i < 5000 && service.archiver()->pass_running(); ++i) {
      std::this_thread::sleep_for(1ms);
      service.tick();
    }
    ASSERT_FALSE(service.archiver()->pass_running());
    bench.clock.advance(300s);
  };
  run_pass();
  EXPECT_FALSE(std::filesystem::exists(first));
  // Sizes round up to whole KB: (size + 1023) / 1024, so 1 byte shows as 1 KB and 1025 bytes as 2
  // KB.
  auto kb = [](const std::filesystem::path& file) {
    return std::to_string((std::filesystem::file_size(file) + 1023) / 1024);
  };
  const auto first_kb = std::to_string((testing_support::short_combat_log().size() + 1023) / 1024);
  EXPECT_EQ(bench.count("archived " + first.string() + " into " + layout.archive_of(first).string() + " (" + first_kb +
                        " KB, " + kb(layout.archive_of(first)) + " KB compressed)"),
            1);
  const std::string failed =
      layout.archive_of(refused).string() + " is already there and isn't a copy of it (left alone)";
  EXPECT_EQ(bench.count("couldn't archive " + refused.string() + ": " + failed + "; trying again later"), 1);
  // The first failure is logged but isn't yet a problem.
  EXPECT_TRUE(service.snapshot().archiving);
  EXPECT_FALSE(service.snapshot().problem);

  // The second pass archives second; the compressed copy must unpack to its exact bytes.
  run_pass();
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_TRUE(archive_tests::gunzip(layout.archive_of(second)) == std::string(3000, 's'));
  EXPECT_FALSE(service.snapshot().problem) << "twice isn't a problem yet";
  run_pass();
  // On the third failure the problem shows, naming the file without its folder, while the log line
  // stays at one.
  EXPECT_EQ(service.snapshot().problem, Problem::other("couldn't archive WoWCombatLog-121202_200000.txt: " + failed));
  EXPECT_EQ(bench.count("couldn't archive " + refused.string() + ": " + failed + "; trying again later"), 1)
      << "logged once";
  // The refused and the not-uploaded logs are still there.
  EXPECT_TRUE(std::filesystem::exists(refused));
  EXPECT_TRUE(std::filesystem::exists(not_uploaded));
}

TEST(Service, UnreadableSettingsAreReplacedByAChangeButOnlyReportedByARead) {
  Bench bench;
  Service service(bench.config());
  // A folder where the file should be: it can be neither read nor replaced.
  std::filesystem::create_directories(bench.agent / "settings.json" / "x");

  service.handle(Command::LookAgain{});
  service.handle(Command::LookAgain{});
  auto log = bench.log();
  auto reads = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("can't read the settings (") &&
           l.ends_with("): uploading stays on until they're fixed or replaced");
  });
  // Two reads of the same unreadable file log the reason once, and it shows as a problem.
  EXPECT_EQ(reads, 1) << joined(log);
  EXPECT_TRUE(service.snapshot().problem);

  service.handle(Command::SetUploading{false});
  log = bench.log();
  // A change writes a replacement: its intent is logged, then the failed save, while the change
  // stays in force in memory.
  EXPECT_TRUE(log[log.size() - 2].starts_with("replacing the unreadable settings (")) << joined(log);
  EXPECT_TRUE(log[log.size() - 2].ends_with("), with uploading on and the folder as they were"));
  EXPECT_TRUE(log.back().starts_with("couldn't save the settings: ")) << joined(log);
  EXPECT_TRUE(service.settings().upload_paused) << "in force all the same";
  auto problem = service.snapshot().problem;
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->is<Problem::Other>());

  // Once the file can be written the problem clears.
  std::filesystem::remove_all(bench.agent / "settings.json");
  service.handle(Command::SetUploading{true});
  EXPECT_FALSE(service.snapshot().problem);
  EXPECT_FALSE(bench.read_settings().upload_paused);
}

// ---- Character data -------------------------------------------------------------

// Signed in, sharing character data, with a game whose account saved the
// addon's record.
struct Sharing : Bench {
  // The addon's saved record for one account folder, ACCT, under the install.
  std::filesystem::path record = install / "_retail_" / "WTF" / "Account" / "ACCT" / "SavedVariables" / "Morvish.lua";
  int saves = 0;

  explicit Sharing(StandIn::Options options = {}) : Bench(std::move(options)) {
    *game = true;
    make_logs_folder();
    settings::Settings s;
    s.share_character_data = true;
    write_settings(s);
  }
  // Each save moves the file's time one second later than the last, so every save looks changed
  // even when written in the same instant.
  void save(std::string_view content) {
    std::filesystem::create_directories(record.parent_path());
    testing_support::write_file(record, content);
    std::filesystem::last_write_time(record,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++saves));
  }
  // Ticks until the upload under way has ended and was collected.
  void finish_upload(Service& service) {
    ASSERT_TRUE(service.character_data().uploading());
    for (int i = 0; i < 20000 && service.character_data().uploading(); ++i) {
      auto wait = service.tick();
      if (!service.character_data().uploading()) break;
      EXPECT_LE(wait, 200ms) << "the service looks at the upload every 200 ms";
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(service.character_data().uploading());
  }
  // The state file's id for ACCT, which names the record on the server.
  std::string id() const { return character_data::State::load(agent)->ids.at("ACCT"); }
  // The log's rescans and the live upload's steps far apart, so that the
  // character data's own deadlines set the service's waits.
  Config quiet_config() {
    auto c = config();
    c.poll = 3600s;
    return c;
  }
};

TEST(Service, SharedCharacterDataIsUploadedAfterEachSave) {
  Sharing bench;
  bench.store_sign_in();
  bench.save("MorvishDB = {}\n");
  Service service(bench.quiet_config());
  auto wait = service.tick();
  ASSERT_TRUE(service.state().is<State::SignedIn>());
  // The first tick sees the file and waits the 5 s quiet time before sending it.
  EXPECT_EQ(wait, 5s) << "the quiet time after the file was first seen";
  auto cd = service.snapshot().character_data;
  ASSERT_TRUE(cd);
  // Nothing sent yet, no problem, one file watched, sharing on.
  EXPECT_EQ(*cd, (character_data::Status{std::nullopt, std::nullopt, 1, true}));

  bench.clock.advance(5s);
  service.tick();
  bench.finish_upload(service);
  EXPECT_EQ(bench.stand_in.character_data(bench.id()), "MorvishDB = {}\n");
  // The line shows the first 8 characters of the id and of the SHA-256; the content is 15 bytes
  // with its newline.
  EXPECT_EQ(
      bench.count(fmt::format("character data sent: account file {} (15 bytes, sha256 {})", bench.id().substr(0, 8),
                              character_data::sha256_hex("MorvishDB = {}\n").substr(0, 8))),
      1)
      << joined(bench.log());
  cd = service.snapshot().character_data;
  EXPECT_TRUE(cd->last_sent);
  EXPECT_FALSE(cd->problem);

  // The next save is seen at the next look (with the addon's refresh) and
  // sent after the quiet time.
  bench.save("MorvishDB = {[\"version\"] = 1}\n");
  // The next look comes with the 30 s addon refresh; 5 s of it already passed during the first
  // upload, so 25 s remain.
  EXPECT_EQ(service.tick(), 30s - 5s);
  bench.clock.advance(25s);
  // The change is seen and the quiet time starts again.
  EXPECT_EQ(service.tick(), 5s);
  bench.clock.advance(5s);
  service.tick();
  bench.finish_upload(service);
  EXPECT_EQ(bench.stand_in.character_data(bench.id()), "MorvishDB = {[\"version\"] = 1}\n");

  // Turned off: nothing is watched.
  service.handle(Command::SetCharacterData{false});
  service.tick();
  EXPECT_EQ(service.snapshot().character_data, (character_data::Status{std::nullopt, std::nullopt, 0, false}));
}

TEST(Service, ACharacterDataRefusalSignsOutOnlyTheSignInItWasSentWith) {
  Sharing bench(approving());
  const auto first = bench.store_sign_in();
  bench.save("MorvishDB = {}\n");
  // The upload is answered late, with the sign-in refused.
  testing_support::Failure refused;
  refused.status = 401;
  refused.delay = 3s;
  bench.stand_in.fail("PUT", "/v1/agent/character-data/*", refused);

  Service service(bench.quiet_config());
  service.tick();
  bench.clock.advance(5s);
  service.tick();
  ASSERT_TRUE(service.character_data().uploading());

  // Signed out and in again, as someone may while it is sent.
  service.handle(Command::SignOut{});
  service.handle(Command::SignIn{});
  service.tick();
  const auto* signed_in = service.state().get_if<State::SignedIn>();
  ASSERT_TRUE(signed_in);
  const auto second = signed_in->credentials.token;
  ASSERT_NE(second, first);
  // The upload started under the first token is still running.
  ASSERT_TRUE(service.character_data().uploading()) << "still the first sign-in's upload";

  // The late refusal is for a token no longer in use, so the new sign-in stays and neither refusal
  // line is logged.
  bench.finish_upload(service);
  EXPECT_TRUE(service.state().is<State::SignedIn>()) << joined(bench.log());
  EXPECT_EQ(bench.count("the sign-in was refused, but a newer one is kept here: checking it"), 0);
  EXPECT_EQ(bench.count("the sign-in was ended on the site: signed out"), 0);

  // Refused with the sign-in it was sent with: signed out.
  bench.stand_in.revoke(second);
  // Ticks over a few seconds until an upload is under way again, now with the revoked second
  // token.
  for (int i = 0; i < 5 && !service.character_data().uploading(); ++i) {
    service.tick();
    bench.clock.advance(1s);
  }
  bench.finish_upload(service);
  // This refusal is for the token in use, so the service signs out.
  EXPECT_EQ(bench.count("the sign-in was ended on the site: signed out"), 1) << joined(bench.log());
  EXPECT_TRUE(service.state().is<State::SignedOut>());
}

TEST(Service, AnUnreadableCharacterDataFileNeverMakesTheServiceSpin) {
  Sharing bench;
  bench.store_sign_in();
  bench.save("MorvishDB = {}\n");
  // A state file that doesn't parse.
  testing_support::write_file(bench.agent / "character-data.json", "[");
  Service service(bench.quiet_config());
  auto waits = waits_over(service, bench.clock, 300s);
  EXPECT_LE(waits.size(), 12u);
  // After the first tick no wait is shorter than 25 s, so the unreadable file never makes the
  // service retry at once.
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i], 25s) << i;
  auto cd = service.snapshot().character_data;
  ASSERT_TRUE(cd && cd->problem);
  // The problem tells how to recover and is logged once.
  EXPECT_TRUE(cd->problem->text.ends_with(": remove it, and the files are sent again"));
  EXPECT_EQ(bench.count("character data: " + cd->problem->text), 1);
}

// ---- Older logs ---------------------------------------------------------------

TEST(Service, OlderLogsNeedASignInAndAreListedOnRequest) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  Service service(bench.config());
  // Signed out, a start of older logs is refused with a line, and no job is made.
  service.handle(Command::StartBackfill{past_logs::Request{{}, true, past_logs::Visibility::Party}});
  EXPECT_EQ(bench.log().back(), "uploading older logs: not signed in");
  EXPECT_FALSE(service.job());
  EXPECT_FALSE(service.snapshot().past_logs);

  auto lines = bench.log().size();
  // Choosing logs needs no sign-in and logs nothing; the list isn't locked and has no season start
  // before any check.
  service.handle(Command::ChooseLogs{{bench.dir / "picked.txt"}});
  EXPECT_EQ(bench.log().size(), lines);
  auto past = service.snapshot().past_logs;
  ASSERT_TRUE(past);
  EXPECT_FALSE(past->locked);
  EXPECT_FALSE(past->season_start) << "no check gave one yet";
  lines = bench.log().size();
  service.handle(Command::CancelBackfill{});
  EXPECT_EQ(bench.log().size(), lines) << "no job: nothing";
}

TEST(Service, OlderLogsAreListedWithTheirStatus) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  // File identity is forced on for the temp disk, so file keys can be made whatever the host's
  // file system.
  platform::override_file_identity(bench.dir.path(), true);
  settings::Settings paused;
  paused.upload_paused = true;  // no live uploader to change uploads.json meanwhile
  bench.write_settings(paused);
  bench.store_sign_in();

  const auto now = bench.clock.system();
  auto put = [&](const std::filesystem::path& path, std::string_view bytes, std::chrono::seconds age) {
    testing_support::lay_out(path, bytes);
    testing_support::set_modified(path, now - age);
  };
  // The names carry the logs' dates. The log 10 s old is still being written; live appears in the
  // uploads list; mine and theirs are in the done list under users 42 and 7; copy is a gzip of
  // tickable in an archive folder; picked isn't a combat log.
  const auto tickable = bench.logs / "WoWCombatLog-073124_235959.txt";
  const auto copy = bench.logs / "MORVISH ARCHIVE" / "WoWCombatLog-073124_235959.txt.gz";
  const auto writing = bench.logs / "WoWCombatLog-052826_120000.txt";
  const auto live = bench.logs / "WoWCombatLog-052726_120000.txt";
  const auto mine = bench.logs / "RaiderIOLogsArchive" / "WoWCombatLog-052626_120000.txt";
  const auto theirs = bench.logs / "warcraftlogsarchive" / "WoWCombatLog-052526_120000.txt";
  const auto picked = bench.dir / "picked" / "notes.txt";
  put(tickable, testing_support::combat_log("a\n"), 48h);
  put(copy, upload::gzip(testing_support::combat_log("a\n")), 48h);
  put(writing, testing_support::combat_log("b\n"), 10s);
  put(live, testing_support::combat_log("c\n"), 24h);
  put(mine, testing_support::combat_log("d\n"), 48h);
  put(theirs, testing_support::combat_log("e\n"), 48h);
  put(picked, "notes", 48h);

  // A key from the file as laid out, so the lists below match the files on disk.
  auto key = [](const std::filesystem::path& path) { return follow::key_text(*follow::file_key(path)); };
  json_io::Json names{{"uploads", json_io::Json::array({{{"session", "s1"},
                                                         {"file", key(live)},
                                                         {"name", "WoWCombatLog-052726_120000.txt"},
                                                         {"stored", std::filesystem::file_size(live)}}})}};
  testing_support::write_file(bench.agent / "uploads.json", names.dump(2));
  json_io::Json done{
      {"files",
       json_io::Json::array({
           {{"path", mine.string()}, {"bytes", std::filesystem::file_size(mine)}, {"key", key(mine)}, {"user", "42"}},
           {{"path", theirs.string()},
            {"bytes", std::filesystem::file_size(theirs)},
            {"key", key(theirs)},
            {"user", "7"}},
       })}};
  testing_support::write_file(bench.agent / "backfilled.json", done.dump(2));

  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.state().is<State::SignedIn>());
  service.handle(Command::ChooseLogs{{picked}});
  const auto past = service.snapshot().past_logs;
  ASSERT_TRUE(past);
  using S = past_logs::Status;
  std::vector<std::pair<std::filesystem::path, S>> got;
  for (const auto& log : past->logs) got.emplace_back(log.path, log.status);
  // Theirs is in the done list under another user than the one signed in, so it is still tickable;
  // the archive copy points at the log it copies.
  const std::vector<std::pair<std::filesystem::path, S>> expected{
      {writing, {S::BeingWritten{}}}, {live, {S::UploadedLive{}}}, {picked, {S::NotALog{}}},
      {mine, {S::InDoneList{}}},      {theirs, {S::Tickable{}}},  // another user's upload
      {tickable, {S::Tickable{}}},    {copy, {S::Copy{tickable}}},
  };
  EXPECT_EQ(got, expected);
  // Cleared, since an override holds past the test.
  platform::override_file_identity(bench.dir.path(), std::nullopt);
}

TEST(Service, TheUploaderRunsOnlyWhileSignedInWithAFolderAndNotPaused) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  auto token = bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.uploader());
  // The activity watcher doesn't run while the uploader does.
  EXPECT_FALSE(service.watcher()) << "no activity watch while the uploader runs";

  // Pausing drops the uploader during the command; the watcher starts at the next tick.
  service.handle(Command::SetUploading{false});
  EXPECT_FALSE(service.uploader()) << "dropped at once";
  EXPECT_TRUE(service.snapshot().upload.is<Upload::Off>());
  service.tick();
  EXPECT_TRUE(service.watcher()) << "the watcher starts on the next tick";

  service.handle(Command::SetUploading{true});
  ASSERT_TRUE(service.uploader());
  service.tick();
  EXPECT_FALSE(service.watcher());

  // Another program replaced the stored sign-in: the next check starts a new
  // uploader with the new token in the same tick.
  bench.store_sign_in();
  bench.clock.advance(900s);
  service.tick();
  ASSERT_TRUE(service.uploader());
  EXPECT_NE(service.state().get_if<State::SignedIn>()->credentials.token, token);

  // Signing out drops the uploader at once.
  service.handle(Command::SignOut{});
  EXPECT_FALSE(service.uploader());
  EXPECT_TRUE(service.snapshot().upload.is<Upload::Off>());
}

TEST(Service, AnOlderLogUploadRunsOneAtATimeAndIsCollected) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.state().is<State::SignedIn>());
  service.handle(Command::ChooseLogs{{}});

  // An empty list with carry-on asked: logged as none picked, carrying on.
  service.handle(Command::StartBackfill{past_logs::Request{{}, true, past_logs::Visibility::Private}});
  EXPECT_EQ(bench.log().back(), "uploading older logs: 0 picked, carrying on the one that stopped");
  ASSERT_TRUE(service.job());
  EXPECT_TRUE(service.snapshot().backfill);
  // A second start while one runs is refused with a line.
  service.handle(Command::StartBackfill{past_logs::Request{{bench.logs / "a.txt"}, false, {}}});
  EXPECT_EQ(bench.log().back(), "uploading older logs: one is under way already");
  service.handle(Command::CancelBackfill{});
  EXPECT_EQ(bench.count("uploading older logs: cancelled"), 1);

  // Collected by the ticks once its thread has ended; the progress stays.
  for (int i = 0; i < 500 && service.job(); ++i) {
    service.tick();
    if (service.job()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(service.job());
  auto progress = service.snapshot().backfill;
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->stage.ended());
  EXPECT_TRUE(service.snapshot().past_logs);
}

// An install with the addon seen in its AddOns folder, under a standing
// consent.
struct AddonBench : Bench {
  std::filesystem::path addons = install / "_retail_" / "Interface" / "AddOns";
  // The installed addon's version, 9.9.9 by default, is above the 1.2.1 this agent carries, and a
  // consent from the settings stands.
  explicit AddonBench(std::string_view version = "9.9.9") {
    *game = true;
    make_logs_folder();
    std::filesystem::create_directories(addons / "Morvish");
    testing_support::write_file(addons / "Morvish" / "Morvish.toc",
                                fmt::format("## Version: {}\n## X-Morvish-Addon: logging\n", version));
    settings::Settings s;
    s.addon_consent = settings::AddonConsent{2, "2026-01-01", std::nullopt};
    write_settings(s);
  }
  // A second install's Logs folder, its AddOns folder holding the addon at
  // this version or lacking it.
  std::filesystem::path other_install(std::optional<std::string_view> version) const {
    // A second install with its own Logs and AddOns folders; given std::nullopt, the addon is
    // absent there.
    const auto other = dir / "Other" / "World of Warcraft" / "_retail_";
    std::filesystem::create_directories(other / "Logs");
    const auto other_addons = other / "Interface" / "AddOns";
    std::filesystem::create_directories(other_addons);
    if (version) {
      std::filesystem::create_directories(other_addons / "Morvish");
      testing_support::write_file(other_addons / "Morvish" / "Morvish.toc",
                                  fmt::format("## Version: {}\n## X-Morvish-Addon: logging\n", *version));
    }
    return other / "Logs";
  }
  // Refreshes the addon's state a few times, 30 s apart.
  void refreshes(Service& service, int times) {
    // Each refresh is 30 s of fake time and one tick.
    for (int i = 0; i < times; ++i) {
      clock.advance(30s);
      service.tick();
    }
  }
};

TEST(Service, AnAddonRemovedAfterConsentIsNotPutBack) {
  AddonBench bench;
  const auto& addons = bench.addons;
  Service service(bench.config());
  // A newer addon than the one carried is shown and logged, not replaced.
  EXPECT_EQ(bench.count("logging addon: version 9.9.9 (newer than this one)"), 1) << joined(bench.log());
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Newer{"9.9.9"}}));

  std::filesystem::remove_all(addons / "Morvish");
  const std::string removal =
      "the Morvish addon was removed from " + addons.string() +
      " after you agreed to it (2026-01-01): Morvish won't put it back (Install in Settings does)";
  // The first refresh that misses it only counts; the second withdraws the
  // consent; later ones neither log nor write again.
  for (int i = 0; i < 4; ++i) {
    bench.clock.advance(30s);
    service.tick();
    // The first refresh without the addon logs nothing; the second logs the removal once; the
    // later two add nothing.
    EXPECT_EQ(bench.count(removal), i == 0 ? 0 : 1) << i << "\n" << joined(bench.log());
  }
  EXPECT_EQ(bench.count("logging addon: not installed"), 1);
  // The consent is kept with today's date as its withdrawal.
  EXPECT_EQ(bench.read_settings().addon_consent, (settings::AddonConsent{2, "2026-01-01", today(bench.clock)}));
  EXPECT_EQ(service.snapshot().addon_offer, AddonOffer::Withdrawn);

  // Installing on request puts it back and records the consent afresh.
  service.handle(Command::InstallAddon{});
  EXPECT_EQ(bench.count("logging addon 1.2.1 installed in " + (addons / "Morvish").string()), 1) << joined(bench.log());
  EXPECT_EQ(bench.read_settings().addon_consent, (settings::AddonConsent{2, today(bench.clock), std::nullopt}));
  EXPECT_EQ(service.snapshot().addon_offer, AddonOffer::Offered);
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Current{}}));
  EXPECT_FALSE(service.snapshot().problem);
}

// The consent's withdrawal rewrites the settings from the file; when another
// program has named another Logs folder there meanwhile, the addon shown is
// the one in the new folder's install, not the removed one.
TEST(Service, AnAddonRemovedWhileAnotherProgramMovesTheFolderShowsTheNewFolders) {
  AddonBench bench;
  Service service(bench.config());
  ASSERT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Newer{"9.9.9"}}));

  // The second install carries 9.9.8.
  const auto other_logs = bench.other_install("9.9.8");
  std::filesystem::remove_all(bench.addons / "Morvish");
  // One refresh misses the addon; then another program saves the second install's Logs folder
  // before the next refresh.
  bench.refreshes(service, 1);
  auto s = bench.read_settings();
  s.logs_folder = other_logs;
  bench.write_settings(s);
  bench.refreshes(service, 1);

  // The withdrawal still comes, and it is written over the file as it is now, keeping the other
  // program's folder.
  EXPECT_EQ(bench.read_settings().addon_consent, (settings::AddonConsent{2, "2026-01-01", today(bench.clock)}));
  EXPECT_EQ(bench.log().back(), "logging addon: version 9.9.8 (newer than this one)") << joined(bench.log());
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Newer{"9.9.8"}}));
}

TEST(Service, AnAgreedAddonIsKeptCurrent) {
  AddonBench bench("1.1.0");
  const auto& addons = bench.addons;
  Service service(bench.config());
  // An older 1.1.0 under consent is updated to 1.2.1 at start, logged once, and its version is
  // kept for the snapshot.
  EXPECT_EQ(bench.count("Morvish addon updated to 1.2.1 automatically (agreed 2026-01-01): /reload in game to load it"),
            1)
      << joined(bench.log());
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Current{}}));
  EXPECT_EQ(service.snapshot().addon_updated_to, "1.2.1");

  // A copy changed by hand is left alone.
  testing_support::append_file(addons / "Morvish" / "Morvish.lua", "-- mine\n");
  bench.refreshes(service, 1);
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::NeedsUpdate{"1.2.1"}}));
  EXPECT_EQ(bench.count("Morvish addon updated to 1.2.1 automatically (agreed 2026-01-01): /reload in game to load it"),
            1);
}

TEST(Service, ALogWrittenLatelyLeavesTheKeystoneStateUnclear) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  testing_support::write_file(bench.logs / "WoWCombatLog-121226_101010.txt", "x\n");
  auto written = std::filesystem::last_write_time(bench.logs / "WoWCombatLog-121226_101010.txt");
  // System time is set 100 s after the log was written.
  bench.clock.set_system(std::chrono::file_clock::to_sys(written) + 100s);
  Service service(bench.config());
  service.tick();
  auto activity = service.snapshot().activity;
  ASSERT_TRUE(activity);
  EXPECT_TRUE(activity->unclear);
  // 100 + 499 = 599 s after the write is still unclear; one more second reaches 600 s and clears
  // it.
  bench.clock.advance(499s);
  service.tick();
  EXPECT_TRUE(service.snapshot().activity->unclear);
  bench.clock.advance(1s);
  service.tick();
  EXPECT_FALSE(service.snapshot().activity->unclear) << "ten minutes after the log was written";

  // A log last written ten minutes ago or more leaves nothing unclear.
  Bench old;
  *old.game = true;
  old.make_logs_folder();
  testing_support::write_file(old.logs / "WoWCombatLog-121226_101010.txt", "x\n");
  written = std::filesystem::last_write_time(old.logs / "WoWCombatLog-121226_101010.txt");
  // Starting at exactly 600 s after the write leaves nothing unclear from the first tick.
  old.clock.set_system(std::chrono::file_clock::to_sys(written) + 600s);
  Service later(old.config());
  later.tick();
  EXPECT_FALSE(later.snapshot().activity->unclear);
}

// ---- More sign-in, check and upkeep rules ------------------------------------

TEST(Service, ATransientTokenPollErrorIsPolledAgainAfterOneSecondAtLeast) {
  Bench bench;  // the stand-in asks for polls 0 s apart
  Service service(bench.config());
  service.handle(Command::SignIn{});
  // One failed token poll, so the error is transient.
  bench.server_down("*", "/v1/agent/token");
  const auto wait = service.tick();
  EXPECT_TRUE(bench.log().back().ends_with("; retrying")) << joined(bench.log());
  ASSERT_TRUE(service.state().is<State::Pending>());
  // The server asks for polls 0 s apart, but after an error the next is at least 1 s away.
  EXPECT_EQ(wait, 1s);
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/token").size(), 1u);

  // 999 ms on there is no new poll; at 1000 ms there is.
  bench.clock.advance(999ms);
  service.tick();
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/token").size(), 1u);
  bench.clock.advance(1ms);
  service.tick();
  EXPECT_EQ(bench.stand_in.requests_to("/v1/agent/token").size(), 2u);
}

// What each check's answer leaves of the season start and the live-session
// address, checked one after the other on one service.
TEST(Service, TheCheckKeepsTheSeasonStartAndAWebAddressOnly) {
  Bench bench;
  bench.store_sign_in();
  Service service(bench.config());
  service.handle(Command::ChooseLogs{{}});
  ASSERT_TRUE(service.snapshot().past_logs);

  struct Case {
    std::optional<std::string> season_start;
    std::optional<std::string> dashboard_url;
    std::optional<backfill::Date> season;
    std::optional<std::string> kept_url;
  };
  // An ISO date is kept, after trimming blanks; any other form gives none. Only an address with an
  // http or https scheme is kept, in any case of letters. A missing field clears what an earlier
  // check left.
  const Case cases[] = {
      {"2025-08-12", "https://morvish.test/live/42", backfill::Date{2025, 8, 12}, "https://morvish.test/live/42"},
      {"12 August 2025", "morvish.test/live", std::nullopt, std::nullopt},
      {" 2026-01-06 ", "HTTP://morvish.test/live", backfill::Date{2026, 1, 6}, "HTTP://morvish.test/live"},
      {"2026-01-06", "javascript:alert(1)", backfill::Date{2026, 1, 6}, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    json_io::Json me = {{"user", {{"id", "42"}, {"display_name", "Tester"}}},
                        {"device_name", "test device"},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"last_used_at", "2026-01-01T00:00:00Z"}};
    if (c.dashboard_url) me["dashboard_url"] = *c.dashboard_url;
    if (c.season_start) me["season_start"] = *c.season_start;
    testing_support::Failure answer;
    answer.status = 200;
    answer.body = json_io::dump_compact(me);
    // A 200 answer replacing the check's own, for every check from here.
    bench.stand_in.fail("GET", "/v1/agent/me", answer);
    // 900 s reaches the next recheck, so each case makes exactly one check.
    bench.clock.advance(900s);
    service.tick();
    ASSERT_EQ(bench.me_requests(), i + 1);
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.account, (Account{Account::SignedIn{"Tester", true}})) << i;
    EXPECT_EQ(snapshot.dashboard_url, c.kept_url) << i;
    ASSERT_TRUE(snapshot.past_logs);
    EXPECT_EQ(snapshot.past_logs->season_start, c.season) << i;
  }
}

// Each outcome of signing out: the line logged and the problem left.
TEST(Service, SignOutOutcomes) {
  enum class Meet { Told, TokenUnknown, ServerDown, NothingKept, Unreadable };
  struct Case {
    Meet meet;
    std::string line;                    // a prefix when the problem carries the rest
    std::optional<std::string> problem;  // "site" or "other"
  };
  const Case cases[] = {
      {Meet::Told, "signed out (was Tester)", std::nullopt},
      {Meet::TokenUnknown, "signed out (was Tester)", std::nullopt},
      {Meet::ServerDown, "signed out here (was Tester), but the server couldn't be told: ", "site"},
      {Meet::NothingKept, "signed out (no sign-in was kept)", std::nullopt},
      {Meet::Unreadable, "couldn't sign out: ", "other"},
  };
  for (const auto& c : cases) {
    Bench bench;
    auto token = bench.store_sign_in();
    // The credentials file for this server, for the cases that remove or spoil it.
    const auto file = bench.creds / *credentials::file_name(bench.stand_in.url());
    Service service(bench.config());
    service.tick();
    ASSERT_TRUE(service.state().is<State::SignedIn>());
    switch (c.meet) {
      case Meet::Told: break;
      // A logout with a token the server no longer knows still counts as told.
      case Meet::TokenUnknown: bench.stand_in.revoke(token); break;
      case Meet::ServerDown: {
        bench.server_down("POST", "/v1/agent/logout");
        break;
      }
      // The file is gone before SignOut, so nothing kept is reported, with no problem.
      case Meet::NothingKept: std::filesystem::remove(file); break;
      // An unparseable file makes the sign-out fail with an Other problem, yet the account is
      // still signed out and the uploader dropped.
      case Meet::Unreadable: testing_support::write_file(file, "{"); break;
    }
    service.handle(Command::SignOut{});
    const auto line = bench.log().back();
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.account, (Account{Account::SignedOut{}})) << line;
    EXPECT_FALSE(service.uploader());
    if (!c.problem) {
      EXPECT_EQ(line, c.line);
      EXPECT_FALSE(snapshot.problem) << line;
      continue;
    }
    ASSERT_TRUE(line.starts_with(c.line)) << line;
    ASSERT_TRUE(snapshot.problem) << line;
    // The problem's text is the rest of the log line after the prefix.
    EXPECT_EQ(snapshot.problem->text(), line.substr(c.line.size()));
    if (*c.problem == "site") {
      EXPECT_TRUE(snapshot.problem->is<Problem::SiteNotTold>());
    } else {
      EXPECT_TRUE(snapshot.problem->is<Problem::Other>());
    }
  }
}

// Whatever the menu shows as the reason for a failed sign-in or a sign-in
// problem, the log shows too.
TEST(Service, AStoredSignInThatCantBeReadAtStartSaysWhyInTheLog) {
  enum class Meet { BadServer, Unreadable, OtherServer, NotAFile };
  struct Case {
    const char* name;
    Meet meet;
    const char* why;               // a part of the reason
    const char* server = nullptr;  // a malformed address
  };
  const Case cases[] = {
      {"a malformed server address", Meet::BadServer, "\"not a url\" isn't a server address", "not a url"},
      // Quoted as given, not as trimmed for use.
      {"a malformed server address ending in '/'", Meet::BadServer, "\"http://\" isn't a server address", "http://"},
      {"a malformed server address with blanks", Meet::BadServer, "\" ftp://x/ \" isn't a server address",
       " ftp://x/ "},
      {"a malformed server address with user-info", Meet::BadServer, "\"ftp://\u2026@x/\" isn't a server address",
       "ftp://u:s3cret@x/"},
      {"a broken file", Meet::Unreadable, "isn't a sign-in this agent can read"},
      {"another server's sign-in", Meet::OtherServer, "is the sign-in for http://localhost"},
      {"a folder in its place", Meet::NotAFile, ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    const auto file = bench.creds / *credentials::file_name(bench.stand_in.url());
    auto config = bench.config();
    switch (c.meet) {
      case Meet::BadServer: config.server = c.server; break;
      case Meet::Unreadable: testing_support::write_file(file, "{"); break;
      case Meet::OtherServer: {
        // Saved for another server, then renamed to this server's file name, so the file's own
        // server doesn't match.
        credentials::Credentials other{"http://localhost:1", "token", {"42", "Tester"}, "test device", 1780000000};
        auto saved = credentials::save_to(bench.creds, other);
        ASSERT_TRUE(saved);
        std::filesystem::rename(*saved, file);
        break;
      }
      // A folder where the file should be.
      case Meet::NotAFile: std::filesystem::create_directories(file); break;
    }
    Service service(std::move(config));
    const auto snapshot = service.snapshot();
    const auto* out = snapshot.account.get_if<Account::SignedOut>();
    ASSERT_TRUE(out && out->why && out->why->is<SignedOutWhy::Failed>());
    const auto& text = out->why->get_if<SignedOutWhy::Failed>()->text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    // The log carries the same reason as the menu, once.
    EXPECT_EQ(bench.count("can't read the sign-in: " + text), 1) << joined(bench.log());
    EXPECT_EQ(joined(bench.log()).find("s3cret"), std::string::npos) << joined(bench.log());
  }
}

// A refusal that finds the sign-in kept here unreadable ends it, and says why
// the file is left.
TEST(Service, ARefusalThatCantReadTheKeptSignInSaysWhyInTheLog) {
  Bench bench;
  auto token = bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.state().is<State::SignedIn>());
  // Spoilt after the sign-in was confirmed, so the refusal finds it unreadable.
  testing_support::write_file(bench.creds / *credentials::file_name(bench.stand_in.url()), "{");
  bench.clear_log();
  ServiceTest::refused(service, token);
  EXPECT_EQ(service.snapshot().account, (Account{Account::SignedOut{SignedOutWhy::ended()}}));
  const auto problem = service.snapshot().problem;
  ASSERT_TRUE(problem && problem->is<Problem::Other>());
  // The unreadable file is reported first, then the sign-out, and the Other problem stays.
  EXPECT_EQ(bench.log(), (std::vector<std::string>{"can't read the sign-in: " + problem->text(),
                                                   "the sign-in was ended on the site: signed out"}));
}

// A check that fails after the sign-in was confirmed says why once, and
// again when the reason changes or after a check succeeded.
TEST(Service, ARecheckThatFailsSaysWhyInTheLogOncePerReason) {
  Bench bench;
  bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_EQ(service.snapshot().account, (Account{Account::SignedIn{"Tester", true}}));

  testing_support::Failure locked;
  locked.status = 403;
  locked.body = R"({"detail":"this device is locked"})";
  // times 0: the refusal and the outage hold for every check in their step.
  locked.times = 0;
  struct Step {
    const char* name;
    std::optional<testing_support::Failure> failure;  // none: the server answers
    int checks;                                       // how many checks the step runs
    int lines;                                        // "couldn't check" lines the step logs
  };
  testing_support::Failure down;
  down.times = 0;
  // The same refusal repeated logs once; a new reason logs again; a success logs nothing; the same
  // refusal after that success logs again.
  const Step steps[] = {
      {"refused", locked, 3, 1},
      {"unreachable", down, 2, 1},
      {"confirmed again", std::nullopt, 1, 0},
      {"refused after that", locked, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bench.stand_in.clear_failures();
    if (step.failure) bench.stand_in.fail("GET", "/v1/agent/me", *step.failure);
    bench.clear_log();
    for (int i = 0; i < step.checks; ++i) {
      const auto before = bench.me_requests();
      // Ticks, moving the clock by each wait, until one more check is made, at most 100 times.
      for (int n = 0; n < 100 && bench.me_requests() == before; ++n) {
        bench.clock.advance(service.tick());
      }
      ASSERT_EQ(bench.me_requests(), before + 1);
    }
    const auto log = bench.log();
    const auto lines = std::count_if(
        log.begin(), log.end(), [](const std::string& l) { return l.starts_with("couldn't check the sign-in: "); });
    EXPECT_EQ(lines, step.lines) << joined(log);
    const auto problem = service.snapshot().problem;
    // The problem is there exactly while the step's checks fail, and its text appears in the
    // logged line.
    EXPECT_EQ(problem.has_value(), step.failure.has_value());
    if (problem && lines > 0) {
      const auto it = std::find_if(log.begin(), log.end(),
                                   [](const std::string& l) { return l.starts_with("couldn't check the sign-in: "); });
      EXPECT_NE(it->find(problem->text()), std::string::npos) << *it;
    }
  }
}

TEST(Service, FindAutomaticallyWithoutASavedFolderStillLooks) {
  Bench bench;
  Service service(bench.config());
  // The finder was called once at start.
  EXPECT_EQ(*bench.finds, 1);
  *bench.game = true;
  // With no saved folder, FindAutomatically still logs the forgetting and calls the finder again,
  // then logs the found folder.
  service.handle(Command::FindAutomatically{});
  EXPECT_EQ(*bench.finds, 2);
  const auto log = bench.log();
  const auto asked = std::find(log.begin(), log.end(), "saved logs folder forgotten: finding it");
  ASSERT_NE(asked, log.end()) << joined(log);
  ASSERT_NE(asked + 1, log.end());
  EXPECT_EQ(asked[1], "logs folder: " + bench.logs.string() + " (found: a usual install folder)");
}

TEST(Service, PausedAndTheFoundFolderSavedInOneChangeDropsTheUploader) {
  Bench bench;
  *bench.game = true;
  bench.make_logs_folder();
  bench.store_sign_in();
  Service service(bench.config());
  service.tick();
  ASSERT_TRUE(service.uploader());

  // Another program pauses uploading and saves the found folder in one write.
  auto s = bench.read_settings();
  s.logs_folder = bench.logs;
  s.upload_paused = true;
  bench.write_settings(s);
  // LookAgain reads the settings: the folder is logged as saved, the uploader is dropped, and the
  // finder isn't called again.
  service.handle(Command::LookAgain{});
  EXPECT_EQ(bench.log().back(), "logs folder: " + bench.logs.string() + " (saved)");
  EXPECT_FALSE(service.uploader());
  EXPECT_TRUE(service.snapshot().upload.is<Upload::Off>());
  EXPECT_EQ(*bench.finds, 1) << "a saved folder needs no finder";
}

TEST(Service, TheOlderLogListFollowsTheLockHeldByAnotherProgram) {
  Bench bench;
  Service service(bench.config());
  service.handle(Command::ChooseLogs{{}});
  ASSERT_TRUE(service.snapshot().past_logs);
  EXPECT_FALSE(service.snapshot().past_logs->locked);

  // Another holder of the older-log lock in the agent folder.
  auto held = platform::try_lock(bench.agent / "backfill.lock");
  ASSERT_TRUE(held && *held);
  // The lock is looked at every 5 s while the list is shown.
  auto wait = service.tick();
  EXPECT_EQ(wait, 5s);
  EXPECT_FALSE(service.snapshot().past_logs->locked);
  bench.clock.advance(wait);
  service.tick();
  EXPECT_TRUE(service.snapshot().past_logs->locked);

  // Resetting the held lock releases it; the next look 5 s on shows it free.
  held->reset();
  bench.clock.advance(5s);
  service.tick();
  EXPECT_FALSE(service.snapshot().past_logs->locked);
}

TEST(Service, AnUnreadableDoneListIsLoggedOncePerRun) {
  Bench bench;
  const auto file = bench.agent / "backfilled.json";
  // A done list that doesn't parse.
  testing_support::write_file(file, "not a list");
  Service service(bench.config());
  service.handle(Command::ChooseLogs{{}});
  service.handle(Command::ChooseLogs{{bench.dir / "picked.txt"}});
  auto log = bench.log();
  auto warned = std::count_if(log.begin(), log.end(), [&](const std::string& l) {
    return l.starts_with(file.string() + " can't be read (") &&
           l.ends_with("): it's started afresh at the next upload");
  });
  // Two listings warn about it once, and the list still shows.
  EXPECT_EQ(warned, 1) << joined(log);
  EXPECT_TRUE(service.snapshot().past_logs);
}

TEST(Service, AnAddonMissingFromAnotherAddOnsFolderNeverWithdrawsTheConsent) {
  AddonBench bench;
  Service service(bench.config());
  ASSERT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Newer{"9.9.9"}}));

  // The user points Morvish at another install, whose AddOns folder lacks it.
  service.handle(Command::SetLogsFolder{bench.other_install(std::nullopt)});
  bench.refreshes(service, 3);
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::NotInstalled{}}));

  // Back at the first install, where it is gone by now.
  std::filesystem::remove_all(bench.addons / "Morvish");
  // Back at the first install, with the addon removed there.
  service.handle(Command::FindAutomatically{});
  bench.refreshes(service, 3);
  // Even after three refreshes the consent stays without a withdrawal, and the addon is still
  // offered.
  EXPECT_EQ(bench.read_settings().addon_consent, (settings::AddonConsent{2, "2026-01-01", std::nullopt}))
      << joined(bench.log());
  EXPECT_EQ(service.snapshot().addon_offer, AddonOffer::Offered);
}

TEST(Service, AnAddOnsFolderThatCantBeLookedAtIsNoFolder) {
  AddonBench bench;
  Service service(bench.config());
  ASSERT_EQ(service.snapshot().addon, (addon::Status{addon::Status::Newer{"9.9.9"}}));
  // A link to itself: every look inside fails with a loop.
  std::filesystem::remove_all(bench.addons);
  // A symlink to itself in place of the AddOns folder, so every look inside fails.
  std::filesystem::create_directory_symlink(bench.addons, bench.addons);
  bench.refreshes(service, 3);
  EXPECT_EQ(service.snapshot().addon, (addon::Status{addon::Status::NotInstalled{}}));
  // A folder that can't be looked at shows not installed and never withdraws the consent.
  EXPECT_FALSE(bench.read_settings().addon_consent->withdrawn_on);
}

// The set-up check of a laid-out game: its findings in the snapshot, logged
// when the report changes and only then, whether the files changed or the
// days went by.
TEST(Service, TheSetUpCheckShowsTheGamesFindingsAndLogsOnlyChanges) {
  Bench bench;
  *bench.game = true;
  // A standard game layout dated from the fake system time, so the played-recently window follows
  // the clock.
  setup_tests::GameLayout game(bench.install, bench.clock.system());
  game.standard();
  settings::Settings s;
  s.setup_check = true;
  bench.write_settings(s);

  auto setup_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : bench.log()) {
      if (line.starts_with("setup check: ")) out.push_back(line);
    }
    return out;
  };
  // What the snapshot shows, as the log line says it.
  auto shown = [](const Snapshot& snapshot) {
    std::string out = "setup check:";
    for (const auto& finding : snapshot.setup->findings()) out += " " + finding.text;
    return out;
  };

  Service service(bench.config());
  const std::string all_well =
      "setup check: Advanced Combat Logging is on. The Morvish addon is installed, and current for the game "
      "(12.0.1). The Morvish addon is on for the characters you've played in the last 14 days (Aria-Kestrel). No "
      "other logging addon (Loggerhead, AutoCombatLogger) is installed.";
  EXPECT_EQ(setup_lines(), std::vector<std::string>{all_well}) << joined(bench.log());
  ASSERT_TRUE(service.snapshot().setup);
  EXPECT_EQ(shown(service.snapshot()), all_well);

  // Unchanged files: nothing more is logged.
  bench.clock.advance(30s);
  service.tick();
  bench.clock.advance(30s);
  service.tick();
  EXPECT_EQ(setup_lines().size(), 1u) << joined(bench.log());

  // Advanced Combat Logging turned off in the game: one line, at the next refresh.
  game.put(game.wtf / "Config.wtf", "SET advancedCombatLogging \"0\"\n");
  bench.clock.advance(30s);
  service.tick();
  bench.clock.advance(30s);
  service.tick();
  const std::string off =
      "setup check: Advanced Combat Logging is off: turn it on in the game's Options > System > Network (the "
      "Morvish addon also turns it on when you enter a dungeon or raid). The Morvish addon is installed, and current "
      "for the game (12.0.1). The Morvish addon is on for the characters you've played in the last 14 days "
      "(Aria-Kestrel). No other logging addon (Loggerhead, AutoCombatLogger) is installed.";
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{all_well, off})) << joined(bench.log());
  ASSERT_TRUE(service.snapshot().setup);
  EXPECT_EQ(shown(service.snapshot()), off);
  const auto first = service.snapshot().setup->findings().front();
  // The changed finding comes first, needing action, with its short line.
  EXPECT_EQ(first.level, setup_check::Level::NeedsAction);
  EXPECT_EQ(first.short_line, "turn on Advanced Combat Logging");

  // Fourteen days on, Aria hasn't been played since: that changes the report too.
  bench.clock.advance(std::chrono::hours(24 * 14));
  service.tick();
  ASSERT_EQ(setup_lines().size(), 3u) << joined(bench.log());
  EXPECT_NE(setup_lines().back().find("No character played in the last 14 days"), std::string::npos);
  EXPECT_EQ(service.snapshot().setup->characters, std::vector<setup_check::Character>{});

  // Off: no report, and nothing logged for it.
  service.handle(Command::SetSetupCheck{false});
  EXPECT_FALSE(service.snapshot().setup);
  EXPECT_EQ(setup_lines().size(), 3u);
}

// ---- The thread ---------------------------------------------------------------

// What the callbacks received, for a test to wait on.
struct Received {
  // The callbacks run on the service's thread, so everything they store is behind this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Snapshot> snapshots;
  std::optional<bool> ended;

  OnSnapshot on_snapshot() {
    return [this](Snapshot s) {
      std::lock_guard lock(mutex);
      snapshots.push_back(std::move(s));
      changed.notify_all();
    };
  }
  OnEnd on_end() {
    return [this](bool crashed) {
      std::lock_guard lock(mutex);
      ended = crashed;
      changed.notify_all();
    };
  }
  // Waits (at most 20 s) until the test holds.
  bool wait_for(const std::function<bool()>& test) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so the test's lambdas read the snapshots safely from
    // inside it.
    return changed.wait_for(lock, 20s, test);
  }
  std::optional<Snapshot> last() {
    std::lock_guard lock(mutex);
    if (snapshots.empty()) return std::nullopt;
    return snapshots.back();
  }
};

TEST(ServiceThread, SendsAFirstSnapshotTakesCommandsAndQuits) {
  Bench bench;
  Received got;
  auto config = bench.config();
  // The real clock, since the thread waits in real time.
  config.clock = &clock::real();
  auto handle = spawn(std::move(config), got.on_snapshot(), got.on_end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(got.wait_for([&] { return !got.snapshots.empty(); }));
  // The first snapshot comes without any command: signed out, with no folder found.
  EXPECT_TRUE(got.snapshots.front().account.is<Account::SignedOut>());
  EXPECT_TRUE(got.snapshots.front().folder.is<Folder::NotFound>());

  EXPECT_TRUE(handle->send(Command::SetLogsFolder{bench.dir / "Logs"}));
  ASSERT_TRUE(got.wait_for([&] { return got.snapshots.back().folder.is<Folder::NoLogsYet>(); }));
  // quit returns true when the thread ended within 2000 ms; on_end then reports no crash.
  EXPECT_TRUE(handle->quit(2000ms));
  ASSERT_TRUE(got.wait_for([&] { return got.ended.has_value(); }));
  EXPECT_FALSE(*got.ended);
  EXPECT_EQ(bench.log().back(), "quitting");
}

TEST(ServiceThread, ACrashEndsTheThreadAsACrash) {
  Bench bench;
  Received got;
  auto config = bench.config();
  config.clock = &clock::real();
  // The finder throws during the thread's start-up.
  config.find = []() -> wow_folder::Detected { throw std::runtime_error("the finder broke"); };
  auto handle = spawn(std::move(config), got.on_snapshot(), got.on_end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(got.wait_for([&] { return got.ended.has_value(); }));
  // An exception on the thread ends it as a crash, before any snapshot, and logs it as a panic.
  EXPECT_TRUE(*got.ended);
  EXPECT_TRUE(got.snapshots.empty());
  EXPECT_EQ(bench.log().back(), "panic: the finder broke");
  // Once the thread is gone, commands are refused.
  bool refused = false;
  // Sends succeed until the thread's end of the queue is gone; polled for up to 2 s.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !handle->send(Command::SignIn{});
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // quit on a crashed thread still returns true.
  EXPECT_TRUE(handle->quit(2000ms));
}

TEST(ServiceThread, DroppingTheHandleEndsTheThreadAsQuit) {
  Bench bench;
  Received got;
  auto config = bench.config();
  config.clock = &clock::real();
  {
    auto handle = spawn(std::move(config), got.on_snapshot(), got.on_end());
    ASSERT_TRUE(handle.has_value());
  }
  ASSERT_TRUE(got.wait_for([&] { return got.ended.has_value(); }));
  EXPECT_FALSE(*got.ended);
  EXPECT_EQ(bench.log().back(), "quitting");
}

// The options with the upload processor on the stand-in's server, keeping
// what it gets in the folder.
StandIn::Options with_processor(StandIn::Options options, const TempDir& folder,
                                std::unique_ptr<testing_support::ProcessorStandIn>& processor) {
  // Runs when the test server mounts; processor and folder are captured by reference, so both must
  // outlive the server. Passes are admitted by looking up their session on the server.
  options.mount = [&folder, &processor](StandIn& api) {
    processor = std::make_unique<testing_support::ProcessorStandIn>(folder / "kept");
    processor->mount(api.server());
    processor->admit_with([&api](const std::string& pass) { return api.session_of_pass(pass); });
  };
  return options;
}

// The main job from sign-in to the processor, through the handle alone.
TEST(ServiceThread, TheMainJobRunsThroughTheHandleAlone) {
  TempDir processor_dir;
  std::unique_ptr<testing_support::ProcessorStandIn> processor;
  Bench bench(with_processor(approving(), processor_dir, processor));
  *bench.game = true;
  bench.make_logs_folder();

  const std::string& whole = testing_support::short_combat_log();
  // The first part ends at a line's end; the game writes the rest later.
  const std::size_t cut = whole.find('\n', whole.size() / 2) + 1;
  const auto log = bench.logs / "WoWCombatLog-121226_150000.txt";
  testing_support::write_file(log, whole.substr(0, cut));

  Received got;
  auto config = bench.config();
  config.clock = &clock::real();
  // A 20 ms poll keeps the real-time test quick.
  config.poll = 20ms;
  auto handle = spawn(std::move(config), got.on_snapshot(), got.on_end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(got.wait_for([&] { return !got.snapshots.empty(); }));
  EXPECT_EQ(got.snapshots.front().folder, (Folder{Folder::Logs{bench.logs, wow_folder::Source::usual()}}));

  ASSERT_TRUE(handle->send(Command::SignIn{}));
  ASSERT_TRUE(got.wait_for([&] {
    return got.snapshots.back().account == Account{Account::SignedIn{"Tester", true}};
  })) << joined(bench.log());
  EXPECT_EQ(bench.browser->opened().size(), 1u);

  const auto name = upload::remote_name(log);
  auto uploaded = [&](std::uint64_t bytes) {
    // Waits until the snapshot shows the log active at exactly this many bytes.
    return got.wait_for([&] { return got.snapshots.back().upload == Upload{Upload::Active{name, bytes}}; });
  };
  auto held = [&] {
    auto sessions = bench.stand_in.sessions();
    // The processor's copy of the log in the first session, or none before a session exists.
    return sessions.empty() ? std::nullopt : processor->held(sessions.front().id, name);
  };
  ASSERT_TRUE(uploaded(cut)) << joined(bench.log());
  EXPECT_EQ(held(), whole.substr(0, cut));

  // Paused, the game goes on writing; turned on again, the rest goes up.
  ASSERT_TRUE(handle->send(Command::SetUploading{false}));
  ASSERT_TRUE(got.wait_for([&] { return got.snapshots.back().upload.is<Upload::Off>(); }));
  EXPECT_TRUE(bench.read_settings().upload_paused);
  testing_support::append_file(log, whole.substr(cut));
  ASSERT_TRUE(handle->send(Command::SetUploading{true}));
  ASSERT_TRUE(uploaded(whole.size())) << joined(bench.log());
  EXPECT_EQ(held(), whole) << "the processor's copy is the log, byte for byte";
  EXPECT_EQ(bench.stand_in.sessions().size(), 1u);

  // Signing out turns the upload off.
  ASSERT_TRUE(handle->send(Command::SignOut{}));
  ASSERT_TRUE(got.wait_for([&] { return got.snapshots.back().account.is<Account::SignedOut>(); }));
  EXPECT_TRUE(got.snapshots.back().upload.is<Upload::Off>());
  EXPECT_TRUE(handle->quit(2000ms));
  ASSERT_TRUE(got.wait_for([&] { return got.ended.has_value(); }));
  EXPECT_FALSE(*got.ended);
  auto lines = bench.log();
  // Each step of the whole run is logged once, ending with quitting.
  EXPECT_EQ(bench.count("signing in: approve it in the browser"), 1);
  EXPECT_EQ(bench.count("signed in as Tester"), 1) << joined(lines);
  EXPECT_EQ(bench.count("signed out (was Tester)"), 1);
  EXPECT_EQ(lines.back(), "quitting");
}

// Older logs, plain and compressed, go up through commands alone: through
// the processor's faults, a cancel part way, and a carry-on.
TEST(ServiceThread, OlderLogsGoUpThroughCommandsAndCarryOnAfterACancel) {
  using Fault = testing_support::ProcessorStandIn::Fault;
  TempDir processor_dir;
  std::unique_ptr<testing_support::ProcessorStandIn> processor;
  Bench bench(with_processor({}, processor_dir, processor));
  // A held piece goes on however the test ends, so that the server can stop.
  struct LetGo {
    // Releases a held piece on destruction, so the server can stop however the test ends.
    std::unique_ptr<testing_support::ProcessorStandIn>& processor;
    ~LetGo() {
      if (processor) processor->release();
    }
  } let_go{processor};
  *bench.game = true;
  bench.make_logs_folder();
  bench.store_sign_in();

  const auto plain = bench.logs / "WoWCombatLog-010124_100000.txt";
  const auto gz = bench.logs / "Morvish archive" / "WoWCombatLog-010224_100000.txt.gz";
  const auto small = bench.logs / "WoWCombatLog-010324_100000.txt";
  const std::string& encounters = testing_support::long_combat_log();
  testing_support::lay_out(plain, encounters);
  testing_support::lay_out_gzipped(gz, encounters);
  testing_support::lay_out(small, testing_support::combat_log("a short one\n"));
  // The decompressed text, which is what the processor must end up with for the gzip file.
  const std::string gz_text = testing_support::zcat(gz);

  // A server error, an answer lost after the piece was stored, a dropped
  // connection; then a piece is held at the processor until the cancel has
  // reached the job. (The HTTP client may send a piece again by itself on a
  // fresh connection after a reused one died, so the faults' pieces can't be
  // counted exactly.)
  processor->fail(
      Fault{.kind = Fault::Kind::Status, .on = Fault::On::Piece, .status = 500, .session_prefix = "backfill-"});
  processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .session_prefix = "backfill-"});
  processor->fail(Fault{.kind = Fault::Kind::LoseAnswer, .on = Fault::On::Piece, .session_prefix = "backfill-"});
  processor->fail(Fault{.kind = Fault::Kind::Drop, .on = Fault::On::Piece, .session_prefix = "backfill-"});
  processor->fail(Fault{.kind = Fault::Kind::Slow, .on = Fault::On::Piece, .session_prefix = "backfill-"});
  processor->fail(Fault{.kind = Fault::Kind::Hold, .on = Fault::On::Piece, .session_prefix = "backfill-"});

  testing_support::QuickClock quick;
  Received got;
  auto config = bench.config();
  config.clock = &quick;
  config.poll = 20ms;
  // 64 KiB pieces, so the long log takes many pieces and a cancel can stop it part way.
  config.backfill_piece = 64 * 1024;
  auto handle = spawn(std::move(config), got.on_snapshot(), got.on_end());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(got.wait_for([&] {
    return !got.snapshots.empty() && got.snapshots.back().account == Account{Account::SignedIn{"Tester", true}};
  })) << joined(bench.log());
  ASSERT_TRUE(handle->send(Command::ChooseLogs{{}}));
  ASSERT_TRUE(got.wait_for([&] {
    const auto& past = got.snapshots.back().past_logs;
    // The three laid-out logs are listed.
    return past && past->logs.size() == 3;
  }));
  const auto stage_of = [&] {
    const auto& b = got.snapshots.back().backfill;
    return b ? std::optional(b->stage) : std::nullopt;
  };

  ASSERT_TRUE(handle->send(
      Command::StartBackfill{past_logs::Request{{plain, gz, small}, false, past_logs::Visibility::Private}}));
  ASSERT_TRUE(got.wait_for([&] {
    auto stage = stage_of();
    return stage && stage->is<past_logs::Stage::Uploading>();
  })) << joined(bench.log());
  {
    std::lock_guard lock(got.mutex);
    const auto& progress = *got.snapshots.back().backfill;
    ASSERT_EQ(progress.files.size(), 3u);
    EXPECT_EQ(progress.files[0].path, plain);
    EXPECT_EQ(progress.files[1].path, gz);
    EXPECT_TRUE(progress.files[1].gz);
    EXPECT_EQ(progress.visibility, "private");
  }
  // Cancels only once the processor holds a piece.
  ASSERT_TRUE(testing_support::wait_until([&] { return processor->holding() == 1; }));
  ASSERT_TRUE(handle->send(Command::CancelBackfill{}));
  const bool cancelling = got.wait_for([&] {
    const auto& b = got.snapshots.back().backfill;
    return b && b->cancelling;
  });
  // Released after the cancel was seen, so the held piece completes and the job can stop.
  processor->release();
  ASSERT_TRUE(cancelling) << joined(bench.log());
  ASSERT_TRUE(got.wait_for([&] {
    auto stage = stage_of();
    return stage && stage->ended() && got.snapshots.back().past_logs && got.snapshots.back().past_logs->stopped;
  })) << joined(bench.log());
  {
    std::lock_guard lock(got.mutex);
    const auto& last = got.snapshots.back();
    EXPECT_EQ(std::get<past_logs::Stage::Ended>(last.backfill->stage.kind()).outcome,
              past_logs::Outcome{past_logs::Outcome::Stopped{past_logs::StopReason::Cancelled}});
    // Stopped part way through the first file, at a whole number of 64 KiB pieces, as the
    // processor counts after each piece.
    const auto stopped_at = last.backfill->files[0].bytes;
    EXPECT_GT(stopped_at, 0u) << "stopped part way";
    EXPECT_LT(stopped_at, encounters.size());
    EXPECT_EQ(stopped_at % (64 * 1024), 0u) << "the processor's count after a piece";
    // The stopped upload is kept with its visibility, file index 0 and 3 files.
    EXPECT_EQ(*last.past_logs->stopped, (past_logs::Stopped{"private", 0, 3}));
  }

  // A carry-on with no files and another visibility; the log line below shows the carried-on
  // session kept private.
  ASSERT_TRUE(handle->send(Command::StartBackfill{past_logs::Request{{}, true, past_logs::Visibility::Party}}));
  ASSERT_TRUE(got.wait_for([&] {
    auto stage = stage_of();
    return stage && stage->ended() && got.snapshots.back().backfill->carry_on;
  })) << joined(bench.log());
  {
    std::lock_guard lock(got.mutex);
    const auto& last = got.snapshots.back();
    EXPECT_EQ(std::get<past_logs::Stage::Ended>(last.backfill->stage.kind()).outcome,
              past_logs::Outcome{past_logs::Outcome::Done{}})
        << joined(bench.log());
    // All three files, their bytes counted as uncompressed text.
    EXPECT_EQ(last.backfill->uploaded(),
              (std::pair<std::size_t, std::uint64_t>{
                  3, encounters.size() + gz_text.size() + testing_support::combat_log("a short one\n").size()}));
  }
  auto sessions = bench.stand_in.sessions();
  // Only the older-log sessions, of which there must be one: the carry-on used the same session.
  std::erase_if(sessions, [](const testing_support::StandInSession& s) { return !s.backfill; });
  ASSERT_EQ(sessions.size(), 1u) << "carried on in the same session";
  EXPECT_TRUE(processor->held(sessions[0].id, "WoWCombatLog-010124_100000.txt") == encounters);
  EXPECT_TRUE(processor->held(sessions[0].id, "WoWCombatLog-010224_100000.txt") == gz_text);
  EXPECT_TRUE(processor->held(sessions[0].id, "WoWCombatLog-010324_100000.txt") ==
              testing_support::combat_log("a short one\n"));
  // Uploaded whole: the list shows them so.
  ASSERT_TRUE(got.wait_for([&] {
    const auto& past = got.snapshots.back().past_logs;
    return past && std::all_of(past->logs.begin(), past->logs.end(), [](const past_logs::PastLog& l) {
             return l.status == past_logs::Status{past_logs::Status::InDoneList{}};
           });
  })) << joined(bench.log());

  EXPECT_TRUE(handle->quit(2000ms));
  ASSERT_TRUE(got.wait_for([&] { return got.ended.has_value(); }));
  EXPECT_EQ(bench.count("uploading older logs: cancelled"), 1);
  EXPECT_EQ(bench.count("the upload of older logs was stopped: it can be carried on"), 1);
  EXPECT_EQ(
      bench.count(fmt::format("carrying on the upload that stopped part way: session {} (private)", sessions[0].id)),
      1);
  EXPECT_EQ(bench.count(fmt::format("uploaded 3 older log(s) into session {}", sessions[0].id)), 1);
}

}  // namespace
}  // namespace agent::service

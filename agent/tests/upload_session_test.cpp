#include "upload/session.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "testing/env_var.h"
#include "testing/fake_clock.h"
#include "testing/stand_in.h"

namespace agent::upload {
// Names the session only: a test's output holds no pass.
void PrintTo(const Pass& pass, std::ostream* out) { *out << "Pass for session " << pass.session_id; }
}  // namespace agent::upload

namespace {

using agent::api::Server;
using agent::upload::Pass;
using agent::upload::PassError;
using agent::upload::ServerPasses;
using testing_support::Failure;
using testing_support::FakeClock;
using testing_support::no_proxy;
using testing_support::StandIn;
using namespace std::chrono_literals;

std::string b64url(std::string_view bytes, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.find('\0'));
  return out;
}

// A pass whose first part holds the given claims.
std::string pass_with(std::string_view claims) { return b64url(claims) + ".c2ln"; }

TEST(PassLifetime, ReadsTheClaimsOrFallsBackToAnHour) {
  struct Case {
    std::string pass;
    std::uint64_t seconds;
    const char* what;
  } cases[] = {
      {pass_with(R"({"iat":1000,"exp":1900})"), 900, "iat and exp"},
      {pass_with(R"({"iat":-100,"exp":50})"), 150, "a negative iat"},
      {pass_with(R"({"exp":1900,"iat":1000,"sub":"x"})") + ".more", 900, "more parts and members"},
      {"no-dot-at-all", 3600, "not a token"},
      {b64url(R"({"iat":1000,"exp":1900})"), 3600, "claims but no dot"},
      {b64url(R"({"iat":1000,"exp":1900})", sodium_base64_VARIANT_URLSAFE) + ".sig", 3600, "padded"},
      {pass_with("not json"), 3600, "not JSON"},
      {pass_with(R"({"iat":1000})"), 3600, "no exp"},
      {pass_with(R"({"iat":"1000","exp":"1900"})"), 3600, "strings"},
      {pass_with(R"({"iat":1000.0,"exp":1900.0})"), 3600, "fractions"},
      {pass_with(R"({"iat":1900,"exp":1900})"), 3600, "exp not after iat"},
      {pass_with(R"({"iat":2000,"exp":1900})"), 3600, "exp before iat"},
      {pass_with(R"({"iat":0,"exp":9223372036854775808})"), 3600, "exp at 2^63"},
      {pass_with(R"({"iat":-9223372036854775808,"exp":9223372036854775807})"), 18446744073709551615u,
       "the widest span, which would overflow signed arithmetic"},
      {pass_with(R"([1000,1900])"), 3600, "not an object"},
      {".", 3600, "empty parts"},
      {"eyJhIjoxfR.sig", 3600, "trailing bits not zero"},
      // A standard token: header, claims, signature.
      {b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(R"({"iat":1000,"exp":1600})") + ".sig", 600,
       "claims after the header"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::upload::lifetime(c.pass), c.seconds) << c.what;
}

StandIn::Options lasting(std::uint64_t pass_lifetime) {
  StandIn::Options o;
  o.pass_lifetime = pass_lifetime;
  return o;
}

// A stand-in, a signed-in token and a fake clock for one source.
struct Fixture {
  explicit Fixture(StandIn::Options options = {}) : stand((no_proxy(), std::move(options))) {}

  ServerPasses live(std::optional<std::string> processor = std::nullopt) {
    return ServerPasses(server, token, std::move(processor), std::nullopt, clock);
  }
  ServerPasses backfill(std::optional<std::string> visibility, std::optional<std::string> processor = std::nullopt) {
    return ServerPasses(server, token, std::move(processor), std::move(visibility), clock);
  }
  // The system clock at start plus the given seconds.
  void at(long long seconds) { clock.set_system(start + std::chrono::seconds(seconds)); }
  std::size_t pass_requests() const {
    std::size_t n = 0;
    for (const auto& r : stand.requests()) n += r.path.ends_with("/pass");
    return n;
  }
  std::size_t session_requests() const { return stand.requests_to("/v1/agent/session").size(); }

  StandIn stand;
  Server server = Server::with_timeout(stand.url(), 5s, agent::http::Client::Tray);
  std::string token = stand.add_token();
  FakeClock clock;
  agent::clock::System::time_point start = clock.system();
};

TEST(ServerPasses, RenewsWithinTheMarginOnTheSystemClock) {
  Fixture f(lasting(900));
  ServerPasses passes = f.live();
  struct Step {
    long long at;  // seconds on the system clock
    std::size_t pass_requests;
    bool new_pass;
    const char* what;
  } steps[] = {
      {0, 0, true, "the first call opens a session"},
      {600, 0, false, "300 s left: from memory"},
      {601, 1, true, "under 300 s left: a fresh pass"},
      {1201, 1, false, "the fresh pass counts from when it came"},
      {-5000, 1, false, "a clock that went back counts as no time"},
      {1201, 1, false, "and coming back forward too"},
      {1202, 2, true, "under 300 s left again"},
      {5000, 3, true, "run out: a fresh pass"},
  };
  std::optional<Pass> last;
  for (const auto& s : steps) {
    f.at(s.at);
    auto pass = passes.current();
    ASSERT_TRUE(pass) << s.what << ": " << pass.error().display();
    EXPECT_EQ(f.session_requests(), 1u) << s.what;
    EXPECT_EQ(f.pass_requests(), s.pass_requests) << s.what;
    if (last) {
      EXPECT_EQ(pass->token != last->token, s.new_pass) << s.what;
      EXPECT_EQ(pass->session_id, last->session_id) << s.what;
    }
    EXPECT_EQ(f.stand.session_of_pass(pass->token), pass->session_id) << s.what;
    EXPECT_EQ(pass->processor, f.stand.processor_url()) << s.what;
    last = *pass;
  }
}

TEST(ServerPasses, AShortPassIsRenewedOnEveryCall) {
  Fixture f(lasting(200));
  ServerPasses passes = f.live();
  ASSERT_TRUE(passes.current());
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(passes.current());
    EXPECT_EQ(f.pass_requests(), i);
  }
}

TEST(ServerPasses, TimesAndLifetimesThatWouldOverflowSaturate) {
  using System = agent::clock::System;
  Fixture f;
  // The widest lifetime a pass can name, from a server answer made up here.
  std::string huge = pass_with(R"({"iat":-9223372036854775808,"exp":9223372036854775807})");
  Failure answer;
  answer.status = 200;
  answer.body = fmt::format(R"({{"session_id":"s1","resumed":false,"processor_url":"{}","pass":"{}",)"
                            R"("pass_expires_at":"x"}})",
                            f.stand.processor_url(), huge);
  f.stand.fail("POST", "/v1/agent/session", answer);
  f.clock.set_system(System::time_point::min());
  ServerPasses passes = f.live();
  ASSERT_TRUE(passes.current());
  ASSERT_EQ(passes.held()->lifetime, 18446744073709551615u);
  // Two hundred years on, it's still good.
  f.clock.set_system(System::time_point::min() + std::chrono::hours(24 * 365 * 200));
  ASSERT_TRUE(passes.current());
  EXPECT_EQ(f.pass_requests(), 0u);

  // From the earliest time the clock holds to the latest, an ordinary pass
  // has run out: no wrap-around makes it young again.
  f.stand.end_session("s1");
  f.clock.set_system(System::time_point::min());
  auto fresh = passes.restart();
  ASSERT_TRUE(fresh);
  f.clock.set_system(System::time_point::max());
  f.stand.fail("POST", "/v1/agent/sessions/*", Failure{});
  auto after = passes.current();
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().is_signed_out());
}

TEST(ServerPasses, FallsBackOnTheOldPassWhileItIsGood) {
  // Each applies to every request until cleared (the HTTP client tries a
  // dropped reused connection once more by itself).
  Failure status_500;
  status_500.times = 0;
  Failure dropped = status_500;
  dropped.drop = true;
  Failure forbidden = status_500;
  forbidden.status = 403;
  enum class Then { Old, Failed, SignedOut };
  struct Case {
    long long at;
    std::optional<Failure> failure;  // none: the token is revoked
    Then then;
    const char* what;
  } cases[] = {
      {800, status_500, Then::Old, "a 5xx 100 s before the end"},
      {800, dropped, Then::Old, "no answer 100 s before the end"},
      {800, forbidden, Then::Old, "another refusal 100 s before the end"},
      {800, std::nullopt, Then::SignedOut, "a sign-out never falls back"},
      {900, status_500, Then::Failed, "run out: no fallback"},
      {2000, dropped, Then::Failed, "long run out"},
  };
  for (const auto& c : cases) {
    Fixture f(lasting(900));
    ServerPasses passes = f.live();
    auto first = passes.current();
    ASSERT_TRUE(first) << c.what;
    if (c.failure) f.stand.fail("POST", "/v1/agent/sessions/*", *c.failure);
    else f.stand.revoke(f.token);
    f.at(c.at);
    auto got = passes.current();
    switch (c.then) {
      case Then::Old:
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, *first) << c.what;
        // The next call asks again, and gets a fresh one now the server answers.
        f.stand.clear_failures();
        {
          auto again = passes.current();
          ASSERT_TRUE(again) << c.what;
          EXPECT_NE(again->token, first->token) << c.what;
        }
        break;
      case Then::Failed:
        ASSERT_FALSE(got) << c.what;
        EXPECT_FALSE(got.error().is_signed_out()) << c.what;
        EXPECT_NE(got.error().display().find("/v1/agent/sessions/"), std::string::npos) << got.error().display();
        break;
      case Then::SignedOut:
        ASSERT_FALSE(got) << c.what;
        EXPECT_TRUE(got.error().is_signed_out()) << c.what;
        EXPECT_EQ(got.error().display(), fmt::format("not signed in to {}: run morvish-agent login", f.stand.url()));
        break;
    }
  }
}

TEST(ServerPasses, RefreshNeverFallsBack) {
  Fixture f(lasting(900));
  ServerPasses passes = f.live();
  ASSERT_TRUE(passes.current());
  f.stand.fail("POST", "/v1/agent/sessions/*", Failure{});
  auto got = passes.refresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            PassError::failed(fmt::format("{}/v1/agent/sessions/{}/pass: 500 the stand-in was told to fail",
                                          f.stand.url(), passes.held()->session_id)));
}

TEST(ServerPasses, AGoneSessionIsReplacedByANewOne) {
  Fixture f(lasting(900));
  ServerPasses live = f.live();
  auto first = live.current();
  ASSERT_TRUE(first);
  f.stand.end_session(first->session_id);
  f.at(700);
  auto second = live.current();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(f.stand.session_of_pass(second->token), second->session_id);
  EXPECT_EQ(live.opened(), std::nullopt);

  ServerPasses backfill = f.backfill("private");
  auto b1 = backfill.current();
  ASSERT_TRUE(b1);
  auto opened = backfill.opened();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->session_id, b1->session_id);
  EXPECT_EQ(opened->visibility, "private");
  EXPECT_EQ(opened->dashboard_url, f.stand.url() + "/uploads/" + b1->session_id);
  f.stand.end_session(b1->session_id);
  auto b2 = backfill.refresh();
  ASSERT_TRUE(b2);
  EXPECT_NE(b2->session_id, b1->session_id);
  EXPECT_EQ(backfill.opened()->session_id, b2->session_id);
  auto asked = f.stand.requests_to("/v1/agent/backfill");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].body, R"({"visibility":"private"})");
}

TEST(ServerPasses, TheProcessorOverrideNamesEveryPass) {
  Fixture f;
  const std::string mine = "http://127.0.0.1:9/processor";
  ServerPasses live = f.live(mine);
  EXPECT_EQ(live.current()->processor, mine);
  EXPECT_EQ(live.refresh()->processor, mine);
  EXPECT_EQ(live.restart()->processor, mine);
  ServerPasses backfill = f.backfill("public", mine);
  EXPECT_EQ(backfill.current()->processor, mine);
  backfill.resume_backfill(backfill.held()->session_id, "http://elsewhere");
  EXPECT_EQ(backfill.held()->processor, mine);
  EXPECT_EQ(backfill.current()->processor, mine);
  ServerPasses plain = f.live();
  EXPECT_EQ(plain.current()->processor, f.stand.processor_url());
}

TEST(ServerPasses, ResumingABackfillAsksForAPassAtOnce) {
  Fixture f;
  ServerPasses first = f.backfill("public");
  auto started = first.start_backfill();
  ASSERT_TRUE(started);

  ServerPasses again = f.backfill("public");
  again.resume_backfill(started->session_id, started->processor_url);
  EXPECT_EQ(again.opened(), std::nullopt);
  auto pass = again.current();
  ASSERT_TRUE(pass);
  EXPECT_EQ(f.pass_requests(), 1u);
  EXPECT_EQ(pass->session_id, started->session_id);
  EXPECT_EQ(f.stand.session_of_pass(pass->token), started->session_id);
  EXPECT_EQ(again.opened(), std::nullopt);

  // A session the server no longer knows: a new one is opened in its place.
  ServerPasses gone = f.backfill("public");
  gone.resume_backfill("backfill-unknown", started->processor_url);
  auto replaced = gone.current();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->session_id, "backfill-unknown");
  ASSERT_TRUE(gone.opened());
  EXPECT_EQ(gone.opened()->session_id, replaced->session_id);
}

TEST(ServerPasses, StartBackfillAsksForPartyByDefaultAndChangesNothingOnFailure) {
  Fixture f;
  ServerPasses passes = f.live();
  f.stand.fail("POST", "/v1/agent/backfill", Failure{});
  auto failed = passes.start_backfill();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 0);
  EXPECT_EQ(passes.held(), std::nullopt);
  EXPECT_EQ(passes.opened(), std::nullopt);

  auto started = passes.start_backfill();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->visibility, "party");
  EXPECT_EQ(f.stand.requests_to("/v1/agent/backfill").back().body, R"({"visibility":"party"})");
  EXPECT_EQ(passes.held()->session_id, started->session_id);
  EXPECT_EQ(passes.held()->pass, started->pass);
  EXPECT_EQ(passes.opened(), (agent::upload::Opened{started->session_id, "party", started->dashboard_url}));
}

TEST(ServerPasses, RestartOpensANewSessionAndKeepsTheOldOneOnFailure) {
  Fixture f;
  ServerPasses passes = f.live();
  auto first = passes.current();
  ASSERT_TRUE(first);
  f.stand.fail("POST", "/v1/agent/session", Failure{});
  auto failed = passes.restart();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*passes.current(), *first);
  auto again = passes.restart();
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, first->token);
  EXPECT_EQ(f.session_requests(), 3u);
}

TEST(ServerPasses, TheDebugTextHidesTheTokenAndThePass) {
  Fixture f;
  ServerPasses passes = f.live("http://127.0.0.1:9");
  std::string before = passes.debug();
  EXPECT_EQ(before,
            fmt::format(R"(ServerPasses {{ server: "{}", token: "<redacted>", processor: "http://127.0.0.1:9", )"
                        R"(session: None, .. }})",
                        f.stand.url()));
  auto pass = passes.current();
  ASSERT_TRUE(pass);
  std::string after = passes.debug();
  EXPECT_NE(after.find(pass->session_id), std::string::npos);
  EXPECT_EQ(after.find(f.token), std::string::npos);
  EXPECT_EQ(after.find(pass->token), std::string::npos);

  // Nor the user-info of an address.
  ServerPasses with_user_info(Server("http://u:s3cret@127.0.0.1:1", agent::http::Client::Tray), f.token,
                              "http://v:s3cret@127.0.0.1:9", std::nullopt, f.clock);
  EXPECT_EQ(with_user_info.debug(),
            "ServerPasses { server: \"http://\u2026@127.0.0.1:1\", token: \"<redacted>\", processor: "
            "\"http://\u2026@127.0.0.1:9\", session: None, .. }");
}

TEST(ServerPasses, PassErrorsKeepTheSignOutApart) {
  using agent::api::ApiError;
  EXPECT_EQ(agent::upload::pass_error(ApiError::signed_out("http://s")),
            PassError::signed_out("not signed in to http://s: run morvish-agent login"));
  EXPECT_EQ(agent::upload::pass_error(ApiError::refused("http://s/x", 404, "gone")),
            PassError::failed("http://s/x: 404 gone"));
  EXPECT_EQ(agent::upload::pass_error(ApiError::failed("no answer")), PassError::failed("no answer"));
}

}  // namespace

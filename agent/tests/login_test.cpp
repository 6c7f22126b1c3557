/*
 * Exercises the agent's device sign-in from start to sign-out against a StandIn server, with a
 * FakeClock and a RecordingBrowser that notes each address it is asked to open. Pending::start
 * asks the server for a device code and opens the approval address. poll is then called again and
 * again, and each call gives a wait, a retry carrying an error, signed-in credentials, or a
 * LoginError that ends the attempt. check and logout work from the credentials saved in a folder.
 * The last tests cover the desktop launcher, how web addresses are recognised, and how the device
 * name is tidied.
 */
#include "login.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform.h"
#include "testing/env_var.h"
#include "testing/fake_clock.h"
#include "testing/recording_browser.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "upload/session.h"

namespace {

using agent::api::ApiError;
using agent::api::Server;
using agent::credentials::Credentials;
using agent::login::Checked;
using agent::login::LoggedOut;
using agent::login::LoginError;
using agent::login::Pending;
using agent::login::Polled;
using testing_support::EnvVar;
using testing_support::Failure;
using testing_support::FakeClock;
using testing_support::no_proxy;
using testing_support::RecordingBrowser;
using testing_support::StandIn;
using testing_support::TempDir;
using namespace std::chrono_literals;

// Builds StandIn options whose token answers tell the agent to poll every interval seconds. It
// calls no_proxy() before any server is built, and every test here starts from these options.
StandIn::Options polled_every(std::uint64_t interval) {
  no_proxy();
  StandIn::Options o;
  o.interval = interval;
  return o;
}

// Each test reaches its StandIn through a Server with a 10 s timeout and the Tray client.
Server server_for(const StandIn& stand) { return Server::with_timeout(stand.url(), 10s, agent::http::Client::Tray); }

// Makes a 400 answer whose body holds only the error word, answered for the next `times` token
// requests. The doubled braces come out of fmt as literal braces, so token_error("slow_down", 3)
// gives {"error":"slow_down"} three times.
Failure token_error(std::string_view error, int times = 1) {
  Failure f;
  f.status = 400;
  f.body = fmt::format(R"({{"error":"{}"}})", error);
  f.times = times;
  return f;
}

// A start answer made up here, with the given approval address and numbers.
Failure login_answer(std::string_view approval, std::string_view expires_in = "900", std::string_view interval = "5") {
  Failure f;
  f.status = 200;
  agent::json_io::Json body{{"device_code", "dc-1"},
                            {"user_code", "AB-CD"},
                            {"verification_uri", "https://x/device"},
                            {"verification_uri_complete", approval}};
  f.body = agent::json_io::dump_compact(body);
  // dump_compact ends with the object's closing brace. Popping it lets expires_in and interval be
  // appended as unquoted JSON numbers made of exactly the given digits, whatever their size.
  f.body.pop_back();
  f.body += fmt::format(R"(,"expires_in":{},"interval":{}}})", expires_in, interval);
  return f;
}

// Returns the Wait case of a poll that succeeded, or null when the poll failed or gave another
// case, so one check covers both outcomes.
const Polled::Wait* waited(const std::expected<Polled, LoginError>& polled) {
  return polled ? polled->get_if<Polled::Wait>() : nullptr;
}

// Follows one sign-in through its whole life: start, two polls still pending, approval, saving and
// checking the credentials, renewing upload passes on the fake clock, then signing out, which
// revokes the token.
TEST(SignIn, ThroughTheBrowserThenUploadPassesAndSignOut) {
  StandIn::Options options = polled_every(0);
  options.pass_lifetime = 900;
  StandIn stand(options);
  FakeClock clock;
  RecordingBrowser browser;
  TempDir folder;
  Server server = server_for(stand);

  // The device name carries a quote and a newline, to show it is sent JSON-escaped and kept byte
  // for byte in the credentials.
  auto pending = Pending::start(server, "raid \"laptop\"\n", browser, clock);
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(stand.requests_to("/v1/agent/login").at(0).body, R"({"device_name":"raid \"laptop\"\n"})");
  EXPECT_EQ(browser.opened(), std::vector<std::string>{pending->answer().verification_uri_complete});
  EXPECT_EQ(pending->answer().user_code, stand.last_user_code());
  EXPECT_EQ(pending->not_opened(), std::nullopt);
  // With interval 0 the first wait is zero. The deadline is 900 s after the fake monotonic time at
  // start, which is the StandIn's expires_in when none is set.
  EXPECT_EQ(pending->wait(), 0s);
  EXPECT_EQ(pending->deadline(), clock.monotonic() + 900s);

  for (int i = 0; i < 2; ++i) {
    auto polled = pending->poll(server, clock);
    ASSERT_TRUE(waited(polled)) << i;
    EXPECT_EQ(waited(polled)->wait, 0s);
  }
  // After the approval on the server, the next poll turns the device code into credentials.
  ASSERT_TRUE(stand.approve(pending->answer().user_code));
  auto approved = pending->poll(server, clock);
  ASSERT_TRUE(approved) << approved.error().display();
  const auto* signed_in = approved->get_if<Polled::SignedIn>();
  ASSERT_TRUE(signed_in);
  const Credentials& credentials = signed_in->credentials;
  EXPECT_EQ(credentials.server, stand.url());
  EXPECT_EQ(credentials.user, (agent::api::User{"42", "Tester"}));
  EXPECT_EQ(credentials.device_name, "raid \"laptop\"\n");
  // created_at is taken from the fake clock's wall time in Unix seconds, not from the real time.
  EXPECT_EQ(credentials.created_at, agent::clock::unix_seconds(clock.system()));
  EXPECT_TRUE(stand.token_valid(credentials.token));
  ASSERT_TRUE(agent::credentials::save_to(folder.path(), credentials));

  auto checked = agent::login::check(server, folder.path());
  ASSERT_TRUE(checked);
  const auto* ok = checked->get_if<Checked::SignedIn>();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->credentials, credentials);
  EXPECT_EQ(ok->me.user, credentials.user);
  EXPECT_EQ(ok->me.dashboard_url, stand.url() + "/live");

  // The live upload's passes with the new sign-in, renewed before they run out.
  agent::upload::ServerPasses passes(Server::with_timeout(stand.url(), 30s, agent::http::Client::Tray),
                                     credentials.token, std::nullopt, std::nullopt, clock);
  auto first = passes.current();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(stand.session_of_pass(first->token), first->session_id);
  // Advancing 601 s leaves 299 s of the 900 s pass. The test expects current() to fetch a new pass
  // for the same session at that point, with exactly one request to that session's pass endpoint.
  clock.advance(601s);
  auto renewed = passes.current();
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_NE(renewed->token, first->token);
  EXPECT_EQ(renewed->session_id, first->session_id);
  EXPECT_EQ(stand.requests_to(fmt::format("/v1/agent/sessions/{}/pass", first->session_id)).size(), 1u);

  auto out = agent::login::logout(server, folder.path());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, LoggedOut{LoggedOut::SignedOut{credentials.user}});
  EXPECT_FALSE(stand.token_valid(credentials.token));
  // After logout the token is refused by the server, and check finds no saved sign-in in the
  // folder.
  EXPECT_EQ(*agent::login::check(server, folder.path()), Checked{Checked::NotSignedIn{}});
  // The pass in hand stays good until it runs out; a fresh one is refused.
  auto gone = passes.refresh();
  ASSERT_FALSE(gone);
  // refresh asks for a fresh pass with the revoked token, and the error it gets reads as a
  // sign-out.
  EXPECT_TRUE(gone.error().is_signed_out());
}

// The credentials take the device name the server recorded, not the one the agent sent.
TEST(SignIn, TheServerNamesTheDeviceName) {
  StandIn::Options options = polled_every(0);
  // auto_approve lets the very first poll sign in without any approve call.
  options.auto_approve = true;
  options.recorded_device_name = "Living room Mac";
  StandIn stand(options);
  FakeClock clock;
  RecordingBrowser browser;
  Server server = server_for(stand);
  auto pending = Pending::start(server, "mac", browser, clock);
  ASSERT_TRUE(pending);
  auto polled = pending->poll(server, clock);
  ASSERT_TRUE(polled);
  EXPECT_EQ(std::get<Polled::SignedIn>(polled->kind()).credentials.device_name, "Living room Mac");
}

// Each case arranges the server so that the first poll fails for good, then checks the message the
// user sees. Refusing every sign-in reads exactly like a denial on the dashboard.
TEST(SignIn, EndsWhenDeniedOrExpiredOrRefused) {
  struct Case {
    const char* what;
    std::function<void(StandIn&, const std::string& user_code)> arrange;
    std::uint64_t expires_in;
    std::string text;  // {} is the stand-in's address
  } cases[] = {
      {"denied on the dashboard", [](StandIn& s, const std::string& code) { s.deny(code); }, 900,
       "the sign-in was denied on the dashboard"},
      {"every sign-in refused", [](StandIn& s, const std::string&) { s.set_refuse_sign_ins(true); }, 900,
       "the sign-in was denied on the dashboard"},
      {"the device code expired", [](StandIn&, const std::string&) {}, 0,
       "the sign-in expired before it was approved: run morvish-agent login again"},
      {"a 403",
       [](StandIn& s, const std::string&) {
         Failure f;
         f.status = 403;
         f.body = R"({"detail":"this device may not sign in"})";
         s.fail("POST", "/v1/agent/token", f);
       },
       900, "{}/v1/agent/token: 403 this device may not sign in"},
      {"an error the agent doesn't know",
       [](StandIn& s, const std::string&) { s.fail("POST", "/v1/agent/token", token_error("invalid_grant")); }, 900,
       "{}/v1/agent/token: 400 invalid_grant"},
  };
  for (const auto& c : cases) {
    StandIn::Options options = polled_every(0);
    options.expires_in = c.expires_in;
    StandIn stand(options);
    FakeClock clock;
    RecordingBrowser browser;
    Server server = server_for(stand);
    auto pending = Pending::start(server, "mac", browser, clock);
    ASSERT_TRUE(pending) << c.what;
    c.arrange(stand, pending->answer().user_code);
    auto polled = pending->poll(server, clock);
    ASSERT_FALSE(polled) << c.what;
    // fmt::runtime is needed because the format text comes from the table rather than a literal;
    // the {} in it becomes the StandIn's url.
    EXPECT_EQ(polled.error().display(), fmt::format(fmt::runtime(c.text), stand.url())) << c.what;
  }
}

// A start the server fails is reported as an ApiError carrying the server's detail, and no browser
// is opened.
TEST(SignIn, AStartThatFailsIsAnApiError) {
  StandIn stand(polled_every(0));
  RecordingBrowser browser;
  Failure unavailable;
  unavailable.status = 503;
  unavailable.body = R"({"detail":"down for a moment"})";
  stand.fail("POST", "/v1/agent/login", unavailable);
  auto pending = Pending::start(server_for(stand), "mac", browser);
  ASSERT_FALSE(pending);
  ASSERT_TRUE(pending.error().is<ApiError>());
  EXPECT_EQ(pending.error().display(), stand.url() + "/v1/agent/login: 503 down for a moment");
  EXPECT_TRUE(browser.opened().empty());
}

// Each case fails the token endpoint in a given way at a given time after start, then checks
// whether the poll waits, retries with an error or ends. A pending answer waits the interval even
// long past the deadline. A 500 retries until the deadline, and at 900 s it ends as Expired. A 429
// waits the larger of Retry-After and the interval, so 30 s beats 5 s but 2 s gives 5 s. A denial
// ends the sign-in whatever the time.
TEST(SignIn, PollsFollowTheDeadlineAndTheWaitRules) {
  // A default Failure; the expected messages show that it answers 500.
  Failure status_500;
  Failure too_many;
  too_many.status = 429;
  too_many.retry_after = "30";
  Failure brief_too_many = too_many;
  brief_too_many.retry_after = "2";
  using Outcome = std::variant<std::chrono::seconds /* wait */,
                               std::pair<std::string, std::chrono::seconds> /* retry */, LoginError>;
  struct Case {
    const char* what;
    std::optional<Failure> failure;
    std::chrono::seconds at;  // since the start; the deadline is at 900 s
    Outcome outcome;
  } cases[] = {
      {"pending", std::nullopt, 0s, 5s},
      {"pending long after the deadline", std::nullopt, 5000s, 5s},
      {"no answer 1 s before the deadline", status_500, 899s,
       std::pair{std::string("{}/v1/agent/token: 500 the stand-in was told to fail"), 5s}},
      {"no answer at the deadline", status_500, 900s, LoginError(LoginError::Expired{})},
      {"too many requests", too_many, 10s,
       std::pair{std::string("{}/v1/agent/token: 429 too many requests: asking again in 30 s"), 30s}},
      {"too many requests, asked to wait less than the interval", brief_too_many, 10s,
       std::pair{std::string("{}/v1/agent/token: 429 too many requests: asking again in 2 s"), 5s}},
      {"too many requests at the deadline", too_many, 900s, LoginError(LoginError::Expired{})},
      {"denied after the deadline", token_error("access_denied"), 1000s, LoginError(LoginError::Denied{})},
  };
  for (const auto& c : cases) {
    StandIn stand(polled_every(5));
    FakeClock clock;
    RecordingBrowser browser;
    Server server = server_for(stand);
    auto pending = Pending::start(server, "mac", browser, clock);
    ASSERT_TRUE(pending) << c.what;
    // The failure is set only after start, so the login request itself still succeeds.
    if (c.failure) stand.fail("POST", "/v1/agent/token", *c.failure);
    // Time moves only on the fake clock, so the poll sees exactly c.at since the start.
    clock.advance(c.at);
    auto polled = pending->poll(server, clock);
    if (const auto* wait = std::get_if<std::chrono::seconds>(&c.outcome)) {
      ASSERT_TRUE(waited(polled)) << c.what;
      EXPECT_EQ(waited(polled)->wait, *wait) << c.what;
    } else if (const auto* retry = std::get_if<std::pair<std::string, std::chrono::seconds>>(&c.outcome)) {
      ASSERT_TRUE(polled) << c.what << ": " << polled.error().display();
      const auto* r = polled->get_if<Polled::Retry>();
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->error.display(), fmt::format(fmt::runtime(retry->first), stand.url())) << c.what;
      EXPECT_EQ(r->wait, retry->second) << c.what;
    } else {
      ASSERT_FALSE(polled) << c.what;
      EXPECT_EQ(polled.error(), std::get<LoginError>(c.outcome)) << c.what;
    }
    // The pending's own wait never changes but for a slow-down.
    EXPECT_EQ(pending->wait(), 5s) << c.what;
  }
}

// Each slow_down answer lengthens the wait, and the longer wait stays for later polls: 5 s becomes
// 10, 15 and 20 s, and a plain pending poll afterwards still waits 20 s.
TEST(SignIn, SlowingDownLengthensTheWaitForGood) {
  StandIn stand(polled_every(5));
  FakeClock clock;
  RecordingBrowser browser;
  Server server = server_for(stand);
  auto pending = Pending::start(server, "mac", browser, clock);
  ASSERT_TRUE(pending);
  // Three slow_down answers, after which the StandIn answers pending again.
  stand.fail("POST", "/v1/agent/token", token_error("slow_down", 3));
  for (auto expected : {10s, 15s, 20s}) {
    auto polled = pending->poll(server, clock);
    ASSERT_TRUE(waited(polled));
    EXPECT_EQ(waited(polled)->wait, expected);
  }
  auto polled = pending->poll(server, clock);
  ASSERT_TRUE(waited(polled));
  EXPECT_EQ(waited(polled)->wait, 20s);
}

// A start answer with expires_in and interval far beyond what the clock's durations can hold must
// clamp to the largest time point and duration rather than wrap around.
TEST(SignIn, ServerNumbersTooLargeForTheClockSaturate) {
  StandIn stand(polled_every(0));
  FakeClock clock;
  RecordingBrowser browser;
  Server server = server_for(stand);
  stand.fail("POST", "/v1/agent/login",
             login_answer("https://x/device?c=AB-CD", "18446744073709551615", "18446744073709551615"));
  auto pending = Pending::start(server, "mac", browser, clock);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->deadline(), agent::clock::Monotonic::time_point::max());
  EXPECT_EQ(pending->wait(), std::chrono::seconds::max());
  // A deadline beyond the clock's range is never reached.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  stand.fail("POST", "/v1/agent/token", Failure{});
  auto polled = pending->poll(server, clock);
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->is<Polled::Retry>());
  // slow_down on a wait that is already the largest duration stays at seconds::max instead of
  // overflowing.
  stand.fail("POST", "/v1/agent/token", token_error("slow_down"));
  polled = pending->poll(server, clock);
  ASSERT_TRUE(waited(polled));
  EXPECT_EQ(waited(polled)->wait, std::chrono::seconds::max());
}

// The approval address goes to the browser only when it is an http or https address, leading
// blanks allowed. Any other address leaves the browser unasked and gives not_opened a fixed
// reason, while a browser that refuses supplies its own reason.
TEST(SignIn, OnlyWebAddressesAreOpened) {
  const std::string not_opened = "not an http(s) address, so not opened";
  struct Case {
    std::string approval;
    std::optional<std::string> refusal;  // of the browser
    std::optional<std::string> reason;
  } cases[] = {
      {"https://x/device?c=AB-CD", std::nullopt, std::nullopt},
      {"  HTTPS://X/device?c=AB-CD", std::nullopt, std::nullopt},
      {"/device?c=AB-CD", std::nullopt, not_opened},
      {"file:///etc/hosts", std::nullopt, not_opened},
      {"https://x/device", "no browser here", "no browser here"},
  };
  for (const auto& c : cases) {
    StandIn stand(polled_every(0));
    RecordingBrowser browser;
    browser.refuse(c.refusal);
    stand.fail("POST", "/v1/agent/login", login_answer(c.approval));
    auto pending = Pending::start(server_for(stand), "mac", browser);
    ASSERT_TRUE(pending) << c.approval;
    EXPECT_EQ(pending->not_opened(), c.reason) << c.approval;
    std::vector<std::string> asked;
    if (c.reason != not_opened) asked.push_back(c.approval);  // unchanged, blanks and all
    EXPECT_EQ(browser.opened(), asked) << c.approval;

    // open_again gives the same reason as the first try and asks the browser again only for web
    // addresses; not_opened stays as it was.
    auto again = pending->open_again(browser);
    // Turns the expected result into an optional reason, so success and failure compare in one
    // line.
    EXPECT_EQ(again ? std::nullopt : std::optional(again.error()), c.reason) << c.approval;
    if (c.reason != not_opened) asked.push_back(c.approval);
    EXPECT_EQ(browser.opened(), asked) << c.approval;
    EXPECT_EQ(pending->not_opened(), c.reason) << c.approval;
  }
}

// check only reads the folder and asks the server. With no file it gives NotSignedIn without
// sending any request. A failing /me call keeps the credentials as Unverified with the error, and
// a revoked token gives SignedOut. The file stays on disk through all of these.
TEST(SignInCheck, AsksTheServerAndNeverTouchesTheFile) {
  StandIn stand(polled_every(0));
  Server server = server_for(stand);
  TempDir folder;
  EXPECT_EQ(*agent::login::check(server, folder.path()), Checked{Checked::NotSignedIn{}});
  EXPECT_TRUE(stand.requests().empty());

  Credentials stored{stand.url(), stand.add_token(), {"42", "Tester"}, "test device", 1'780'000'000};
  auto path = agent::credentials::save_to(folder.path(), stored);
  ASSERT_TRUE(path);

  stand.fail("GET", "/v1/agent/me", Failure{});
  auto unverified = agent::login::check(server, folder.path());
  ASSERT_TRUE(unverified);
  const auto* u = unverified->get_if<Checked::Unverified>();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->credentials, stored);
  EXPECT_EQ(u->error.display(), stand.url() + "/v1/agent/me: 500 the stand-in was told to fail");

  stand.revoke(stored.token);
  EXPECT_EQ(*agent::login::check(server, folder.path()), Checked{Checked::SignedOut{stored}});
  EXPECT_TRUE(std::filesystem::exists(*path));

  // A file that isn't valid JSON makes check itself fail with Unreadable, rather than giving a
  // Checked case.
  testing_support::write_file(*path, "{ not a sign-in");
  auto unreadable = agent::login::check(server, folder.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<agent::credentials::CredentialsError::Unreadable>());
}

// logout deletes the saved sign-in in every case. When the server answers, including when it no
// longer knew the token, the result is SignedOut and the token is invalid. Otherwise the result is
// SignedOutLocally with the error, and the token stays valid on the server.
TEST(SignOut, AlwaysRemovesTheLocalSignIn) {
  enum class Answer { Answers, Revoked, Fails, Unreachable };
  struct Case {
    const char* what;
    Answer server;
    bool told;  // SignedOut rather than SignedOutLocally
    std::string error;
  } cases[] = {
      {"the server is told", Answer::Answers, true, ""},
      {"the server no longer knew it", Answer::Revoked, true, ""},
      {"the server fails", Answer::Fails, false, "{}/v1/agent/logout: 500 the stand-in was told to fail"},
      {"the server can't be reached", Answer::Unreachable, false, "{}/v1/agent/logout: "},
  };
  for (const auto& c : cases) {
    StandIn stand(polled_every(0));
    TempDir folder;
    // Nothing listens on port 1 of this machine.
    std::string address = c.server == Answer::Unreachable ? "http://127.0.0.1:1" : stand.url();
    Server server = Server::with_timeout(address, 10s, agent::http::Client::Tray);
    Credentials stored{address, stand.add_token(), {"42", "Tester"}, "test device", 1'780'000'000};
    auto path = agent::credentials::save_to(folder.path(), stored);
    ASSERT_TRUE(path) << c.what;
    if (c.server == Answer::Revoked) stand.revoke(stored.token);
    if (c.server == Answer::Fails) stand.fail("POST", "/v1/agent/logout", Failure{});

    auto out = agent::login::logout(server, folder.path());
    ASSERT_TRUE(out) << c.what << ": " << out.error().display();
    if (c.told) {
      EXPECT_EQ(*out, LoggedOut{LoggedOut::SignedOut{stored.user}}) << c.what;
    } else {
      const auto* local = out->get_if<LoggedOut::SignedOutLocally>();
      ASSERT_TRUE(local) << c.what;
      EXPECT_EQ(local->user, stored.user) << c.what;
      // Only the start of the message is compared, because the unreachable case ends with a
      // transport error whose wording the test doesn't fix.
      EXPECT_TRUE(local->error.display().starts_with(fmt::format(fmt::runtime(c.error), address)))
          << c.what << ": " << local->error.display();
    }
    EXPECT_FALSE(std::filesystem::exists(*path)) << c.what;
    EXPECT_EQ(stand.token_valid(stored.token), !c.told) << c.what;
    // A second logout finds nothing saved and reports NotSignedIn.
    EXPECT_EQ(*agent::login::logout(server, folder.path()), LoggedOut{LoggedOut::NotSignedIn{}}) << c.what;
  }
}

TEST(SystemBrowser, HandsTheAddressToTheDesktopOpener) {
  TempDir bin;
  auto opener = bin / "xdg-open";
  testing_support::write_file(
      opener,
      fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n[ \"$1\" != https://fail ]\n", (bin / "asked").string()));
  // owner_all makes the script executable, which is needed for it to be found and run on PATH.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EnvVar first_on_path("PATH", bin.path().string() + ":" + path);
  agent::login::SystemBrowser browser;
  auto opened = browser.open("https://x/device?user_code=AB-CD&x=1");
  auto failed = browser.open("https://fail");
  EXPECT_TRUE(opened) << opened.error();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Launcher xdg-open failed with exit code 1");
  // Each address reaches the script as one argument, with & and = intact.
  EXPECT_EQ(testing_support::read_file(bin / "asked"), "https://x/device?user_code=AB-CD&x=1\nhttps://fail\n");

  // No opener to start: the reason names what is missing.
  EnvVar nowhere("PATH", (bin / "empty").string());
  // PATH now names a folder with no opener in it, so the launch can't start at all.
  auto unstarted = browser.open("https://x");
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error(), "there is no xdg-open to open it with");
}

TEST(WebAddress, OnlyHttpAndHttpsAfterLeadingBlanks) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {
      {"https://morvish.example/activate?code=AB", true},
      {"http://127.0.0.1:4748", true},
      {"HTTPS://MORVISH.EXAMPLE", true},
      {"HtTp://x", true},
      {"  \t\nhttps://x", true},
      {"\u00a0\u3000https://x", true},
      {"http://", true},
      {"https:/x", false},
      {"ftp://x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/activate", false},
      {"morvish.example", false},
      {"x https://x", false},
      {"", false},
      {"\x80 https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::login::is_web_address(c.text), c.web) << c.text;
}

// device_name_from trims whitespace, drops one trailing lowercase .local, and removes control
// characters such as the inner tab. It falls back to "this computer" when nothing is left, and
// cuts to 64 characters counted as code points, so é plus 63 x's survives whole. Bytes that aren't
// UTF-8 become U+FFFD.
TEST(DeviceName, IsTidied) {
  struct Case {
    std::string raw;
    std::string name;
  } cases[] = {
      {"studio-mac", "studio-mac"},
      {"  studio-mac \n", "studio-mac"},
      {"studio-mac.local\n", "studio-mac"},
      {"studio-mac.LOCAL", "studio-mac.LOCAL"},
      {".local", "this computer"},
      {"a.local.local", "a.local"},
      {"", "this computer"},
      {" \t ", "this computer"},
      {"stu\tdio", "studio"},
      {"\x7f\xc2\x85", "this computer"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"\u00e9" + std::string(70, 'x'), "\u00e9" + std::string(63, 'x')},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::login::device_name_from(c.raw), c.name) << c.raw;
}

// When COMPUTERNAME is set it wins and is tidied the same way. Set but empty, it still wins, so
// the result is the fallback.
TEST(DeviceName, ComesFromComputernameEvenWhenEmpty) {
  {
    EnvVar name("COMPUTERNAME", " raid-pc.local ");
    EXPECT_EQ(agent::login::device_name(), "raid-pc");
  }
  // Empty: hostname isn't asked (an empty PATH would make it fail anyway).
  EnvVar name("COMPUTERNAME", "");
  EnvVar path("PATH", "");
  EXPECT_EQ(agent::login::device_name(), "this computer");
}

// With COMPUTERNAME unset, the name comes from the hostname command, tidied, or the fallback when
// the command fails.
TEST(DeviceName, ElseFromHostname) {
  EnvVar unset("COMPUTERNAME", std::nullopt);
  auto ran = agent::platform::run("hostname", {});
  // The expected value is worked out with the same command and tidying, so the test holds on any
  // machine.
  std::string expected = ran && ran->success() ? agent::login::device_name_from(ran->out) : "this computer";
  EXPECT_EQ(agent::login::device_name(), expected);
  // Not valid Unicode: passed over for hostname.
  EnvVar bad("COMPUTERNAME", "bad\xff");
  EXPECT_EQ(agent::login::device_name(), expected);
}

}  // namespace

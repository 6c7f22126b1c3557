#include "api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "character_data/task.h"
#include "testing/env_var.h"
#include "testing/stand_in.h"

namespace {

using agent::api::AgentMe;
using agent::api::AgentSession;
using agent::api::ApiError;
using agent::api::CharacterDataPut;
using agent::api::LoginStarted;
using agent::api::Server;
using agent::api::SignedIn;
using agent::api::TokenPoll;
using agent::http::Client;
using testing_support::Failure;
using testing_support::StandIn;
using namespace std::chrono_literals;

// The requests here go straight to 127.0.0.1, whatever the machine's proxy.
struct NoProxyEnv {
  NoProxyEnv() { testing_support::no_proxy(); }
};

// A record compressed as the character-data upload sends it.
std::string gzip(std::string_view data) { return *agent::character_data::gzip(data); }

// The error a call ended with, or none when it succeeded.
template <class T>
std::optional<ApiError> error_of(const std::expected<T, ApiError>& r) {
  return r ? std::nullopt : std::optional(r.error());
}

constexpr const char* login_started_json =
    R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://x/device",)"
    R"("verification_uri_complete":"https://x/device?c=AB-CD","expires_in":900,"interval":5})";

// ---- Records ---------------------------------------------------------------

TEST(ApiRecords, LoginStartedReadsAndSkipsUndeclaredKeys) {
  auto r = LoginStarted::read(
      R"({"extra":{"a":[1,{"b":null}],"a":2},"device_code":"dc","user_code":"AB-CD","verification_uri":"https://x/device",)"
      R"("verification_uri_complete":"https://x/device?c=AB-CD","expires_in":900,"interval":0,"more":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->device_code, "dc");
  EXPECT_EQ(r->user_code, "AB-CD");
  EXPECT_EQ(r->verification_uri_complete, "https://x/device?c=AB-CD");
  EXPECT_EQ(r->expires_in, 900u);
  EXPECT_EQ(r->interval, 0u);
}

TEST(ApiRecords, ReadingRulesAreStrict) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = login_started_json;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;
  } cases[] = {
      {login_started_json, true, ""},
      {std::string(login_started_json) + "\n \t\r\n", true, ""},
      {std::string(login_started_json) + "{}", false, ""},
      {std::string(login_started_json) + "x", false, ""},
      {"", false, ""},
      {"not json", false, ""},
      {"[1,2]", false, "expected struct LoginStarted"},
      {"null", false, "expected struct LoginStarted"},
      {with("\"expires_in\":900", "\"expires_in\":900.0"), false, "expected u64"},
      {with("\"expires_in\":900", "\"expires_in\":-1"), false, "expected u64"},
      {with("\"expires_in\":900", "\"expires_in\":\"900\""), false, "expected u64"},
      {with("\"expires_in\":900", "\"expires_in\":9e2"), false, "expected u64"},
      {with("\"expires_in\":900", "\"expires_in\":null"), false, "expected u64"},
      {with("\"expires_in\":900", "\"expires_in\":18446744073709551615"), true, ""},
      {with("\"expires_in\":900", "\"expires_in\":18446744073709551616"), false, "expected u64"},
      {with("\"expires_in\":900,", ""), false, "missing field `expires_in`"},
      {with("\"interval\":5", "\"interval\":5,\"interval\":6"), false, "duplicate field `interval`"},
      {with("\"device_code\":\"dc\"", "\"device_code\":null"), false, "expected a string"},
      {with("\"device_code\":\"dc\"", "\"device_code\":7"), false, "expected a string"},
      {with("\"device_code\":\"dc\"", "\"Device_Code\":\"dc\""), false, "missing field `device_code`"},
  };
  for (const Case& c : cases) {
    auto r = LoginStarted::read(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(LoginStarted::read(with("\"expires_in\":900,", "")).error(), "missing field `expires_in` at the top level");
  EXPECT_EQ(LoginStarted::read(with("\"expires_in\":900", "\"expires_in\":-1")).error(),
            "invalid value: integer `-1`, expected u64 at /expires_in");
}

// Answers that break off or go wrong inside a token or a pass: the reader's
// error names the fault and where, never the bytes it read.
template <class Record>
std::string read_error(std::string_view body) {
  auto r = Record::read(body);
  return r ? std::string("read") : r.error();
}

TEST(ApiRecords, ReaderErrorsNeverQuoteTheAnswer) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string body;
    const char* fault;
  } cases[] = {
      {read_error<SignedIn>, R"({"token":"tok-SECRET-1)", "a string without its closing quote"},
      {read_error<SignedIn>, "{\"token\":\"tok-SECRET-1\nx\",\"user\":{}}", "control character"},
      {read_error<SignedIn>, R"({"token":SECRET-1})", "text that isn't JSON"},
      {read_error<AgentSession>, R"({"session_id":"s","resumed":false,"processor_url":"p","pass":"pass-SECRET-2)",
       "a string without its closing quote"},
      {read_error<agent::api::UploadPass>, R"({"session_id":"s","pass":"pass-SECRET-3\u12"})",
       "a \\u escape without 4 hex digits"},
      {read_error<LoginStarted>, R"({"device_code":"SECRET-4","interval":5e999})", "a number too large to read"},
  };
  for (const Case& c : cases) {
    std::string error = c.read(c.body);
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    EXPECT_NE(error.find("at line "), std::string::npos) << error;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    EXPECT_EQ(error.find("e999"), std::string::npos) << error;
  }
}

TEST(ApiRecords, NestedUserAndBooleans) {
  auto signed_in = SignedIn::read(R"({"token":"t","user":{"id":"7","display_name":"Ann"},"device_name":"mac"})");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(signed_in->user, (agent::api::User{"7", "Ann"}));

  auto number_id = SignedIn::read(R"({"token":"t","user":{"id":42,"display_name":"Ann"},"device_name":"mac"})");
  ASSERT_FALSE(number_id.has_value());
  EXPECT_NE(number_id.error().find("/user/id"), std::string::npos) << number_id.error();

  auto user_twice = SignedIn::read(R"({"token":"t","user":{"id":"7","display_name":"A","id":"8"},"device_name":"m"})");
  ASSERT_FALSE(user_twice.has_value());
  EXPECT_NE(user_twice.error().find("duplicate field `id`"), std::string::npos) << user_twice.error();

  auto user_array = SignedIn::read(R"({"token":"t","user":[],"device_name":"m"})");
  ASSERT_FALSE(user_array.has_value());
  EXPECT_NE(user_array.error().find("expected struct User"), std::string::npos) << user_array.error();

  const char* session = R"({"session_id":"s","resumed":RESUMED,"processor_url":"p","pass":"x","pass_expires_at":"e"})";
  auto with_resumed = [&](const char* v) {
    std::string s = session;
    s.replace(s.find("RESUMED"), 7, v);
    return AgentSession::read(s);
  };
  EXPECT_TRUE(with_resumed("false").has_value());
  EXPECT_TRUE(with_resumed("true").value().resumed);
  EXPECT_FALSE(with_resumed("1").has_value());
  EXPECT_FALSE(with_resumed("\"true\"").has_value());
}

TEST(ApiRecords, AgentMeOptionalKeys) {
  const std::string base = R"({"user":{"id":"1","display_name":"A"},"device_name":"d","created_at":"c")";
  auto absent = AgentMe::read(base + R"(,"last_used_at":"l"})");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_EQ(absent->dashboard_url, std::nullopt);
  EXPECT_EQ(absent->season_start, std::nullopt);

  auto nulls = AgentMe::read(base + R"(,"last_used_at":"l","dashboard_url":null,"season_start":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(nulls->dashboard_url, std::nullopt);

  auto given = AgentMe::read(base + R"(,"last_used_at":"l","dashboard_url":"https://d","season_start":"2026-01-06"})");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->dashboard_url, "https://d");
  EXPECT_EQ(given->season_start, "2026-01-06");

  EXPECT_FALSE(AgentMe::read(base + "}").has_value());
  EXPECT_FALSE(AgentMe::read(base + R"(,"last_used_at":"l","dashboard_url":3})").has_value());
}

TEST(ApiRecords, OtherRecordsRead) {
  EXPECT_TRUE(
      agent::api::BackfillSession::read(
          R"({"session_id":"s","processor_url":"p","pass":"x","pass_expires_at":"e","visibility":"party","dashboard_url":"d"})")
          .has_value());
  EXPECT_FALSE(agent::api::BackfillSession::read(
                   R"({"session_id":"s","processor_url":"p","pass":"x","pass_expires_at":"e","visibility":"party"})")
                   .has_value());
  EXPECT_TRUE(agent::api::UploadPass::read(R"({"session_id":"s","pass":"x","pass_expires_at":"e"})").has_value());
  auto stored = agent::api::CharacterDataStored::read(R"({"file_id":"f","sha256":"ab","size":12,"received_at":"r"})");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size, 12u);
}

TEST(ApiRecords, UserWrittenAndReadBack) {
  agent::json_io::Json object = agent::json_io::Json::object();
  agent::api::write_user(object, {"9", "Zoë"});
  EXPECT_EQ(agent::json_io::dump_compact(object), R"({"id":"9","display_name":"Zoë"})");
  EXPECT_EQ(agent::api::read_user(object).value(), (agent::api::User{"9", "Zoë"}));
  EXPECT_FALSE(agent::api::read_user(agent::json_io::Json{{"id", 9}, {"display_name", "x"}}).has_value());
}

TEST(ApiRecords, RequestBodiesAreCompactJson) {
  EXPECT_EQ(agent::api::login_body("my \"mac\"\nbox"), R"({"device_name":"my \"mac\"\nbox"})");
  EXPECT_EQ(agent::api::login_body("Машина"), "{\"device_name\":\"Машина\"}");
  EXPECT_EQ(agent::api::token_body("dc"), R"({"device_code":"dc"})");
  EXPECT_EQ(agent::api::backfill_body("party"), R"({"visibility":"party"})");
}

// ---- Helpers ---------------------------------------------------------------

TEST(ApiHelpers, NormalizeTrimsBlanksAndTrailingSlashes) {
  EXPECT_EQ(agent::api::normalize("  https://morvish.example/api//  "), "https://morvish.example/api");
  EXPECT_EQ(agent::api::normalize("\u00a0\thttps://x/\u3000"), "https://x");
  EXPECT_EQ(agent::api::normalize("https://x"), "https://x");
  EXPECT_EQ(agent::api::normalize(" / "), "");
}

TEST(ApiHelpers, DetailTakesTheServersReason) {
  std::string long_body(5000, 'h');
  std::string two_hundred_chars;
  for (int i = 0; i < 200; ++i) two_hundred_chars += "é";
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {R"({"detail":"nope"})", "nope"},
      {R"({"detail":""})", ""},
      {R"({"detail":["a","b"],"error_description":"desc","error":"e"})", "desc"},
      {R"({"detail":{"x":1},"error":"e"})", "e"},
      {R"({"detail":[{"loc":"x"}]})", R"({"detail":[{"loc":"x"}]})"},
      {"plain text", "plain text"},
      {long_body, long_body.substr(0, 200)},
      {two_hundred_chars + "more", two_hundred_chars},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::api::detail(c.body), c.detail) << c.body.substr(0, 50);
}

TEST(ApiHelpers, RetryAfterIsWholeSeconds) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 60},
      {"0", 0},
      {"+30", 30},
      {" +30 ", 30},
      {"\t7\t", 7},
      {"3000", 3000},
      {"-5", 60},
      {"+", 60},
      {"-", 60},
      {"", 60},
      {"  ", 60},
      {"1.5", 60},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 60},
      {"3\x80", 60},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent::api::retry_after_seconds(c.value), c.seconds) << c.value.value_or("none");
}

TEST(ApiHelpers, ErrorTexts) {
  EXPECT_EQ(ApiError::failed("boom").display(), "boom");
  EXPECT_EQ(ApiError::signed_out("https://m.example").display(),
            "not signed in to https://m.example: run morvish-agent login");
  EXPECT_EQ(ApiError::refused("https://m.example/v1/agent/me", 403, "no").display(),
            "https://m.example/v1/agent/me: 403 no");
  EXPECT_EQ(ApiError::refused("u", 403, "").display(), "u: 403 ");
  // An address's user-info (a name and a password before the host) is never shown.
  EXPECT_EQ(ApiError::signed_out("https://u:s3cret@m.example").display(),
            "not signed in to https://\u2026@m.example: run morvish-agent login");
  EXPECT_EQ(ApiError::refused("https://u:s3cret@m.example/v1/agent/me", 403, "no").display(),
            "https://\u2026@m.example/v1/agent/me: 403 no");
}

// ---- Calls against the stand-in service -------------------------------------

class ApiCalls : public ::testing::Test {
 protected:
  NoProxyEnv no_proxy_;
  StandIn service_;
  Server server_{service_.url(), Client::Tray};
  std::string token_ = service_.add_token();

  void answer(const char* method, const std::string& path, int status, std::string body,
              std::optional<std::string> retry_after = std::nullopt) {
    Failure f;
    f.status = status;
    f.body = std::move(body);
    f.retry_after = std::move(retry_after);
    service_.fail(method, path, f);
  }
  std::string url(std::string_view path) const { return service_.url() + std::string(path); }
};

TEST_F(ApiCalls, SignInFromStartToSignOut) {
  auto started = server_.start_login("Ann's Mac");
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_EQ(started->user_code, service_.last_user_code());

  auto pending = server_.poll_token(started->device_code);
  ASSERT_TRUE(pending.has_value()) << pending.error().display();
  EXPECT_EQ(pending->kind, TokenPoll::Kind::Pending);

  ASSERT_TRUE(service_.approve(started->user_code));
  auto approved = server_.poll_token(started->device_code);
  ASSERT_TRUE(approved.has_value()) << approved.error().display();
  ASSERT_EQ(approved->kind, TokenPoll::Kind::SignedIn);
  const SignedIn& in = *approved->signed_in;
  EXPECT_EQ(in.device_name, "Ann's Mac");
  EXPECT_EQ(in.user.display_name, "Tester");

  auto me = server_.me(in.token);
  ASSERT_TRUE(me.has_value()) << me.error().display();
  EXPECT_EQ(me->device_name, "Ann's Mac");
  EXPECT_EQ(me->season_start, "2026-01-06");

  ASSERT_TRUE(server_.logout(in.token).has_value());
  auto after = server_.me(in.token);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), ApiError::signed_out(service_.url()));
  EXPECT_EQ(after.error().display(), fmt::format("not signed in to {}: run morvish-agent login", service_.url()));
}

TEST_F(ApiCalls, DeniedAndRefusedSignIns) {
  auto started = server_.start_login("d");
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(service_.deny(started->user_code));
  EXPECT_EQ(server_.poll_token(started->device_code)->kind, TokenPoll::Kind::Denied);

  service_.set_refuse_sign_ins(true);
  auto again = server_.start_login("d");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server_.poll_token(again->device_code)->kind, TokenPoll::Kind::Denied);

  service_.set_refuse_sign_ins(false);
  service_.set_auto_approve(true);
  auto automatic = server_.start_login("d");
  ASSERT_TRUE(automatic.has_value());
  EXPECT_EQ(server_.poll_token(automatic->device_code)->kind, TokenPoll::Kind::SignedIn);
}

TEST_F(ApiCalls, RequestsCarryTheirHeadersAndBodies) {
  Server typed(" " + service_.url() + "// ", Client::Tray);
  EXPECT_EQ(typed.base(), service_.url());
  ASSERT_TRUE(typed.start_login("box").has_value());
  ASSERT_TRUE(typed.start_session(token_).has_value());
  ASSERT_TRUE(typed.start_backfill(token_, "private").has_value());
  auto put = typed.put_character_data(token_, "file-1", gzip("record"));
  ASSERT_EQ(put.kind, CharacterDataPut::Kind::Stored) << (put.error ? put.error->display() : "");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("User-Agent"), "morvish-agent/0.10.0 (macos; tray)") << r.path;
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/agent/login");
  EXPECT_EQ(requests[0].body, R"({"device_name":"box"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);

  EXPECT_EQ(requests[1].path, "/v1/agent/session");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(requests[1].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[1].body, "");

  EXPECT_EQ(requests[2].body, R"({"visibility":"private"})");
  EXPECT_EQ(requests[2].header("content-type"), "application/json");

  EXPECT_EQ(requests[3].method, "PUT");
  EXPECT_EQ(requests[3].path, "/v1/agent/character-data/file-1");
  EXPECT_EQ(requests[3].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[3].header("content-encoding"), "gzip");
  EXPECT_EQ(service_.character_data("file-1"), "record");
  EXPECT_EQ(put.stored->size, 6u);
  EXPECT_EQ(put.stored->sha256, "70ce871f8a3d3fb449bc3c3ace6547cef02dfc74ffe48d912532a724bfdbe5b9");
}

// The file id comes from character-data.json: whatever it holds, the request
// goes to one path segment under character-data, with no query.
TEST_F(ApiCalls, ACharacterDataFileIdStaysOneSegmentOfThePath) {
  struct Case {
    std::string id;
    std::string target;  // as sent
  };
  const std::vector<Case> cases = {
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "/v1/agent/character-data/0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
      {"../../me", "/v1/agent/character-data/%2E%2E%2F%2E%2E%2Fme"},
      {"..", "/v1/agent/character-data/%2E%2E"},
      {".", "/v1/agent/character-data/%2E"},
      {"a/b", "/v1/agent/character-data/a%2Fb"},
      {"a?visibility=public", "/v1/agent/character-data/a%3Fvisibility%3Dpublic"},
      {"a#b", "/v1/agent/character-data/a%23b"},
      {"100%2F", "/v1/agent/character-data/100%252F"},
      {"a b\tc", "/v1/agent/character-data/a%20b%09c"},
      {"\xc3\xa9\\", "/v1/agent/character-data/%C3%A9%5C"},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    auto put = server_.put_character_data(token_, c.id, gzip("x"));
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.id;
    EXPECT_EQ(requests[0].method, "PUT") << c.id;
    EXPECT_EQ(requests[0].target, c.target) << c.id;
    EXPECT_EQ(requests[0].path, "/v1/agent/character-data/" + c.id) << c.id;
    EXPECT_TRUE(requests[0].params.empty()) << c.id;
    if (put.error && put.error->kind == ApiError::Kind::Refused) {
      EXPECT_EQ(put.error->url, url(c.target)) << c.id;
    }
  }
}

TEST_F(ApiCalls, SessionsAndPasses) {
  auto live = server_.start_session(token_);
  ASSERT_TRUE(live.has_value()) << live.error().display();
  EXPECT_FALSE(live->resumed);
  EXPECT_EQ(live->processor_url, service_.url());
  EXPECT_EQ(service_.session_of_pass(live->pass), live->session_id);

  auto resumed = server_.start_session(token_);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->session_id, live->session_id);

  auto fresh = server_.refresh_pass(token_, live->session_id);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_NE(fresh->pass, live->pass);

  service_.end_session(live->session_id);
  auto gone = server_.refresh_pass(token_, live->session_id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_refused(404));
  EXPECT_EQ(gone.error().url, url(fmt::format("/v1/agent/sessions/{}/pass", live->session_id)));
  EXPECT_EQ(service_.session_of_pass(fresh->pass), std::nullopt);

  service_.set_processor_url("http://127.0.0.1:1/processor");
  auto backfill = server_.start_backfill(token_, "party");
  ASSERT_TRUE(backfill.has_value()) << backfill.error().display();
  EXPECT_EQ(backfill->visibility, "party");
  EXPECT_EQ(backfill->processor_url, "http://127.0.0.1:1/processor");
  EXPECT_EQ(backfill->dashboard_url, service_.url() + "/uploads/" + backfill->session_id);

  service_.revoke(token_);
  auto out = server_.start_session(token_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_signed_out());
}

// What each endpoint makes of the statuses it doesn't handle itself.
TEST_F(ApiCalls, StatusesBecomeResultsForEveryEndpoint) {
  struct Endpoint {
    const char* method;
    std::string path;
    bool with_token;
    std::function<std::optional<ApiError>()> call;
  };
  Endpoint endpoints[] = {
      {"POST", "/v1/agent/login", false, [&] { return error_of(server_.start_login("d")); }},
      {"POST", "/v1/agent/token", false, [&] { return error_of(server_.poll_token("dc")); }},
      {"POST", "/v1/agent/session", true, [&] { return error_of(server_.start_session(token_)); }},
      {"POST", "/v1/agent/sessions/s1/pass", true, [&] { return error_of(server_.refresh_pass(token_, "s1")); }},
      {"POST", "/v1/agent/backfill", true, [&] { return error_of(server_.start_backfill(token_, "party")); }},
      {"PUT", "/v1/agent/character-data/f1", true,
       [&] { return server_.put_character_data(token_, "f1", gzip("x")).error; }},
      {"GET", "/v1/agent/me", true, [&] { return error_of(server_.me(token_)); }},
      {"POST", "/v1/agent/logout", true, [&] { return error_of(server_.logout(token_)); }},
  };
  for (const Endpoint& e : endpoints) {
    const std::string u = url(e.path);
    // 401: a sign-out only where the stored token was sent.
    answer(e.method, e.path, 401, R"({"detail":"who are you"})");
    auto unauthorized = e.call();
    ASSERT_TRUE(unauthorized.has_value()) << e.path;
    if (e.with_token) {
      EXPECT_EQ(*unauthorized, ApiError::signed_out(service_.url())) << e.path;
    } else {
      EXPECT_EQ(*unauthorized, ApiError::refused(u, 401, "who are you")) << e.path;
    }
    // 5xx: a failure with the URL, the status and the detail.
    answer(e.method, e.path, 503, R"({"error":"maintenance"})");
    EXPECT_EQ(e.call(), ApiError::failed(u + ": 503 maintenance")) << e.path;
    // Any other status, another 2xx included: refused.
    answer(e.method, e.path, 403, R"({"detail":"forbidden here"})");
    EXPECT_EQ(e.call(), ApiError::refused(u, 403, "forbidden here")) << e.path;
    answer(e.method, e.path, 202, "");
    EXPECT_EQ(e.call(), ApiError::refused(u, 202, "")) << e.path;
    // 200 with a body that isn't the record (logout doesn't read it).
    answer(e.method, e.path, 200, "");
    auto unreadable = e.call();
    if (e.path == "/v1/agent/logout") {
      EXPECT_EQ(unreadable, std::nullopt);
    } else {
      ASSERT_TRUE(unreadable.has_value()) << e.path;
      EXPECT_EQ(unreadable->kind, ApiError::Kind::Refused);
      EXPECT_EQ(unreadable->status, 200);
      EXPECT_TRUE(unreadable->detail.starts_with("an answer this agent can't read (")) << unreadable->detail;
    }
    // Over 10 MiB, whatever the status: a failure.
    answer(e.method, e.path, 404, std::string(10 * 1024 * 1024 + 1, 'x'));
    auto huge = e.call();
    ASSERT_TRUE(huge.has_value()) << e.path;
    EXPECT_EQ(huge->kind, ApiError::Kind::Failed);
    EXPECT_EQ(huge->text, u + ": the answer is larger than 10 MiB");
    // Not UTF-8: a failure.
    answer(e.method, e.path, 403, "\xff\xfe");
    auto bytes = e.call();
    ASSERT_TRUE(bytes.has_value()) << e.path;
    EXPECT_EQ(bytes->kind, ApiError::Kind::Failed) << bytes->display();
  }
}

TEST_F(ApiCalls, SuccessStatusesAreExact) {
  answer("POST", "/v1/agent/session", 201,
         R"({"session_id":"s","resumed":false,"processor_url":"p","pass":"x","pass_expires_at":"e"})");
  auto created = server_.start_session(token_);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().is_refused(201));

  answer("POST", "/v1/agent/logout", 204, "");
  EXPECT_TRUE(server_.logout(token_).has_value());
  answer("POST", "/v1/agent/logout", 200, "anything at all");
  EXPECT_TRUE(server_.logout(service_.add_token()).has_value());
}

TEST_F(ApiCalls, RefusalDetails) {
  answer("POST", "/v1/agent/backfill", 403, R"({"detail":"not in a party"})");
  EXPECT_EQ(server_.start_backfill(token_, "party").error().display(),
            url("/v1/agent/backfill") + ": 403 not in a party");
  answer("POST", "/v1/agent/backfill", 403, R"({"detail":""})");
  EXPECT_EQ(server_.start_backfill(token_, "party").error().display(), url("/v1/agent/backfill") + ": 403 ");

  const std::string problems = R"({"detail":[{"loc":["body","visibility"],"msg":"bad"}]})";
  answer("POST", "/v1/agent/backfill", 422, problems);
  EXPECT_EQ(server_.start_backfill(token_, "party").error(),
            ApiError::refused(url("/v1/agent/backfill"), 422, problems));

  std::string page = "<html>" + std::string(4994, 'p');
  Failure html;
  html.status = 502;
  html.body = page;
  html.content_type = "text/html";
  service_.fail("GET", "/v1/agent/me", html);
  auto bad_gateway = server_.me(token_);
  ASSERT_FALSE(bad_gateway.has_value());
  EXPECT_EQ(bad_gateway.error().kind, ApiError::Kind::Failed);
  EXPECT_EQ(bad_gateway.error().display(), url("/v1/agent/me") + ": 502 " + page.substr(0, 200));
}

TEST_F(ApiCalls, TokenPollAnswers) {
  struct Case {
    std::string error;
    std::optional<TokenPoll::Kind> kind;
  } cases[] = {
      {"authorization_pending", TokenPoll::Kind::Pending},
      {"slow_down", TokenPoll::Kind::SlowDown},
      {"access_denied", TokenPoll::Kind::Denied},
      {"expired_token", TokenPoll::Kind::Expired},
      {"invalid_grant", std::nullopt},
  };
  for (const Case& c : cases) {
    answer("POST", "/v1/agent/token", 400, fmt::format(R"({{"error":"{}"}})", c.error));
    auto r = server_.poll_token("dc");
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.error;
      EXPECT_EQ(r->kind, *c.kind);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ApiError::refused(url("/v1/agent/token"), 400, c.error));
    }
  }
  answer("POST", "/v1/agent/token", 400, R"({"error":5,"detail":"odd"})");
  EXPECT_EQ(server_.poll_token("dc").error(), ApiError::refused(url("/v1/agent/token"), 400, "odd"));
  answer("POST", "/v1/agent/token", 400, "not json");
  EXPECT_EQ(server_.poll_token("dc").error(), ApiError::refused(url("/v1/agent/token"), 400, "not json"));
}

TEST_F(ApiCalls, TooManyRequestsWaitsAreCapped) {
  struct Case {
    std::optional<std::string> retry_after;
    std::uint64_t token_wait;
    std::uint64_t character_wait;
  } cases[] = {
      {std::nullopt, 60, 60},
      {"0", 1, 1},
      {" +30 ", 30, 30},
      {"3000", 600, 3000},
      {"5000", 600, 3600},
      {"-5", 60, 60},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60, 60},
  };
  for (const Case& c : cases) {
    answer("POST", "/v1/agent/token", 429, "", c.retry_after);
    auto poll = server_.poll_token("dc");
    ASSERT_TRUE(poll.has_value());
    EXPECT_EQ(poll->kind, TokenPoll::Kind::TooManyRequests);
    EXPECT_EQ(poll->wait_seconds, c.token_wait) << c.retry_after.value_or("none");

    answer("PUT", "/v1/agent/character-data/f", 429, "", c.retry_after);
    auto put = server_.put_character_data(token_, "f", gzip("x"));
    EXPECT_EQ(put.kind, CharacterDataPut::Kind::Busy);
    EXPECT_EQ(put.wait_seconds, c.character_wait) << c.retry_after.value_or("none");
  }
}

TEST_F(ApiCalls, TransportFailuresNameTheUrl) {
  Server quick = Server::with_timeout(service_.url(), 200ms, Client::Tray);
  Failure slow;
  slow.delay = 2s;
  slow.then_answer = true;
  service_.fail("GET", "/v1/agent/me", slow);
  auto started = std::chrono::steady_clock::now();
  auto late = quick.me(token_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ApiError::failed(url("/v1/agent/me") + ": timed out after 200 ms"));

  Failure drop;
  drop.drop = true;
  service_.fail("POST", "/v1/agent/session", drop);
  auto dropped = server_.start_session(token_);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ApiError::Kind::Failed);
  EXPECT_TRUE(dropped.error().text.starts_with(url("/v1/agent/session") + ": ")) << dropped.error().text;

  service_.fail("PUT", "/v1/agent/character-data/f", drop);
  auto put = server_.put_character_data(token_, "f", gzip("x"));
  ASSERT_EQ(put.kind, CharacterDataPut::Kind::Failed);
  EXPECT_EQ(put.error->kind, ApiError::Kind::Failed);
}

TEST_F(ApiCalls, BadTokensAndAddressesFailBeforeSending) {
  auto bad = server_.me("tok\r\nX-Evil: 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ApiError::Kind::Failed);
  EXPECT_TRUE(bad.error().text.starts_with(url("/v1/agent/me") + ": ")) << bad.error().text;
  EXPECT_EQ(bad.error().text.find("tok"), std::string::npos) << "the token is never shown";

  auto spaced = server_.refresh_pass(token_, "a session");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().kind, ApiError::Kind::Failed);
  EXPECT_TRUE(service_.requests().empty());

  Server nowhere("not an address", Client::Tray);
  auto r = nowhere.me(token_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("not an address/v1/agent/me: ")) << r.error().text;
}

// A service address may carry a name and a password for the way there: no
// text of a call shows them.
TEST_F(ApiCalls, NoTextShowsTheAddressesUserInfo) {
  const std::string host = service_.url().substr(std::string_view("http://").size());
  Server server("http://u:s3cret@" + host, Client::Tray);
  const std::string shown = "http://\u2026@" + host + "/v1/agent/me";
  std::vector<std::string> texts;
  auto call = [&](const Server& to) {
    auto me = to.me(token_);
    EXPECT_FALSE(me.has_value());
    texts.push_back(me ? std::string() : me.error().display());
  };
  answer("GET", "/v1/agent/me", 401, "{}");
  call(server);
  answer("GET", "/v1/agent/me", 503, R"({"error":"maintenance"})");
  call(server);
  answer("GET", "/v1/agent/me", 403, R"({"detail":"forbidden here"})");
  call(server);
  answer("GET", "/v1/agent/me", 200, "[]");
  call(server);
  // Nothing listens there.
  call(Server("http://u:s3cret@127.0.0.1:1", Client::Tray));
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "not signed in to http://\u2026@" + host + ": run morvish-agent login");
  EXPECT_EQ(texts[1], shown + ": 503 maintenance");
  EXPECT_EQ(texts[2], shown + ": 403 forbidden here");
  EXPECT_TRUE(texts[3].starts_with(shown + ": 200 an answer this agent can't read")) << texts[3];
  EXPECT_TRUE(texts[4].starts_with("http://\u2026@127.0.0.1:1/v1/agent/me: ")) << texts[4];
  for (const auto& text : texts) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(ApiCalls, ServerIsSharedByThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (server_.me(token_)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

// ---- The stand-in itself ----------------------------------------------------

TEST(StandIn, MountsMoreRoutesAndRecordsThem) {
  NoProxyEnv no_proxy;
  StandIn::Options options;
  std::string seen_url;
  options.mount = [&](StandIn& stand_in) {
    seen_url = stand_in.url();
    stand_in.server().Get("/v1/sessions/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"files":[]})", "application/json");
    });
  };
  options.dashboard_url = std::nullopt;
  StandIn service(options);
  EXPECT_EQ(seen_url, service.url());
  auto http = Client(Client::Tray).http(5s);
  auto r = http.send({"GET", service.url() + "/v1/sessions/x", {}, "", agent::http::default_max_body});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"files":[]})");
  ASSERT_EQ(service.requests_to("/v1/sessions/x").size(), 1u);

  // Without a dashboard address me leaves the key out.
  auto me = Server(service.url(), Client::Tray).me(service.add_token());
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->dashboard_url, std::nullopt);
}

TEST(StandIn, FailuresApplyAsManyTimesAsAsked) {
  NoProxyEnv no_proxy;
  StandIn service;
  Server server(service.url(), Client::Tray);
  std::string token = service.add_token();
  Failure twice;
  twice.status = 500;
  twice.times = 2;
  service.fail("*", "/v1/agent/*", twice);
  EXPECT_FALSE(server.me(token).has_value());
  EXPECT_FALSE(server.start_session(token).has_value());
  EXPECT_TRUE(server.me(token).has_value());
}

}  // namespace

// The client of the service's agent API: the records read from its answers,
// the small JSON bodies sent to it, one blocking call per endpoint, and the
// error every call gives with the text the user sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api_user.h"
#include "http.h"
#include "json_io.h"

namespace agent::api {

// ---- Records -------------------------------------------------------------
//
// Each record reads from a whole reply body: one JSON object, only blanks
// after it; keys matched exactly; undeclared keys skipped; a declared key
// twice, a missing required key or a value of the wrong type is an error.
// The error text names the fault and where it is.

// Reads a User from a JSON value already parsed (the sign-in file keeps one).
[[nodiscard]] std::expected<User, std::string> read_user(const json_io::Json& value);
// Writes a User's two keys, id first, into an object.
void write_user(json_io::Json& object, const User& user);

struct LoginStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds
  [[nodiscard]] static std::expected<LoginStarted, std::string> read(std::string_view body);
  bool operator==(const LoginStarted&) const = default;
};

struct SignedIn {
  std::string token;
  User user;
  std::string device_name;
  [[nodiscard]] static std::expected<SignedIn, std::string> read(std::string_view body);
  bool operator==(const SignedIn&) const = default;
};

struct AgentMe {
  User user;
  std::string device_name;
  std::string created_at;
  std::string last_used_at;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> season_start;
  [[nodiscard]] static std::expected<AgentMe, std::string> read(std::string_view body);
  bool operator==(const AgentMe&) const = default;
};

struct AgentSession {
  std::string session_id;
  bool resumed = false;
  std::string processor_url;
  std::string pass;
  std::string pass_expires_at;
  [[nodiscard]] static std::expected<AgentSession, std::string> read(std::string_view body);
  bool operator==(const AgentSession&) const = default;
};

struct BackfillSession {
  std::string session_id;
  std::string processor_url;
  std::string pass;
  std::string pass_expires_at;
  std::string visibility;
  std::string dashboard_url;
  [[nodiscard]] static std::expected<BackfillSession, std::string> read(std::string_view body);
  bool operator==(const BackfillSession&) const = default;
};

struct UploadPass {
  std::string session_id;
  std::string pass;
  std::string pass_expires_at;
  [[nodiscard]] static std::expected<UploadPass, std::string> read(std::string_view body);
  bool operator==(const UploadPass&) const = default;
};

struct CharacterDataStored {
  std::string file_id;
  std::string sha256;
  std::uint64_t size = 0;
  std::string received_at;
  [[nodiscard]] static std::expected<CharacterDataStored, std::string> read(std::string_view body);
  bool operator==(const CharacterDataStored&) const = default;
};

// Request bodies, compact JSON.
std::string login_body(std::string_view device_name);
std::string token_body(std::string_view device_code);
std::string backfill_body(std::string_view visibility);

// ---- Errors and outcomes -------------------------------------------------

struct ApiError {
  enum class Kind { Failed, SignedOut, Refused };
  Kind kind = Kind::Failed;
  std::string text;          // Failed: the text; SignedOut: the server's base address
  std::string url;           // Refused
  std::uint16_t status = 0;  // Refused
  std::string detail;        // Refused

  [[nodiscard]] static ApiError failed(std::string text) { return {Kind::Failed, std::move(text), {}, 0, {}}; }
  [[nodiscard]] static ApiError signed_out(std::string server) {
    return {Kind::SignedOut, std::move(server), {}, 0, {}};
  }
  [[nodiscard]] static ApiError refused(std::string url, std::uint16_t status, std::string detail) {
    return {Kind::Refused, {}, std::move(url), status, std::move(detail)};
  }
  bool is_signed_out() const { return kind == Kind::SignedOut; }
  bool is_refused(std::uint16_t with_status) const { return kind == Kind::Refused && status == with_status; }

  // "{}" / "not signed in to {}: run morvish-agent login" / "{}: {} {}", the
  // addresses without their user-info (http::shown_address), as in the
  // failure texts the calls make.
  std::string display() const;
  bool operator==(const ApiError&) const = default;
};

struct TokenPoll {
  enum class Kind { Pending, SlowDown, Denied, Expired, TooManyRequests, SignedIn };
  Kind kind = Kind::Pending;
  std::uint64_t wait_seconds = 0;          // TooManyRequests: 1 to 600
  std::optional<api::SignedIn> signed_in;  // SignedIn
  bool operator==(const TokenPoll&) const = default;
};

struct CharacterDataPut {
  enum class Kind { Stored, Busy, Failed };
  Kind kind = Kind::Failed;
  std::optional<CharacterDataStored> stored;  // Stored
  std::uint64_t wait_seconds = 0;             // Busy: 1 to 3600
  std::optional<ApiError> error;              // Failed
  bool operator==(const CharacterDataPut&) const = default;
};

// An answered request: its status and its body as UTF-8 text.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// ---- Helpers every call shares -------------------------------------------

// Blanks (Unicode white space) off both ends, then every trailing '/'.
std::string normalize(std::string_view address);

// The status and body of an outcome, or Failed "{url}: {why}" when no answer
// came or its body is over 10 MiB, not UTF-8 or broken off.
[[nodiscard]] std::expected<Answer, ApiError> answer(std::string_view url, const http::Outcome& outcome);

// The server's reason in a refusal: "detail", "error_description" or
// "error" when it is a string, else the body's first 200 characters.
std::string detail(std::string_view body);

// A "retry-after" value in whole seconds, before any cap: 60 when it is
// missing or isn't a plain decimal number (an optional '+', digits).
std::uint64_t retry_after_seconds(const std::optional<std::string>& value);

// ---- The client ----------------------------------------------------------

class Server {
 public:
  // with_timeout with 30 s.
  Server(std::string_view base, http::Client client);
  static Server with_timeout(std::string_view base, std::chrono::milliseconds timeout, http::Client client);

  const std::string& base() const { return base_; }
  // The address as it was given, before normalising: what a text that
  // quotes it shows.
  const std::string& given() const { return given_; }
  http::Client client() const { return client_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  [[nodiscard]] std::expected<LoginStarted, ApiError> start_login(std::string_view device_name) const;
  [[nodiscard]] std::expected<TokenPoll, ApiError> poll_token(std::string_view device_code) const;
  [[nodiscard]] std::expected<AgentSession, ApiError> start_session(std::string_view token) const;
  [[nodiscard]] std::expected<UploadPass, ApiError> refresh_pass(std::string_view token,
                                                                 std::string_view session_id) const;
  [[nodiscard]] std::expected<BackfillSession, ApiError> start_backfill(std::string_view token,
                                                                        std::string_view visibility) const;
  CharacterDataPut put_character_data(std::string_view token, std::string_view file_id,
                                      std::string_view compressed) const;
  [[nodiscard]] std::expected<AgentMe, ApiError> me(std::string_view token) const;
  [[nodiscard]] std::expected<void, ApiError> logout(std::string_view token) const;

  // The error for a status the endpoint doesn't handle itself: SignedOut for
  // a 401 on a call with the stored token, Failed for 5xx, else Refused.
  [[nodiscard]] ApiError error(std::string_view url, std::uint16_t status, std::string_view body,
                               bool with_token) const;

 private:
  Server(std::string given, http::Http http, http::Client client);

  std::string url(std::string_view path) const { return base_ + std::string(path); }
  [[nodiscard]] http::Outcome send(std::string method, const std::string& url, std::optional<std::string_view> token,
                                   std::string_view content_type, std::string body, bool gzip = false) const;

  std::string given_;
  std::string base_;
  http::Http http_;
  http::Client client_;
};

}  // namespace agent::api

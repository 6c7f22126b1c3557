/*
 * Turns the server's JSON answers into records and wraps each agent endpoint of the server in a
 * call. Fields reads one object's declared members, checks their types and repeated keys, and
 * keeps only the first fault as text with a JSON pointer to where it is. read_record parses a body
 * and runs a fill function over Fields. Each Server call builds its URL, sends through send, turns
 * transport failures into Failed through answer, reads a 200 body into its record and maps every
 * other status through error.
 */
#include "api.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace agent::api {
namespace {

using json_io::Json;

constexpr auto default_timeout = std::chrono::seconds(30);
constexpr std::size_t detail_chars = 200;

// ---- Record reading --------------------------------------------------------

std::string place(const std::string& pointer) { return pointer.empty() ? "the top level" : pointer; }

// What a value is, for "invalid type" texts. Strings are not quoted: a
// record's strings may be secrets.
std::string found(const Json& v) {
  // Integers and booleans show their value, as in "integer `-5`"; a float shows its JSON text.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

// Reads the declared fields of one object, keeping the first fault found.
class Fields {
 public:
  // Once the shared error holds a fault, a new Fields reads nothing: object_ stays null and every
  // getter returns its empty value.
  Fields(const Json& value, std::string pointer, std::string_view record,
         std::initializer_list<std::string_view> declared, const std::vector<std::string>& duplicates,
         std::optional<std::string>& error)
      : pointer_(std::move(pointer)), duplicates_(duplicates), error_(error) {
    if (error_) return;
    if (!value.is_object()) {
      fail(fmt::format("invalid type: {}, expected struct {}", found(value), record), pointer_);
      return;
    }
    object_ = &value;
    // Members other than the declared ones may repeat; they are skipped anyway.
    std::vector<std::string> pointers;
    // Duplicates are listed as full pointers, so each declared key is compared as pointer_ plus
    // "/" plus its token: a repeated "id" at the top level is "/id" and fails as "duplicate field
    // `id` at the top level".
    for (std::string_view key : declared) pointers.push_back(at(key));
    for (const std::string& dup : duplicates_) {
      for (std::size_t i = 0; i < pointers.size(); ++i) {
        if (dup == pointers[i]) {
          fail(fmt::format("duplicate field `{}`", declared.begin()[i]), pointer_);
          return;
        }
      }
    }
  }

  std::string text(std::string_view key) {
    const Json* v = required(key);
    // A missing field yields the empty text and sets the error; callers check the error, not the
    // value.
    if (!v) return {};
    if (!v->is_string()) return type_fault(*v, key, "a string"), std::string();
    return v->get<std::string>();
  }

  std::optional<std::string> optional_text(std::string_view key) {
    const Json* v = member(key);
    // An absent member and a JSON null both read as none, without a fault.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return type_fault(*v, key, "a string"), std::nullopt;
    return v->get<std::string>();
  }

  std::uint64_t number(std::string_view key) {
    const Json* v = required(key);
    if (!v) return 0;
    // A negative integer is an invalid value: -5 gives "invalid value: integer `-5`, expected u64
    // at /expires_in". A float such as 1.5 fails as an invalid type.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // "-0" arrives as a signed zero: not negative, so it reads as 0.
    if (v->is_number_integer() && v->get<std::int64_t>() == 0) return 0;
    if (v->is_number_integer()) {
      fail(fmt::format("invalid value: {}, expected u64", found(*v)), at(key));
      return 0;
    }
    type_fault(*v, key, "u64");
    return 0;
  }

  bool boolean(std::string_view key) {
    const Json* v = required(key);
    if (!v) return false;
    if (!v->is_boolean()) return type_fault(*v, key, "a boolean"), false;
    return v->get<bool>();
  }

  User user(std::string_view key) {
    const Json* v = required(key);
    if (!v) return {};
    // The nested Fields shares the error and the duplicate list, and its pointers extend this
    // one's: a missing id inside "user" is reported at "/user".
    Fields inner(*v, at(key), "User", {"id", "display_name"}, duplicates_, error_);
    User u;
    u.id = inner.text("id");
    u.display_name = inner.text("display_name");
    return u;
  }

 private:
  std::string at(std::string_view key) const { return pointer_ + "/" + json_io::pointer_token(key); }

  const Json* member(std::string_view key) const {
    // After any fault every read stops here and returns null, so only the first fault is kept and
    // later getters return empty values.
    if (error_ || !object_) return nullptr;
    auto it = object_->find(std::string(key));
    return it == object_->end() ? nullptr : &*it;
  }

  const Json* required(std::string_view key) {
    if (error_ || !object_) return nullptr;
    const Json* v = member(key);
    // A missing field is reported at its object's pointer, not at its own.
    if (!v) fail(fmt::format("missing field `{}`", key), pointer_);
    return v;
  }

  void type_fault(const Json& v, std::string_view key, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", found(v), expected), at(key));
  }

  void fail(std::string fault, const std::string& pointer) {
    // Later faults are dropped.
    if (!error_) error_ = fmt::format("{} at {}", fault, place(pointer));
  }

  const Json* object_ = nullptr;
  std::string pointer_;
  const std::vector<std::string>& duplicates_;
  std::optional<std::string>& error_;
};

template <class T>
[[nodiscard]] std::expected<T, std::string> read_record(std::string_view body, std::string_view name,
                                                        std::initializer_list<std::string_view> declared,
                                                        const std::function<T(Fields&)>& fill) {
  // A parse failure is returned as its own text.
  auto parsed = json_io::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  std::optional<std::string> error;
  Fields fields(parsed->value, "", name, declared, parsed->duplicates, error);
  // fill runs even after a fault, reading empty values, and its result is dropped when error is
  // set.
  T out = fill(fields);
  if (error) return std::unexpected(*error);
  return out;
}

// ---- Calls -----------------------------------------------------------------

// A record from a 200 answer, or the refusal of an answer that doesn't read.
template <class T>
[[nodiscard]] std::expected<T, ApiError> record(const std::string& url, const std::string& body) {
  // A 200 whose body doesn't read becomes a Refused with status 200, not a Failed.
  auto r = T::read(body);
  if (!r)
    return std::unexpected(ApiError::refused(url, 200, fmt::format("an answer this agent can't read ({})", r.error())));
  return std::move(*r);
}

// 0 becomes 1 and anything over most becomes most: with most 600, 900 gives 600.
std::uint64_t capped(std::uint64_t seconds, std::uint64_t most) { return std::clamp<std::uint64_t>(seconds, 1, most); }

}  // namespace

// ---- Records ---------------------------------------------------------------

std::expected<User, std::string> read_user(const Json& value) {
  // The value is already parsed, so no repeats can be known and none are reported.
  static const std::vector<std::string> no_duplicates;
  std::optional<std::string> error;
  Fields fields(value, "", "User", {"id", "display_name"}, no_duplicates, error);
  User u;
  u.id = fields.text("id");
  u.display_name = fields.text("display_name");
  if (error) return std::unexpected(*error);
  return u;
}

void write_user(Json& object, const User& user) {
  object["id"] = user.id;
  object["display_name"] = user.display_name;
}

std::expected<LoginStarted, std::string> LoginStarted::read(std::string_view body) {
  return read_record<LoginStarted>(
      body, "LoginStarted",
      {"device_code", "user_code", "verification_uri", "verification_uri_complete", "expires_in", "interval"},
      [](Fields& f) {
        // A braced list runs its initialisers in order, so when several fields fault, the first
        // one in this list is the one reported.
        return LoginStarted{f.text("device_code"),      f.text("user_code"),
                            f.text("verification_uri"), f.text("verification_uri_complete"),
                            f.number("expires_in"),     f.number("interval")};
      });
}

std::expected<SignedIn, std::string> SignedIn::read(std::string_view body) {
  return read_record<SignedIn>(body, "SignedIn", {"token", "user", "device_name"}, [](Fields& f) {
    return SignedIn{f.text("token"), f.user("user"), f.text("device_name")};
  });
}

std::expected<AgentMe, std::string> AgentMe::read(std::string_view body) {
  return read_record<AgentMe>(body, "AgentMe",
                              {"user", "device_name", "created_at", "last_used_at", "dashboard_url", "season_start"},
                              [](Fields& f) {
                                // dashboard_url and season_start may be absent or null.
                                return AgentMe{f.user("user"),
                                               f.text("device_name"),
                                               f.text("created_at"),
                                               f.text("last_used_at"),
                                               f.optional_text("dashboard_url"),
                                               f.optional_text("season_start")};
                              });
}

std::expected<AgentSession, std::string> AgentSession::read(std::string_view body) {
  return read_record<AgentSession>(
      body, "AgentSession", {"session_id", "resumed", "processor_url", "pass", "pass_expires_at"}, [](Fields& f) {
        return AgentSession{f.text("session_id"), f.boolean("resumed"), f.text("processor_url"), f.text("pass"),
                            f.text("pass_expires_at")};
      });
}

std::expected<BackfillSession, std::string> BackfillSession::read(std::string_view body) {
  return read_record<BackfillSession>(
      body, "BackfillSession",
      {"session_id", "processor_url", "pass", "pass_expires_at", "visibility", "dashboard_url"}, [](Fields& f) {
        return BackfillSession{f.text("session_id"),      f.text("processor_url"), f.text("pass"),
                               f.text("pass_expires_at"), f.text("visibility"),    f.text("dashboard_url")};
      });
}

std::expected<UploadPass, std::string> UploadPass::read(std::string_view body) {
  return read_record<UploadPass>(body, "UploadPass", {"session_id", "pass", "pass_expires_at"}, [](Fields& f) {
    return UploadPass{f.text("session_id"), f.text("pass"), f.text("pass_expires_at")};
  });
}

std::expected<CharacterDataStored, std::string> CharacterDataStored::read(std::string_view body) {
  return read_record<CharacterDataStored>(
      body, "CharacterDataStored", {"file_id", "sha256", "size", "received_at"}, [](Fields& f) {
        return CharacterDataStored{f.text("file_id"), f.text("sha256"), f.number("size"), f.text("received_at")};
      });
}

std::string login_body(std::string_view device_name) {
  Json body = Json::object();
  body["device_name"] = std::string(device_name);
  // Compact JSON with one member, such as {"device_name":"x"}.
  return json_io::dump_compact(body);
}

std::string token_body(std::string_view device_code) {
  Json body = Json::object();
  body["device_code"] = std::string(device_code);
  return json_io::dump_compact(body);
}

std::string backfill_body(std::string_view visibility) {
  Json body = Json::object();
  body["visibility"] = std::string(visibility);
  return json_io::dump_compact(body);
}

// ---- Errors and helpers ----------------------------------------------------

std::string ApiError::display() const {
  // SignedOut keeps the server's base address in text; Refused shows its url, status and detail.
  switch (kind) {
    case Kind::Failed: return text;
    case Kind::SignedOut: return fmt::format("not signed in to {}: run morvish-agent login", http::shown_address(text));
    case Kind::Refused: return fmt::format("{}: {} {}", http::shown_address(url), status, detail);
  }
  // Reached only for a kind value outside the enumerators.
  return text;
}

std::string normalize(std::string_view address) {
  // Surrounding whitespace and every trailing slash are removed, so a base ending in "//" loses
  // both slashes.
  std::string_view s = text::trim_white(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::expected<Answer, ApiError> answer(std::string_view url, const http::Outcome& outcome) {
  // A transport failure and a body that can't be read as text both become Failed, prefixed with
  // the shown address.
  if (!outcome) {
    return std::unexpected(
        ApiError::failed(fmt::format("{}: {}", http::shown_address(url), outcome.error().display())));
  }
  auto body = outcome->text();
  if (!body) {
    return std::unexpected(ApiError::failed(fmt::format("{}: {}", http::shown_address(url), body.error().display())));
  }
  return Answer{outcome->status, std::move(*body)};
}

std::string detail(std::string_view body) {
  auto parsed = json_io::parse(body);
  if (parsed && parsed->value.is_object()) {
    // The first of detail, error_description and error that holds a string wins, in that order.
    for (const char* key : {"detail", "error_description", "error"}) {
      auto it = parsed->value.find(key);
      if (it != parsed->value.end() && it->is_string()) return it->get<std::string>();
    }
  }
  if (text::char_count(body) <= detail_chars) return std::string(body);
  // The first 200 characters, without an ellipsis.
  std::size_t i = 0;
  // Counts characters by skipping the UTF-8 continuation bytes (10xxxxxx) after each lead byte, so
  // no character is cut: a body of 250 two-byte characters keeps its first 400 bytes.
  for (std::size_t chars = 0; i < body.size() && chars < detail_chars; ++chars) {
    ++i;
    while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(body.substr(0, i));
}

std::uint64_t retry_after_seconds(const std::optional<std::string>& value) {
  constexpr std::uint64_t fallback = 60;
  if (!value) return fallback;
  for (unsigned char c : *value) {
    // Any control or non-ASCII byte other than tab falls back to 60 seconds.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return fallback;
  }
  // A value that isn't a plain number, such as the date form of Retry-After, also falls back to
  // 60.
  return text::parse_unsigned(text::trim_white(*value)).value_or(fallback);
}

// ---- The client ------------------------------------------------------------

Server::Server(std::string given, http::Http http, http::Client client)
    : given_(std::move(given)), base_(normalize(given_)), http_(std::move(http)), client_(client) {}

// Uses the 30-second default timeout.
Server::Server(std::string_view base, http::Client client)
    : Server(with_timeout(base, std::chrono::duration_cast<std::chrono::milliseconds>(default_timeout), client)) {}

Server Server::with_timeout(std::string_view base, std::chrono::milliseconds timeout, http::Client client) {
  return Server(std::string(base), client.http(timeout), client);
}

http::Outcome Server::send(std::string method, const std::string& url, std::optional<std::string_view> token,
                           std::string_view content_type, std::string body, bool gzip) const {
  http::Request request;
  request.method = std::move(method);
  request.url = url;
  // Each header is added only when it applies: no token sends no authorization, an empty content
  // type sends none, and gzip marks the body as already compressed.
  if (token) request.headers.push_back({"authorization", fmt::format("Bearer {}", *token)});
  if (!content_type.empty()) request.headers.push_back({"content-type", std::string(content_type)});
  if (gzip) request.headers.push_back({"content-encoding", "gzip"});
  request.body = std::move(body);
  return http_.send(request);
}

ApiError Server::error(std::string_view url, std::uint16_t status, std::string_view body, bool with_token) const {
  // 401 means signed out only when a token was sent; without one it is an ordinary refusal.
  if (status == 401 && with_token) return ApiError::signed_out(base_);
  // Server-side statuses count as failures, not refusals.
  if (status >= 500 && status <= 599) {
    return ApiError::failed(fmt::format("{}: {} {}", http::shown_address(url), status, detail(body)));
  }
  return ApiError::refused(std::string(url), status, detail(body));
}

std::expected<LoginStarted, ApiError> Server::start_login(std::string_view device_name) const {
  const std::string u = url("/v1/agent/login");
  auto got = answer(u, send("POST", u, std::nullopt, "application/json", login_body(device_name)));
  if (!got) return std::unexpected(got.error());
  if (got->status == 200) return record<LoginStarted>(u, got->body);
  return std::unexpected(error(u, got->status, got->body, false));
}

std::expected<TokenPoll, ApiError> Server::poll_token(std::string_view device_code) const {
  const std::string u = url("/v1/agent/token");
  auto outcome = send("POST", u, std::nullopt, "application/json", token_body(device_code));
  // The wait is taken from the raw outcome before answer, since only the outcome carries headers;
  // a transport failure gives 60, but the call then returns Failed anyway.
  const std::uint64_t wait = outcome ? retry_after_seconds(outcome->header("retry-after")) : 60;
  auto got = answer(u, outcome);
  if (!got) return std::unexpected(got.error());
  switch (got->status) {
    case 200: {
      auto r = record<SignedIn>(u, got->body);
      if (!r) return std::unexpected(r.error());
      return TokenPoll{TokenPoll::Kind::SignedIn, 0, std::move(*r)};
    }
    case 400: {
      auto parsed = json_io::parse(got->body);
      // Only these four codes in the object's "error" string are poll states; any other 400 is a
      // refusal with its detail.
      if (parsed && parsed->value.is_object()) {
        auto it = parsed->value.find("error");
        if (it != parsed->value.end() && it->is_string()) {
          const auto& e = it->get_ref<const std::string&>();
          if (e == "authorization_pending") return TokenPoll{TokenPoll::Kind::Pending};
          if (e == "slow_down") return TokenPoll{TokenPoll::Kind::SlowDown};
          if (e == "access_denied") return TokenPoll{TokenPoll::Kind::Denied};
          if (e == "expired_token") return TokenPoll{TokenPoll::Kind::Expired};
        }
      }
      return std::unexpected(ApiError::refused(u, 400, detail(got->body)));
    }
    // Retry-After "0" waits 1 second and "900" waits 600.
    case 429: return TokenPoll{TokenPoll::Kind::TooManyRequests, capped(wait, 600)};
    // No token was sent here, so a 401 is a refusal, not a sign-out.
    default: return std::unexpected(error(u, got->status, got->body, false));
  }
}

std::expected<AgentSession, ApiError> Server::start_session(std::string_view token) const {
  const std::string u = url("/v1/agent/session");
  // Sent with neither a content type nor a body.
  auto got = answer(u, send("POST", u, token, "", ""));
  if (!got) return std::unexpected(got.error());
  if (got->status == 200) return record<AgentSession>(u, got->body);
  return std::unexpected(error(u, got->status, got->body, true));
}

std::expected<UploadPass, ApiError> Server::refresh_pass(std::string_view token, std::string_view session_id) const {
  const std::string u = url(fmt::format("/v1/agent/sessions/{}/pass", session_id));
  auto got = answer(u, send("POST", u, token, "", ""));
  if (!got) return std::unexpected(got.error());
  if (got->status == 200) return record<UploadPass>(u, got->body);
  return std::unexpected(error(u, got->status, got->body, true));
}

std::expected<BackfillSession, ApiError> Server::start_backfill(std::string_view token,
                                                                std::string_view visibility) const {
  const std::string u = url("/v1/agent/backfill");
  auto got = answer(u, send("POST", u, token, "application/json", backfill_body(visibility)));
  if (!got) return std::unexpected(got.error());
  if (got->status == 200) return record<BackfillSession>(u, got->body);
  return std::unexpected(error(u, got->status, got->body, true));
}

CharacterDataPut Server::put_character_data(std::string_view token, std::string_view file_id,
                                            std::string_view compressed) const {
  // The id comes from a file: whatever it holds stays one segment of the path.
  const std::string u = url(fmt::format("/v1/agent/character-data/{}", http::path_segment(file_id)));
  // The body goes as given and is marked as gzip; the caller compresses it.
  auto outcome = send("PUT", u, token, "application/octet-stream", std::string(compressed), true);
  const std::uint64_t wait = outcome ? retry_after_seconds(outcome->header("retry-after")) : 60;
  // Failures travel inside CharacterDataPut as Kind::Failed rather than as an unexpected value.
  auto failed = [](ApiError e) {
    return CharacterDataPut{CharacterDataPut::Kind::Failed, std::nullopt, 0, std::move(e)};
  };
  auto got = answer(u, outcome);
  if (!got) return failed(got.error());
  if (got->status == 200) {
    auto r = record<CharacterDataStored>(u, got->body);
    if (!r) return failed(r.error());
    return CharacterDataPut{CharacterDataPut::Kind::Stored, std::move(*r), 0, std::nullopt};
  }
  // A busy server waits 1 to 3600 seconds as Retry-After asks, or 60 when it doesn't say.
  if (got->status == 429)
    return CharacterDataPut{CharacterDataPut::Kind::Busy, std::nullopt, capped(wait, 3600), std::nullopt};
  return failed(error(u, got->status, got->body, true));
}

std::expected<AgentMe, ApiError> Server::me(std::string_view token) const {
  const std::string u = url("/v1/agent/me");
  // The only GET among these calls.
  auto got = answer(u, send("GET", u, token, "", ""));
  if (!got) return std::unexpected(got.error());
  if (got->status == 200) return record<AgentMe>(u, got->body);
  return std::unexpected(error(u, got->status, got->body, true));
}

std::expected<void, ApiError> Server::logout(std::string_view token) const {
  const std::string u = url("/v1/agent/logout");
  auto got = answer(u, send("POST", u, token, "", ""));
  if (!got) return std::unexpected(got.error());
  // Both 200 and 204 count as success, and the body is not read.
  if (got->status == 200 || got->status == 204) return {};
  return std::unexpected(error(u, got->status, got->body, true));
}

}  // namespace agent::api

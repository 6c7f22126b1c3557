/*
 * Runs an HTTP server for tests on a background thread on 127.0.0.1. The pre-routing handler first
 * checks the rules set by fail(); a matching rule can answer in place of the route, delay it or
 * drop the connection. The post-routing handler then records each request. The route handlers and
 * the public test methods share the maps of logins, tokens, sessions and passes, all guarded by
 * mutex_. Character data is written as files under the data folder. The constructor binds the port
 * and adds the routes and the mount callback before the listen thread starts.
 */
#include "testing/stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "testing/raw_body.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

using Json = nlohmann::ordered_json;
using HandlerResponse = httplib::Server::HandlerResponse;

// Upper bound on decoded character data, 8 MiB; a larger upload is answered 413.
constexpr std::size_t max_character_data = 8 * 1024 * 1024;
// Prefix of character-data uploads, whose body the pre-routing handler keeps encoded.
constexpr std::string_view character_data_path = "/v1/agent/character-data/";

// Draws bytes from libsodium's random source and writes each as two lowercase hex digits, so 16
// bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::string base64url(std::string_view bytes) {
  // The length libsodium gives includes the terminating NUL; the resize to strlen then drops that
  // NUL from the string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats Unix seconds in UTC as an RFC 3339 timestamp ending in Z; the 20 characters plus NUL fit
// the 32-byte buffer.
std::string rfc3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void json_answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Error answers are a JSON object whose detail member holds the reason.
void refuse(httplib::Response& res, int status, std::string_view why) {
  json_answer(res, status, Json{{"detail", std::string(why)}});
}

// The body as a JSON object with a string member, or none.
std::optional<std::string> string_member(const std::string& body, const char* key) {
  // Parses without exceptions. Invalid JSON gives a discarded value, which is not an object, so
  // bad input yields none instead of throwing.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Shuts the connection of a request, so that the client gets no answer at
// all. The server's own socket is found by its two ports; it is shut, not
// closed, so the server still owns and closes it.
void drop_connection(const httplib::Request& req) {
  // Walks the process's open descriptors. Names that aren't numbers are skipped, and descriptors
  // that aren't connected sockets fail getsockname or getpeername and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // The pair of local and remote ports picks out the one connection of this request; the search
    // stops at the first match.
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// File ids are 1 to 64 ASCII letters, digits or hyphens. An id therefore holds no slash or dot and
// always names a single file inside the character-data folder.
bool valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Escapes the characters that matter in HTML text and in a double-quoted attribute value.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Received::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

StandIn::StandIn() : StandIn(Options{}) {}

StandIn::StandIn(Options options) : options_(std::move(options)) {
  // A client that goes away while an answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // libsodium must be initialized before the random and hashing helpers run; a negative result
  // means it couldn't start.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  if (options_.data_dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    data_dir_ = own_dir_->path();
  } else {
    data_dir_ = options_.data_dir;
    std::filesystem::create_directories(data_dir_);
  }
  refuse_sign_ins_ = false;

  // Answers go out in more than one write; without this each waits on a delayed ACK.
  server_.set_tcp_nodelay(true);
  // Port 0 lets the server choose a free port, which bind_to_any_port returns. A fixed port that
  // fails to bind becomes -1, so the check below throws.
  if (options_.port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("the stand-in service can't listen on 127.0.0.1");
  // Routes and the mount callback go in before the listen thread starts, because the server takes
  // no new routes once it serves.
  add_routes();
  if (options_.mount) options_.mount(*this);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works once the server runs; wait for that (bounded).
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets stopping_ under the lock and wakes any handler that is waiting out a failure delay, so
// stop() and join don't wait for the full delay.
StandIn::~StandIn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandIn::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// ---- Failures and the record of requests ------------------------------------

void StandIn::fail(std::string method, std::string path, Failure failure) {
  // Rules keep the order they were added in. failure_for takes the first match, so an earlier rule
  // shadows later ones for the same request.
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(method), std::move(path), std::move(failure)});
}

void StandIn::clear_failures() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<Failure> StandIn::failure_for(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method != "*" && it->method != req.method) continue;
    bool match = it->path.ends_with('*')
                     ? req.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))
                     : req.path == it->path;
    if (!match) continue;
    Failure f = it->failure;
    if (it->failure.times > 0 && --it->failure.times == 0) rules_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The delay waits on stopping_cv_ so that the destructor can cut it short. With drop, the socket
// is already shut, so the 500 never reaches the client. then_answer passes the request on to its
// route after the delay.
HandlerResponse StandIn::apply(const Failure& failure, const httplib::Request& req, httplib::Response& res) {
  if (failure.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait_for(lock, failure.delay, [this] { return stopping_; });
  }
  if (failure.drop) {
    drop_connection(req);
    res.status = 500;
    return HandlerResponse::Handled;
  }
  if (failure.then_answer) return HandlerResponse::Unhandled;
  res.status = failure.status;
  // An empty failure body leaves the answer with a bare status.
  if (!failure.body.empty()) res.set_content(failure.body, failure.content_type.c_str());
  if (failure.retry_after) res.set_header("retry-after", *failure.retry_after);
  return HandlerResponse::Handled;
}

std::vector<Received> StandIn::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Compares the decoded path exactly, so the query string plays no part.
std::vector<Received> StandIn::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const Received& r : received_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void StandIn::clear_requests() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

// ---- Sign-in ----------------------------------------------------------------

std::optional<std::string> StandIn::last_user_code() const {
  std::lock_guard lock(mutex_);
  return last_user_code_;
}

// Only a waiting sign-in can change state, so approving twice, or after a deny, returns false.
// Logins are keyed by device code, so the search runs over every login.
bool StandIn::approve(std::string_view user_code) {
  std::lock_guard lock(mutex_);
  for (auto& [code, login] : logins_) {
    if (login.user_code == user_code && login.state == Login::State::Waiting) {
      login.state = Login::State::Approved;
      return true;
    }
  }
  return false;
}

// The next poll of the token route then answers access_denied and forgets the login.
bool StandIn::deny(std::string_view user_code) {
  std::lock_guard lock(mutex_);
  for (auto& [code, login] : logins_) {
    if (login.user_code == user_code && login.state == Login::State::Waiting) {
      login.state = Login::State::Denied;
      return true;
    }
  }
  return false;
}

// Takes effect at the next token poll, which approves a waiting sign-in there.
void StandIn::set_auto_approve(bool on) {
  std::lock_guard lock(mutex_);
  options_.auto_approve = on;
}

// While this is on, the token route marks a polled sign-in denied before it looks at approval, so
// even an approved one answers access_denied.
void StandIn::set_refuse_sign_ins(bool on) {
  std::lock_guard lock(mutex_);
  refuse_sign_ins_ = on;
}

// Makes the same record a completed sign-in does, with the creation and last-use times both set to
// now.
std::string StandIn::add_token(std::string device_name) {
  std::lock_guard lock(mutex_);
  std::string token = "mvt_" + random_hex(24);
  std::string now = rfc3339(now_unix());
  tokens_[token] = Token{std::move(device_name), now, now, false};
  return token;
}

// The token is marked, not erased; an unknown token is ignored.
void StandIn::revoke(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(token); it != tokens_.end()) it->second.revoked = true;
}

void StandIn::revoke_all() {
  std::lock_guard lock(mutex_);
  for (auto& [t, token] : tokens_) token.revoked = true;
}

bool StandIn::token_valid(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  return it != tokens_.end() && !it->second.revoked;
}

// Reads the header before taking the lock. Only the exact prefix "Bearer " is accepted, and the
// rest must be a known token that isn't revoked; its last-used time is then updated. Any other
// case writes a 401 into res, so callers just return on none.
std::optional<std::string> StandIn::authorized(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("authorization");
  std::lock_guard lock(mutex_);
  if (header.starts_with("Bearer ")) {
    auto it = tokens_.find(std::string_view(header).substr(7));
    if (it != tokens_.end() && !it->second.revoked) {
      it->second.last_used_at = rfc3339(now_unix());
      return it->first;
    }
  }
  refuse(res, 401, "not signed in");
  return std::nullopt;
}

// ---- Sessions and passes ----------------------------------------------------

void StandIn::set_processor_url(std::string url) {
  std::lock_guard lock(mutex_);
  options_.processor_url = std::move(url);
}

// The caller must hold mutex_; the fallback url() reads only port_.
std::string StandIn::own_processor_locked() const { return options_.processor_url.value_or(url()); }

std::string StandIn::processor_url() const {
  std::lock_guard lock(mutex_);
  return own_processor_locked();
}

// Copies are returned in session-id order, because sessions_ is a sorted map.
std::vector<StandInSession> StandIn::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<StandInSession> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

void StandIn::end_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.ended = true;
}

// A pass admits its session only while it isn't marked expired and the clock is before its exp
// second. A pass with exp 1000 fails from second 1000 on. Its session must also exist and not be
// ended.
std::optional<std::string> StandIn::session_of_pass(std::string_view pass) const {
  std::lock_guard lock(mutex_);
  auto it = passes_.find(pass);
  if (it == passes_.end() || it->second.expired || now_unix() >= it->second.expires) return std::nullopt;
  auto s = sessions_.find(it->second.session_id);
  if (s == sessions_.end() || s->second.ended) return std::nullopt;
  return it->second.session_id;
}

void StandIn::expire_passes() {
  std::lock_guard lock(mutex_);
  for (auto& [p, pass] : passes_) pass.expired = true;
}

// A pass shaped like a JSON Web Token (unsigned): the agent reads its
// lifetime from iat and exp. Called with the lock held.
std::string StandIn::new_pass(const std::string& session_id, std::string* expires_at) {
  const std::int64_t iat = now_unix();
  const std::int64_t exp = iat + static_cast<std::int64_t>(options_.pass_lifetime);
  // The counter makes each payload distinct, even for two passes of the same session made in the
  // same second.
  Json payload{{"sid", session_id}, {"iat", iat}, {"exp", exp}, {"n", ++counter_}};
  std::string pass =
      base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload.dump()) + "." + base64url(random_hex(8));
  // sessions_[...] would create an empty record for an unknown id, so callers pass only ids
  // already in sessions_.
  passes_[pass] = Pass{session_id, exp, false};
  sessions_[session_id].passes++;
  *expires_at = rfc3339(exp);
  return pass;
}

// ---- Character data ---------------------------------------------------------

std::optional<std::string> StandIn::character_data(std::string_view file_id) const {
  // The id check keeps the lookup to one file name in the folder. The error_code overload turns a
  // stat error into none instead of an exception.
  if (!valid_file_id(file_id)) return std::nullopt;
  auto path = data_dir_ / "character-data" / std::string(file_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return read_file(path);
}

// ---- Routes -----------------------------------------------------------------

void StandIn::add_routes() {
  // Runs before routing, so failure rules cover every path, mounted ones included. A Handled
  // answer skips the route.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Character data is decoded here, strictly, as the service does.
    if (req.method == "PUT" && req.path.starts_with(character_data_path)) keep_raw_body(req);
    if (auto failure = failure_for(req)) return apply(*failure, req, res);
    return HandlerResponse::Unhandled;
  });
  // Runs before each answer is written, so a test sees the request as soon
  // as its client has the answer.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    // body and raw both start as the bytes received. When the encoding was moved aside, it is put
    // back in the recorded headers, and body becomes the gunzipped content. If the bytes aren't
    // one whole gzip member, body keeps the raw bytes.
    Received received{req.method, req.path, req.params, req.headers, req.body, req.body, req.target};
    if (restore_encoding(received.headers)) received.body = gunzip_member(req.body).value_or(req.body);
    received_.push_back(std::move(received));
  });

  // The 32-hex-digit device code keys the login. The user code is two 4-hex-digit groups joined by
  // a hyphen and upper-cased, for example 3F0A-9C1B.
  server_.Post("/v1/agent/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto name = string_member(req.body, "device_name");
    if (!name) return refuse(res, 422, "device_name must be a string");
    std::lock_guard lock(mutex_);
    std::string device_code = random_hex(16);
    std::string user_code = fmt::format("{}-{}", random_hex(2), random_hex(2));
    for (char& c : user_code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A configured recorded name replaces the one sent. The expiry is measured on the steady
    // clock, expires_in seconds from now.
    logins_[device_code] =
        Login{user_code, options_.recorded_device_name.value_or(*name),
              std::chrono::steady_clock::now() + std::chrono::seconds(options_.expires_in), Login::State::Waiting};
    last_user_code_ = user_code;
    json_answer(res, 200,
                Json{{"device_code", device_code},
                     {"user_code", user_code},
                     {"verification_uri", url() + "/device"},
                     {"verification_uri_complete", url() + "/device?user_code=" + user_code},
                     {"expires_in", options_.expires_in},
                     {"interval", options_.interval}});
  });

  // Checks run in this order: unknown code, expiry (which forgets the login), refusal,
  // auto-approval, then state. A waiting login stays for the next poll. Denied and approved logins
  // are erased, so a second poll after a success answers invalid_grant.
  server_.Post("/v1/agent/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto code = string_member(req.body, "device_code");
    if (!code) return refuse(res, 422, "device_code must be a string");
    std::lock_guard lock(mutex_);
    auto it = logins_.find(*code);
    if (it == logins_.end()) {
      return json_answer(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "unknown device code"}});
    }
    Login& login = it->second;
    if (std::chrono::steady_clock::now() >= login.expires) {
      logins_.erase(it);
      return json_answer(res, 400, Json{{"error", "expired_token"}});
    }
    if (refuse_sign_ins_) login.state = Login::State::Denied;
    if (login.state == Login::State::Waiting && options_.auto_approve) login.state = Login::State::Approved;
    switch (login.state) {
      case Login::State::Waiting: return json_answer(res, 400, Json{{"error", "authorization_pending"}});
      case Login::State::Denied: logins_.erase(it); return json_answer(res, 400, Json{{"error", "access_denied"}});
      case Login::State::Approved: break;
    }
    std::string token = "mvt_" + random_hex(24);
    std::string now = rfc3339(now_unix());
    std::string device_name = login.device_name;
    tokens_[token] = Token{device_name, now, now, false};
    logins_.erase(it);
    json_answer(res, 200,
                Json{{"token", token},
                     {"user", {{"id", options_.user_id}, {"display_name", options_.display_name}}},
                     {"device_name", device_name}});
  });

  // Looks for a live session of the user that is neither a backfill nor ended; if several exist,
  // the last in map order wins. Without one, a new session is created. Either way a fresh pass is
  // issued.
  server_.Post("/v1/agent/session", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mutex_);
    // One live session per user, resumed until it ends.
    StandInSession* live = nullptr;
    for (auto& [id, s] : sessions_) {
      if (!s.backfill && !s.ended && s.user_id == options_.user_id) live = &s;
    }
    bool resumed = live != nullptr;
    if (!live) {
      std::string id = "live-" + random_hex(8);
      // Map elements don't move when the map changes, so this pointer stays valid through
      // new_pass.
      live = &sessions_[id];
      *live = StandInSession{id, false, "", options_.user_id, false, 0};
    }
    std::string id = live->id;
    std::string expires_at;
    std::string pass = new_pass(id, &expires_at);
    json_answer(res, 200,
                Json{{"session_id", id},
                     {"resumed", resumed},
                     {"processor_url", own_processor_locked()},
                     {"pass", pass},
                     {"pass_expires_at", expires_at}});
  });

  server_.Post(R"(/v1/agent/sessions/([^/]+)/pass)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mutex_);
    std::string id = req.matches[1];
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.ended || it->second.user_id != options_.user_id) {
      return refuse(res, 404, "no such session");
    }
    std::string expires_at;
    std::string pass = new_pass(id, &expires_at);
    json_answer(res, 200, Json{{"session_id", id}, {"pass", pass}, {"pass_expires_at", expires_at}});
  });

  // Each call creates a new backfill session. The visibility is checked before the lock is taken
  // and is stored on the session.
  server_.Post("/v1/agent/backfill", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    auto visibility = string_member(req.body, "visibility");
    if (!visibility || (*visibility != "party" && *visibility != "private" && *visibility != "public")) {
      return refuse(res, 422, "visibility must be party, private or public");
    }
    std::lock_guard lock(mutex_);
    std::string id = "backfill-" + random_hex(8);
    sessions_[id] = StandInSession{id, true, *visibility, options_.user_id, false, 0};
    std::string expires_at;
    std::string pass = new_pass(id, &expires_at);
    json_answer(res, 200,
                Json{{"session_id", id},
                     {"processor_url", own_processor_locked()},
                     {"pass", pass},
                     {"pass_expires_at", expires_at},
                     {"visibility", *visibility},
                     {"dashboard_url", url() + "/uploads/" + id}});
  });

  // Checks run in this order: token, file id (404), original encoding (415), one whole member
  // (400), decoded size (413). The content is written to a .partial file that is then renamed over
  // the id, so a reader sees either the old content or the new, not a half-written file.
  server_.Put(R"(/v1/agent/character-data/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    std::string id = req.matches[1];
    if (!valid_file_id(id)) return refuse(res, 404, "no such file id");
    // The content must come as one gzip member, which the server undoes.
    if (raw_encoding(req) != "gzip") return refuse(res, 415, "the content must be gzip");
    auto content = gunzip_member(req.body);
    if (!content) return refuse(res, 400, "the content isn't one whole gzip member");
    if (content->size() > max_character_data) return refuse(res, 413, "too large");
    auto folder = data_dir_ / "character-data";
    std::filesystem::create_directories(folder);
    write_file(folder / (id + ".partial"), *content);
    std::filesystem::rename(folder / (id + ".partial"), folder / id);
    json_answer(res, 200,
                Json{{"file_id", id},
                     {"sha256", sha256_hex(*content)},
                     {"size", content->size()},
                     {"received_at", rfc3339(now_unix())}});
  });

  server_.Get("/v1/agent/me", [this](const httplib::Request& req, httplib::Response& res) {
    auto token = authorized(req, res);
    if (!token) return;
    std::lock_guard lock(mutex_);
    // Tokens are never erased from the map, so the token authorized returned is still there.
    const Token& t = tokens_.find(*token)->second;
    Json body{{"user", {{"id", options_.user_id}, {"display_name", options_.display_name}}},
              {"device_name", t.device_name},
              {"created_at", t.created_at},
              {"last_used_at", t.last_used_at}};
    if (options_.dashboard_url) {
      body["dashboard_url"] = options_.dashboard_url->empty() ? url() + "/live" : *options_.dashboard_url;
    }
    if (options_.season_start) body["season_start"] = *options_.season_start;
    json_answer(res, 200, body);
  });

  server_.Post("/v1/agent/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auto token = authorized(req, res);
    if (!token) return;
    // revoke takes the lock itself, which is why none is held here; the answer is 204 with no
    // body.
    revoke(*token);
    res.status = 204;
  });

  // The approval page a sign-in opens in the browser.
  server_.Get("/device", [](const httplib::Request& req, httplib::Response& res) {
    // The user code comes from the query and is escaped because it lands both in the page text and
    // in the hidden field's value.
    std::string code = html_escape(req.get_param_value("user_code"));
    res.set_content(fmt::format("<!doctype html><title>Morvish sign-in</title>"
                                "<form method=post action=/device/approve>"
                                "<p>Sign in this device with the code {0}?</p>"
                                "<input type=hidden name=user_code value=\"{0}\">"
                                "<button>Approve</button></form>",
                                code),
                    "text/html; charset=utf-8");
  });
  server_.Post("/device/approve", [this](const httplib::Request& req, httplib::Response& res) {
    // Uses the user_code field the form posts. An unknown code, or one no longer waiting, gets 404
    // with a plain-text note.
    bool ok = approve(req.get_param_value("user_code"));
    res.set_content(ok ? "Approved: you can close this page." : "No sign-in waits for that code.",
                    "text/plain; charset=utf-8");
    if (!ok) res.status = 404;
  });
}

}  // namespace testing_support

// A stand-in for the Morvish service's agent API, served in-process on
// 127.0.0.1 for tests and by the morvish-stand-in program. It answers the
// eight agent endpoints the way the service does (device sign-in, token
// polls, upload sessions and passes, the backfill session, character data,
// me, sign-out), records every request it receives, and can be told to fail:
// a status, a retry-after, a delay, a dropped connection, a refused sign-in.
// Other routes (the upload processor) can be mounted on the same server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testing_support {

class TempDir;

// One request as the stand-in received it (the body after any gzip content
// encoding was undone).
struct Received {
  std::string method;
  std::string path;
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  // The body as it was sent, for character data (the gzip member); for other
  // requests the same as body.
  std::string raw;
  // The path and query as sent, before percent-decoding.
  std::string target;

  std::optional<std::string> header(const std::string& name) const;
};

// An answer given in place of the endpoint's own.
struct Failure {
  int status = 500;
  std::string body = R"({"detail":"the stand-in was told to fail"})";
  std::string content_type = "application/json";
  std::optional<std::string> retry_after;
  // Waits this long before answering (cut short when the stand-in stops).
  std::chrono::milliseconds delay{0};
  // Closes the connection without any answer.
  bool drop = false;
  // After the delay, answer as the endpoint would.
  bool then_answer = false;
  // How many matching requests it applies to; 0 means every one.
  int times = 1;
};

// A session the stand-in handed out.
struct StandInSession {
  std::string id;
  bool backfill = false;
  std::string visibility;  // backfill sessions only
  std::string user_id;
  bool ended = false;
  int passes = 0;  // passes handed out for it
};

class StandIn {
 public:
  struct Options {
    // 0 picks a free port.
    int port = 0;
    // Sign-ins are approved as soon as the agent polls.
    bool auto_approve = false;
    // The processor address named with every pass; none: the stand-in's own.
    std::optional<std::string> processor_url;
    // Where received data is kept; empty: a temporary folder of its own.
    std::filesystem::path data_dir;
    std::uint64_t expires_in = 900;  // seconds a sign-in may wait
    std::uint64_t interval = 0;      // seconds between token polls
    std::uint64_t pass_lifetime = 3600;
    std::string user_id = "42";
    std::string display_name = "Tester";
    // The device name the service records, when it differs from the one sent.
    std::optional<std::string> recorded_device_name;
    // What me answers besides the required keys; none leaves the key out.
    // An empty dashboard address means the stand-in's own "/live" page.
    std::optional<std::string> dashboard_url = "";
    std::optional<std::string> season_start = "2026-01-06";
    // More routes (the upload processor), added through server() before the
    // stand-in starts serving; url() already answers then.
    std::function<void(StandIn&)> mount;
  };

  StandIn();
  explicit StandIn(Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // The server itself. Routes can't be added once it serves: use
  // Options::mount for that.
  httplib::Server& server() { return server_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // ---- Sign-in
  // The user code of the latest sign-in started, if any.
  std::optional<std::string> last_user_code() const;
  // Approve or deny a waiting sign-in by its user code; false when unknown.
  bool approve(std::string_view user_code);
  bool deny(std::string_view user_code);
  void set_auto_approve(bool on);
  // Every sign-in is denied ("access_denied") while on.
  void set_refuse_sign_ins(bool on);
  // A token already signed in as the stand-in's user.
  std::string add_token(std::string device_name = "test device");
  // The token is no longer accepted (401), as after a sign-out elsewhere.
  void revoke(std::string_view token);
  void revoke_all();
  bool token_valid(std::string_view token) const;

  // ---- Sessions and passes
  void set_processor_url(std::string url);
  std::string processor_url() const;
  std::vector<StandInSession> sessions() const;
  // The session is gone: its passes stop working and a refresh answers 404.
  void end_session(std::string_view session_id);
  // The session a pass admits, while the pass is good.
  std::optional<std::string> session_of_pass(std::string_view pass) const;
  // Every pass handed out so far stops working.
  void expire_passes();

  // ---- Character data
  // The content last stored under a file id (gzip undone).
  std::optional<std::string> character_data(std::string_view file_id) const;

  // ---- Failures
  // Answers matching requests with the failure. The method "*" matches any;
  // a path ending in "*" matches by prefix. The first failure that matches
  // applies.
  void fail(std::string method, std::string path, Failure failure);
  void clear_failures();

  // ---- Received requests
  std::vector<Received> requests() const;
  std::vector<Received> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  struct Login {
    std::string user_code;
    std::string device_name;
    std::chrono::steady_clock::time_point expires;
    enum class State { Waiting, Approved, Denied } state = State::Waiting;
  };
  struct Token {
    std::string device_name;
    std::string created_at;
    std::string last_used_at;
    bool revoked = false;
  };
  struct Pass {
    std::string session_id;
    std::int64_t expires = 0;  // Unix seconds
    bool expired = false;
  };
  struct Rule {
    std::string method;
    std::string path;
    Failure failure;
  };

  void add_routes();
  std::optional<Failure> failure_for(const httplib::Request& req);
  httplib::Server::HandlerResponse apply(const Failure& failure, const httplib::Request& req, httplib::Response& res);
  // The signed-in token of a request, or a 401 answer.
  std::optional<std::string> authorized(const httplib::Request& req, httplib::Response& res);
  std::string new_pass(const std::string& session_id, std::string* expires_at);
  std::string own_processor_locked() const;

  Options options_;
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Login> logins_;  // by device code
  std::optional<std::string> last_user_code_;
  bool refuse_sign_ins_ = false;
  std::map<std::string, Token, std::less<>> tokens_;
  std::map<std::string, StandInSession, std::less<>> sessions_;
  std::map<std::string, Pass, std::less<>> passes_;
  std::vector<Rule> rules_;
  std::vector<Received> received_;
  std::uint64_t counter_ = 0;
};

}  // namespace testing_support

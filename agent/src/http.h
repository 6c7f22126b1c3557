// Who is calling (the status-bar application or the command-line program),
// the User-Agent text made from it, and the HTTP client every agent request
// goes through: any status comes back as a value, one time limit covers the
// whole exchange, HTTPS is checked against the roots built into the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::http {

// The agent's version, as the application reports it.
inline constexpr std::string_view version = MORVISH_VERSION;

// The largest reply body read unless a request says otherwise (10 MiB).
inline constexpr std::size_t default_max_body = 10 * 1024 * 1024;

// Redirects followed before a request fails.
inline constexpr int max_redirects = 10;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the User-Agent. Names are matched without
  // regard to case.
  std::vector<Header> headers;
  std::string body;
  // A reply body longer than this fails the request.
  std::size_t max_body = default_max_body;
  // Off: a redirection comes back as its own response, unfollowed.
  bool follow_redirects = true;
  // Only https addresses are fetched.
  bool https_only = false;
};

// Why a request gave no response.
struct HttpError {
  enum class Kind {
    Invalid,   // the request can't be sent: bad address, scheme or header
    Timeout,   // the whole-request limit passed
    TooLarge,  // the reply body is over the request's limit
    Redirect,  // too many redirects, or one to a scheme other than http(s)
    Failed,    // name lookup, connection, TLS or a broken transfer
  };
  Kind kind = Kind::Failed;
  std::string text;

  const std::string& display() const { return text; }
  bool operator==(const HttpError&) const = default;
};

struct Response {
  std::uint16_t status = 0;
  // As received, in order; values without surrounding blanks.
  std::vector<Header> headers;
  // The body's bytes as received.
  std::string body;
  // The address that answered, after any redirects.
  std::string url;

  // The first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text; an error when it isn't valid UTF-8.
  [[nodiscard]] std::expected<std::string, HttpError> text() const;
  // The body as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::string lossy_text() const;
};

using Outcome = std::expected<Response, HttpError>;

class Http;

// The program on whose behalf the agent works.
class Client {
 public:
  enum Value : std::uint8_t { Cli, Tray };

  constexpr Client(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "cli" or "tray".
  std::string_view text() const;
  // "morvish-agent/0.10.0 (macos; tray)".
  std::string user_agent() const;
  // A client for HTTP and HTTPS with a whole-request time limit, sending
  // this User-Agent on every request.
  Http http(std::chrono::milliseconds timeout) const;

 private:
  Value value_;
};

// The HTTP client. Copies share their idle connections; a client may be used
// from several threads at once (each request runs on a connection handle of
// its own). Redirects are followed (at most 10, http and https only) without
// carrying the authorization header to another host, scheme or port. Proxies
// come from ALL_PROXY, HTTPS_PROXY and HTTP_PROXY (either case), with
// NO_PROXY honoured.
class Http {
 public:
  Http(Client client, std::chrono::milliseconds timeout);

  Client client() const { return client_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and reads the whole answer. Only a failure to get an
  // answer is an error; any status is a response.
  [[nodiscard]] Outcome send(const Request& request) const;

  struct Pool;

 private:
  Client client_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Pool> pool_;
};

// Whether a header value can be sent: no CR, LF or NUL.
bool valid_header_value(std::string_view value);

// The address as it may be shown, in a log line or an error's text: its
// user-info (a name and a password before the host) replaced by "…". Takes
// any text; what holds no user-info comes back as given.
std::string shown_address(std::string_view address);

// Text made one segment of an address's path: every byte but a letter, a
// digit, "-", "_" and "~" percent-encoded, "." too, so that neither "/",
// "?", "#" nor a "." or ".." segment can change the path or the query.
std::string path_segment(std::string_view text);

}  // namespace agent::http

/*
 * Sends HTTP and HTTPS requests through libcurl and follows redirects itself, one hop per turn of
 * the loop in Http::send. The whole redirect chain shares one deadline. Before any handle is used,
 * send checks the method and headers. Each hop parses the address with origin_of, builds the
 * header list, and takes an easy handle from the Pool. It then sets that hop's options, and the
 * on_body and on_header callbacks fill a Transfer. The handle goes back to the pool before the
 * result is mapped to a Response or an HttpError. Authorization headers are dropped when a
 * redirect leaves the origin.
 */
#include "http.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "text.h"

// The system's root certificates of the build machine, built into the program.
extern "C" const unsigned char morvish_ca_bundle[];
extern "C" const unsigned long morvish_ca_bundle_size;

namespace agent::http {
namespace {

// Handles returned while eight already sit idle are cleaned up, closing their connections, instead
// of being kept.
constexpr std::size_t max_idle_handles = 8;

// curl_global_init must run once before other libcurl use. call_once keeps it to one run across
// threads, whether the constructor or path_segment calls first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: header names and methods.
bool is_token(std::string_view s) {
  // An empty method or header name is never a token.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Trailing CR and LF are stripped as well, since libcurl hands each header line to on_header with
// its line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// For example, 5000 ms reads "5 s" and 1500 ms reads "1500 ms".
std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

// The parts of an address that decide where it goes.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{text::ascii_lower(scheme), text::ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// An unset and an empty variable are both absent, so an empty variable falls through to the next
// name tried.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The proxy for a scheme from the environment, either letter case. libcurl
// alone reads only the lower-case http_proxy, so every name is read here.
std::string proxy_for(std::string_view scheme) {
  // Scheme-specific names come before all_proxy, and lower case before upper case; the first one
  // set wins.
  const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* names_http[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : scheme == "https" ? names_https : names_http) {
    if (auto v = env(name)) return *v;
  }
  return "";
}

std::optional<std::string> no_proxy() {
  if (auto v = env("no_proxy")) return v;
  return env("NO_PROXY");
}

struct Transfer {
  std::string body;
  std::vector<Header> headers;
  std::size_t max_body = 0;
  bool too_large = false;
};

// The room left is max_body minus what is held; the min keeps that from wrapping if the body were
// ever larger. Example: max 10, 8 bytes held, 3 arriving gives room 2, and 3 > 2. Returning 0
// instead of n makes libcurl abort the transfer with a write error, which send reports as
// TooLarge.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (n > t->max_body - std::min(t->max_body, t->body.size())) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Each call carries one header line. Lines without a colon, such as the blank line ending the
// headers, are skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers don't count.
    t->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// The list must outlive curl_easy_perform, because the handle points at it. If an append fails,
// the list built so far is kept and still freed.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

[[nodiscard]] HttpError invalid(std::string text) { return {HttpError::Kind::Invalid, std::move(text)}; }

// libcurl opens its connections without close-on-exec: a program started
// meanwhile would inherit them and hold them open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC sets the flag as the socket is made, leaving no gap before it is set. A failed
  // socket returns CURL_SOCKET_BAD, so libcurl counts the connection attempt as failed.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

// The mutex guards only the idle list; a taken handle belongs to the one request using it.
struct Http::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // A handle for one request; never used by two threads at once.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // With no idle handle a new one is made; this may be null, which send reports as Failed.
    return curl_easy_init();
  }

  // Back into the pool, keeping its open connections for the next request.
  void give_back(CURL* h) {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle_handles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

// Names match without regard to letter case, and the first match wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Bytes that are not UTF-8 fail here; lossy_text gives a replacement-marked reading instead.
std::expected<std::string, HttpError> Response::text() const {
  if (!agent::text::is_valid_utf8(body))
    return std::unexpected(HttpError{HttpError::Kind::Failed, "the answer is not UTF-8 text"});
  return body;
}

std::string Response::lossy_text() const { return agent::text::lossy_utf8(body); }

std::string_view Client::text() const { return value_ == Cli ? "cli" : "tray"; }

std::string Client::user_agent() const { return fmt::format("morvish-agent/{} ({}; {})", version, "macos", text()); }

Http Client::http(std::chrono::milliseconds timeout) const { return Http(*this, timeout); }

// Example: ".." becomes "%2E%2E", so a segment of dots stays a name instead of a dot segment. A
// null handle is allowed for curl_easy_escape, and its failure is thrown as bad_alloc.
std::string path_segment(std::string_view text) {
  global_init();
  std::string out;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  // curl leaves the unreserved "." as it is; a path of dots would be squashed.
  for (const char* c = escaped; *c; ++c) out += *c == '.' ? std::string_view("%2E") : std::string_view(c, 1);
  curl_free(escaped);
  return out;
}

// CR or LF would split the header line, and NUL would end the C string libcurl receives.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string shown_address(std::string_view address) {
  // The authority runs from "://" to the path, the query or the fragment;
  // the user-info ends at its last '@'.
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const std::size_t start = scheme_end + 3;
  const std::string_view authority = address.substr(start, address.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(address);
  return fmt::format("{}\u2026{}", address.substr(0, start), address.substr(start + at));
}

Http::Http(Client client, std::chrono::milliseconds timeout)
    : client_(client), timeout_(timeout), pool_(std::make_shared<Pool>()) {
  global_init();
}

Outcome Http::send(const Request& request) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout_;

  if (!is_token(request.method)) return std::unexpected(invalid("the request method is not valid"));
  for (const Header& h : request.headers) {
    if (!is_token(h.name))
      return std::unexpected(invalid(fmt::format("the header name \"{}\" is not valid", text::lossy_utf8(h.name))));
    // The value may be a secret: it is never shown.
    if (!valid_header_value(h.value)) {
      return std::unexpected(invalid(fmt::format("the value of the header {} holds a line break or NUL", h.name)));
    }
  }

  // Copies, because a redirect may change the method, address, headers and body.
  std::string method = request.method;
  std::string url = request.url;
  std::vector<Header> headers = request.headers;
  std::string body = request.body;
  const std::string agent_text = client_.user_agent();

  for (int redirects = 0;; ++redirects) {
    auto origin = origin_of(url);
    if (!origin) return std::unexpected(invalid("not a valid address"));
    if (origin->scheme != "http" && origin->scheme != "https") {
      return std::unexpected(invalid(fmt::format("the scheme {} is not http or https", origin->scheme)));
    }
    if (request.https_only && origin->scheme != "https") {
      return std::unexpected(invalid(fmt::format("the scheme {} is not https", origin->scheme)));
    }
    // Time left in the shared deadline; a hop that starts after the deadline fails before any
    // connection is made.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          HttpError{HttpError::Kind::Timeout, fmt::format("timed out after {}", duration_text(timeout_))});

    // Rebuilt on every hop, since a redirect may have removed headers.
    CurlList list;
    bool has_content_type = false;
    for (const Header& h : headers) {
      if (text::ascii_iequal(h.name, "content-type")) has_content_type = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      if (!list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
        return std::unexpected(invalid("out of memory"));
    }
    // No waiting for "100 Continue", and no made-up content type.
    list.add("Expect:");
    // "Content-Type:" with nothing after the colon removes the header libcurl would add to a body.
    if (!has_content_type) list.add("Content-Type:");

    CURL* h = pool_->take();
    if (!h) return std::unexpected(HttpError{HttpError::Kind::Failed, "can't make a connection handle"});
    // Reset clears the previous request's options but keeps the handle's live connections and
    // caches.
    curl_easy_reset(h);

    Transfer t;
    t.max_body = request.max_body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Read for each hop, since a redirect may change the scheme.
    const std::string proxy = proxy_for(origin->scheme);
    const auto no_proxy_list = no_proxy();
    // NOCOPY lets libcurl read the built-in bytes in place; they live as long as the program.
    curl_blob roots{const_cast<unsigned char*>(morvish_ca_bundle), static_cast<size_t>(morvish_ca_bundle_size),
                    CURL_BLOB_NOCOPY};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals, which a program with several threads can't share.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // In libcurl 0 means no timeout, so the value is kept at 1 ms or more.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    // libcurl never follows redirects itself, so every hop passes the scheme, origin and header
    // checks of this loop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent_text.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (no_proxy_list) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list->c_str());
    // A proxy's CONNECT answer headers stay out of on_header, so they don't mix with the server's
    // headers.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Only the built-in roots: never the system's file or folder.
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    // Lets libcurl refuse an announced length over the limit before reading the body; curl_off_t
    // is signed, hence the INT64_MAX cap.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(request.max_body, INT64_MAX)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    // POST, PUT and PATCH send a body even when it is empty. Any method with a non-empty body
    // sends it too: DELETE with a body is set up as a POST, then renamed by CUSTOMREQUEST.
    const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // An explicit size keeps a body with NUL bytes whole. libcurl reads the data in place, and
      // body outlives the call.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    char* location = nullptr;
    std::string next;
    if (code == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // The location string belongs to the handle, so it is copied before the handle goes back to
      // the pool. libcurl gives the resolved absolute address even though it follows nothing.
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) next = location;
    }
    // The handle holds pointers into this frame; clear them before it goes back.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    pool_->give_back(h);

    // TooLarge is tested first, because a refused body surfaces as a write error code. libcurl's
    // error buffer is preferred to the generic text for the code.
    if (code != CURLE_OK) {
      std::string why = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
      if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(HttpError{HttpError::Kind::TooLarge,
                                         request.max_body == default_max_body
                                             ? std::string("the answer is larger than 10 MiB")
                                             : fmt::format("the answer is larger than {} bytes", request.max_body)});
      }
      if (code == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(
            HttpError{HttpError::Kind::Timeout, fmt::format("timed out after {}", duration_text(timeout_))});
      }
      if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return std::unexpected(invalid(why));
      return std::unexpected(HttpError{HttpError::Kind::Failed, why});
    }

    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    // A 3xx without a Location, or with following turned off, comes back as a Response from the
    // last address reached.
    if (!redirect || next.empty() || !request.follow_redirects) {
      return Response{static_cast<std::uint16_t>(status), std::move(t.headers), std::move(t.body), url};
    }
    // redirects counts the hops already followed; with max_redirects 5, the sixth redirect fails.
    if (redirects + 1 > max_redirects) {
      return std::unexpected(
          HttpError{HttpError::Kind::Redirect, fmt::format("more than {} redirects", max_redirects)});
    }
    auto next_origin = origin_of(next);
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      return std::unexpected(
          HttpError{HttpError::Kind::Redirect, "redirected to an address that is not http or https"});
    }
    // The bearer token goes only where it was meant to go.
    if (!(*next_origin == *origin)) {
      // Origins compare scheme, host and port, so even http to https on the same host drops the
      // header.
      std::erase_if(headers, [](const Header& x) { return text::ascii_iequal(x.name, "authorization"); });
    }
    // As browsers do: 303 turns into GET, and so does a POST answered 301 or 302.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      // The body goes, and so do the headers that described it.
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& x) {
        return text::ascii_iequal(x.name, "content-type") || text::ascii_iequal(x.name, "content-encoding") ||
               text::ascii_iequal(x.name, "content-length");
      });
    }
    // The next hop checks the new address again, https_only included.
    url = std::move(next);
  }
}

}  // namespace agent::http

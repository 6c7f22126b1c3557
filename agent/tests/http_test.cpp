#include "http.h"

#include <gtest/gtest.h>

#include "testing/env_var.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>

#include "testing/temp_dir.h"

namespace {

using agent::http::Client;
using agent::http::Header;
using agent::http::HttpError;
using agent::http::Request;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with a free port, served on its own thread.
class Running {
 public:
  explicit Running(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  Running() : Running(std::make_unique<httplib::Server>()) {}
  ~Running() {
    stopping = true;
    server_->stop();
    thread_.join();
  }

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }

  // Waits up to the given time, cut short when the server stops.
  void pause(std::chrono::milliseconds total) const {
    auto end = std::chrono::steady_clock::now() + total;
    while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }

  std::atomic<bool> stopping = false;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

using testing_support::EnvVar;

// Clears every proxy variable for the length of a test.
struct NoProxies {
  EnvVar vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

Request get(std::string url, std::vector<Header> headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// What a log line or an error shows of an address: never its user-info.
TEST(Http, AnAddressIsShownWithoutItsUserInfo) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://u:s3cret@127.0.0.1:4748/v1?a=b#c", "http://\u2026@127.0.0.1:4748/v1?a=b#c"},
      {"https://token@m.example", "https://\u2026@m.example"},
      {"http://a@b@m.example/x", "http://\u2026@m.example/x"},
      {"  HTTP://u:p@[::1]:1  ", "  HTTP://\u2026@[::1]:1  "},
      {"ftp://u:p@", "ftp://\u2026@"},
      // No user-info: as given.
      {"http://@m.example", "http://@m.example"},
      {"http://m.example/a@b", "http://m.example/a@b"},
      {"http://m.example?to=u@x", "http://m.example?to=u@x"},
      {"http://m.example#u@x", "http://m.example#u@x"},
      {"u:p@m.example", "u:p@m.example"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::http::shown_address(c.address), c.shown) << c.address;
}

TEST(Http, TextsNameTheProgram) {
  EXPECT_EQ(Client(Client::Tray).user_agent(), "morvish-agent/0.10.0 (macos; tray)");
  EXPECT_EQ(Client(Client::Cli).user_agent(), "morvish-agent/0.10.0 (macos; cli)");
  EXPECT_EQ(Client(Client::Tray).text(), "tray");
}

TEST(Http, AnyStatusIsAResponseWithHeadersAndBody) {
  NoProxies no_proxies;
  Running s;
  std::string agent_seen;
  s.server().Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    agent_seen = req.get_header_value("User-Agent");
    res.status = std::stoi(req.matches[1]);
    res.set_header("X-Answer", "  yes  ");
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  auto http = Client(Client::Tray).http(5s);
  for (int status : {200, 404, 500}) {
    auto r = http.send(get(s.url(fmt::format("/status/{}", status))));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, fmt::format("body of {}", status));
    EXPECT_EQ(r->header("x-answer"), "yes");
    EXPECT_EQ(r->header("Retry-After"), std::nullopt);
  }
  EXPECT_EQ(agent_seen, "morvish-agent/0.10.0 (macos; tray)");
}

TEST(Http, SendsMethodHeadersAndBodyAsGiven) {
  NoProxies no_proxies;
  Running s;
  std::mutex m;
  std::vector<httplib::Request> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen.push_back(req);
    res.set_content("ok", "text/plain");
  };
  s.server().Post("/p", record);
  s.server().Put("/p", record);
  auto http = Client(Client::Cli).http(5s);

  Request post;
  post.method = "POST";
  post.url = s.url("/p");
  post.body = std::string(3 * 1024 * 1024, 'x');  // large enough for libcurl to think of 100-continue
  post.headers = {{"content-type", "application/json"}};
  ASSERT_TRUE(http.send(post).has_value());

  Request put;
  put.method = "PUT";
  put.url = s.url("/p");
  put.body = std::string("\x1f\x8b\0binary", 9);
  ASSERT_TRUE(http.send(put).has_value());

  Request empty_post;
  empty_post.method = "POST";
  empty_post.url = s.url("/p");
  ASSERT_TRUE(http.send(empty_post).has_value());

  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body.size(), post.body.size());
  EXPECT_EQ(seen[0].get_header_value("content-type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, put.body);
  EXPECT_FALSE(seen[1].has_header("content-type"));
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].has_header("content-type"));
  EXPECT_EQ(seen[2].get_header_value("User-Agent"), "morvish-agent/0.10.0 (macos; cli)");
}

TEST(Http, WholeRequestTimeoutCoversASlowStartAndASlowBody) {
  NoProxies no_proxies;
  Running s;
  s.server().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    s.pause(2s);
    res.set_content("late", "text/plain");
  });
  // Bytes keep arriving, but the whole answer takes far longer than the limit.
  s.server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      s.pause(40ms);
      if (s.stopping) return false;
      sink.write("x", 1);
      return true;
    });
  });
  auto http = Client(Client::Tray).http(300ms);
  for (const char* path : {"/late", "/drip"}) {
    auto started = std::chrono::steady_clock::now();
    auto r = http.send(get(s.url(path)));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout) << r.error().display();
    EXPECT_EQ(r.error().display(), "timed out after 300 ms");
    EXPECT_GE(took, 250ms) << path;
    EXPECT_LT(took, 1500ms) << path;
  }
}

TEST(Http, BodiesAreReadUpTo10MiB) {
  NoProxies no_proxies;
  Running s;
  constexpr std::size_t limit = 10 * 1024 * 1024;
  s.server().Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
  });
  // Without a length given ahead, the limit still holds.
  s.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
      std::string piece(1024 * 1024, 'b');
      if (*sent > limit) {
        sink.done();
        return true;
      }
      *sent += piece.size();
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  auto http = Client(Client::Tray).http(10s);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {fmt::format("/size/{}", limit), true}, {fmt::format("/size/{}", limit + 1), false}, {"/chunked", false}};
  for (const Case& c : cases) {
    auto r = http.send(get(s.url(c.path)));
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      EXPECT_EQ(r->body.size(), limit);
    } else {
      EXPECT_EQ(r.error().kind, HttpError::Kind::TooLarge) << r.error().display();
      EXPECT_EQ(r.error().display(), "the answer is larger than 10 MiB");
    }
  }
}

TEST(Http, RedirectsAreFollowedUpToTen) {
  NoProxies no_proxies;
  Running s;
  s.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect(fmt::format("/hop/{}", left - 1), 302);
  });
  s.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  s.server().Get("/file",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd", 301); });
  auto http = Client(Client::Tray).http(5s);

  auto ten = http.send(get(s.url("/hop/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().display();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->url, s.url("/hop/0"));

  auto eleven = http.send(get(s.url("/hop/11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);

  for (const char* path : {"/elsewhere", "/file"}) {
    auto r = http.send(get(s.url(path)));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Redirect) << r.error().display();
  }
}

TEST(Http, AuthorizationNeverFollowsARedirectToAnotherHost) {
  NoProxies no_proxies;
  Running s;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> landed;  // host, authorization
  s.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://localhost:{}/land", s.port()), 302);
  });
  s.server().Get("/near", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 307); });
  s.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    landed.emplace_back(req.get_header_value("Host"), req.get_header_value("authorization"));
    res.set_content("landed", "text/plain");
  });
  auto http = Client(Client::Tray).http(5s);
  std::vector<Header> headers = {{"authorization", "Bearer secret-token"}, {"x-other", "kept"}};

  auto away = http.send(get(s.url("/away"), headers));
  ASSERT_TRUE(away.has_value()) << away.error().display();
  auto near = http.send(get(s.url("/near"), headers));
  ASSERT_TRUE(near.has_value()) << near.error().display();

  std::lock_guard lock(m);
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].first, fmt::format("localhost:{}", s.port()));
  EXPECT_EQ(landed[0].second, "");
  EXPECT_EQ(landed[1].second, "Bearer secret-token");
}

TEST(Http, PostAnswered303BecomesAGetWithoutBody) {
  NoProxies no_proxies;
  Running s;
  std::string method, body, type;
  s.server().Post("/form", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/done", 303); });
  s.server().Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    body = req.body;
    type = req.get_header_value("content-type");
    res.set_content("done", "text/plain");
  });
  Request r;
  r.method = "POST";
  r.url = s.url("/form");
  r.body = R"({"a":1})";
  r.headers = {{"content-type", "application/json"}};
  auto out = Client(Client::Tray).http(5s).send(r);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(method, "GET");
  EXPECT_EQ(body, "");
  EXPECT_EQ(type, "");
}

TEST(Http, HeaderValuesWithLineBreaksOrNulAreRefusedBeforeSending) {
  NoProxies no_proxies;
  Running s;
  std::atomic<int> hits = 0;
  s.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  auto http = Client(Client::Tray).http(5s);
  for (std::string bad : {std::string("Bearer a\r\nX-Injected: 1"), std::string("Bearer a\nb"),
                          std::string("Bearer a\rb"), std::string("Bearer a\0b", 10)}) {
    auto r = http.send(get(s.url("/"), {{"authorization", bad}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Invalid);
    EXPECT_EQ(r.error().display().find("Bearer"), std::string::npos) << "the value is never shown";
  }
  auto bad_name = http.send(get(s.url("/"), {{"bad name", "x"}}));
  EXPECT_FALSE(bad_name.has_value());
  EXPECT_EQ(hits, 0);
  EXPECT_TRUE(http.send(get(s.url("/"), {{"authorization", "Bearer fine"}})).has_value());
  EXPECT_EQ(hits, 1);
}

TEST(Http, ARequestMayTakeARedirectAsItsAnswerAndRefusePlainHttp) {
  NoProxies no_proxies;
  Running s;
  std::atomic<int> arrived = 0;
  s.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/there", 302); });
  s.server().Get("/there", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    res.set_content("there", "text/plain");
  });
  auto http = Client(Client::Tray).http(5s);

  Request unfollowed = get(s.url("/moved"));
  unfollowed.follow_redirects = false;
  auto r = http.send(unfollowed);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/there");
  EXPECT_EQ(arrived, 0);

  Request https_only = get(s.url("/there"));
  https_only.https_only = true;
  auto refused = http.send(https_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Invalid);
  EXPECT_EQ(refused.error().display(), "the scheme http is not https");
  EXPECT_EQ(arrived, 0);
}

TEST(Http, AddressesOtherThanHttpAreRefused) {
  auto http = Client(Client::Tray).http(5s);
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not an address", "", "http://exa mple.com/"}) {
    auto r = http.send(get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Invalid) << url << ": " << r.error().display();
  }
}

TEST(Http, ProxiesComeFromTheEnvironmentInEitherCase) {
  NoProxies no_proxies;
  Running target;
  target.server().Get("/direct",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  Running proxy;
  std::mutex m;
  std::vector<std::string> asked;  // method and target as the proxy saw them
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    asked.push_back(req.method + " " + req.target);
    if (req.method == "CONNECT") {
      res.status = 403;
    } else {
      res.set_content("via proxy", "text/plain");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto http = Client(Client::Tray).http(5s);
  const std::string proxy_url = proxy.url("");

  struct Case {
    const char* var;
    const char* url;
    std::string asked;
  } cases[] = {
      {"HTTP_PROXY", "http://upstream.invalid/a", "GET http://upstream.invalid/a"},
      {"http_proxy", "http://upstream.invalid/b", "GET http://upstream.invalid/b"},
      {"ALL_PROXY", "http://upstream.invalid/c", "GET http://upstream.invalid/c"},
      {"all_proxy", "http://upstream.invalid/d", "GET http://upstream.invalid/d"},
      {"HTTPS_PROXY", "https://upstream.invalid/e", "CONNECT upstream.invalid:443"},
      {"https_proxy", "https://upstream.invalid/f", "CONNECT upstream.invalid:443"},
  };
  for (const Case& c : cases) {
    EnvVar var(c.var, proxy_url);
    {
      std::lock_guard lock(m);
      asked.clear();
    }
    auto r = http.send(get(c.url));
    std::lock_guard lock(m);
    ASSERT_EQ(asked.size(), 1u) << c.var;
    EXPECT_EQ(asked[0], c.asked) << c.var;
    if (c.asked.starts_with("GET")) {
      ASSERT_TRUE(r.has_value()) << c.var << ": " << r.error().display();
      EXPECT_EQ(r->body, "via proxy");
    } else {
      EXPECT_FALSE(r.has_value()) << c.var;
    }
  }

  // An https proxy setting doesn't apply to http, and NO_PROXY wins.
  {
    EnvVar var("HTTPS_PROXY", proxy_url);
    auto r = http.send(get(target.url("/direct")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "direct");
  }
  for (const char* no_proxy_var : {"NO_PROXY", "no_proxy"}) {
    EnvVar var("HTTP_PROXY", proxy_url);
    EnvVar except(no_proxy_var, "127.0.0.1");
    {
      std::lock_guard lock(m);
      asked.clear();
    }
    auto r = http.send(get(target.url("/direct")));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "direct");
    std::lock_guard lock(m);
    EXPECT_TRUE(asked.empty()) << no_proxy_var;
  }
}

TEST(Http, HttpsIsCheckedAgainstTheBuiltInRoots) {
  NoProxies no_proxies;
  testing_support::TempDir dir;
  int status = 0;
  testing_support::run_shell(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                         "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' 2>&1",
                                         (dir / "key.pem").string(), (dir / "cert.pem").string()),
                             &status);
  ASSERT_EQ(status, 0);
  auto ssl = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(ssl->is_valid());
  ssl->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  Running s(std::move(ssl));
  auto r = Client(Client::Tray).http(5s).send(get(fmt::format("https://127.0.0.1:{}/", s.port())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Failed);
  EXPECT_NE(r.error().display().find("certificate"), std::string::npos) << r.error().display();
}

TEST(Http, OneClientServesManyThreadsAtOnce) {
  NoProxies no_proxies;
  Running s;
  s.server().Get(R"(/echo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  auto http = Client(Client::Tray).http(5s);
  std::atomic<int> right = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string n = std::to_string(t * 100 + i);
        auto r = http.send(get(s.url("/echo/" + n)));
        if (r && r->body == n) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 6 * 15);
}

// The sockets of this process connected to the port (the client's side).
std::vector<int> sockets_to(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      out.push_back(fd);
    }
  }
  return out;
}

TEST(Http, ConnectionsKeptOpenAreCloseOnExec) {
  NoProxies no_proxies;
  Running s;
  s.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  auto http = Client(Client::Tray).http(5s);
  ASSERT_TRUE(http.send(get(s.url())).has_value());
  // The connection stays open for the next request.
  auto open = sockets_to(s.port());
  ASSERT_FALSE(open.empty());
  for (int fd : open) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST(Http, BodyTextIsUtf8OrAnError) {
  agent::http::Response r;
  r.body = "caf\xc3\xa9";
  EXPECT_EQ(r.text().value(), "caf\xc3\xa9");
  r.body = "bad \xff byte";
  EXPECT_FALSE(r.text().has_value());
  EXPECT_EQ(r.lossy_text(), "bad \xef\xbf\xbd byte");
}

TEST(Http, NoServerIsAnErrorNamingWhy) {
  NoProxies no_proxies;
  int port = 0;
  {
    Running s;
    port = s.port();
  }
  auto r = Client(Client::Tray).http(5s).send(get(fmt::format("http://127.0.0.1:{}/", port)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Failed);
  EXPECT_FALSE(r.error().display().empty());
}

}  // namespace

/*
 * Serves the two upload routes with cpp-httplib on its own thread, bound to a free port on
 * 127.0.0.1. The route handlers and the accessors share wire_bytes_ and sessions_ under mutex_,
 * because requests are handled on the server's threads while the benchmark reads from its own. A
 * POST streams its body through a callback that keeps only a byte count and the last four bytes,
 * and the piece's size is read from those four bytes. The GET reports, for each file, the furthest
 * byte any piece reached.
 */
#include "support/sink.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/raw_body.h"
#include "text.h"

namespace bench {
namespace {

// A request's line and headers as they came, near enough: "NAME: value\r\n"
// each, and the line and blank line around them.
std::uint64_t head_bytes(const httplib::Request& request) {
  // For "GET /v1/sessions/a HTTP/1.1": 3 + 1 + 14 + 1 + 8, plus 2 for the CRLF and 2 for the blank
  // line, gives 31.
  std::uint64_t n = request.method.size() + 1 + request.target.size() + 1 + request.version.size() + 2 + 2;
  for (const auto& [name, value] : request.headers) n += name.size() + 2 + value.size() + 2;
  return n;
}

}  // namespace

PlainSink::PlainSink() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  // Bodies stay as they were sent: nothing is decompressed.
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    testing_support::keep_raw_body(request);
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(R"(/v1/sessions/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
    nlohmann::json files = nlohmann::json::array();
    {
      // The lock covers only reading the map; the reply is built after it is released.
      std::lock_guard lock(mutex_);
      wire_bytes_ += head_bytes(request);
      auto it = sessions_.find(request.matches[1]);
      if (it != sessions_.end()) {
        for (const auto& [name, file] : it->second) {
          // finished is always false, since the sink never counts a file as done.
          files.push_back({{"name", name}, {"bytes", file.held}, {"finished", false}});
        }
      }
    }
    // A session the sink holds no files for, including one never posted to, answers 404.
    if (files.empty()) {
      response.status = 404;
      response.set_content(R"({"error":"no such session"})", "application/json");
      return;
    }
    response.set_content(nlohmann::json{{"files", files}}.dump(), "application/json");
  });
  server_->Post(
      R"(/v1/sessions/([^/]+)/files/([^/]+))",
      [this](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        // The gzip trailer's last four bytes: the member's size modulo 2^32.
        std::array<unsigned char, 4> tail{};
        std::uint64_t body = 0;
        // The body arrives in chunks, and none of it is kept.
        reader([&](const char* data, std::size_t n) {
          // Only the last four bytes of a chunk can end up in the trailer. Shifting each byte in
          // keeps the body's last four across chunk edges: chunks "abc" then "de" leave tail as b,
          // c, d, e.
          for (std::size_t i = n > 4 ? n - 4 : 0; i < n; ++i) {
            std::rotate(tail.begin(), tail.begin() + 1, tail.end());
            tail[3] = static_cast<unsigned char>(data[i]);
          }
          body += n;
          return true;
        });
        // The size field is little-endian, so tail[0] is its lowest byte.
        const std::uint64_t size = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 | std::uint64_t{tail[2]} << 16 |
                                   std::uint64_t{tail[3]} << 24;
        const auto offset = agent::text::parse_digits(request.get_param_value("offset"));
        // Taken before waiting on the lock, so waiting for the lock doesn't delay the arrival's
        // recorded time.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        // Rejected requests still count toward the bytes on the wire.
        wire_bytes_ += head_bytes(request) + body;
        // A gzip member has a 10-byte header and an 8-byte trailer, so a body under 18 bytes can't
        // be one.
        if (!offset || body < 18) {
          response.status = 400;
          response.set_content(R"({"error":"not a piece"})", "application/json");
          return;
        }
        File& file = sessions_[request.matches[1]][request.matches[2]];
        // max stops a resent or earlier piece from lowering held. Pieces at offset 0 and 1000 with
        // sizes 1000 and 500 give 1500, and resending the first leaves it at 1500.
        file.held = std::max(file.held, *offset + size);
        // Every accepted piece is recorded, even one that leaves held unchanged.
        file.arrivals.push_back({now, file.held});
        response.set_content(nlohmann::json{{"bytes", file.held}}.dump(), "application/json");
      });
  // A port of 0 or below means none could be bound.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the sink can't listen on 127.0.0.1");
  // Binding came first, so the port is known before the server thread starts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits about a second at most for the server to run; the constructor goes on either way.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  url_ = "http://127.0.0.1:" + std::to_string(port);
}

PlainSink::~PlainSink() {
  // stop makes listen_after_bind return, so that the join below can finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t PlainSink::wire_bytes() const {
  std::lock_guard lock(mutex_);
  return wire_bytes_;
}

// Returns 0 for an unknown session or file.
std::uint64_t PlainSink::held(const std::string& session, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return 0;
  auto f = s->second.find(name);
  return f == s->second.end() ? 0 : f->second.held;
}

// The arrivals are copied under the lock, so the caller can read them while pieces keep arriving.
std::vector<PlainSink::Arrival> PlainSink::arrivals(const std::string& session, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return {};
  auto f = s->second.find(name);
  return f == s->second.end() ? std::vector<Arrival>{} : f->second.arrivals;
}

}  // namespace bench

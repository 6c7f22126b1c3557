// A plain sink for uploads on 127.0.0.1: it answers the upload processor's
// two requests (the session's files, a gzip piece at an offset) without
// decompressing or keeping anything. A piece's size comes from its gzip
// trailer; bodies pass through in small buffers, so a whole log posted at
// once costs it no memory. Both sides of a comparison send to it, so the
// server's own work is the same for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace bench {

class PlainSink {
 public:
  PlainSink();
  ~PlainSink();
  PlainSink(const PlainSink&) = delete;
  PlainSink& operator=(const PlainSink&) = delete;

  // Its base address ("http://127.0.0.1:{port}").
  const std::string& url() const { return url_; }

  // Bytes that came in: request lines, headers and bodies.
  std::uint64_t wire_bytes() const;
  // The bytes of a file the sink counts as held (what the processor would
  // answer), none when it has seen nothing of it.
  std::uint64_t held(const std::string& session, const std::string& name) const;

  // When a piece made a file's held bytes reach a count.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::uint64_t held = 0;
  };
  std::vector<Arrival> arrivals(const std::string& session, const std::string& name) const;

 private:
  struct File {
    std::uint64_t held = 0;
    std::vector<Arrival> arrivals;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;
  mutable std::mutex mutex_;
  std::uint64_t wire_bytes_ = 0;
  std::map<std::string, std::map<std::string, File>> sessions_;
};

}  // namespace bench

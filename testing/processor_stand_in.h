// A stand-in for the upload processor, for tests and the demo: the session
// status (GET /v1/sessions/{id}) and gzip pieces posted at an offset
// (POST /v1/sessions/{id}/files/{name}?offset={n}), answered as the real
// processor answers. Each file's bytes are kept on disk, under
// {folder}/{session}/{name}, so a test can compare them with the log, and so
// are the bodies of the requests it saw, so that a long upload costs it no
// memory. It can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testing_support {

class ProcessorStandIn {
 public:
  // A failure the stand-in plays on the next matching requests.
  struct Fault {
    enum class Kind {
      Status,      // answers `status` with {"error": error} (or `body`), keeps nothing
      Drop,        // drops the connection while the piece arrives; keeps nothing
      LoseAnswer,  // keeps the piece, then drops the connection without an answer
      Slow,        // waits `delay`, then handles the request as usual
      Hold,        // waits until release(), then handles the request as usual
    };
    enum class On { Any, Status, Piece };

    Kind kind = Kind::Status;
    On on = On::Any;
    int status = 500;
    std::string error = "the stand-in failed on purpose";
    std::optional<std::string> retry_after;  // the "retry-after" header of a Status answer
    std::optional<std::string> body;         // a Status answer's body as it stands, in place of the error
    std::chrono::milliseconds delay{0};
    // Only for sessions whose id begins so (empty: any session).
    std::string session_prefix;
  };

  // One file of a session as the stand-in holds it.
  struct File {
    std::string name;
    std::uint64_t bytes = 0;
    bool finished = false;
    std::optional<std::string> error;
    // As a sink: the bytes of the pieces' bodies that arrived for it.
    std::uint64_t received = 0;
  };

  // A request as it arrived (the piece's body decoded).
  struct Seen {
    std::string method;
    std::string target;  // path and query
    httplib::Headers headers;
    std::string body;
    // The body as it arrived, before any decoding (the posted gzip member).
    std::string raw;
  };

  // Keeps files under `folder`, which the test gives (and removes).
  explicit ProcessorStandIn(std::filesystem::path folder);
  ~ProcessorStandIn();
  ProcessorStandIn(const ProcessorStandIn&) = delete;
  ProcessorStandIn& operator=(const ProcessorStandIn&) = delete;

  // Adds the processor's routes to a server someone else runs; the stand-in
  // must outlive its serving. That server decodes gzip bodies itself, and
  // leniently, unless its pre-routing handler calls keep_raw_body(request):
  // then the stand-in checks that each piece is one whole gzip member.
  void mount(httplib::Server& server);
  static void keep_raw_body(const httplib::Request& request);

  // Standalone: its own server on 127.0.0.1 with a free port, on its own
  // thread. Gives the base address ("http://127.0.0.1:{port}").
  std::string start();
  void stop();
  const std::string& url() const { return url_; }

  // Passes: a token admits requests of its session until it expires.
  void admit(const std::string& session_id, const std::string& token);
  void expire(const std::string& token);
  // Also admits the passes another part hands out: the function gives the
  // session a pass admits, if any (the agent API stand-in's session_of_pass).
  using PassCheck = std::function<std::optional<std::string>(const std::string& token)>;
  void admit_with(PassCheck check);

  // What it holds.
  std::filesystem::path file_path(const std::string& session_id, const std::string& name) const;
  std::optional<std::string> held(const std::string& session_id, const std::string& name) const;
  std::vector<File> files(const std::string& session_id) const;
  // Puts a file there, replacing what the name held (another file under a name).
  void hold(const std::string& session_id, const std::string& name, std::string_view bytes);
  void finish(const std::string& session_id, const std::string& name);
  void set_error(const std::string& session_id, const std::string& name, const std::string& error);

  // Plays the fault on the next `times` requests it applies to, after those
  // already queued.
  void fail(Fault fault, int times = 1);
  void clear_faults();

  // A sink, for benchmarks: pieces are read as they arrive and neither
  // decompressed, checked nor kept; a file's count grows to the piece's
  // offset plus its length as its gzip trailer gives it (so each piece must
  // be one gzip member of less than 4 GiB), and the bytes that arrived are
  // counted. Needs the raw bodies: serve it with start().
  void set_sink(bool on);

  // The requests so far, with their bodies read back from disk.
  std::vector<Seen> seen() const;
  // How many pieces have begun to arrive, counted before any fault is played
  // (seen() has a slow piece only once it is answered).
  std::size_t pieces_arrived() const;
  // How many requests a Hold fault keeps waiting now.
  std::size_t holding() const;
  // Lets the held requests, and any held later, go on.
  void release();
  // Whether seen() keeps request bodies (on by default).
  void keep_bodies(bool on);

 private:
  struct Session {
    std::vector<File> files;  // in the order they were made
  };

  void get_status(const httplib::Request& request, httplib::Response& response);
  void post_piece(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  void sink_piece(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  std::optional<Fault> take_fault(Fault::On on, const httplib::Request& request);
  bool wait(std::chrono::milliseconds delay);
  // Plays a Slow or Hold fault; false when the stand-in stops meanwhile.
  bool delay(const Fault& fault);
  // The session's token check; fills a 401 answer when it fails.
  bool admitted(const httplib::Request& request, const std::string& session_id, httplib::Response& response);
  File& file_entry(Session& session, const std::string& name);
  void record(const httplib::Request& request, std::string body, std::string raw_body = {});
  std::filesystem::path requests_folder() const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::size_t holding_ = 0;
  bool released_ = false;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> tokens_;  // token -> session
  std::map<std::string, bool> expired_;
  PassCheck pass_check_;
  std::deque<Fault> faults_;
  // The requests as they came; the bodies of those `kept_` are on disk, in
  // requests_folder(), read back by seen().
  std::vector<Seen> seen_;
  std::vector<bool> kept_;
  std::size_t pieces_arrived_ = 0;
  bool keep_bodies_ = true;
  bool sink_ = false;

  std::unique_ptr<httplib::Server> own_;
  std::thread thread_;
  std::string url_;
};

}  // namespace testing_support

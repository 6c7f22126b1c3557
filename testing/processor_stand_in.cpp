/*
 * Serves an imitation of the upload processor over httplib, either mounted on a caller's server or
 * on its own server thread started by start(). Requests go to get_status or post_piece, which
 * record each one, take the first queued matching fault and play it, then check the session id,
 * the bearer pass and the piece before answering; sink mode takes a shorter path through
 * sink_piece. Piece bytes are appended to files under the folder. The per-file counts, tokens,
 * faults and recorded requests all sit behind one mutex, whose condition variable also wakes Slow
 * and Hold waits when stop() or release() is called.
 */
#include "testing/processor_stand_in.h"

#include "testing/raw_body.h"
#include "testing/temp_dir.h"
#include "text.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

using Json = nlohmann::ordered_json;

// Accepts 1 to 255 characters of letters, digits, '.', '_' and '-', and refuses '.' and '..', so a
// name can be joined under the folder as one segment; "a/b" and ".." are refused.
bool safe_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

void answer_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Every plain error answer has the shape {"error": text}, with the given status.
void answer_error(httplib::Response& response, int status, const std::string& error) {
  answer_json(response, status, Json{{"error", error}});
}

// Gives the port in host byte order for IPv4 and IPv6, and -1 for any other family, so such
// sockets never match a request's port.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Shuts the connection a request came on, so that its client gets no answer.
// httplib doesn't hand out the socket: it is the one whose own port and
// peer's port are the request's.
bool shut_connection(const httplib::Request& request) {
  std::error_code ec;
  // Each entry names one open descriptor of this process; the error code keeps a failed listing
  // from throwing, and an empty loop then gives false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      // Entries whose name isn't a number are skipped.
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local;
    // Descriptors that aren't sockets fail here and are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    // Accepted connections share the listening port, so the local port narrows the search to this
    // server's connections and the peer port picks out the one client.
    if (port_of(local) != request.local_port) continue;
    n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    if (port_of(peer) != request.remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

// Ends the exchange without an answer: the connection is shut, or, should its
// socket not be found, the answer breaks off after its headers.
void drop(const httplib::Request& request, httplib::Response& response) {
  if (shut_connection(request)) return;
  response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
}

// An absent or malformed offset gives no value, which both piece handlers answer with 400.
std::optional<std::uint64_t> read_offset(const std::string& text) { return agent::text::parse_digits(text); }

}  // namespace

ProcessorStandIn::ProcessorStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

// Stopping wakes any waiting handler and joins the server thread before the members they use are
// destroyed.
ProcessorStandIn::~ProcessorStandIn() { stop(); }

void ProcessorStandIn::keep_raw_body(const httplib::Request& request) {
  // Only POSTs under /v1/sessions/ are kept raw; status requests and other routes of a shared
  // server are left alone. rfind at position 0 is a prefix test.
  if (request.method != "POST" || request.path.rfind("/v1/sessions/", 0) != 0) return;
  testing_support::keep_raw_body(request);
}

void ProcessorStandIn::mount(httplib::Server& server) {
  // The first capture is the session id and the second is the file name; [^/]+ keeps each to one
  // path segment, so matches[1] and matches[2] exist whenever a handler runs.
  server.Get(R"(/v1/sessions/([^/]+))",
             [this](const httplib::Request& request, httplib::Response& response) { get_status(request, response); });
  server.Post(R"(/v1/sessions/([^/]+)/files/([^/]+))",
              [this](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader) { post_piece(request, response, reader); });
}

std::string ProcessorStandIn::start() {
  // A second call while the server is running gives the same address without starting another
  // server.
  if (own_) return url_;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  own_ = std::make_unique<httplib::Server>();
  own_->set_tcp_nodelay(true);
  // Returning Unhandled lets routing go on to the mounted handlers once the raw body is marked.
  own_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    keep_raw_body(request);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  mount(*own_);
  int port = own_->bind_to_any_port("127.0.0.1");
  // A result at or below 0 means binding failed; the server is dropped so that a later start() can
  // try again.
  if (port <= 0) {
    own_.reset();
    throw std::runtime_error("the processor stand-in can't listen on 127.0.0.1");
  }
  // The thread gets a raw pointer, which stays valid because stop() joins the thread before
  // resetting own_.
  thread_ = std::thread([server = own_.get()] { server->listen_after_bind(); });
  // Polls up to 1000 times, 1 ms apart, for the listener to come up, and then returns regardless.
  for (int i = 0; i < 1000 && !own_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  url_ = "http://127.0.0.1:" + std::to_string(port);
  return url_;
}

void ProcessorStandIn::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set and notified before the server stops, so handlers waiting in wait() or delay() wake, get
    // false and drop their exchange. This also happens when the routes are mounted on another
    // server and own_ is empty.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (!own_) return;
  own_->stop();
  if (thread_.joinable()) thread_.join();
  own_.reset();
}

void ProcessorStandIn::admit(const std::string& session_id, const std::string& token) {
  std::lock_guard lock(mutex_);
  // A token admits one session. Admitting it again moves it to the new session and clears an
  // earlier expiry.
  tokens_[token] = session_id;
  expired_.erase(token);
}

void ProcessorStandIn::expire(const std::string& token) {
  std::lock_guard lock(mutex_);
  // The token stays known, so admitted() reports it to its own session as "expired" rather than
  // "invalid".
  expired_[token] = true;
}

void ProcessorStandIn::admit_with(PassCheck check) {
  std::lock_guard lock(mutex_);
  pass_check_ = std::move(check);
}

std::filesystem::path ProcessorStandIn::file_path(const std::string& session_id, const std::string& name) const {
  // Checked before any path is built, so no name with a slash or '..' is joined onto the folder.
  // The message names only the file, even when the session id was the bad part.
  if (!safe_name(session_id) || !safe_name(name)) throw std::invalid_argument("not a processor name: " + name);
  return folder_ / session_id / name;
}

std::optional<std::string> ProcessorStandIn::held(const std::string& session_id, const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::ifstream in(file_path(session_id, name), std::ios::binary);
  // A missing file gives no value, so an empty held file and an absent one differ.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<ProcessorStandIn::File> ProcessorStandIn::files(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // An unknown session gives an empty list. The files are copied, so the caller can read them
  // after the lock is released.
  return it == sessions_.end() ? std::vector<File>{} : it->second.files;
}

// Finds the entry by name, or appends one with zero bytes that isn't finished. The list keeps the
// order of creation, which get_status reports. The reference points into a vector, so it is used
// before any other entry is added.
ProcessorStandIn::File& ProcessorStandIn::file_entry(Session& session, const std::string& name) {
  for (File& f : session.files) {
    if (f.name == name) return f;
  }
  session.files.push_back(File{name, 0, false, std::nullopt});
  return session.files.back();
}

void ProcessorStandIn::hold(const std::string& session_id, const std::string& name, std::string_view bytes) {
  // The name is checked before the lock is taken, so a bad name throws invalid_argument with
  // nothing written.
  auto path = file_path(session_id, name);
  std::lock_guard lock(mutex_);
  std::filesystem::create_directories(path.parent_path());
  // trunc replaces whatever the name held. The count becomes the new size, while the finished flag
  // and the error of an existing entry are kept.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("can't write " + path.string());
  file_entry(sessions_[session_id], name).bytes = bytes.size();
}

void ProcessorStandIn::finish(const std::string& session_id, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Creates the session and the file entry if they are absent. A finished file makes later pieces
  // answer 409.
  file_entry(sessions_[session_id], name).finished = true;
}

void ProcessorStandIn::set_error(const std::string& session_id, const std::string& name, const std::string& error) {
  std::lock_guard lock(mutex_);
  file_entry(sessions_[session_id], name).error = error;
}

void ProcessorStandIn::fail(Fault fault, int times) {
  std::lock_guard lock(mutex_);
  // Each copy is appended behind the faults already queued, so times 3 plays on three matching
  // requests; zero or a negative number adds none.
  for (int i = 0; i < times; ++i) faults_.push_back(fault);
}

void ProcessorStandIn::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<ProcessorStandIn::Seen> ProcessorStandIn::seen() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock. Only kept entries get their bodies read back, from files named by their
  // index in seen_ as record() wrote them.
  std::vector<Seen> out = seen_;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!kept_[i]) continue;
    out[i].body = read_file(requests_folder() / fmt::format("{}.body", i));
    out[i].raw = read_file(requests_folder() / fmt::format("{}.raw", i));
  }
  return out;
}

std::filesystem::path ProcessorStandIn::requests_folder() const {
  // '~' is in no session's name, so no session's folder is this one.
  return folder_ / "~requests";
}

std::size_t ProcessorStandIn::pieces_arrived() const {
  std::lock_guard lock(mutex_);
  return pieces_arrived_;
}

void ProcessorStandIn::set_sink(bool on) {
  std::lock_guard lock(mutex_);
  sink_ = on;
}

void ProcessorStandIn::keep_bodies(bool on) {
  std::lock_guard lock(mutex_);
  keep_bodies_ = on;
}

std::optional<ProcessorStandIn::Fault> ProcessorStandIn::take_fault(Fault::On on, const httplib::Request& request) {
  // The status route has one capture and the piece route two, so matches[1] is the session id in
  // both. With no capture the session is empty, and only faults with an empty prefix match it.
  const std::string session = request.matches.size() > 1 ? std::string(request.matches[1]) : std::string();
  std::lock_guard lock(mutex_);
  // The first fault in queue order whose On is Any or this route's, and whose prefix begins the
  // session id, is removed and played. Faults that don't match stay queued.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->on == Fault::On::Any || it->on == on) && session.starts_with(it->session_prefix)) {
      Fault fault = *it;
      faults_.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

bool ProcessorStandIn::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

bool ProcessorStandIn::delay(const Fault& fault) {
  // Slow waits for its delay; every other kind waits as Hold does.
  if (fault.kind == Fault::Kind::Slow) return wait(fault.delay);
  std::unique_lock lock(mutex_);
  // holding_ counts the waiters for holding(), so a test can tell when a request is held.
  ++holding_;
  // Nothing clears released_, so after release() later Hold faults don't wait.
  stopping_cv_.wait(lock, [this] { return released_ || stopping_; });
  --holding_;
  // True when released. False when stop() woke it, and the caller then drops the exchange.
  return !stopping_;
}

std::size_t ProcessorStandIn::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

void ProcessorStandIn::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  stopping_cv_.notify_all();
}

void ProcessorStandIn::record(const httplib::Request& request, std::string body, std::string raw_body) {
  // The two empty fields are body and raw. They are filled by seen() only for kept entries.
  Seen seen{request.method, request.target, request.headers, {}, {}};
  restore_encoding(seen.headers);
  std::lock_guard lock(mutex_);
  // Bodies go to disk: a long upload would otherwise hold every byte sent.
  const bool keep = keep_bodies_ && !(body.empty() && raw_body.empty());
  // A request with neither a body nor a raw body gets no files, so status requests leave nothing
  // on disk.
  if (keep) {
    // The index the new entry will have in seen_ names its files; the first request gets 0.body
    // and 0.raw.
    const std::size_t n = seen_.size();
    std::filesystem::create_directories(requests_folder());
    write_file(requests_folder() / fmt::format("{}.body", n), body);
    write_file(requests_folder() / fmt::format("{}.raw", n), raw_body);
  }
  seen_.push_back(std::move(seen));
  // kept_ grows in step with seen_, so index i of one describes index i of the other.
  kept_.push_back(keep);
}

bool ProcessorStandIn::admitted(const httplib::Request& request, const std::string& session_id,
                                httplib::Response& response) {
  std::string header = request.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  const char* pass = "missing";
  // A header that doesn't start with "Bearer " leaves the pass as "missing".
  if (header.rfind(bearer, 0) == 0) {
    std::string token = header.substr(bearer.size());
    PassCheck check;
    {
      std::lock_guard lock(mutex_);
      auto it = tokens_.find(token);
      // A known token for another session counts as invalid and, like an unknown one, may still
      // pass the check. An expired token for its own session is refused without asking the check.
      if (it != tokens_.end() && it->second == session_id) {
        if (!expired_.count(token)) return true;
        pass = "expired";
      } else {
        pass = "invalid";
        check = pass_check_;
      }
    }
    // Asked outside the lock: the other part takes its own.
    if (check && check(token) == session_id) return true;
  }
  // The answer's "pass" field tells which case applied: missing, expired or invalid.
  answer_json(response, 401, Json{{"error", "the upload pass is not accepted"}, {"pass", pass}});
  return false;
}

void ProcessorStandIn::get_status(const httplib::Request& request, httplib::Response& response) {
  // Recorded before any fault, so seen() also lists status requests that were dropped or failed.
  record(request, {});
  std::optional<Fault> fault = take_fault(Fault::On::Status, request);
  // Slow and Hold only delay: once they pass, the fault is cleared and the request is handled as
  // usual.
  if (fault && (fault->kind == Fault::Kind::Slow || fault->kind == Fault::Kind::Hold)) {
    if (!delay(*fault)) return drop(request, response);
    fault.reset();
  }
  if (fault && fault->kind == Fault::Kind::Status) {
    if (fault->retry_after) response.set_header("retry-after", *fault->retry_after);
    response.status = fault->status;
    if (fault->body) response.set_content(*fault->body, "application/json");
    else answer_error(response, fault->status, fault->error);
    return;
  }
  // Any other kind, Drop or LoseAnswer, ends a status request without an answer.
  if (fault) return drop(request, response);

  std::string session_id = request.matches[1];
  // The id is checked before the pass, so a bad id gets 400, never 401.
  if (!safe_name(session_id)) return answer_error(response, 400, "not a session id");
  if (!admitted(request, session_id, response)) return;

  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // A session with no files answers 404, just as an unknown session does.
  if (it == sessions_.end() || it->second.files.empty()) return answer_error(response, 404, "no such session");
  Json files = Json::array();
  for (const File& f : it->second.files) {
    Json element{{"name", f.name}, {"bytes", f.bytes}, {"finished", f.finished}};
    if (f.error) element["error"] = *f.error;
    files.push_back(std::move(element));
  }
  answer_json(response, 200, Json{{"files", std::move(files)}});
}

void ProcessorStandIn::post_piece(const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
  bool sink = false;
  {
    std::lock_guard lock(mutex_);
    ++pieces_arrived_;
    sink = sink_;
  }
  // In sink mode no fault is taken, so queued faults wait for later pieces.
  if (sink) return sink_piece(request, response, reader);
  std::optional<Fault> fault = take_fault(Fault::On::Piece, request);
  if (fault && fault->kind == Fault::Kind::Drop) {
    // Part of the piece arrives, then the connection goes.
    bool shut = false;
    // Only the first chunk is read; returning false stops the reading. The connection is shut from
    // inside the callback, while the piece is still arriving.
    reader([&](const char*, std::size_t) {
      shut = shut_connection(request);
      return false;
    });
    // Recorded with no body, so nothing of the dropped piece is kept.
    record(request, {});
    if (!shut) drop(request, response);
    return;
  }

  std::string body;
  bool read = reader([&](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  });
  // A failed read, such as a client gone in the middle of the body, ends the handler with nothing
  // recorded.
  if (!read) return;

  // The delay comes after the body has arrived, which is why pieces_arrived() counts a slow piece
  // before seen() does.
  if (fault && (fault->kind == Fault::Kind::Slow || fault->kind == Fault::Kind::Hold)) {
    if (!delay(*fault)) return drop(request, response);
    fault.reset();
  }

  // A body the server already decoded arrives without the raw encoding mark.
  auto raw = raw_encoding(request);
  std::string encoding = raw ? *raw : request.get_header_value("Content-Encoding");
  std::optional<std::string> piece;
  // The piece stays empty when the encoding isn't gzip or gunzip_member gives no value. These
  // cases get 415 and 400 below, after the request is recorded.
  if (encoding == "gzip") piece = raw ? gunzip_member(body) : std::optional<std::string>(body);
  // Recorded before the Status fault and before every check, so seen() also holds rejected pieces.
  // The decoded piece, or the body as sent, is the body; the bytes as sent are the raw body.
  record(request, piece.value_or(body), body);

  if (fault && fault->kind == Fault::Kind::Status) {
    if (fault->retry_after) response.set_header("retry-after", *fault->retry_after);
    response.status = fault->status;
    if (fault->body) response.set_content(*fault->body, "application/json");
    else answer_error(response, fault->status, fault->error);
    return;
  }

  std::string session_id = request.matches[1];
  std::string name = request.matches[2];
  // The checks run in this order: session id, pass, file name, offset, encoding, content type,
  // whole member. The first that fails gives the answer.
  if (!safe_name(session_id)) return answer_error(response, 400, "not a session id");
  if (!admitted(request, session_id, response)) return;
  if (!safe_name(name)) return answer_error(response, 400, "not a file name");
  auto offset = read_offset(request.get_param_value("offset"));
  if (!offset) return answer_error(response, 400, "offset should be a whole number");
  if (encoding != "gzip") return answer_error(response, 415, "content-encoding should be gzip");
  if (request.get_header_value("Content-Type") != "application/octet-stream") {
    return answer_error(response, 415, "content-type should be application/octet-stream");
  }
  if (!piece) return answer_error(response, 400, "the body is not one whole gzip member");

  // One lock is held through the file reads and writes, so no two pieces are applied at the same
  // time.
  std::unique_lock lock(mutex_);
  Session& session = sessions_[session_id];
  auto known = std::find_if(session.files.begin(), session.files.end(), [&](const File& f) { return f.name == name; });
  // A file not yet known holds 0 bytes, so its first piece must be at offset 0.
  std::uint64_t held = known == session.files.end() ? 0 : known->bytes;
  if (known != session.files.end() && known->finished) {
    return answer_json(response, 409, Json{{"error", "the file is finished"}, {"finished", true}, {"bytes", held}});
  }
  // Gaps are refused. With 10 bytes held, offset 11 gets 409 with bytes 10, which tells the client
  // where to continue.
  if (*offset > held) {
    return answer_json(response, 409, Json{{"error", "the offset is past the end"}, {"bytes", held}});
  }
  auto path = folder_ / session_id / name;
  // The overlap is the part of the piece over bytes already held. With 10 held, offset 6 and a
  // 7-byte piece it is min(4, 7) = 4: those bytes must equal bytes 6 to 9, and the last 3 are
  // appended, giving 13. A piece wholly inside the held bytes appends nothing.
  std::uint64_t overlap = std::min<std::uint64_t>(held - *offset, piece->size());
  if (overlap > 0) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(*offset));
    std::string there(overlap, '\0');
    in.read(there.data(), static_cast<std::streamsize>(overlap));
    // A short read or any differing byte gets 409 with differs true, and nothing is written.
    if (!in || there != std::string_view(*piece).substr(0, overlap)) {
      return answer_json(response, 409,
                         Json{{"error", "the bytes at that offset differ"}, {"differs", true}, {"bytes", held}});
    }
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(piece->data() + overlap, static_cast<std::streamsize>(piece->size() - overlap));
  if (!out.flush()) return answer_error(response, 500, "can't keep the piece");
  File& file = file_entry(session, name);
  file.bytes = held + (piece->size() - overlap);
  // Taken before unlocking, so the answer carries the count that this piece produced.
  std::uint64_t bytes = file.bytes;
  lock.unlock();

  // LoseAnswer plays only after the piece is kept, so a retry finds those bytes already held.
  if (fault && fault->kind == Fault::Kind::LoseAnswer) return drop(request, response);
  answer_json(response, 200, Json{{"bytes", bytes}});
}

void ProcessorStandIn::sink_piece(const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
  std::uint64_t received = 0;
  std::string tail;  // the body's last 8 bytes: the gzip trailer
  bool read = reader([&](const char* data, std::size_t n) {
    received += n;
    // Keeps the last 8 bytes across chunks: each chunk adds at most its last 8, then the front is
    // trimmed. Chunks of 5 and 6 bytes give 5, then 11, trimmed to 8.
    tail.append(data + (n > 8 ? n - 8 : 0), std::min<std::size_t>(n, 8));
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    return true;
  });
  if (!read) return;
  // Recorded with no body, so a sink keeps nothing on disk.
  record(request, {});

  std::string session_id = request.matches[1];
  std::string name = request.matches[2];
  if (!safe_name(session_id) || !safe_name(name)) return answer_error(response, 400, "not a session id or name");
  if (!admitted(request, session_id, response)) return;
  auto offset = read_offset(request.get_param_value("offset"));
  if (!offset) return answer_error(response, 400, "offset should be a whole number");
  // A body under 8 bytes can't hold a gzip trailer.
  if (tail.size() < 8) return answer_error(response, 400, "the body is not a gzip member");
  std::uint64_t length = 0;
  // Trailer bytes 4 to 7 hold the uncompressed size, little-endian, so they are read from the last
  // one down; bytes 10 00 00 00 (hex) give 16.
  for (int i = 7; i >= 4; --i) length = (length << 8) | static_cast<unsigned char>(tail[static_cast<std::size_t>(i)]);

  std::lock_guard lock(mutex_);
  File& file = file_entry(sessions_[session_id], name);
  // received grows even for pieces refused below.
  file.received += received;
  if (file.finished) return answer_json(response, 409, Json{{"finished", true}, {"bytes", file.bytes}});
  if (*offset > file.bytes) return answer_json(response, 409, Json{{"bytes", file.bytes}});
  // max keeps a replayed earlier piece from lowering the count. With 100 held, a piece at offset
  // 40 of length 30 leaves 100; a piece at 100 of length 30 gives 130.
  file.bytes = std::max(file.bytes, *offset + length);
  answer_json(response, 200, Json{{"bytes", file.bytes}});
}

}  // namespace testing_support

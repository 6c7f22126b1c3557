/*
 * Serves in-memory files and canned statuses over HTTP for tests of the update getter. put and
 * set_manifest fill files_ and answer fills answers_. serve looks a path up in answers_ first,
 * then in files_, and records every request in seen_. One mutex guards all three, since serve runs
 * on server threads while tests call the setters. start runs an httplib server of its own on a
 * free port and thread; mount attaches to a server someone else runs instead.
 */
#include "testing/update_server.h"

#include <chrono>
#include <stdexcept>

#include <sodium.h>
#include <nlohmann/json.hpp>

namespace testing_support {

UpdateServer::~UpdateServer() { stop(); }

void UpdateServer::mount(httplib::Server& server) {
  // One pattern catches every GET path, so serve decides each answer itself.
  server.Get(R"(/.*)",
             [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
}

std::string UpdateServer::start() {
  // A second start returns the same address without starting another server.
  if (own_) return url_;
  own_ = std::make_unique<httplib::Server>();
  own_->set_tcp_nodelay(true);
  mount(*own_);
  // Picks a free port; a value of zero or less means binding failed.
  port_ = own_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    own_.reset();
    throw std::runtime_error("the update server stand-in can't listen on 127.0.0.1");
  }
  // The thread captures the server pointer only, so it needs nothing else from this object.
  thread_ = std::thread([server = own_.get()] { server->listen_after_bind(); });
  // Polls for up to about a second so that requests made right after start find the server
  // listening.
  for (int i = 0; i < 1000 && !own_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  url_ = "http://" + host();
  return url_;
}

void UpdateServer::stop() {
  // Does nothing when only mounted or already stopped, which lets the destructor call it
  // unconditionally.
  if (!own_) return;
  own_->stop();
  if (thread_.joinable()) thread_.join();
  own_.reset();
}

std::string UpdateServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void UpdateServer::set_manifest(std::string bytes) { put("/latest/update.json", std::move(bytes)); }

void UpdateServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
}

void UpdateServer::answer(const std::string& path, int status, std::optional<std::string> location) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{status, std::move(location)};
}

void UpdateServer::clear(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
  answers_.erase(path);
}

std::string UpdateServer::manifest(const std::string& version, const std::string& url, const std::string& signature,
                                   const std::string& format, const std::string& platform) {
  nlohmann::ordered_json json;
  json["version"] = version;
  json["notes"] = "What's new in " + version;
  json["platforms"][platform] = {{"url", url}, {"signature", signature}, {"format", format}};
  // ordered_json keeps insertion order, so the manifest reads version, notes, platforms; dump(2)
  // indents by two spaces.
  return json.dump(2);
}

std::vector<UpdateServer::Seen> UpdateServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void UpdateServer::serve(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  seen_.push_back({request.path, request.get_header_value("User-Agent")});
  // An answer set for a path hides any file at that path until clear removes it.
  if (auto it = answers_.find(request.path); it != answers_.end()) {
    response.status = it->second.status;
    if (it->second.location) response.set_header("Location", *it->second.location);
    return;
  }
  auto it = files_.find(request.path);
  if (it == files_.end()) {
    response.status = 404;
    return;
  }
  response.status = 200;
  response.set_content(it->second, "application/octet-stream");
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus the NUL, 5 in all.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace testing_support

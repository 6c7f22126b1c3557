// A stand-in for the update server, for tests: the manifest at
// /latest/update.json and packages at paths of their own, on 127.0.0.1 with a
// free port. It can answer a path with another status, a redirection
// included, and it notes every request.
#pragma once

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

class UpdateServer {
 public:
  // A request as it arrived.
  struct Seen {
    std::string path;
    std::string user_agent;
  };

  UpdateServer() = default;
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Adds the routes to a server someone else runs; the stand-in must outlive
  // its serving.
  void mount(httplib::Server& server);

  // Standalone: its own server on its own thread. Gives the base address
  // ("http://127.0.0.1:{port}").
  std::string start();
  void stop();
  const std::string& url() const { return url_; }
  // "127.0.0.1:{port}": what an address on this server begins with after
  // the scheme.
  std::string host() const;

  // What it serves: the manifest's bytes as given, and files at paths ("/...").
  void set_manifest(std::string bytes);
  void put(const std::string& path, std::string bytes);
  // Answers the path with this status (and a Location header, if given)
  // instead of what it holds.
  void answer(const std::string& path, int status, std::optional<std::string> location = std::nullopt);
  // Forgets what the path held and how it was to be answered.
  void clear(const std::string& path);

  // A manifest naming the version, with one entry for the platform.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& format = "app", const std::string& platform = "macos-x86_64");

  std::vector<Seen> seen() const;

 private:
  struct Answer {
    int status;
    std::optional<std::string> location;
  };

  void serve(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;

  std::unique_ptr<httplib::Server> own_;
  std::thread thread_;
  std::string url_;
  int port_ = 0;
};

// Standard base64, as the manifest carries a signature file and the key list
// a public-key file.
std::string base64(std::string_view bytes);

}  // namespace testing_support

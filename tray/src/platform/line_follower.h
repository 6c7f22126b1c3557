// Follows a file that grows, such as the headless backend's files of clicks
// and page messages that a script appends to: each whole line in it, from the
// first, is handed over without its line feed, in order, on a thread of its
// own, until the follower goes. A file that isn't there yet is waited for.
// The thread sleeps until the file changes (file-system events).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tray::platform {

class LineFollower {
 public:
  LineFollower(std::filesystem::path file, std::string thread_name, std::function<void(std::string line)> on_line);
  LineFollower(const LineFollower&) = delete;
  LineFollower& operator=(const LineFollower&) = delete;
  // Stops the thread and waits for it.
  ~LineFollower() = default;

 private:
  std::jthread thread_;
};

}  // namespace tray::platform

/*
 * Runs one thread that, each time the file changes, reopens it, reads on from the byte offset
 * already read, splits the new bytes at line feeds and hands each whole line to on_line. A last
 * line without its feed stays in pending until the feed arrives. A file that can't be opened is
 * just waited for again.
 */
#include "platform/line_follower.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "folder_watch.h"
#include "platform.h"

namespace tray::platform {

LineFollower::LineFollower(std::filesystem::path file, std::string thread_name,
                           std::function<void(std::string line)> on_line)
    : thread_(
          [file = std::move(file), name = std::move(thread_name), on_line = std::move(on_line)](std::stop_token stop) {
            agent::platform::set_thread_name(name);
            // Made before the first read, so that no write after it goes unseen;
            // where the file's folder has no events, the file is read every 50 ms.
            agent::folder_watch::FileWait changes(file, std::chrono::milliseconds(50));
            // Bytes taken from the file so far; each round reads only what lies past it.
            std::uintmax_t offset = 0;
            std::string pending;
            while (!stop.stop_requested()) {
              int fd = agent::platform::open_cloexec(file, O_RDONLY);
              if (fd >= 0) {
                char buffer[4096];
                ssize_t n = 0;
                // Reads until end of file or an error, whatever the file holds now.
                while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0) {
                  offset += static_cast<std::uintmax_t>(n);
                  pending.append(buffer, static_cast<std::size_t>(n));
                }
                ::close(fd);
                // For example, pending "a\nb" hands over "a" and keeps "b" for a later round.
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                  std::string line = pending.substr(0, end);
                  pending.erase(0, end + 1);
                  on_line(std::move(line));
                }
              }
              // False once a stop is requested, which ends the thread.
              if (!changes.wait(stop)) break;
            }
          }) {}

}  // namespace tray::platform

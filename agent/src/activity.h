// Whether a keystone run or a boss encounter is under way, told from the
// lines of the followed combat log, so that an update never lands in the
// middle of one. The tracker is fed by the live uploader while it runs, else
// by the watcher here; both hold the shared tracker's lock for a whole
// follower poll, so a snapshot only ever sees whole polls.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "follow.h"

namespace agent::activity {

// Log data older than this no longer counts; unclear time lasts this long
// after the last data.
inline constexpr std::chrono::seconds window{600};
// The most of one line that is kept.
inline constexpr std::size_t line_room = 256;

// The keystone run under way.
struct Run {
  // Instance or zone id where it runs; absent when the start line gave none.
  std::optional<std::string> id;
  // Inferred from a zone change into a keystone zone (not read from a start
  // line).
  bool confirmed = false;

  bool operator==(const Run&) const = default;
};

// What a snapshot shows of the tracker at one moment.
struct Facts {
  bool keystone = false;
  bool boss = false;
  bool unclear = false;

  bool operator==(const Facts&) const = default;
};

struct Tracker {
  // The start of the line being collected, without its line feed.
  std::string line;
  // The line being collected is longer than line_room.
  bool overlong = false;
  // Instance id of the run that ended last, kept while the player stays in
  // its zone.
  std::optional<std::string> ended;
  // Zone id of the last zone change.
  std::optional<std::string> zone;
  std::optional<Run> run;
  std::optional<clock::Monotonic::time_point> last_data;
  // Until when it stays unclear whether a run is under way. Set by the
  // service at start, only ever moved later or cleared by reading.
  std::optional<clock::Monotonic::time_point> unclear_until;
  bool encounter = false;

  // Bytes read from the followed log, as read at `now`.
  void read(std::string_view bytes, clock::Monotonic::time_point now);
  // A new log starts: a partial line of the old one must not join it.
  void new_log();
  // Feeds one follower event: Started starts a new log, Data is read.
  void feed(const follow::Follow& event, clock::Monotonic::time_point now);

  // A complete line, without its line feed.
  void line_ended(std::string_view line, bool overlong);
  // Given the text after "ZONE_CHANGE,".
  void zone_change(std::string_view text);
  // Given the text after "CHALLENGE_MODE_END,".
  void run_end(std::string_view text);

  Facts facts(clock::Monotonic::time_point now) const;
};

// The instance id of a keystone start line, given the text after
// "CHALLENGE_MODE_START,".
std::optional<std::string> start_instance(std::string_view text);

// The tracker behind one lock, shared by the service, the live uploader and
// the watcher.
class SharedTracker {
 public:
  // Holds the lock while it lives; feeders keep one for a whole follower
  // poll, the service for a snapshot.
  class Lock {
   public:
    Tracker& operator*() const { return *tracker_; }
    Tracker* operator->() const { return tracker_; }

   private:
    friend class SharedTracker;
    Lock(std::mutex& mutex, Tracker& tracker) : lock_(mutex), tracker_(&tracker) {}
    std::unique_lock<std::mutex> lock_;
    Tracker* tracker_;
  };

  Lock lock() { return Lock(mutex_, tracker_); }

 private:
  std::mutex mutex_;
  Tracker tracker_;
};

using Shared = std::shared_ptr<SharedTracker>;

// A new, empty tracker to share.
Shared shared();

// Follows the Logs folder while no live uploader runs, only to feed the
// tracker: from the end of the newest log, jumping to the newest new log,
// 1 MiB per poll at most.
class Watcher {
 public:
  static constexpr std::uint64_t read_limit = 1024 * 1024;

  Watcher(std::filesystem::path folder, Shared tracker, const clock::Clock& clock);

  // One follower poll with the tracker locked throughout; errors are
  // dropped (the next poll tries again).
  void poll(clock::Monotonic::time_point now);

  const std::filesystem::path& folder() const { return folder_; }
  const follow::Follower& follower() const { return follower_; }

 private:
  std::filesystem::path folder_;
  follow::Follower follower_;
  Shared tracker_;
};

}  // namespace agent::activity

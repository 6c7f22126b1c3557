// The upload of the logging addon's saved character record: the watcher the
// service owns, asks when it next needs attention, lets work, and copies the
// status of into each snapshot. It watches each game account's file, waits a
// quiet time after a change, and sends the file on a thread of its own
// ("morvish-character-data"), one upload at a time, retrying failures after a
// growing wait and honouring the server's wait after too many uploads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api.h"
#include "character_data/files.h"
#include "character_data/task.h"
#include "clock.h"

namespace agent::character_data {

// A problem shown to the user.
struct Trouble {
  enum class Kind {
    Retrying,  // not sent; retried by itself
    Refused,   // the server refused this content; the text is its detail
    Failed,    // any other failure; the text says what
  };
  Kind kind = Kind::Failed;
  std::string text;
  bool operator==(const Trouble&) const = default;
};

// The character-data part of the snapshot.
struct Status {
  std::optional<Trouble> problem;
  std::optional<clock::System::time_point> last_sent;
  std::uint64_t files = 0;      // account files watched
  std::optional<bool> sharing;  // the share_character_data setting: on, off, or not chosen

  bool sharing_on() const { return sharing == true; }
  bool chosen() const { return sharing.has_value(); }
  bool operator==(const Status&) const = default;
};

// What an upload needs of the sign-in.
struct SignIn {
  api::Server server;  // a copy of the service's client with the 30 s timeout
  std::string token;
  std::string user;
};

// The longest wait after failures, which double from 1 s.
inline constexpr std::chrono::seconds max_backoff{300};

// One account's file, as the watcher keeps it.
struct Watched {
  std::optional<Trouble> trouble;
  std::filesystem::path path;               // as the last rescan found it
  std::optional<std::string> refused;       // digest of the content the server last refused
  clock::Monotonic::time_point changed_at;  // a change last seen, or the entry made
  std::optional<clock::Monotonic::time_point> not_before;
  std::optional<clock::Monotonic::duration> backoff;  // the wait chosen after the last failure
  std::optional<Stat> stat;                           // none until the file could be examined
  bool pending = true;                                // an upload is due once the waits have passed
};

class Watcher {
 public:
  using Instant = clock::Monotonic::time_point;

  // The agent folder (holding character-data.json) and the quiet time after a
  // seen change (5 s); the clock gives the wall-clock time of an upload.
  Watcher(std::filesystem::path folder, clock::Monotonic::duration quiet, const clock::Clock& clock = clock::real());
  // Waits at most 1 s for an upload under way, then lets it finish alone.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The look-now flag: the next poll is due at once.
  void look_now() { rescan_ = true; }
  bool look_now_asked() const { return rescan_; }
  // Whether the last poll had a sign-in and sharing on.
  bool enabled() const { return enabled_; }

  // When the service should poll next (possibly in the past): at once while
  // asked to look or once an upload has ended, 200 ms on while one runs,
  // else when the earliest pending file comes due; none when nothing can.
  std::optional<Instant> due(Instant now) const;

  // Collects a finished upload, looks at the account files again and starts
  // the next upload that is due; every log line goes to the sink, in order.
  // True when the server refused the sign-in.
  bool poll(const std::optional<std::filesystem::path>& logs, bool sharing, const std::optional<SignIn>& sign_in,
            Instant now, const std::function<void(std::string)>& log);
  // The token of the upload whose refusal the last poll answered true for:
  // only that sign-in is to be signed out.
  const std::optional<std::string>& refused_token() const { return refused_token_; }

  Status status(std::optional<bool> sharing) const;

  // What is watched, and whether an upload is under way.
  const std::map<std::string, Watched>& watched() const { return watched_; }
  bool uploading() const { return job_ != nullptr; }

 private:
  struct Ended {
    std::atomic<bool> done{false};
    std::optional<Outcome> outcome;  // none when the thread ended abnormally
  };
  struct Job {
    std::string account;
    std::optional<Stat> stat;  // the file's stat when the upload started
    std::string token;
    std::thread thread;
    std::shared_ptr<Ended> ended;
  };

  // Joins a finished upload and applies its outcome; true when it found the
  // sign-in refused.
  bool take_job(Instant now, const std::function<void(std::string)>& log);
  void apply(Watched& entry, const Job& job, Outcome outcome, Instant now, const std::function<void(std::string)>& log);
  void rescan(const std::optional<std::filesystem::path>& logs, bool sharing, Instant now);
  void start_job(const std::string& account, Watched& entry, const SignIn& sign_in, Instant now);
  std::optional<Instant> due_at(const Watched& entry) const;

  const clock::Clock& clock_;
  std::optional<Trouble> trouble_;  // the watcher's own: the state file can't be read
  std::filesystem::path folder_;
  std::unique_ptr<Job> job_;
  clock::Monotonic::duration quiet_;
  std::optional<clock::System::time_point> last_sent_;
  std::map<std::string, Watched> watched_;
  bool enabled_ = false;
  bool rescan_ = false;
  std::optional<std::string> refused_token_;
};

}  // namespace agent::character_data

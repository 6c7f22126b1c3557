// The upload of the logging addon's saved character record: the watcher the
// service owns, asks when it next needs attention, lets work, and copies the
// status of into each snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api.h"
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

class Watcher {
 public:
  using Instant = clock::Monotonic::time_point;

  // The agent folder (holding character-data.json) and the quiet time after a
  // seen change (5 s).
  Watcher(std::filesystem::path folder, clock::Monotonic::duration quiet);

  // The look-now flag: the next poll is due at once.
  void look_now() { rescan_ = true; }
  bool look_now_asked() const { return rescan_; }
  // Whether the last poll had a sign-in and sharing on.
  bool enabled() const { return enabled_; }

  // When the service should poll next (possibly in the past); none when
  // nothing is pending.
  std::optional<Instant> due(Instant now) const;

  // Collects a finished upload, looks at the account files again and starts
  // the next upload that is due; every log line goes to the sink, in order.
  // True when the server refused the sign-in.
  bool poll(const std::optional<std::filesystem::path>& logs, bool sharing, const std::optional<SignIn>& sign_in,
            Instant now, const std::function<void(std::string)>& log);

  Status status(std::optional<bool> sharing) const;

 private:
  std::filesystem::path folder_;
  clock::Monotonic::duration quiet_;
  std::optional<Trouble> trouble_;
  std::optional<clock::System::time_point> last_sent_;
  bool enabled_ = false;
  bool rescan_ = false;
};

}  // namespace agent::character_data

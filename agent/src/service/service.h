// The agent's state, owned by the service thread, and its clock: the tick
// runs every periodic job that is due in a fixed order and answers how long
// the thread may sleep; commands and settings changes work on the same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "activity.h"
#include "addon/addon.h"
#include "api.h"
#include "archive/archiver.h"
#include "backfill/date.h"
#include "character_data/watcher.h"
#include "credentials.h"
#include "errors.h"
#include "follow.h"
#include "login.h"
#include "past_logs/job.h"
#include "service/command.h"
#include "service/config.h"
#include "service/snapshot.h"
#include "settings.h"
#include "setup_check/report.h"
#include "upload/uploader.h"

namespace agent::service {

using Instant = clock::Monotonic::time_point;

// The longest the service thread sleeps between ticks.
inline constexpr Duration max_wait{std::chrono::seconds(60)};
// The sign-in check's back-off after a check that couldn't reach the server.
inline constexpr Duration first_backoff{std::chrono::seconds(1)};
inline constexpr Duration max_backoff{std::chrono::seconds(60)};
// How often the older logs' lock is looked at while no job of ours holds it.
inline constexpr Duration lock_check_interval{std::chrono::seconds(5)};

// The sign-in state.
struct StateKinds {
  // A stored sign-in is to be checked with the server at once.
  struct Checking {};
  struct SignedOut {
    std::optional<SignedOutWhy> why;
  };
  // A device sign-in waits for approval.
  struct Pending {
    login::Pending pending;
    Instant next_poll;
  };
  struct SignedIn {
    credentials::Credentials credentials;
    Instant next_check;
    Duration backoff = first_backoff;
    bool checked = false;  // the server confirmed the sign-in
  };
  bool operator==(const StateKinds&) const = default;
};

struct State : StateKinds,
               errors::OneOf<StateKinds::Checking, StateKinds::SignedOut, StateKinds::Pending, StateKinds::SignedIn> {
  using OneOf::OneOf;
  State() : OneOf(SignedOut{}) {}
  bool operator==(const State&) const = default;
};

class Service {
 public:
  // Reads the stored sign-in and the settings, and looks for the Logs folder.
  explicit Service(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Does all periodic work that is due; the wait until the next deadline,
  // at most 60 s.
  Duration tick();
  // The state as the application sees it.
  Snapshot snapshot() const;
  // Applies one command.
  void handle(Command command);
  // Set once by Quit.
  bool quitting() const { return quitting_; }

  // -- Read-only views, for the loop and tests.
  const Config& config() const { return config_; }
  const clock::Clock& clock() const { return clock_; }
  const State& state() const { return state_; }
  const settings::Settings& settings() const { return settings_; }
  const Folder& folder() const { return folder_; }
  const upload::Uploader* uploader() const { return uploader_.get(); }
  const activity::Watcher* watcher() const { return watcher_.get(); }
  const archive::Archiver* archiver() const { return archiver_.get(); }
  const std::optional<past_logs::Job>& job() const { return job_; }
  const activity::Shared& tracker() const { return tracker_; }
  const std::optional<Instant>& look_again_at() const { return look_again_at_; }
  character_data::Watcher& character_data() { return character_data_; }

 private:
  // Tests reach the moves they check one at a time through it.
  friend struct ServiceTest;

  // -- The moves of the sign-in and the live uploader.
  void set_signed_in(credentials::Credentials credentials, Instant next_check);
  void set_signed_out(std::optional<SignedOutWhy> why);
  void ensure_uploader();
  // The server refused the sign-in with this token (possibly empty).
  void refused(std::string_view token);
  // The stored sign-in can't be read: signed out with the reason, logged.
  void unreadable_sign_in(const credentials::CredentialsError& error);
  // What went wrong about a sign-in that ended: the problem the menu shows,
  // logged after what was being done.
  void sign_out_trouble(std::string_view doing, std::string text);

  // -- Settings and upkeep.
  // Loads the file afresh, applies the change, saves and follows the result;
  // whether it looked for the folder.
  bool change_settings(const std::function<void(settings::Settings&)>& change);
  bool reload_settings();
  bool follow_settings(settings::Settings settings);
  void look();
  void refresh_addon();
  void refresh_setup();
  void find_past_logs();
  void poll_backfill();

  void log(std::string_view line) const;
  Instant now() const { return clock_.monotonic(); }

  // The tick's steps.
  void poll_sign_in(Instant now);
  void check_sign_in(Instant now);
  void step_uploader(Instant now);
  void watch_activity(Instant now);
  void poll_character_data(Instant now);
  void poll_archiver();
  void check_lock(Instant now);
  Duration wait_from(Instant now) const;

  // The commands.
  void sign_in();
  void sign_out();
  void install_addon();
  void start_backfill(past_logs::Request request);
  void quit();

  void upkeep(const std::filesystem::path& addons, addon::Status& status, bool removed);
  void make_archiver_for(const settings::Settings& settings);
  std::optional<std::filesystem::path> followed_log() const;
  std::optional<std::string> stored_token() const;
  void drop_uploader();
  void clear_addon_memory();

  Config config_;
  const clock::Clock& clock_;
  api::Server api_short_;
  api::Server api_long_;
  settings::Settings settings_;
  Folder folder_;
  // Whether the Logs folder lists a log, for the rescan.
  follow::LogPresence logs_present_;
  State state_;

  std::optional<Problem> check_problem_;
  std::optional<Problem> sign_out_problem_;
  std::optional<Problem> settings_problem_;
  std::optional<Problem> addon_problem_;

  std::unique_ptr<upload::Uploader> uploader_;
  std::unique_ptr<activity::Watcher> watcher_;
  activity::Shared tracker_;
  character_data::Watcher character_data_;

  std::optional<setup_check::Report> setup_;
  std::optional<addon::Status> addon_;
  std::optional<std::string> addon_updated_to_;
  std::optional<std::string> last_auto_failure_;
  std::optional<std::filesystem::path> addon_seen_in_;
  std::uint32_t addon_missing_ = 0;
  // Counts the addon's refreshes, to tell one that ran inside another.
  std::uint64_t addon_refreshes_ = 0;

  std::optional<std::string> dashboard_url_;
  std::optional<backfill::Date> season_start_;
  std::optional<PastLogs> past_logs_;
  std::vector<std::filesystem::path> chosen_;
  std::optional<past_logs::Job> job_;
  std::optional<past_logs::Progress> progress_;
  std::unique_ptr<archive::Archiver> archiver_;
  bool backfilled_warned_ = false;
  bool quitting_ = false;

  Instant rescan_at_;
  Instant step_at_;
  Instant watch_at_;
  Instant addon_at_;
  Instant lock_check_at_;
  std::optional<Instant> look_again_at_;
  std::optional<Instant> addon_retry_at_;
};

// ---- Rules of the snapshot, apart from the service's state ----------------

// The problem slots, in the order they win.
struct ProblemSlots {
  std::optional<Problem> sign_out;
  std::optional<Problem> check;
  std::optional<Problem> settings;
  std::optional<std::string> folder_failure;  // the live uploader's Logs-folder failure
  std::optional<Problem> addon;
  std::optional<std::string> archive;  // the archiver's problem
};
std::optional<Problem> first_problem(const ProblemSlots& slots);

// What the live upload shows.
struct UploadFacts {
  bool on = false;  // checking or signed in, and uploading not paused
  bool uploader = false;
  std::optional<std::string> failure;
  std::optional<upload::CurrentFile> file;
};
Upload upload_state(const UploadFacts& facts);

// The activity read from the tracker at `now`; idle as the uploader says
// (true without one).
Activity activity_of(const activity::Tracker& tracker, Instant now, bool idle);

}  // namespace agent::service

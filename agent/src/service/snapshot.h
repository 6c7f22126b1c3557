// What the application sees of the agent: a self-contained copy of the
// service's state, published by the service thread and drawn by the menu, the
// Settings window and self-update. Snapshots are compared whole, so that an
// unchanged one is never sent again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "addon/addon.h"
#include "backfill/date.h"
#include "character_data/watcher.h"
#include "clock.h"
#include "errors.h"
#include "past_logs/job.h"
#include "past_logs/list.h"
#include "setup_check/report.h"
#include "wow_folder.h"

namespace agent::service {

// Why the user is signed out, as the menu and the Settings window say it.
struct SignedOutWhyKinds {
  struct Denied {
    bool operator==(const Denied&) const = default;
  };
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  struct Ended {
    bool operator==(const Ended&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  bool operator==(const SignedOutWhyKinds&) const = default;
};

struct SignedOutWhy : SignedOutWhyKinds,
                      errors::OneOf<SignedOutWhyKinds::Denied, SignedOutWhyKinds::Expired, SignedOutWhyKinds::Ended,
                                    SignedOutWhyKinds::Failed> {
  using OneOf::OneOf;

  static SignedOutWhy denied() { return {Denied{}}; }
  static SignedOutWhy expired() { return {Expired{}}; }
  static SignedOutWhy ended() { return {Ended{}}; }
  static SignedOutWhy failed(std::string text) { return {Failed{std::move(text)}}; }

  // "Sign-in denied", "Sign-in expired. Try again", "Signed out on the site.
  // Sign in again", "Couldn't sign in: {}".
  std::string display() const;
  bool operator==(const SignedOutWhy&) const = default;
};

// The sign-in state.
struct AccountKinds {
  // A stored sign-in waits for its check with the server.
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct SignedOut {
    std::optional<SignedOutWhy> why;
    bool operator==(const SignedOut&) const = default;
  };
  // A device sign-in waits for approval in the browser.
  struct Pending {
    std::string code;  // the user code to show
    std::string url;   // the approval page
    bool operator==(const Pending&) const = default;
  };
  struct SignedIn {
    std::string name;      // the account's display name
    bool checked = false;  // the server confirmed the sign-in
    bool operator==(const SignedIn&) const = default;
  };
  bool operator==(const AccountKinds&) const = default;
};

struct Account
    : AccountKinds,
      errors::OneOf<AccountKinds::Checking, AccountKinds::SignedOut, AccountKinds::Pending, AccountKinds::SignedIn> {
  using OneOf::OneOf;
  Account() : OneOf(SignedOut{}) {}

  bool operator==(const Account&) const = default;
};

// The live upload's state.
struct UploadKinds {
  // No live upload: signed out, a sign-in pending, or uploading paused.
  struct Off {
    bool operator==(const Off&) const = default;
  };
  // Uploading is on, but no log is being uploaded.
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  struct Active {
    std::string file;         // the log's name on the upload processor
    std::uint64_t bytes = 0;  // what the processor holds of it
    bool operator==(const Active&) const = default;
  };
  // The live uploader's current failure.
  struct Trouble {
    std::string text;
    bool operator==(const Trouble&) const = default;
  };
  bool operator==(const UploadKinds&) const = default;
};

struct Upload : UploadKinds,
                errors::OneOf<UploadKinds::Off, UploadKinds::Waiting, UploadKinds::Active, UploadKinds::Trouble> {
  using OneOf::OneOf;
  Upload() : OneOf(Off{}) {}

  bool operator==(const Upload&) const = default;
};

// The Logs folder as the service knows it. Paths compare component by
// component.
struct FolderKinds {
  // A Logs folder with at least one combat log. `found` tells how the game's
  // folder was found; none when the user saved the folder.
  struct Logs {
    std::filesystem::path path;
    std::optional<wow_folder::Source> found;
    bool operator==(const Logs&) const;
  };
  // A Logs folder without a combat log, or one that can't be listed.
  struct NoLogsYet {
    std::filesystem::path path;
    std::optional<wow_folder::Source> found;
    bool operator==(const NoLogsYet&) const;
  };
  // No game folder found: the install folders checked, in order.
  struct NotFound {
    std::vector<std::filesystem::path> checked;
    bool operator==(const NotFound&) const;
  };
  bool operator==(const FolderKinds&) const = default;
};

struct Folder : FolderKinds, errors::OneOf<FolderKinds::Logs, FolderKinds::NoLogsYet, FolderKinds::NotFound> {
  using OneOf::OneOf;
  Folder() : OneOf(NotFound{}) {}

  // The Logs folder's path; none for NotFound.
  const std::filesystem::path* path() const;
  // How it was found; none when saved or NotFound.
  const std::optional<wow_folder::Source>* found() const;
  bool not_found() const { return is<NotFound>(); }

  bool operator==(const Folder&) const = default;
};

// The one problem to show.
struct ProblemKinds {
  // The server could not be reached.
  struct Offline {
    std::string text;
    bool operator==(const Offline&) const = default;
  };
  // Signed out here, but the server wasn't told.
  struct SiteNotTold {
    std::string text;
    bool operator==(const SiteNotTold&) const = default;
  };
  // Any other failure the user should know of.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  bool operator==(const ProblemKinds&) const = default;
};

struct Problem : ProblemKinds, errors::OneOf<ProblemKinds::Offline, ProblemKinds::SiteNotTold, ProblemKinds::Other> {
  using OneOf::OneOf;

  static Problem offline(std::string text) { return {Offline{std::move(text)}}; }
  static Problem site_not_told(std::string text) { return {SiteNotTold{std::move(text)}}; }
  static Problem other(std::string text) { return {Other{std::move(text)}}; }

  const std::string& text() const;
  bool operator==(const Problem&) const = default;
};

// Game activity read from the followed log; present only while a log is
// followed (by the live uploader or the activity watcher).
struct Activity {
  bool keystone = false;  // a keystone run is under way
  bool boss = false;      // a boss encounter is under way
  bool idle = false;      // the live upload has nothing to do (true without an uploader)
  bool unclear = false;   // still unclear whether a keystone run is under way
  bool operator==(const Activity&) const = default;
};

// How the logging addon may be recommended.
enum class AddonOffer {
  Declined,   // the user said no
  Withdrawn,  // agreed, then removed it: the agent won't put it back
  Offered,    // recommended as usual
};

// The older logs offered for upload, while the Settings window shows them.
struct PastLogs {
  std::vector<past_logs::PastLog> logs;
  std::optional<past_logs::Stopped> stopped;  // a stopped upload to carry on
  std::optional<backfill::Date> season_start;
  bool locked = false;  // another process holds backfill.lock
  bool operator==(const PastLogs&) const = default;
};

struct Snapshot {
  Account account;
  Upload upload;
  Folder folder;
  std::optional<Problem> problem;
  std::optional<Activity> activity;
  std::optional<std::string> dashboard_url;
  bool setup_check = false;
  std::optional<setup_check::Report> setup;
  std::optional<addon::Status> addon;
  AddonOffer addon_offer = AddonOffer::Offered;
  std::optional<std::string> addon_updated_to;
  std::optional<character_data::Status> character_data;
  bool archiving = false;
  std::optional<PastLogs> past_logs;
  std::optional<past_logs::Progress> backfill;

  bool operator==(const Snapshot&) const = default;
};

// Whether two snapshots differ at most in progress counts: the live upload's
// byte count, the activity's idle flag and the older-log files' bytes sent.
// Such changes are sent at most once a second.
bool only_progress(const Snapshot& a, const Snapshot& b);

// The folder for a Logs folder path: Logs when it lists with at least one
// combat log, else NoLogsYet (a listing error included, silently).
Folder with_logs(std::filesystem::path path, std::optional<wow_folder::Source> found);
// The same, told whether the folder lists a log.
Folder with_logs(std::filesystem::path path, std::optional<wow_folder::Source> found, bool any);

// Today's UTC date from the clock's system time, as "2025-03-07".
std::string today(const clock::Clock& clock = clock::real());
// The UTC date of a time in seconds since 1970 (negative before), the same way.
std::string date_of(std::int64_t unix_seconds);

}  // namespace agent::service

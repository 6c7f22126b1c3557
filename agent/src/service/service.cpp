// The service's state, the tick and the moves of the sign-in.
#include "service/service.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "errors.h"
#include "follow.h"
#include "paths.h"
#include "state_file.h"
#include "text.h"
#include "upload/session.h"

namespace agent::service {

namespace {

using std::chrono::seconds;

// Whole-request limit of the second server handle (api_long_) and of each live upload request,
// compared with the configured request_timeout that api_short_ uses for sign-in traffic.
constexpr Duration long_timeout{seconds(30)};
// While an older-log job exists, wait_from wakes at least this often so its progress is picked up.
constexpr Duration job_poll{200};
constexpr Duration pass_poll{250};
// A log or tracker datum counts as fresh while its age, floored to whole seconds, is at most 599
// s: 599.9 s is fresh, 600 s is not.
constexpr std::chrono::seconds activity_window{600};

using errors::Overloaded;

}  // namespace

// clock_ falls back to the real clock when the configuration carries a null clock pointer; the
// deadlines and waits that follow are all read from clock_.
Service::Service(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : clock::real()),
      api_short_(api::Server::with_timeout(config_.server, config_.request_timeout, config_.client)),
      api_long_(api::Server::with_timeout(config_.server, long_timeout, config_.client)),
      tracker_(activity::shared()),
      character_data_(config_.config_dir, config_.character_data_quiet, clock_) {
  // Missing callbacks are filled in, so later calls to find, log and the browser never hit an
  // empty function or a null pointer.
  if (!config_.find) config_.find = [] { return wow_folder::Detected{wow_folder::NotFound{}}; };
  if (!config_.log) config_.log = [](std::string_view) {};
  if (!config_.browser) config_.browser = std::make_unique<login::SystemBrowser>();

  // Three outcomes. An unreadable store signs out with the error text. No stored sign-in signs out
  // with no reason. A stored sign-in starts as Checking, which the first tick's check_sign_in
  // settles: wait_from treats Checking as due now.
  auto stored = credentials::load_from(config_.credentials_dir, api_short_.given());
  if (!stored) {
    unreadable_sign_in(stored.error());
  } else if (!*stored) {
    state_ = State::SignedOut{};
  } else {
    state_ = State::Checking{};
  }

  const Instant now = this->now();
  // Every step starts due, so the first tick runs each one at once.
  rescan_at_ = step_at_ = watch_at_ = addon_at_ = lock_check_at_ = now;

  // Settings and the game folder come first, because the activity guess below needs
  // folder_.path().
  reload_settings();
  look();

  // A log written in the last ten minutes leaves it unclear whether a key is
  // under way until the log tells, or ten minutes after it was written.
  if (const auto* path = folder_.path()) {
    auto newest = follow::newest_time(*path);
    if (newest && *newest) {
      // Example: the newest log was written 120 s ago, so its age floors to 120 s, which is ≤ 599
      // s, and unclear_until becomes now + 480 s. A negative age, from a write time ahead of the
      // system clock, is skipped.
      auto age = clock_.system() - std::chrono::time_point_cast<clock::System::duration>(**newest);
      if (age >= clock::System::duration::zero() && std::chrono::floor<seconds>(age) <= activity_window - seconds(1)) {
        auto lock = tracker_->lock();
        lock->unclear_until = now + std::chrono::duration_cast<clock::Monotonic::duration>(activity_window - age);
      }
    }
  }
}

Service::~Service() = default;

void Service::log(std::string_view line) const { config_.log(line); }

std::optional<std::string> Service::stored_token() const {
  if (const auto* s = state_.get_if<State::SignedIn>()) return s->credentials.token;
  return std::nullopt;
}

void Service::drop_uploader() { uploader_.reset(); }

// ---- The tick ---------------------------------------------------------------

Duration Service::tick() {
  // After Quit was handled no work runs and the loop gets the longest wait.
  if (quitting_) return max_wait;
  const Instant now = this->now();

  // The sign-in steps run first in each tick, so a sign-out or a new sign-in has already dropped
  // or made the uploader before step_uploader runs.
  poll_sign_in(now);
  check_sign_in(now);

  // Set only after a search found no folder; look() is run again once it is due.
  if (look_again_at_ && now >= *look_again_at_) look();

  if (now >= rescan_at_) {
    if (const auto* path = folder_.path()) {
      auto found = *folder_.found();
      // Read again only when the folder's entries changed.
      const bool any = logs_present_.any(*path);
      folder_ = with_logs(*path, std::move(found), any);
    }
    // Moved even without a folder; it counts in the wait only with one.
    rescan_at_ = now + config_.poll;
  }

  step_uploader(now);
  watch_activity(now);
  if (now >= addon_at_) refresh_addon();
  poll_character_data(now);
  poll_archiver();
  poll_backfill();
  check_lock(now);

  return wait_from(now);
}

void Service::poll_sign_in(Instant now) {
  auto* pending = state_.get_if<State::Pending>();
  // Polls only while an approval is pending and its next poll is due.
  if (!pending || now < pending->next_poll) return;

  auto polled = pending->pending.poll(api_short_, clock_);
  if (!polled) {
    const auto& error = polled.error();
    // Denied and Expired get their own reasons; any other login error signs out with its text.
    SignedOutWhy why = error.is<login::LoginError::Denied>()    ? SignedOutWhy::denied()
                       : error.is<login::LoginError::Expired>() ? SignedOutWhy::expired()
                                                                : SignedOutWhy::failed(error.display());
    log(why.display());
    set_signed_out(std::move(why));
    return;
  }

  std::visit(Overloaded{
                 [&](const login::Polled::Wait& wait) { pending->next_poll = now + wait.wait; },
                 [&](const login::Polled::Retry& retry) {
                   // A retry waits at least one second, so a retry with a zero or 200 ms wait
                   // can't make the loop poll the server back to back.
                   pending->next_poll = now + std::max<clock::Monotonic::duration>(retry.wait, seconds(1));
                   log(fmt::format("{}; retrying", retry.error.display()));
                 },
                 [&](const login::Polled::SignedIn& approved) {
                   auto credentials = approved.credentials;
                   std::optional<std::string> failure;
                   // The sign-in is saved first and the private folder made second. Either failure
                   // signs out with that error's text, so an approval that couldn't be kept on
                   // disk never becomes SignedIn.
                   if (auto saved = credentials::save_to(config_.credentials_dir, credentials); !saved) {
                     failure = saved.error().display();
                   } else if (auto made = state_file::private_morvish_dir(config_.credentials_dir); !made) {
                     failure = credentials::CredentialsError(
                                   credentials::CredentialsError::Io{made.error().path, made.error().error})
                                   .display();
                   }
                   if (failure) {
                     log(fmt::format("couldn't keep the sign-in: {}", *failure));
                     set_signed_out(SignedOutWhy::failed(*failure));
                     return;
                   }
                   log(fmt::format("signed in as {}", credentials.user.display_name));
                   // Checked with the server by the next step of this tick.
                   set_signed_in(std::move(credentials), now);
                 },
             },
             polled->kind());
}

void Service::check_sign_in(Instant now) {
  // From Checking this runs on every tick, starting from first_backoff and unchecked. From
  // SignedIn it runs only once next_check is due, carrying on that state's backoff, checked flag
  // and token.
  const bool from_checking = state_.is<State::Checking>();
  Duration backoff = first_backoff;
  bool checked = false;
  std::optional<std::string> old_token;
  if (!from_checking) {
    const auto* signed_in = state_.get_if<State::SignedIn>();
    if (!signed_in || now < signed_in->next_check) return;
    backoff = signed_in->backoff;
    checked = signed_in->checked;
    old_token = signed_in->credentials.token;
  }

  // A check that keeps failing for the same reason is logged once.
  const auto last_problem = std::exchange(check_problem_, std::nullopt);
  // An unreadable store signs out, just as in the constructor.
  auto result = login::check(api_short_, config_.credentials_dir);
  if (!result) {
    unreadable_sign_in(result.error());
    return;
  }

  std::visit(Overloaded{
                 [&](const login::Checked::NotSignedIn&) {
                   log("the sign-in kept here is gone: signed out");
                   set_signed_out(std::nullopt);
                 },
                 [&](const login::Checked::SignedOut& gone) { refused(gone.credentials.token); },
                 [&](const login::Checked::SignedIn& ok) {
                   // Logged only when the sign-in wasn't confirmed before. A fresh approval is
                   // already logged by poll_sign_in, and set_signed_in marks it checked.
                   if (!checked) log(fmt::format("signed in as {}", ok.me.user.display_name));
                   // A dashboard address that isn't a web address is dropped instead of shown.
                   if (ok.me.dashboard_url && login::is_web_address(*ok.me.dashboard_url)) {
                     dashboard_url_ = *ok.me.dashboard_url;
                   } else {
                     dashboard_url_.reset();
                   }
                   std::optional<backfill::Date> season;
                   if (ok.me.season_start) {
                     // A season start that doesn't parse as a date counts as none. A change is
                     // also copied into the older-log list, if it exists.
                     if (auto date = backfill::Date::from_str(*ok.me.season_start)) season = *date;
                   }
                   if (season != season_start_) {
                     season_start_ = season;
                     if (past_logs_) past_logs_->season_start = season;
                   }
                   // Another program replaced the stored sign-in: upload with the new one.
                   if (old_token && *old_token != ok.credentials.token) drop_uploader();
                   set_signed_in(ok.credentials, now + config_.recheck);
                 },
                 [&](const login::Checked::Unverified& unverified) {
                   // A request that failed to reach the server counts as offline; any other API
                   // error is shown with its full text.
                   check_problem_ = unverified.error.kind == api::ApiError::Kind::Failed
                                        ? Problem::offline(unverified.error.text)
                                        : Problem::other(unverified.error.display());
                   if (from_checking) {
                     log(fmt::format("signed in as {} (not checked: {})", unverified.credentials.user.display_name,
                                     unverified.error.display()));
                   } else if (check_problem_ != last_problem) {
                     log(fmt::format("couldn't check the sign-in: {}", unverified.error.display()));
                   }
                   // Backoff doubles on each unconfirmed check, up to max_backoff. Example: from a
                   // backoff b, the next checks come after b, then 2b, then 4b, and so on. A
                   // confirmed check resets it through set_signed_in.
                   state_ =
                       State::SignedIn{unverified.credentials, now + backoff,
                                       std::min<Duration>(backoff * 2, max_backoff), from_checking ? false : checked};
                   // The live upload runs on a sign-in the server couldn't confirm.
                   ensure_uploader();
                 },
             },
             result->kind());
}

void Service::step_uploader(Instant now) {
  // Runs only with an uploader and once its step is due; its notices are logged before the outcome
  // is acted on.
  if (!uploader_ || now < step_at_) return;
  std::vector<upload::Notice> notices;
  auto step = uploader_->step(notices);
  for (const auto& notice : notices) log(notice.log_line());
  // Busy makes the step due again at once, so wait_from returns zero. Idle waits one poll. Wait
  // waits as long as the uploader asks. Stopped hands refused the current token, or an empty
  // string when not signed in.
  std::visit(Overloaded{
                 [&](const upload::Step::Busy&) { step_at_ = now; },
                 [&](const upload::Step::Idle&) { step_at_ = now + config_.poll; },
                 [&](const upload::Step::Wait& wait) { step_at_ = now + wait.after; },
                 [&](const upload::Step::Stopped&) { refused(stored_token().value_or("")); },
             },
             step.kind());
}

void Service::watch_activity(Instant now) {
  const auto* path = folder_.path();
  // The watcher runs only with a folder and no uploader. The uploader is given the same tracker,
  // so the two never run together.
  if (!path || uploader_) {
    watcher_.reset();
    return;
  }
  // A new or changed folder gets a fresh watcher, polled in this same tick.
  if (!watcher_ || !paths::same(watcher_->folder(), *path)) {
    watcher_ = std::make_unique<activity::Watcher>(*path, tracker_, clock_);
    watch_at_ = now;
  }
  if (now >= watch_at_) {
    watcher_->poll(now);
    watch_at_ = now + config_.poll;
  }
}

void Service::poll_character_data(Instant now) {
  const auto due = character_data_.due(now);
  const auto* signed_in = state_.get_if<State::SignedIn>();
  // Only an explicit true counts as sharing.
  const bool sharing = settings_.share_character_data == true;
  const bool wanted = signed_in && sharing;
  // Runs when the watcher is due, or when the wanted state differs from its current one, so
  // signing in or out or changing the setting acts on the next tick.
  if (!((due && *due <= now) || wanted != character_data_.enabled())) return;

  std::optional<std::filesystem::path> logs;
  if (const auto* path = folder_.path()) logs = *path;
  std::optional<character_data::SignIn> sign_in;
  if (wanted) sign_in = character_data::SignIn{api_long_, signed_in->credentials.token, signed_in->credentials.user.id};
  std::vector<std::string> lines;
  // Lines are collected during the poll and logged once it returns.
  const bool was_refused =
      character_data_.poll(logs, sharing, sign_in, now, [&](std::string line) { lines.push_back(std::move(line)); });
  for (const auto& line : lines) log(line);
  if (!was_refused) return;
  // Only the sign-in the upload was made with is signed out: the user may
  // have signed out and in again while it ran.
  const auto* current = state_.get_if<State::SignedIn>();
  const auto& token = character_data_.refused_token();
  if (current && token && *token == current->credentials.token) refused(*token);
}

std::optional<std::filesystem::path> Service::followed_log() const {
  // The uploader's current file takes precedence over the watcher's followed log; with neither
  // there is none.
  if (uploader_) {
    if (auto file = uploader_->current_file()) return file->path;
  }
  if (watcher_) {
    if (const auto* current = watcher_->follower().current()) return current->path;
  }
  return std::nullopt;
}

void Service::poll_archiver() {
  const auto* path = folder_.path();
  if (!path || !archiver_) return;
  // Uses the same names file as the uploader's options.
  auto report = archiver_->poll(*path, config_.config_dir / "uploads.json", followed_log());
  if (!report) return;
  for (const auto& line : archiver_->lines(*report)) log(line);
}

void Service::check_lock(Instant now) {
  // The lock is checked only while no job runs and an older-log list exists. A lock state that
  // differs from the list's makes the list be found again.
  if (job_ || !past_logs_ || now < lock_check_at_) return;
  lock_check_at_ = now + lock_check_interval;
  if (backfill::locked(config_.config_dir) != past_logs_->locked) find_past_logs();
}

// The earliest due deadline becomes the wait, rounded up to whole milliseconds and capped at
// max_wait. Example: 1.2 ms left becomes 2 ms, a deadline already passed gives zero, and no
// deadline at all gives max_wait.
Duration Service::wait_from(Instant now) const {
  std::optional<Instant> earliest;
  auto consider = [&](Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  // A deadline counts only while its step can run, so nothing spins.
  if (folder_.path()) consider(rescan_at_);
  consider(addon_at_);
  if (auto due = character_data_.due(now)) consider(*due);
  // A running job is polled every 200 ms; the lock is checked only when there is no job.
  if (job_) {
    consider(now + job_poll);
  } else if (past_logs_) {
    consider(lock_check_at_);
  }
  if (look_again_at_) consider(*look_again_at_);
  // While an archiving pass runs, the thread wakes every 250 ms instead of waiting for the next
  // pass.
  if (archiver_ && folder_.path()) consider(archiver_->pass_running() ? now + pass_poll : archiver_->next_pass());
  if (uploader_) consider(step_at_);
  if (watcher_) consider(watch_at_);
  // Checking is always due now, so the tick right after the constructor checks the sign-in at
  // once.
  std::visit(Overloaded{
                 [&](const State::Checking&) { consider(now); },
                 [&](const State::Pending& p) { consider(p.next_poll); },
                 [&](const State::SignedIn& s) { consider(s.next_check); },
                 [&](const State::SignedOut&) {},
             },
             state_.kind());

  if (!earliest) return max_wait;
  auto left = *earliest - this->now();
  if (left <= clock::Monotonic::duration::zero()) return Duration::zero();
  return std::min(std::chrono::ceil<Duration>(left), max_wait);
}

// ---- The sign-in moves ------------------------------------------------------

void Service::set_signed_in(credentials::Credentials credentials, Instant next_check) {
  check_problem_.reset();
  sign_out_problem_.reset();
  const auto* before = state_.get_if<State::SignedIn>();
  // The account counts as changed when there was no earlier sign-in or it had another user id;
  // only then is the older-log list found again.
  const bool account_changed = !(before && before->credentials.user.id == credentials.user.id);
  // A confirmed sign-in resets the backoff and is marked checked.
  state_ = State::SignedIn{std::move(credentials), next_check, first_backoff, true};
  ensure_uploader();
  character_data_.look_now();
  if (account_changed && past_logs_) find_past_logs();
}

void Service::unreadable_sign_in(const credentials::CredentialsError& error) {
  auto text = error.display();
  log(fmt::format("can't read the sign-in: {}", text));
  set_signed_out(SignedOutWhy::failed(std::move(text)));
}

void Service::set_signed_out(std::optional<SignedOutWhy> why) {
  drop_uploader();
  // A running older-log job is cancelled with the signed-out reason. The sign-out problem is kept,
  // unlike the check problem.
  if (job_) job_->cancel(past_logs::StopReason::SignedOut);
  dashboard_url_.reset();
  check_problem_.reset();
  state_ = State::SignedOut{std::move(why)};
}

void Service::ensure_uploader() {
  // No uploader is made while uploads are paused or one already exists; it also needs a sign-in
  // and a folder.
  if (uploader_ || settings_.upload_paused) return;
  const auto* signed_in = state_.get_if<State::SignedIn>();
  const auto* path = folder_.path();
  if (!signed_in || !path) return;

  upload::Options options;
  options.logs_folder = *path;
  options.names_file = config_.config_dir / "uploads.json";
  options.recent_window = config_.recent_window;
  options.stale_window = config_.stale_window;
  options.timeout = long_timeout;
  // Fixed upload settings: a one-hour session gap, 1 MiB pieces and 4 MiB reads.
  options.session_gap = seconds(3600);
  options.tracker = tracker_;
  options.chunk_bytes = 1024 * 1024;
  options.read_bytes = 4 * 1024 * 1024;
  options.client = config_.client;
  options.start = upload::StartMode::RecentOrEnd;

  auto passes = std::make_unique<upload::ServerPasses>(api_long_, signed_in->credentials.token, config_.processor,
                                                       std::nullopt, clock_);
  uploader_ = std::make_unique<upload::Uploader>(std::move(options), std::move(passes), clock_);
  // The new uploader's first step is due at once.
  step_at_ = now();
}

// ---- The snapshot -----------------------------------------------------------

Snapshot Service::snapshot() const {
  Snapshot s;

  std::visit(
      Overloaded{
          [&](const State::Checking&) { s.account = Account::Checking{}; },
          [&](const State::SignedOut& out) { s.account = Account::SignedOut{out.why}; },
          [&](const State::Pending& p) {
            s.account = Account::Pending{p.pending.answer().user_code, p.pending.answer().verification_uri_complete};
          },
          [&](const State::SignedIn& in) {
            s.account = Account::SignedIn{in.credentials.user.display_name, in.checked};
          },
      },
      state_.kind());

  std::optional<upload::Health> health;
  if (uploader_) health = uploader_->health();
  UploadFacts facts;
  // Checking counts as on: only signed out, pending, or paused turns uploads off.
  facts.on = !(state_.is<State::SignedOut>() || state_.is<State::Pending>() || settings_.upload_paused);
  facts.uploader = uploader_ != nullptr;
  if (uploader_) {
    facts.failure = health->last_failure;
    facts.file = uploader_->current_file();
  }
  s.upload = upload_state(facts);

  s.folder = folder_;

  // Slots in precedence order; first_problem returns the first filled one.
  ProblemSlots slots{sign_out_problem_, check_problem_, settings_problem_, std::nullopt, addon_problem_, std::nullopt};
  if (health) {
    if (const auto* failed = health->folder.get_if<upload::FolderHealth::Failed>()) {
      slots.folder_failure = failed->text;
    }
  }
  if (archiver_) slots.archive = archiver_->memory().problem();
  s.problem = first_problem(slots);

  s.dashboard_url = dashboard_url_;
  s.addon = addon_;
  // A decline takes precedence. With no consent, or consent that was never withdrawn, the addon is
  // offered.
  if (settings_.addon_declined) {
    s.addon_offer = AddonOffer::Declined;
  } else if (!settings_.addon_consent || !settings_.addon_consent->withdrawn_on) {
    s.addon_offer = AddonOffer::Offered;
  } else {
    s.addon_offer = AddonOffer::Withdrawn;
  }
  s.addon_updated_to = addon_updated_to_;
  s.archiving = settings_.archive_after_minutes.has_value();
  s.setup_check = settings_.setup_check;
  s.setup = setup_;
  // Character-data status is shown only when the addon state is known.
  if (addon_) s.character_data = character_data_.status(settings_.share_character_data);
  s.past_logs = past_logs_;
  s.backfill = progress_;

  if (uploader_ || watcher_) {
    auto lock = tracker_->lock();
    // With only the watcher running, the activity counts as idle.
    s.activity = activity_of(*lock, this->now(), !uploader_ || uploader_->is_idle());
  }
  return s;
}

// Precedence: sign-out, check, settings, folder failure, addon, archive. The folder and archive
// texts are wrapped as other problems.
std::optional<Problem> first_problem(const ProblemSlots& slots) {
  if (slots.sign_out) return slots.sign_out;
  if (slots.check) return slots.check;
  if (slots.settings) return slots.settings;
  if (slots.folder_failure) return Problem::other(*slots.folder_failure);
  if (slots.addon) return slots.addon;
  if (slots.archive) return Problem::other(*slots.archive);
  return std::nullopt;
}

// Checked in order: off, no uploader yet, last failure, then the current file.
Upload upload_state(const UploadFacts& facts) {
  if (!facts.on) return Upload{Upload::Off{}};
  if (!facts.uploader) return Upload{Upload::Waiting{}};
  if (facts.failure) return Upload{Upload::Trouble{*facts.failure}};
  // A log picked up in the middle without its version line is skipped:
  // nothing to show unless the processor holds some of it.
  if (facts.file && !(facts.file->skipped && facts.file->stored == 0)) {
    return Upload{Upload::Active{facts.file->name, facts.file->stored}};
  }
  return Upload{Upload::Waiting{}};
}

Activity activity_of(const activity::Tracker& tracker, Instant now, bool idle) {
  bool fresh = false;
  if (tracker.last_data) {
    // A last datum stamped after now gets age 0 and is fresh. Example: 599.9 s floors to 599 s and
    // is fresh; 600 s is not.
    auto age = std::max(std::chrono::floor<seconds>(now - *tracker.last_data), seconds(0));
    fresh = age <= activity_window - seconds(1);
  }
  Activity activity;
  activity.keystone = fresh && tracker.run.has_value();
  activity.boss = fresh && tracker.encounter;
  activity.unclear = tracker.unclear_until && now < *tracker.unclear_until;
  activity.idle = idle;
  return activity;
}

}  // namespace agent::service

// Keeping the service in step with its settings: settings changes, the look
// for the Logs folder, the addon's state and consent, the set-up check, the
// older-log list and the older-log job's collection.
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "backfill/state.h"
#include "paths.h"
#include "service/service.h"
#include "text.h"

namespace agent::service {

namespace {

using std::chrono::seconds;

// Both constants go into every archiver that make_archiver_for builds. Only a change in min_age
// rebuilds the archiver; these two never do.
constexpr std::uint32_t archive_per_pass = 2;
constexpr seconds playing_window{600};

using text::on_off;

// minutes × 60 s, saturating at the largest duration.
seconds minutes_to_seconds(std::uint64_t minutes) {
  // max is the rep's largest value, taken as unsigned. The check divides max by 60 instead of
  // multiplying minutes, so the check itself can't overflow. Any minutes above max / 60 would
  // overflow minutes * 60, so they give the largest duration instead.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<seconds::rep>::max());
  if (minutes > max / 60) return seconds(std::numeric_limits<seconds::rep>::max());
  return seconds(static_cast<seconds::rep>(minutes * 60));
}

// Two unset folders count as the same, and a set one never matches an unset one. Two set folders
// are compared with paths::same rather than ==.
bool same_saved_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return !a && !b;
  return paths::same(*a, *b);
}

// Never throws: a folder that can't be looked at is no folder.
bool is_folder(const std::filesystem::path& path) {
  // The error_code overload reports failure in ec instead of throwing, and returns false then.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

template <class T>
bool is(const addon::Status& status) {
  return status.is<T>();
}

}  // namespace

// Starts from the file as read now rather than from settings_, so keys changed there by another
// program, and unknown keys, are kept. It falls back on the settings in memory only when the file
// can't be read. settings_problem_ holds a failed save, and a good save clears it. The result is
// follow_settings': true when the Logs folder changed.
bool Service::change_settings(const std::function<void(settings::Settings&)>& change) {
  auto loaded = settings::load_from(config_.config_dir);
  settings::Settings next;
  if (loaded) {
    next = std::move(*loaded);
  } else {
    log(fmt::format("replacing the unreadable settings ({}), with uploading {} and the folder as they were",
                    loaded.error().display(), on_off(!settings_.upload_paused)));
    next = settings_;
  }
  change(next);
  if (auto saved = settings::save_in(config_.config_dir, next); !saved) {
    auto text = saved.error().display();
    log(fmt::format("couldn't save the settings: {}", text));
    settings_problem_ = Problem::other(std::move(text));
  } else {
    settings_problem_.reset();
  }
  // In force in memory even when it couldn't be saved.
  return follow_settings(std::move(next));
}

// The unreadable file is logged only while settings_problem_ is unset, so a file left broken is
// logged once, not at every reload. The settings in memory stay in force until a good read clears
// the problem.
bool Service::reload_settings() {
  auto loaded = settings::load_from(config_.config_dir);
  if (!loaded) {
    auto text = loaded.error().display();
    if (!settings_problem_) {
      log(fmt::format("can't read the settings ({}): uploading stays {} until they're fixed or replaced", text,
                      on_off(!settings_.upload_paused)));
    }
    settings_problem_ = Problem::other(std::move(text));
    return false;
  }
  settings_problem_.reset();
  return follow_settings(std::move(*loaded));
}

// Settings with no archive_after_minutes get no archiver. An archiver whose min_age already
// matches is kept, so following settings that left this key alone doesn't restart its pass.
void Service::make_archiver_for(const settings::Settings& settings) {
  if (!settings.archive_after_minutes) {
    archiver_.reset();
    return;
  }
  const auto min_age = minutes_to_seconds(*settings.archive_after_minutes);
  if (archiver_ && archiver_->rules().min_age == min_age) return;
  archive::Rules rules;
  rules.per_pass = archive_per_pass;
  rules.min_age = min_age;
  rules.playing_window = playing_window;
  // The old one is dropped first: it stops its pass before a new one may start.
  archiver_.reset();
  archiver_ = std::make_unique<archive::Archiver>(rules, clock_);
  archiver_->set_interval(config_.archive_interval);
}

// Swaps in the new settings and acts only on what differs from the old ones. With the same saved
// folder, only upload_paused decides whether the uploader runs, and false is returned. A changed
// folder runs look, which ensures an uploader itself, so a paused upload drops it afterwards.
bool Service::follow_settings(settings::Settings next) {
  settings::Settings old = std::exchange(settings_, std::move(next));
  if (old.setup_check != settings_.setup_check) refresh_setup();
  if (old.share_character_data != settings_.share_character_data) character_data_.look_now();
  make_archiver_for(settings_);

  if (same_saved_folder(old.logs_folder, settings_.logs_folder)) {
    if (settings_.upload_paused) {
      drop_uploader();
    } else {
      ensure_uploader();
    }
    return false;
  }
  look();
  if (settings_.upload_paused) drop_uploader();
  return true;
}

void Service::look() {
  const Instant now = this->now();
  Folder next;
  if (settings_.logs_folder) {
    next = with_logs(*settings_.logs_folder, std::nullopt);
  } else {
    auto detected = config_.find();
    if (const auto* found = std::get_if<wow_folder::Found>(&detected)) {
      auto path = found->first.candidate.retail / "Logs";
      auto source = found->first.candidate.source;
      if (found->first.logs_folder_exists) {
        next = with_logs(std::move(path), std::move(source));
      } else {
        next = Folder::NoLogsYet{std::move(path), std::move(source)};
      }
    } else {
      next = Folder::NotFound{std::get<wow_folder::NotFound>(detected).checked};
    }
  }

  // Only a NotFound result schedules another look after config_.look_again; any other result
  // cancels those retries.
  if (next.not_found()) {
    look_again_at_ = now + config_.look_again;
  } else {
    look_again_at_.reset();
  }

  // Logs only when the result differs from folder_, so repeated looks with the same outcome stay
  // quiet. A detected folder shows how it was found; a saved one shows "saved".
  if (next != folder_) {
    if (next.not_found()) {
      log("World of Warcraft not found");
    } else {
      const auto& found = *next.found();
      log(fmt::format("logs folder: {} ({})", text::path_text(*next.path()),
                      found ? fmt::format("found: {}", found->display()) : std::string("saved")));
    }
  }

  const auto* before = folder_.path();
  const auto* after = next.path();
  // True when one side has a path and the other has none, or when both have paths that paths::same
  // tells apart. Example: NotFound before and NoLogsYet after counts as a change.
  const bool path_changed = (before == nullptr) != (after == nullptr) || (before && !paths::same(*before, *after));
  // The uploader and what was remembered about the addon belong to the old path, so both go before
  // folder_ is replaced.
  if (path_changed) {
    drop_uploader();
    clear_addon_memory();
  }

  folder_ = std::move(next);
  rescan_at_ = now + config_.poll;

  // refresh_addon and ensure_uploader read folder_, so they must run after the assignment. Older
  // logs are listed again only when the path changed and a list is already kept.
  refresh_addon();
  ensure_uploader();
  if (path_changed && past_logs_) find_past_logs();
}

void Service::clear_addon_memory() {
  addon_problem_.reset();
  addon_updated_to_.reset();
  last_auto_failure_.reset();
  addon_retry_at_.reset();
}

void Service::refresh_addon() {
  std::optional<std::filesystem::path> addons;
  if (const auto* path = folder_.path()) addons = addon::addons_folder(*path);

  // Upkeep may rewrite the settings, and a Logs folder changed in the file
  // meanwhile refreshes again inside it: that newer refresh stands.
  const std::uint64_t refresh = ++addon_refreshes_;

  std::optional<addon::Status> status;
  if (!addons) {
    addon_seen_in_.reset();
    addon_missing_ = 0;
    addon_updated_to_.reset();
  } else {
    status = addon::status(*addons);
    // addon_missing_ counts refreshes in a row that find NotInstalled in an existing AddOns folder
    // where the addon was seen before. Two in a row count as removed. Example: seen, then
    // NotInstalled (count 1, not removed), then NotInstalled again (count 2, removed). Any other
    // outcome resets the count.
    bool removed = false;
    if (is<addon::Status::NeedsUpdate>(*status) || is<addon::Status::Current>(*status) ||
        is<addon::Status::Newer>(*status)) {
      addon_seen_in_ = *addons;
      addon_missing_ = 0;
    } else if (is<addon::Status::NotInstalled>(*status) && addon_seen_in_ && paths::same(*addon_seen_in_, *addons) &&
               is_folder(*addons)) {
      // Saturates instead of wrapping, so a long absence never drops back below 2.
      if (addon_missing_ < std::numeric_limits<std::uint32_t>::max()) ++addon_missing_;
      removed = addon_missing_ >= 2;
    } else {
      addon_seen_in_.reset();
      addon_missing_ = 0;
    }

    // Upkeep runs only under a consent that hasn't been withdrawn, and it may replace status in
    // place after an automatic update.
    if (settings_.addon_consent && !settings_.addon_consent->withdrawn_on) {
      upkeep(*addons, *status, removed);
      // A newer refresh ran inside upkeep, through change_settings, follow_settings and look, and
      // already stored its result. Returning here keeps this older refresh from overwriting it.
      if (addon_refreshes_ != refresh) return;
    }

    // addon_updated_to_ lasts only while the addon stays Current. A Current or Newer addon clears
    // any addon problem; other statuses leave it.
    if (!is<addon::Status::Current>(*status)) addon_updated_to_.reset();
    if (!addon_ || *addon_ != *status) log(fmt::format("logging addon: {}", status->display()));
    if (is<addon::Status::Current>(*status) || is<addon::Status::Newer>(*status)) addon_problem_.reset();
  }

  // With no folder, addon_ ends up empty. Either way the next refresh is due after addon_interval.
  addon_ = std::move(status);
  addon_at_ = now() + config_.addon_interval;
  refresh_setup();
  character_data_.look_now();
}

void Service::upkeep(const std::filesystem::path& addons, addon::Status& status, bool removed) {
  // A copy, so it stays valid after change_settings below swaps out settings_.
  const settings::AddonConsent consent = *settings_.addon_consent;
  // A removal after consent withdraws the consent today and reinstalls nothing.
  if (is<addon::Status::NotInstalled>(status) && removed) {
    log(fmt::format(
        "the Morvish addon was removed from {} after you agreed to it ({}): Morvish won't put it back (Install in "
        "Settings does)",
        text::path_text(addons), consent.agreed_on));
    const auto date = today(clock_);
    change_settings([&](settings::Settings& s) {
      // Checked again on the settings as reloaded, so a withdrawal already in the file keeps its
      // date.
      if (s.addon_consent && !s.addon_consent->withdrawn_on) s.addon_consent->withdrawn_on = date;
    });
    return;
  }
  // Only a consent of the current revision allows updates unasked.
  if (!is<addon::Status::NeedsUpdate>(status) || consent.revision != 2) return;
  const Instant now = this->now();
  if (addon_retry_at_ && now < *addon_retry_at_) return;
  // Even with consent, nothing is installed while a retry time is pending or may_update_unasked
  // refuses.
  if (!addon::may_update_unasked(addons)) return;

  // Success clears every failure record and reads status again into the caller's variable, so
  // refresh_addon logs and stores the new status.
  if (auto installed = addon::install(addons); installed) {
    const auto version = addon::bundled_version();
    log(fmt::format("Morvish addon updated to {} automatically (agreed {}): /reload in game to load it", version,
                    consent.agreed_on));
    last_auto_failure_.reset();
    addon_retry_at_.reset();
    addon_problem_.reset();
    addon_updated_to_ = version;
    status = addon::status(addons);
  } else {
    auto text = installed.error().display();
    // A failure is logged only when its text differs from the previous one. The problem is set
    // each time, and the next try waits config_.addon_retry.
    if (!last_auto_failure_ || *last_auto_failure_ != text) {
      log(fmt::format("couldn't update the logging addon automatically: {}", text));
    }
    addon_problem_ = Problem::other(fmt::format("couldn't update the addon: {}", text));
    last_auto_failure_ = std::move(text);
    addon_retry_at_ = now + config_.addon_retry;
  }
}

// setup_ stays empty when the check is off, there's no folder, or check returns no report. A
// report is logged only when it differs from the last, its findings joined by spaces.
void Service::refresh_setup() {
  const auto* path = folder_.path();
  if (!settings_.setup_check || !path) {
    setup_.reset();
    return;
  }
  auto report = setup_check::check(*path, clock_.system());
  if (!report) {
    setup_.reset();
    return;
  }
  if (!setup_ || *setup_ != *report) {
    std::string texts;
    for (const auto& finding : report->findings()) {
      if (!texts.empty()) texts += ' ';
      texts += finding.text;
    }
    log(fmt::format("setup check: {}", texts));
  }
  setup_ = std::move(report);
}

// Builds past_logs_ from three parts. The stopped older-log job comes from backfill.json, read
// only for a signed-in user with no job here and no lock held. Then the done entries of
// backfilled.json for that user, then the listing from past_logs::list.
void Service::find_past_logs() {
  std::optional<std::string> user;
  if (const auto* s = state_.get_if<State::SignedIn>()) user = s->credentials.user.id;
  // The lock is checked only while this service runs no job; with job_ set, locked is false. The
  // next check is due after lock_check_interval either way.
  const bool locked = !job_ && backfill::locked(config_.config_dir);
  lock_check_at_ = now() + lock_check_interval;

  std::optional<past_logs::Stopped> stopped;
  if (!job_ && user && !locked) {
    if (auto state = backfill::State::load(config_.config_dir / "backfill.json")) {
      stopped = past_logs::Stopped::of(*state, api_long_.base(), *user);
    }
  }

  std::vector<backfill::Done> done;
  const auto done_file = config_.config_dir / "backfilled.json";
  if (auto all = backfill::backfilled(done_file); all) {
    for (auto& entry : *all) {
      // Entries without a user, or of another user, are skipped; signed out, done stays empty.
      if (user && entry.user && *entry.user == *user) done.push_back(std::move(entry));
    }
  } else if (!backfilled_warned_) {
    backfilled_warned_ = true;
    log(fmt::format("{} can't be read ({}): it's started afresh at the next upload", text::path_text(done_file),
                    all.error()));
  }

  std::optional<std::filesystem::path> logs;
  if (const auto* path = folder_.path()) logs = *path;
  auto listed = past_logs::list(logs, chosen_, config_.config_dir / "uploads.json", done,
                                std::chrono::duration_cast<seconds>(config_.backfill_live_window), clock_.system());
  past_logs_ = PastLogs{std::move(listed), std::move(stopped), season_start_, locked};
}

void Service::poll_backfill() {
  if (!job_) return;
  auto lines = job_->take_lines();
  auto progress = job_->progress();
  // Finished needs both the stage ended and the thread ended, so job_ is dropped only once its
  // thread is done. Lines taken before that check are still logged.
  const bool finished = progress.stage.ended() && job_->thread_ended();
  for (const auto& line : lines) log(line);
  progress_ = std::move(progress);
  if (finished) {
    job_.reset();
    // The list is refreshed only if one is kept, so the job's results show in it.
    if (past_logs_) find_past_logs();
  }
}

}  // namespace agent::service

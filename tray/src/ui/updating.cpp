// GCC 12 at -O1 takes the moved-from unique_ptr inside a posted event's
// variant for an uninitialised one (a false positive in the standard
// headers, hence before every include).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ui/updating.h"

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "start_at_login.h"
#include "text.h"
#include "ui/app.h"
#include "update/check.h"
#include "update/install.h"
#include "update/prefs.h"

namespace tray::ui {
namespace {

namespace fs = std::filesystem;

// The first check comes a minute after start-up, counted on the monotonic clock by set_up_updates.
constexpr std::chrono::seconds first_check{60};
// After a check that finds nothing newer, the next one is due 21600 s, six hours, later.
constexpr std::chrono::seconds check_again{21600};
// After a failed check, a check that couldn't start, or a failed install, the next check is due
// 1800 s, 30 minutes, later.
constexpr std::chrono::seconds check_again_after_failure{1800};

// Logged as the reason when install_if_idle installs unasked, which it does only once wait_reason
// finds nothing to wait for.
constexpr std::string_view automatic_reason = "automatically: no key, boss, or upload under way";

// The body of "morvish-update": one check, its results posted into the loop.
void check_thread(const update::CheckSpec& spec, const Proxy& proxy, const logfile::Log& log) {
  agent::platform::set_thread_name("morvish-update");
  try {
    // The callback may run more than once for one check: update_checked takes Found first and the
    // downloaded package after it, each moved into its own event.
    update::run_check(spec, [&proxy](CheckResult result) { proxy.post(UserEvent{std::move(result)}); });
  } catch (const std::exception& e) {
    log.line(fmt::format("panic: {}", e.what()));
    // The application waits for a result before it checks again.
    proxy.post(UserEvent{CheckResult{CheckResult::Failed{e.what()}}});
  }
}

// The only phases from which a new check may start; a check, download, ready package or install
// under way is left alone.
bool is_idle_or_failed(const Updates::Phase& phase) {
  return std::holds_alternative<Updates::Idle>(phase) || std::holds_alternative<Updates::Failed>(phase);
}

}  // namespace

// ---- set-up at start ------------------------------------------------------------------

Updates set_up_updates(const UpdateSetUp& in, const logfile::Log& log) {
  Updates updates;
  // The running version; start_check parses it again before every check, and after_restart
  // compares it with what the last run installed.
  updates.version = std::string(agent::http::version);
  updates.keys = update::trusted_keys(in.key_text);
  // False when the executable's path is unknown; unavailable_reason then reports Development
  // anyway, because it tests the path first.
  const bool temporary = in.executable && start_at_login::temporary_location(*in.executable);
  if (in.executable) updates.bundle = update::bundle_of(*in.executable);
  // Example: a non-development copy inside a bundle, with keys and outside a temporary location,
  // gets no reason, so updates are on.
  updates.unavailable = unavailable_reason(in.development, in.executable.has_value(), !updates.keys.empty(), temporary,
                                           updates.bundle.has_value());

  // What an interrupted update left beside the bundle, even when updates
  // are off.
  if (!in.development && updates.bundle && updates.bundle->has_parent_path()) {
    const std::string name = updates.bundle->filename().string();
    // An empty or non-UTF-8 bundle name skips the clean-up rather than matching neighbouring
    // entries against it.
    if (!name.empty() && agent::text::is_valid_utf8(name)) {
      auto leftover = [&name](std::string_view entry) { return update::install::is_bundle_leftover(entry, name); };
      for (const auto& path : update::install::remove_leftovers(updates.bundle->parent_path(), leftover))
        log.line(fmt::format("removed what an earlier update left: {}", agent::text::path_text(path)));
    }
  }

  // A missing or unreadable preferences file leaves the defaults in place, and start-up carries
  // on.
  if (auto prefs = update::load_prefs(in.agent_folder)) updates.prefs = std::move(*prefs);
  else log.line(fmt::format("can't read the update settings ({}): the defaults", prefs.error()));
  // When after_restart reports on an update the previous run began, the outcome is logged and the
  // preferences are saved; a failed one leaves updated_to empty.
  if (auto restarted = update::after_restart(updates.prefs, updates.version)) {
    if (restarted->failed) {
      log.line(
          fmt::format("the update to Morvish {} didn't take: this is still {}; it won't install by itself again "
                      "(Install \u2026 now, or a newer version, will)",
                      restarted->version, updates.version));
    } else {
      log.line(fmt::format("updated to Morvish {}", restarted->version));
      // Shown in the menu through update_shown.
      updates.updated_to = restarted->version;
    }
    if (auto saved = update::save_prefs(in.agent_folder, updates.prefs); !saved)
      log.line(fmt::format("can't save the update settings: {}", saved.error()));
  }

  // With updates off, no check is scheduled and no signing requirement is read, so next_check and
  // requirement stay empty and cannot_replace holds.
  if (updates.unavailable) {
    log.line(fmt::format("updates are off: {}", update::unavailable_text(*updates.unavailable)));
    return updates;
  }
  log.line(fmt::format("updates are on ({}); installing them automatically is {}", update::Fetcher().manifest_address(),
                       updates.prefs.automatic ? "on" : "off"));
  updates.next_check = in.clock->monotonic() + first_check;
  if (updates.bundle) {
    // Without a requirement, cannot_replace stays true and no update installs itself; a test
    // runner from the set-up replaces the system one.
    updates.requirement = update::signing_requirement(*updates.bundle, in.run ? in.run : update::system_runner(),
                                                      [&log](const std::string& text) { log.line(text); });
  }
  return updates;
}

// ---- starting the new copy ------------------------------------------------------------

Launcher open_new_copy() {
  return [](const fs::path& bundle) -> std::expected<void, std::string> {
    // open -n starts a new instance even while this one still runs; install_update releases the
    // single-instance lock before calling this.
    auto pid = agent::platform::start("/usr/bin/open", {"-n", bundle.native()});
    if (!pid) return std::unexpected(agent::errors::system_text(pid.error()));
    try {
      // A detached thread waits for open to end so the child is reaped; what it returns is
      // ignored.
      std::thread([pid = *pid] { (void)agent::platform::wait_for(pid); }).detach();
    } catch (const std::system_error&) {
      // Nobody reaps it then; this process ends in a moment all the same.
    }
    return {};
  };
}

// ---- what is shown --------------------------------------------------------------------

std::optional<update::Wait> App::wait_reason() const {
  // Before the service's first snapshot an install waits as NotStarted.
  if (!snapshot_) return update::Wait::NotStarted;
  // A key or a boss counts only while a log is followed.
  if (const auto& a = snapshot_->activity) {
    // The order sets which reason shows: an unclear key, then a key run, then a boss, then any
    // activity that isn't idle, reported as uploading.
    if (a->unclear) return update::Wait::KeyUnclear;
    if (a->keystone) return update::Wait::KeyRun;
    if (a->boss) return update::Wait::Boss;
    if (!a->idle) return update::Wait::Uploading;
  }
  if (snapshot_->backfill && !snapshot_->backfill->stage.ended()) return update::Wait::OlderLogs;
  // An open settings window also holds an install back.
  if (window_) return update::Wait::SettingsOpen;
  return std::nullopt;
}

// Without a Developer ID requirement, or with a bundle or a folder around
// it that can't be written, this copy doesn't install an update by itself.
bool App::cannot_replace() const {
  return !updates_.requirement || !updates_.bundle || !update::can_replace(*updates_.bundle);
}

// A reason updates are off wins over the phase; the version updated to, the last check's time and
// the preference are filled in every case.
menu::UpdateShown App::update_shown() const {
  menu::UpdateShown shown;
  shown.updated_to = updates_.updated_to;
  shown.checked_at = updates_.last_check;
  shown.automatic = updates_.prefs.automatic;
  if (updates_.unavailable) {
    shown.state = update::State::Unavailable{*updates_.unavailable};
    return shown;
  }
  std::visit(
      [&](const auto& phase) {
        using T = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<T, Updates::Idle>) {
          shown.state = update::State::Idle{};
        } else if constexpr (std::is_same_v<T, Updates::Checking>) {
          shown.state = update::State::Checking{};
        } else if constexpr (std::is_same_v<T, Updates::Downloading>) {
          shown.state = update::State::Downloading{phase.version};
        } else if constexpr (std::is_same_v<T, Updates::Failed>) {
          shown.state = update::State::Failed{phase.text};
        } else if constexpr (std::is_same_v<T, Updates::Ready>) {
          const std::string version = phase.verified.offer.version.text();
          // failed_before holds when this exact version already failed to install, which keeps
          // install_if_idle from trying it again.
          shown.state =
              update::State::Ready{version, cannot_replace(), updates_.prefs.failed == version, wait_reason()};
        } else {
          shown.state = update::State::Installing{phase.version};
        }
      },
      updates_.phase);
  return shown;
}

// ---- checks ---------------------------------------------------------------------------

void App::start_check() {
  // Nothing starts while updates are off or a check, download, package or install is under way; a
  // Failed phase can be retried.
  if (updates_.unavailable || !is_idle_or_failed(updates_.phase)) return;
  updates_.phase = Updates::Checking{};
  // Cleared while the check runs; the results set it again, except Found and a ready package.
  updates_.next_check.reset();
  auto running = update::parse_version(updates_.version);
  std::optional<std::string> not_started;
  // A version that won't parse, like a thread that can't start, ends as a Failed phase with a
  // retry in 30 minutes instead of a check.
  if (!running) {
    not_started = running.error();
  } else {
    update::CheckSpec spec{fetcher_, *running, updates_.platform, updates_.format, updates_.keys};
    try {
      // The thread gets its own copies of the spec, proxy and log, since it is detached and may
      // outlive this call.
      std::thread([spec = std::move(spec), proxy = proxy_, log = log_] { check_thread(spec, proxy, log); }).detach();
    } catch (const std::system_error& e) {
      not_started = agent::errors::system_text(e.code());
    }
  }
  if (not_started) {
    line(fmt::format("can't check for an update: {}", *not_started));
    updates_.phase = Updates::Failed{*not_started};
    updates_.next_check = clock_.monotonic() + check_again_after_failure;
  } else {
    line("checking for an update");
  }
  render_menu();
  show_view(false);
}

void App::update_checked(CheckResult result) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, CheckResult::NoNewer>) {
          line("no newer version of Morvish");
          // Only a check that found nothing newer records the time of the last check; a failure
          // leaves the earlier time shown.
          updates_.last_check = clock_.system();
          updates_.phase = Updates::Idle{};
          updates_.next_check = clock_.monotonic() + check_again;
        } else if constexpr (std::is_same_v<T, CheckResult::Failed>) {
          line(fmt::format("the update check failed: {}; trying again later", r.text));
          updates_.phase = Updates::Failed{r.text};
          updates_.next_check = clock_.monotonic() + check_again_after_failure;
        } else if constexpr (std::is_same_v<T, CheckResult::Found>) {
          line(fmt::format("Morvish {} is out: downloading it", r.version));
          // next_check stays cleared: the download's result comes next from the same check.
          updates_.phase = Updates::Downloading{r.version};
        } else {
          line(fmt::format("Morvish {} downloaded, and its signature checked", r.offer.version.text()));
          updates_.phase = Updates::Ready{std::move(r)};
          // No further checks while a package waits; a failed install sets next_check again.
          updates_.next_check.reset();
        }
      },
      result.kind());
  render_menu();
  show_view(false);
  // Every result tries install_if_idle, but only a Ready phase can go on to install.
  install_if_idle();
}

// ---- the preference -------------------------------------------------------------------

void App::save_update_prefs() {
  // The values in memory hold either way.
  if (auto saved = update::save_prefs(settings_dir_, updates_.prefs); !saved)
    line(fmt::format("can't save the update settings: {}", saved.error()));
}

void App::set_automatic(bool on) {
  // With updates off the preference can't change, not even in memory.
  if (updates_.unavailable) return;
  updates_.prefs.automatic = on;
  line(fmt::format("installing updates automatically turned {}", on ? "on" : "off"));
  save_update_prefs();
  render_menu();
  show_view(false);
  // Turning the preference on may install a waiting package at once.
  install_if_idle();
}

// ---- installing -----------------------------------------------------------------------

void App::install_if_idle() {
  // Nothing installs unasked when the preference is off, while quitting, or while a dialog is
  // open; the dialog flag is read with load.
  if (!updates_.prefs.automatic || quitting_ || dialog_open_->load()) return;
  // Goes through update_shown so an automatic install follows the same wait, failed_before and
  // cannot_replace the menu shows.
  auto shown = update_shown();
  const auto* ready = shown.state.get_if<update::State::Ready>();
  if (!ready || ready->wait || ready->failed_before || ready->cannot_replace) return;
  install_update(std::string(automatic_reason));
}

std::expected<void, std::string> App::run_installer(const update::Verified& verified) {
  if (!updates_.bundle) return std::unexpected(std::string("Morvish isn't running from its app"));
  // The swap gets the package's bytes, the bundle id, the new version, a signature test against
  // this copy's requirement, the rename to use, and the clock.
  auto replaced = update::install::replace_bundle(
      *updates_.bundle, verified.bytes, start_at_login::bundle_id, verified.offer.version.text(),
      update::signature_test(run_, updates_.requirement), update::install::rename_path, clock_);
  if (!replaced) return std::unexpected(replaced.error().display());
  return {};
}

void App::install_update(const std::string& reason) {
  auto* ready = std::get_if<Updates::Ready>(&updates_.phase);
  if (!ready) return;
  // The package is moved out first: setting the phase to Installing destroys the Ready alternative
  // that held it.
  update::Verified verified = std::move(ready->verified);
  const std::string version = verified.offer.version.text();
  line(fmt::format("installing Morvish {} ({})", version, reason));
  updates_.phase = Updates::Installing{version};
  // Recorded and saved before the bundle is replaced, so the next start's after_restart can tell
  // whether the update took.
  updates_.prefs.installing = version;
  if (auto saved = update::save_prefs(settings_dir_, updates_.prefs); !saved)
    line(fmt::format("can't save the update settings ({}): the next start won't say it was updated", saved.error()));
  render_menu();
  show_view(false);

  // The window goes without its line, and the page starts afresh.
  window_.reset();
  page_.reset();
  if (service_) {
    auto service = std::move(service_);
    // Whatever it still posts is of a service that was replaced.
    ++generation_;
    // A service that doesn't stop within service_quit_wait is logged, and the install goes on
    // regardless.
    if (!service->quit(service_quit_wait))
      line(fmt::format("the service didn't stop within {} s: installing anyway",
                       std::chrono::duration_cast<std::chrono::seconds>(service_quit_wait).count()));
  }
  status_item_.reset();
  rendered_.reset();

  auto installed = run_installer(verified);
  if (installed) {
    line(fmt::format("Morvish {} installed: starting it again", version));
    // The new copy takes the single-instance lock.
    lock_.reset();
    // A failed launch is only logged; quitting_ is set either way, and the new copy stays on disk
    // for the next start.
    if (auto launched = launch_(*updates_.bundle); !launched)
      line(fmt::format("couldn't start Morvish again ({}): open it from Applications", launched.error()));
    // quitting_ also keeps install_if_idle from starting another install.
    quitting_ = true;
    return;
  }
  line(fmt::format("couldn't install Morvish {} ({}): carrying on with {}", version, installed.error(),
                   updates_.version));
  updates_.phase = Updates::Failed{fmt::format("Morvish {} couldn't be installed: {}", version, installed.error())};
  updates_.next_check = clock_.monotonic() + check_again_after_failure;
  updates_.prefs.installing.reset();
  // Marks this version as failed, so neither install_if_idle nor install_on_the_way_out tries it
  // again; a newer version isn't blocked.
  updates_.prefs.failed = version;
  save_update_prefs();
  // The service was stopped above, so it is set up again even though this copy keeps running.
  restart_after_failure();
}

void App::restart_after_failure() {
  // A fresh config clears the snapshot, so wait_reason reports NotStarted until the new service
  // reports; without one, service_stopped_ is set and start still runs.
  if (auto config = remake_config_()) {
    config_ = std::move(*config);
    snapshot_.reset();
    service_stopped_ = false;
  } else {
    line(fmt::format("can't start the service again: {}", config.error()));
    service_stopped_ = true;
  }
  start();
  render_menu();
  show_view(false);
}

// Used as the application quits: no service teardown and no launch, so the replaced bundle is
// simply the one that opens next.
void App::install_on_the_way_out() {
  auto* ready = std::get_if<Updates::Ready>(&updates_.phase);
  if (!ready || !updates_.prefs.automatic || cannot_replace()) return;
  const std::string version = ready->verified.offer.version.text();
  // A version that failed before isn't retried on the way out either.
  if (updates_.prefs.failed == version) return;
  update::Verified verified = std::move(ready->verified);
  updates_.phase = Updates::Idle{};
  line(fmt::format("installing Morvish {} as Morvish quits", version));
  // Saved before replacing, as in install_update, so the next start can report the outcome.
  updates_.prefs.installing = version;
  save_update_prefs();
  if (auto installed = run_installer(verified); installed) {
    line(fmt::format("Morvish {} installed: it's the one that opens next", version));
  } else {
    line(fmt::format("couldn't install Morvish {}: {}", version, installed.error()));
    updates_.prefs.installing.reset();
    updates_.prefs.failed = version;
    (void)update::save_prefs(settings_dir_, updates_.prefs);
  }
}

}  // namespace tray::ui

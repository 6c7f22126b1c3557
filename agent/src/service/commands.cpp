// The application's commands, and what follows when the server refuses the
// stored sign-in.
#include <fmt/format.h>

#include "errors.h"
#include "service/service.h"
#include "text.h"

namespace agent::service {

namespace {

using errors::Overloaded;
using text::on_off;

// Where a sign-in whose page didn't open is approved by hand: without a
// browser the log is the only place that shows the address. None for an
// address that isn't a web address, which is never offered.
std::optional<std::string> approve_by_hand(const login::Pending& pending) {
  // Only an address that is_web_address accepts is written to the log, together with the user
  // code.
  const auto& answer = pending.answer();
  if (!login::is_web_address(answer.verification_uri_complete)) return std::nullopt;
  return fmt::format("signing in: open {} in a browser to approve it (code {})", answer.verification_uri_complete,
                     answer.user_code);
}

}  // namespace

// Each command kind goes to its own handler by reference, so handlers can move their payload out
// (ChooseLogs, StartBackfill); a handler whose state doesn't fit returns, mostly without a log
// line.
void Service::handle(Command command) {
  // After Quit every command is dropped unread.
  if (quitting_) return;

  std::visit(Overloaded{
                 [&](Command::SignIn&) { sign_in(); },
                 [&](Command::CancelSignIn&) {
                   // Only a sign-in under way can be cancelled; in any other state nothing happens
                   // and nothing is logged.
                   if (!state_.is<State::Pending>()) return;
                   log("sign-in cancelled");
                   set_signed_out(std::nullopt);
                 },
                 [&](Command::OpenApproval&) {
                   const auto* pending = state_.get_if<State::Pending>();
                   if (!pending) return;
                   // The pending state is left as it is whether or not the page opens; a failure
                   // only adds log lines.
                   if (auto opened = pending->pending.open_again(*config_.browser); !opened) {
                     log(fmt::format("couldn't open the approval page: {}", opened.error()));
                     if (auto line = approve_by_hand(pending->pending)) log(*line);
                   }
                 },
                 [&](Command::SignOut&) { sign_out(); },
                 [&](Command::SetUploading& c) {
                   log(fmt::format("uploading turned {}", on_off(c.on)));
                   // Stored inverted: uploading on means upload_paused false.
                   change_settings([&](settings::Settings& s) { s.upload_paused = !c.on; });
                 },
                 [&](Command::SetLogsFolder& c) {
                   log(fmt::format("logs folder set to {}", text::path_text(c.path)));
                   change_settings([&](settings::Settings& s) { s.logs_folder = c.path; });
                 },
                 [&](Command::FindAutomatically&) {
                   log("saved logs folder forgotten: finding it");
                   // look() is called here only when change_settings returns false.
                   const bool looked = change_settings([](settings::Settings& s) { s.logs_folder.reset(); });
                   if (!looked) look();
                 },
                 [&](Command::LookAgain&) {
                   // An unreadable settings file still leads to the look.
                   if (!reload_settings()) look();
                 },
                 [&](Command::InstallAddon&) { install_addon(); },
                 [&](Command::DeclineAddon&) {
                   log("logging addon: no thanks (the menu stops recommending it)");
                   change_settings([](settings::Settings& s) { s.addon_declined = true; });
                 },
                 [&](Command::SetArchiving& c) {
                   log(fmt::format("archiving old logs turned {}", on_off(c.on)));
                   // Turning on keeps a number already saved and uses 720 only when there is none;
                   // turning off clears it, so off is the absence of a value.
                   change_settings([&](settings::Settings& s) {
                     if (c.on) {
                       s.archive_after_minutes = s.archive_after_minutes.value_or(720);
                     } else {
                       s.archive_after_minutes.reset();
                     }
                   });
                 },
                 [&](Command::SetSetupCheck& c) {
                   log(fmt::format("setup check turned {}", on_off(c.on)));
                   change_settings([&](settings::Settings& s) { s.setup_check = c.on; });
                 },
                 [&](Command::SetCharacterData& c) {
                   log(fmt::format("sharing character data turned {}", on_off(c.on)));
                   change_settings([&](settings::Settings& s) { s.share_character_data = c.on; });
                 },
                 [&](Command::Welcomed&) { change_settings([](settings::Settings& s) { s.welcomed = true; }); },
                 [&](Command::ChooseLogs& c) {
                   // The new pick replaces any earlier one instead of adding to it, and the
                   // older-log list is found again at once.
                   chosen_ = std::move(c.paths);
                   find_past_logs();
                 },
                 [&](Command::StartBackfill& c) { start_backfill(std::move(c.request)); },
                 [&](Command::CancelBackfill&) {
                   // With no job the command is dropped without a log line. After cancelling, the
                   // job is polled within this same command instead of being left for later.
                   if (!job_) return;
                   job_->cancel(past_logs::StopReason::Cancelled);
                   log("uploading older logs: cancelled");
                   poll_backfill();
                 },
                 [&](Command::Quit&) { quit(); },
             },
             command.kind());
}

void Service::sign_in() {
  // Only from signed out. Problems from an earlier sign-out or check are cleared first, so a
  // failed start leaves only its own failure.
  if (!state_.is<State::SignedOut>()) return;
  sign_out_problem_.reset();
  check_problem_.reset();
  auto started = login::Pending::start(api_short_, config_.device_name, *config_.browser, clock_);
  if (!started) {
    auto text = started.error().display();
    log(fmt::format("couldn't start signing in: {}", text));
    set_signed_out(SignedOutWhy::failed(std::move(text)));
    return;
  }
  if (const auto& why = started->not_opened()) {
    log(fmt::format("signing in: the approval page didn't open ({})", *why));
    if (auto line = approve_by_hand(*started)) log(*line);
  } else {
    log("signing in: approve it in the browser");
  }
  // The first poll is due one wait from now, and the pending sign-in moves into the state along
  // with that time.
  const Instant next_poll = now() + started->wait();
  state_ = State::Pending{std::move(*started), next_poll};
}

void Service::sign_out() {
  if (state_.is<State::SignedOut>()) return;
  // A sign-in under way is dropped without asking the server.
  if (state_.is<State::Pending>()) {
    set_signed_out(std::nullopt);
    return;
  }
  // Signed out here before the server is asked.
  set_signed_out(std::nullopt);
  // Cleared after set_signed_out, so only this sign-out's trouble is kept; a failed request
  // records it through sign_out_trouble and the service stays signed out.
  sign_out_problem_.reset();
  auto result = login::logout(api_short_, config_.credentials_dir);
  if (!result) {
    sign_out_trouble("couldn't sign out", result.error().display());
    return;
  }
  std::visit(Overloaded{
                 [&](const login::LoggedOut::NotSignedIn&) { log("signed out (no sign-in was kept)"); },
                 [&](const login::LoggedOut::SignedOut& out) {
                   log(fmt::format("signed out (was {})", out.user.display_name));
                 },
                 [&](const login::LoggedOut::SignedOutLocally& out) {
                   log(fmt::format("signed out here (was {}), but the server couldn't be told: {}",
                                   out.user.display_name, out.error.display()));
                   // Of the three outcomes, only signing out here without telling the server
                   // leaves a problem.
                   sign_out_problem_ = Problem::site_not_told(out.error.display());
                 },
             },
             result->kind());
}

void Service::install_addon() {
  std::optional<std::filesystem::path> addons;
  // With no game folder nothing is installed, no problem is recorded and refresh_addon isn't
  // reached.
  if (const auto* path = folder_.path()) addons = addon::addons_folder(*path);
  if (!addons) {
    log("no game folder to install the logging addon in");
    return;
  }
  if (auto installed = addon::install(*addons); !installed) {
    auto text = installed.error().display();
    log(fmt::format("couldn't install the logging addon: {}", text));
    // A failed install leaves the settings and consent untouched; only addon_problem_ records it.
    addon_problem_ = Problem::other(fmt::format("couldn't install the addon: {}", text));
  } else {
    clear_addon_memory();
    log(fmt::format("logging addon {} installed in {}", addon::bundled_version(),
                    text::path_text(*addons / "Morvish")));
    // Consent is recorded as revision 2, dated today, with the third field empty.
    const settings::AddonConsent consent{2, today(clock_), std::nullopt};
    log(fmt::format("consent to the Morvish addon recorded (revision {}, {}): Morvish keeps it updated",
                    consent.revision, consent.agreed_on));
    // Sharing is turned on only when the user had never chosen: read before the change and checked
    // again inside it, so a value already set, on or off, is never overwritten.
    const bool unchosen_here = !settings_.share_character_data.has_value();
    if (unchosen_here) log("sharing character data turned on (agreed with the addon's install)");
    change_settings([&](settings::Settings& s) {
      s.addon_consent = consent;
      s.addon_declined = false;
      if (!s.share_character_data && unchosen_here) s.share_character_data = true;
    });
  }
  // Runs after success and failure alike.
  refresh_addon();
}

void Service::start_backfill(past_logs::Request request) {
  // One job at a time; a second request is only logged.
  if (job_) {
    log("uploading older logs: one is under way already");
    return;
  }
  const auto* signed_in = state_.get_if<State::SignedIn>();
  if (!signed_in) {
    log("uploading older logs: not signed in");
    return;
  }
  log(fmt::format("uploading older logs: {} picked{}", request.files.size(),
                  request.carry_on ? ", carrying on the one that stopped" : ""));
  // The spec takes api_long_ rather than api_short_, the signed-in token and user id, and the
  // configured window, piece and clock; the window is cut to whole seconds.
  past_logs::Spec spec{api_long_,
                       signed_in->credentials.token,
                       config_.config_dir,
                       signed_in->credentials.user.id,
                       std::move(request),
                       config_.processor,
                       std::chrono::duration_cast<std::chrono::seconds>(config_.backfill_live_window),
                       config_.backfill_piece,
                       config_.clock};
  job_.emplace(past_logs::Job::start(std::move(spec)));
  // Progress is read from the new job at once, and a stopped reason left by an earlier run is
  // cleared so it isn't shown for this one.
  progress_ = job_->progress();
  if (past_logs_) past_logs_->stopped.reset();
}

void Service::quit() {
  log("quitting");
  // Workers are dropped before the state changes, and quitting_ is set last; from then on handle()
  // drops every command, so nothing starts them again.
  drop_uploader();
  job_.reset();
  archiver_.reset();
  // A sign-in under way is dropped without telling the server; a stored one
  // is kept.
  if (state_.is<State::Pending>()) state_ = State::SignedOut{};
  quitting_ = true;
}

// Called with the token the server refused, and the stored sign-in decides. A different token
// means a newer sign-in, which is checked instead, and nothing is signed out. The same token is
// deleted. With none stored, or one that can't be read, it still ends signed out with the reason
// ended.
void Service::refused(std::string_view token) {
  drop_uploader();
  dashboard_url_.reset();
  check_problem_.reset();
  auto stored = credentials::load_from(config_.credentials_dir, api_short_.given());
  if (!stored) {
    sign_out_trouble("can't read the sign-in", stored.error().display());
  } else if (*stored) {
    if ((*stored)->token != token) {
      log("the sign-in was refused, but a newer one is kept here: checking it");
      state_ = State::Checking{};
      return;
    }
    if (auto deleted = credentials::delete_from(config_.credentials_dir, api_short_.given()); !deleted) {
      sign_out_trouble("couldn't remove the ended sign-in", deleted.error().display());
    }
  }
  log("the sign-in was ended on the site: signed out");
  set_signed_out(SignedOutWhy::ended());
}

// Logs the trouble and keeps its text as the sign-out problem.
void Service::sign_out_trouble(std::string_view doing, std::string text) {
  log(fmt::format("{}: {}", doing, text));
  sign_out_problem_ = Problem::other(std::move(text));
}

}  // namespace agent::service

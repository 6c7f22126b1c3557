/*
 * Runs one upload of older logs on its own thread and publishes its progress through a Shared
 * record guarded by a mutex. Job::start creates that record, the stop flag and an ended flag as
 * shared pointers that the thread captures, so they outlive a Job that detaches. The thread runs
 * Work, which takes this computer's backfill lock, works out which logs to send, opens or resumes
 * a server session, and passes the logs to backfill::upload, turning its events into lines and
 * per-file progress. The owner reads through progress() and take_lines() and stops the work with
 * cancel(). Each return from Work ends the job through finish().
 */
#include "past_logs/job.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "backfill/find.h"
#include "backfill/upload.h"
#include "errors.h"
#include "login.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "upload/backoff.h"
#include "upload/session.h"

namespace agent::past_logs {

namespace {

// Ends the job with an outcome; the caller holds the lock.
void finish(Shared& shared, Outcome outcome) {
  shared.progress.stage = Stage::Ended{std::move(outcome)};
  // Clearing both flags means an ended job never still shows a retry or a pending cancel.
  shared.progress.retrying = false;
  shared.progress.cancelling = false;
}

}  // namespace

const FileProgress* Progress::file(const std::filesystem::path& path) const {
  // A linear search that compares with paths::same, so two spellings of one file find the same
  // entry. The pointer is good only while files is unchanged.
  auto it = std::find_if(files.begin(), files.end(), [&](const FileProgress& f) { return paths::same(f.path, path); });
  return it == files.end() ? nullptr : &*it;
}

FileProgress* Progress::file(const std::filesystem::path& path) {
  // The non-const form reuses the const search. The const_cast only removes the const that
  // std::as_const added to this non-const object.
  return const_cast<FileProgress*>(std::as_const(*this).file(path));
}

std::pair<std::size_t, std::uint64_t> Progress::uploaded() const {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    // Only files that reached Done count, so a file cut off part way adds none of the bytes it had
    // sent.
    if (f.status.is<FileStatus::Done>()) {
      ++count;
      bytes += f.bytes;
    }
  }
  return {count, bytes};
}

std::vector<std::pair<std::filesystem::path, backfill::Why>> Progress::all_passed_over() const {
  // Logs passed over while finding come first, then those skipped during the upload, whose status
  // holds the reason.
  auto out = passed_over;
  for (const auto& f : files) {
    if (const auto* why = f.status.get_if<backfill::Why>()) out.emplace_back(f.path, *why);
  }
  return out;
}

std::optional<Stopped> Stopped::of(const backfill::State& state, std::string_view server, std::string_view user) {
  // Only an unfinished upload for the same server and user can be offered for carrying on.
  if (state.finished || state.server != server || state.user != user) return std::nullopt;
  const auto done = static_cast<std::size_t>(
      std::count_if(state.files.begin(), state.files.end(), [](const auto& f) { return f.done; }));
  // With no planned list, the count is the files not yet done: 5 files with 2 done leaves 3.
  // Otherwise it is whatever left() returns. Nothing left means nothing to offer.
  const std::size_t left = state.planned.empty() ? state.files.size() - done : state.left().size();
  if (left == 0) return std::nullopt;
  return Stopped{state.visibility, done, left};
}

Job Job::start(Spec spec) {
  Job job;
  job.shared_ = std::make_shared<Shared>();
  job.shared_->progress.carry_on = spec.request.carry_on;
  job.stop_ = std::make_shared<std::atomic<bool>>(false);
  job.ended_ = std::make_shared<std::atomic<bool>>(false);
  try {
    job.thread_ = std::thread([spec = std::move(spec), shared = job.shared_, stop = job.stop_, ended = job.ended_] {
      platform::set_thread_name("morvish-backfill");
      try {
        run(spec, *shared, *stop);
      } catch (const std::exception& e) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back(fmt::format("panic: {}", e.what()));
        finish(*shared, Outcome{Outcome::Failed{fmt::format("the upload stopped unexpectedly: {}", e.what())}});
      } catch (...) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back("panic: an unknown failure");
        finish(*shared, Outcome{Outcome::Failed{"the upload stopped unexpectedly"}});
      }
      // This is set only after the job has ended, so drop() joins only a thread that has nothing
      // left to do but return.
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    // If the thread couldn't be created, the job is already ended as Failed and has no thread to
    // join.
    std::lock_guard lock(job.shared_->mutex);
    finish(*job.shared_,
           Outcome{Outcome::Failed{fmt::format("couldn't start the upload: {}", errors::system_text(e.code()))}});
  }
  return job;
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    // The job held here is cancelled and let go before the other job's state moves in.
    drop();
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
    ended_ = std::move(other.ended_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Job::~Job() { drop(); }

void Job::drop() {
  if (!shared_) return;
  cancel(StopReason::Dropped);
  if (thread_.joinable()) {
    // Never wait for a running thread: it sees the stop flag and ends by itself.
    if (ended_->load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

void Job::cancel(StopReason reason) {
  if (!shared_) return;
  // The flag and its reason change together, so a job that sees the flag
  // never reads the reason from before.
  std::lock_guard lock(shared_->mutex);
  // Only the first cancel counts: its reason stays, and each later cancel returns here.
  if (stop_->exchange(true)) return;
  shared_->reason = reason;
  if (!shared_->progress.stage.ended()) shared_->progress.cancelling = true;
}

Progress Job::progress() const {
  // The whole record is copied under the lock, so the caller gets one consistent snapshot. The job
  // must still own its record and not have been moved from.
  std::lock_guard lock(shared_->mutex);
  return shared_->progress;
}

std::vector<std::string> Job::take_lines() {
  std::lock_guard lock(shared_->mutex);
  // The pending lines are taken and an empty list is left in their place, so each line is handed
  // out once.
  return std::exchange(shared_->lines, {});
}

namespace {

// The job's work on its thread: every change of the shared record is made
// under its lock, never held across a request, a wait or a file.
class Work {
 public:
  // Only references are held. The spec lives in the thread's lambda and the record behind its
  // shared pointer, and both outlive Work.
  Work(const Spec& spec, Shared& shared, const std::atomic<bool>& stop) : spec_(spec), shared_(shared), stop_(stop) {}

  void run() {
    // 1. One older-log upload at a time on this computer.
    const auto lock_path = spec_.dir / "backfill.lock";
    std::optional<platform::FileLock> held;
    for (int attempt = 1; attempt <= lock_tries; ++attempt) {
      // An error taking the lock ends the job at once. A lock held elsewhere gives an empty result
      // and another try, with lock_pause between tries and none after the last, so giving up as
      // Busy costs at most 200 ms. These pauses don't watch the stop flag.
      auto taken = backfill::lock(spec_.dir);
      if (!taken) {
        auto text = fmt::format("taking {}: {}", text::path_text(lock_path), errors::system_text(taken.error()));
        line(fmt::format("couldn't start the upload: {}", text));
        return end(Outcome::Failed{std::move(text)});
      }
      if (*taken) {
        held = std::move(**taken);
        break;
      }
      if (attempt < lock_tries) spec_.clock->sleep_for(lock_pause);
    }
    if (!held) {
      line("uploading older logs: another upload is running (morvish-agent backfill)");
      return end(Outcome::Busy{});
    }
    upload();
    // 14. The lock goes with `held`.
  }

  // Waits in slices that look at the stop flag.
  void sleep(std::chrono::milliseconds duration) {
    while (duration.count() > 0) {
      if (stopped()) return;
      // No slice is longer than wait_slice, so a stop is seen within one slice. A stop returns
      // with the rest of the wait unslept, which is why callers check stopped() afterwards.
      const auto slice = std::min(duration, wait_slice);
      spec_.clock->sleep_for(slice);
      duration -= slice;
    }
  }

  // Turns the upload's events into lines and progress.
  void on(const backfill::Event& event) {
    using E = backfill::Event;
    std::lock_guard lock(shared_.mutex);
    auto& progress = shared_.progress;
    // An event for a path missing from files still produces its line; only the per-file record is
    // left untouched.
    if (const auto* e = event.get_if<E::Uploading>()) {
      shared_.lines.push_back(
          fmt::format("[{}/{}] uploading {}{}", e->position, e->count, text::path_text(e->log.path),
                      e->from > 0 ? fmt::format(", carrying on from byte {}", e->from) : std::string()));
      if (auto* f = progress.file(e->log.path)) {
        f->status = FileStatus::Uploading{};
        // A carried-on file starts from the byte offset already sent, so its progress doesn't
        // restart at zero.
        f->bytes = e->from;
      }
    } else if (const auto* e = event.get_if<E::Progress>()) {
      if (auto* f = progress.file(e->log.path)) f->bytes = e->bytes;
    } else if (const auto* e = event.get_if<E::Done>()) {
      shared_.lines.push_back(fmt::format("  done: {} ({} bytes)", e->log.name, e->bytes));
      if (auto* f = progress.file(e->log.path)) {
        f->bytes = e->bytes;
        f->status = FileStatus::Done{};
      }
    } else if (const auto* e = event.get_if<E::Skipped>()) {
      shared_.lines.push_back(fmt::format("  passed over {}: {}", text::path_text(e->log.path), e->why.display()));
      // The reason becomes the file's status, which all_passed_over() then reports along with the
      // finding's own reasons.
      if (auto* f = progress.file(e->log.path)) f->status = e->why;
    } else if (const auto* e = event.get_if<E::Note>()) {
      shared_.lines.push_back(e->text);
    } else if (const auto* e = event.get_if<E::Retrying>()) {
      shared_.lines.push_back(fmt::format("{}; retrying", e->text));
      // retrying stays set until a Cleared event or the end of the job resets it.
      progress.retrying = true;
    } else if (event.is<E::Cleared>()) {
      shared_.lines.push_back("recovered");
      progress.retrying = false;
    } else if (const auto* e = event.get_if<E::Later>()) {
      if (auto* f = progress.file(e->log.path)) f->status = FileStatus::Waiting{};
      say_out_of_reach(e->log.path);
    }
  }

 private:
  static constexpr int lock_tries = 3;
  static constexpr std::chrono::milliseconds lock_pause{100};

  void line(std::string text) {
    std::lock_guard lock(shared_.mutex);
    shared_.lines.push_back(std::move(text));
  }
  template <class O>
  void end(O outcome) {
    std::lock_guard lock(shared_.mutex);
    finish(shared_, Outcome{std::move(outcome)});
  }
  bool stopped() const { return stop_.load(); }

  // Says once for its folder that a log left there can't be reached now;
  // the caller holds the lock.
  void say_out_of_reach(const std::filesystem::path& log) {
    const auto folder = log.parent_path();
    // Folders are compared with paths::same, so each folder is named only once per job, however
    // many of its logs are out of reach.
    if (std::any_of(away_.begin(), away_.end(), [&](const auto& f) { return paths::same(f, folder); })) return;
    away_.push_back(folder);
    shared_.lines.push_back(
        fmt::format("uploading older logs: can't reach the logs left in {} now (the folder isn't there): the upload "
                    "can be carried on later",
                    text::path_text(folder)));
  }
  // Ends as stopped, with the reason recorded by the cancel that set the flag.
  void end_stopped() {
    std::lock_guard lock(shared_.mutex);
    // The reason is read under the same lock that cancel() sets it with, so it is the reason given
    // by the first cancel.
    finish(shared_, Outcome{Outcome::Stopped{shared_.reason}});
  }

  void upload() {
    const auto state_path = spec_.dir / "backfill.json";
    const auto& request = spec_.request;
    const auto window = spec_.window;
    const auto now = spec_.clock->system();

    // 2, 3. The paths: what a stopped upload left, then what was asked for.
    std::optional<backfill::State> state;
    std::vector<std::filesystem::path> paths;
    // Carrying on needs a saved, unfinished state for this same server and user. Anything else
    // ends the job without a single request.
    if (request.carry_on) {
      state = backfill::State::load(state_path);
      if (!state || state->finished || state->server != spec_.server.base() || state->user != spec_.user) {
        line("uploading older logs: nothing to carry on");
        return end(Outcome::NothingToCarryOn{});
      }
      state->locate_paths();
      paths = state->left();
    }
    // Requested files are added after the ones left over, each file only once as judged by
    // paths::same.
    for (const auto& file : request.files) {
      if (std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return paths::same(p, file); })) {
        paths.push_back(file);
      }
    }

    // 4, 5. Found and judged afresh. A stop may cut the finding short: what
    // it found then is no ground for anything more.
    auto found = backfill::find(paths, std::nullopt, spec_.dir / "uploads.json", window, now, &stop_);
    if (stopped()) return end_stopped();
    // Logs left where they can't be reached now stay left, whatever else goes
    // up: the upload can be carried on once they can.
    std::vector<std::filesystem::path> later;
    // Only a carry-on has logs to keep for later; a new upload has none.
    if (state) later = backfill::carry_on(found, *state, window, now);
    {
      std::lock_guard lock(shared_.mutex);
      auto& progress = shared_.progress;
      // The per-file list is rebuilt from this finding, with each file at its default status and 0
      // bytes, replacing anything it held before.
      progress.files.clear();
      for (const auto& log : found.logs) {
        progress.files.push_back(
            FileProgress{log.path, backfill::file_name(log.path), FileStatus{}, log.size, 0, log.gz});
      }
      progress.passed_over.clear();
      for (const auto& skipped : found.skipped) progress.passed_over.emplace_back(skipped.path, skipped.why);
      shared_.lines.push_back(
          fmt::format("uploading older logs: {} to go, {} passed over", found.logs.size(), found.skipped.size()));
      for (const auto& skipped : found.skipped) {
        shared_.lines.push_back(
            fmt::format("  passed over {}: {}", text::path_text(skipped.path), skipped.why.display()));
      }
      for (const auto& log : later) say_out_of_reach(log);
    }
    // 6, 7. A carry-on that finds nothing left is over: the stopped upload
    // isn't offered again, unless it has logs left for later.
    if (found.logs.empty()) {
      // While logs are still out of reach the state stays unfinished, so Stopped::of keeps
      // offering it.
      if (state && later.empty()) {
        state->finished = true;
        if (auto saved = state->save(state_path); !saved) {
          // A failure to save the finished mark ends the job as Failed through ended_early.
          return ended_early(backfill::BackfillError::KeepingProgress{state_path, saved.error().display()});
        }
      }
      return end(Outcome::NothingToUpload{});
    }
    // A stop that came while the list was being filled ends the job before any session is opened.
    if (stopped()) return end_stopped();

    // 8. The session's passes.
    const std::string visibility = state ? state->visibility : std::string(request.visibility.text());
    upload::ServerPasses passes(spec_.server, spec_.token, spec_.processor, visibility, *spec_.clock);
    if (state) {
      // 9. The stopped upload's session.
      passes.resume_backfill(state->session, state->processor);
      line(fmt::format("carrying on the upload that stopped part way: session {} ({})", state->session,
                       state->visibility));
    } else {
      // 10. A new one.
      state = open(passes);
      // An empty result means open() has already ended the job.
      if (!state) return;
      // The new session is saved before any log goes up.
      if (auto saved = state->save(state_path); !saved) {
        auto text = fmt::format("keeping the upload's progress in {}: {}", text::path_text(state_path),
                                saved.error().display());
        line(fmt::format("couldn't start the upload: {}", text));
        return end(Outcome::Failed{std::move(text)});
      }
    }

    // 11.
    {
      std::lock_guard lock(shared_.mutex);
      shared_.progress.stage = Stage::Uploading{};
      shared_.progress.visibility = state->visibility;
      shared_.progress.dashboard_url.reset();
      // The link is cleared first and set only for an http(s) address, so the owner is never shown
      // any other kind of dashboard link.
      if (state->dashboard_url && login::is_web_address(*state->dashboard_url)) {
        shared_.progress.dashboard_url = state->dashboard_url;
      }
    }

    // 12.
    backfill::Options options{
        .timeout = std::chrono::seconds(120),
        .passes = passes,
        .state = *state,
        .sleeper = [this](std::chrono::milliseconds d) { sleep(d); },
        .sink = [this](const backfill::Event& event) { on(event); },
        .state_path = state_path,
        .done_path = spec_.dir / "backfilled.json",
        .chunk = spec_.chunk,
        .stop = &stop_,
        .client = spec_.server.client(),
        .later = std::move(later),
    };
    // Waits go through the sliced sleep and events through on(), so both watch the job's stop flag
    // and lock. later was moved into the options and is empty from here on.
    auto summary = backfill::upload(found.logs, options);

    // 13.
    if (summary) {
      // Logs the processor couldn't read don't fail the upload: each one gets a line, and the list
      // is handed back with Done.
      for (const auto& [name, error] : summary->refused) {
        line(fmt::format("the processor couldn't read {}: {}", name, error));
      }
      line(fmt::format("uploaded {} older log(s) into session {}", summary->sent.size(), state->session));
      return end(Outcome::Done{std::move(summary->refused)});
    }
    ended_early(summary.error());
  }

  // An upload that ended before the end of its list.
  void ended_early(const backfill::BackfillError& error) {
    // A stop keeps the state for carrying on and ends with the cancel's reason. A signed-out token
    // has its own outcome, and any other error ends as Failed with its text.
    if (error.is<backfill::BackfillError::Stopped>()) {
      line("the upload of older logs was stopped: it can be carried on");
      return end_stopped();
    }
    line(fmt::format("the upload of older logs stopped: {}", error.display()));
    if (error.is<backfill::BackfillError::SignedOut>()) return end(Outcome::SignedOut{});
    return end(Outcome::Failed{error.display()});
  }

  // Opens a new session, retrying plain failures until it opens or the job
  // is stopped; the new state, or none once the job has ended.
  std::optional<backfill::State> open(upload::ServerPasses& passes) {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.progress.stage = Stage::Opening{};
    }
    upload::Backoff backoff;
    // Only plain failures (Kind::Failed) are retried, with no limit on tries, and the backoff sets
    // each wait. A stop ends the loop.
    for (;;) {
      auto session = passes.start_backfill();
      if (session) {
        {
          std::lock_guard lock(shared_.mutex);
          shared_.progress.retrying = false;
          shared_.lines.push_back(
              fmt::format("uploading older logs into a new session {} ({})", session->session_id, session->visibility));
        }
        // A processor given in the spec wins over the one the server names. An empty dashboard
        // address is kept as none.
        auto state = backfill::State::make(
            spec_.server.base(), session->session_id, spec_.processor.value_or(session->processor_url),
            session->visibility, session->dashboard_url.empty() ? std::nullopt : std::optional(session->dashboard_url));
        // The user is recorded so that Stopped::of and a later carry-on match only this same user.
        state.user = spec_.user;
        return state;
      }
      const auto& error = session.error();
      if (error.kind == api::ApiError::Kind::Failed) {
        {
          std::lock_guard lock(shared_.mutex);
          // Only the first failure in a row writes a line; later ones stay silent until a success
          // clears retrying.
          if (!shared_.progress.retrying) {
            shared_.lines.push_back(fmt::format("{}; retrying", error.display()));
            shared_.progress.retrying = true;
          }
        }
        sleep(backoff.fail(error.display()).wait);
        if (stopped()) {
          end_stopped();
          return std::nullopt;
        }
        continue;
      }
      line(fmt::format("couldn't start the upload: {}", error.display()));
      // Any other error ends the job: as SignedOut, as TooManyUploads for status 429, or as
      // Refused with the server's detail.
      if (error.is_signed_out()) {
        end(Outcome::SignedOut{});
      } else if (error.is_refused(429)) {
        end(Outcome::TooManyUploads{});
      } else {
        end(Outcome::Refused{error.detail});
      }
      return std::nullopt;
    }
  }

  const Spec& spec_;
  Shared& shared_;
  const std::atomic<bool>& stop_;
  // The folders already said to be out of reach.
  std::vector<std::filesystem::path> away_;
};

}  // namespace

void run(const Spec& spec, Shared& shared, const std::atomic<bool>& stop) { Work(spec, shared, stop).run(); }

}  // namespace agent::past_logs

#include "past_logs/job.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "platform.h"

namespace agent::past_logs {

namespace {

// Ends the job with an outcome; the caller holds the lock.
void finish(Shared& shared, Outcome outcome) {
  shared.progress.stage = Stage::Ended{std::move(outcome)};
  shared.progress.retrying = false;
  shared.progress.cancelling = false;
}

}  // namespace

const FileProgress* Progress::file(const std::filesystem::path& path) const {
  auto it = std::find_if(files.begin(), files.end(), [&](const FileProgress& f) { return paths::same(f.path, path); });
  return it == files.end() ? nullptr : &*it;
}

FileProgress* Progress::file(const std::filesystem::path& path) {
  return const_cast<FileProgress*>(std::as_const(*this).file(path));
}

std::pair<std::size_t, std::uint64_t> Progress::uploaded() const {
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    if (f.status.is<FileStatus::Done>()) {
      ++count;
      bytes += f.bytes;
    }
  }
  return {count, bytes};
}

std::vector<std::pair<std::filesystem::path, backfill::Why>> Progress::all_passed_over() const {
  auto out = passed_over;
  for (const auto& f : files) {
    if (const auto* why = f.status.get_if<backfill::Why>()) out.emplace_back(f.path, *why);
  }
  return out;
}

std::optional<Stopped> Stopped::of(const backfill::State& state, std::string_view server, std::string_view user) {
  if (state.finished || state.server != server || state.user != user) return std::nullopt;
  const auto done = static_cast<std::size_t>(
      std::count_if(state.files.begin(), state.files.end(), [](const auto& f) { return f.done; }));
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
      ended->store(true);
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(job.shared_->mutex);
    finish(*job.shared_,
           Outcome{Outcome::Failed{fmt::format("couldn't start the upload: {}", errors::system_text(e.code()))}});
  }
  return job;
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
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
  if (stop_->exchange(true)) return;
  shared_->reason = reason;
  if (!shared_->progress.stage.ended()) shared_->progress.cancelling = true;
}

Progress Job::progress() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->progress;
}

std::vector<std::string> Job::take_lines() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->lines, {});
}

void run(const Spec&, Shared& shared, const std::atomic<bool>&) {
  // Uploading older logs isn't built into this copy: the job says so and ends.
  constexpr std::string_view why = "uploading older logs isn't available in this version of Morvish yet";
  std::lock_guard lock(shared.mutex);
  shared.lines.push_back(fmt::format("couldn't start the upload: {}", why));
  finish(shared, Outcome{Outcome::Failed{std::string(why)}});
}

}  // namespace agent::past_logs

/*
 * Runs archiving passes on a background thread and turns their reports into log lines. The owner
 * calls poll repeatedly. Each call either collects a finished pass, restoring the memory that pass
 * carried and scheduling the next one an interval later, or starts a new pass once the monotonic
 * clock reaches next_ and no stop was asked. The pass thread takes memory_ by move and writes its
 * result into a shared PassState whose done flag is the only handshake with the owner. The stop
 * flag is shared the same way, so a pass the destructor detaches still reads it. lines remembers
 * which keyed problems it gave, so a problem repeated by consecutive reports is logged once.
 */
#include "archive/archiver.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "errors.h"
#include "platform.h"
#include "text.h"

namespace agent::archive {

namespace {

// Kilobytes, a remainder counting as one more.
std::uint64_t kb(std::uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0); }

// A report carrying only an error, for when no pass result exists to hand back.
Report failed_report(std::string error) {
  Report report;
  report.error = std::move(error);
  return report;
}

}  // namespace

// next_ starts at the current monotonic time, so the first poll starts a pass at once; clock_ is
// held by reference and must outlive the archiver.
Archiver::Archiver(Rules rules, const clock::Clock& clock) : clock_(clock), rules_(rules), next_(clock.monotonic()) {}

Archiver::~Archiver() {
  // Set before the wait so a running pass can see it. The flag is shared, so a detached pass still
  // reads it after the archiver is gone.
  stop_->store(true);
  if (!pass_) return;
  // Wait a moment for the pass to see the stop flag; a pass still running
  // after that ends by itself, releasing its lock as it goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Checks every 5 ms, at most about 200 times within the 1 s limit.
  while (!pass_->state->done.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only a finished thread is joined, keeping destruction bounded; a detached thread captured
  // nothing from this object, only copies and shared pointers.
  if (pass_->state->done.load()) {
    pass_->thread.join();
  } else {
    pass_->thread.detach();
  }
}

std::optional<Report> Archiver::poll(const std::filesystem::path& logs, const std::filesystem::path& names_file,
                                     const std::optional<std::filesystem::path>& current) {
  if (pass_) {
    // An unfinished pass yields nothing, so poll never waits on the thread.
    if (!pass_->state->done.load()) return std::nullopt;
    // done is the thread's last store, so this join returns almost at once.
    pass_->thread.join();
    auto state = std::move(pass_->state);
    pass_.reset();
    // The interval counts from when the pass is collected: a pass collected at t=1000 s with the
    // 300 s default makes the next one due at 1300 s.
    next_ = clock_.monotonic() + interval_;
    // No result means the pass threw, and the memory it took is lost, so memory_ stays empty.
    if (!state->result) return failed_report("archiving stopped unexpectedly");
    memory_ = std::move(state->result->second);
    return std::move(state->result->first);
  }

  const auto now = clock_.monotonic();
  // A stop request blocks new passes, and now < next_ holds back the next pass until its interval
  // has passed.
  if (now < next_ || stop_->load()) return std::nullopt;

  auto state = std::make_shared<PassState>();
  auto pass = std::make_unique<Pass>();
  pass->state = state;
  // Making a thread can throw system_error; then the next attempt waits a full interval instead of
  // retrying on every poll.
  try {
    // The pass goes by the file times as they stand when it is started.
    pass->thread = std::thread([logs, names_file, current, rules = rules_, memory = std::exchange(memory_, {}),
                                stop = stop_, state, started = clock_.system()]() mutable {
      platform::set_thread_name("morvish-archive");
      try {
        // The pass works only on its own copies plus the shared stop flag, and judges file times
        // by the wall time taken when it was started.
        Report report = run_pass_with(logs, names_file, rules, current, memory, *stop, started);
        // result is set before done is stored, so when poll sees done the result is complete.
        state->result.emplace(std::move(report), std::move(memory));
      } catch (...) {
        // The pass crashed: its memory is lost with it.
      }
      // Stored on both the normal and the crash path, so poll and the destructor always see the
      // pass end.
      state->done.store(true);
    });
  } catch (const std::system_error& e) {
    next_ = now + interval_;
    return failed_report(fmt::format("can't start archiving: {}", errors::system_text(e.code())));
  }
  // pass_ is set only once the thread exists, so pass_running reflects a real thread.
  pass_ = std::move(pass);
  return std::nullopt;
}

// Builds the set of keys from this report alone and then replaces shown_ with it. A keyed problem
// is logged when it first appears, is suppressed while consecutive reports repeat it, and is
// logged again if it is missing from one report and then comes back. Unkeyed lines are given every
// time.
std::vector<std::string> Archiver::lines(const Report& report) {
  std::vector<std::string> out;
  std::set<std::pair<std::filesystem::path, std::string>> keys;
  // The key pairs a log path with a reason, so a new reason for the same log, or the same reason
  // for another log, gives a new line.
  auto keyed = [&](std::filesystem::path path, std::string key, std::string line) {
    auto entry = std::make_pair(std::move(path), std::move(key));
    if (!shown_.contains(entry)) out.push_back(std::move(line));
    keys.insert(std::move(entry));
  };
  auto shown = [](const std::filesystem::path& p) { return text::path_text(p); };

  for (const auto& path : report.removed) {
    out.push_back(fmt::format("removed {}, left by archiving that didn't finish", shown(path)));
  }
  if (report.busy == false) {
    // Keyed with an empty path and a fixed key, so this line appears once for a run of consecutive
    // reports that carry it.
    keyed({}, "busy", "another Morvish is archiving this logs folder: leaving it to that one");
  }
  if (report.error) {
    // Keyed by the error text itself, so a changed error is logged anew.
    keyed({}, *report.error, fmt::format("couldn't look for logs to archive: {}", *report.error));
  }
  for (const auto& outcome : report.outcomes) {
    const auto& v = outcome.kind();
    if (const auto* o = std::get_if<Outcome::Archived>(&v)) {
      out.push_back(fmt::format("archived {} into {} ({} KB, {} KB compressed)", shown(o->log), shown(o->archive),
                                kb(o->log_bytes), kb(o->archive_bytes)));
    } else if (const auto* o = std::get_if<Outcome::KeptOpen>(&v)) {
      // Keyed by log and error, so a log that still can't be removed pass after pass is reported
      // once.
      keyed(o->log, o->error,
            fmt::format("archived {} into {}, but it can't be removed ({}): another program may have it open; "
                        "trying again later",
                        shown(o->log), shown(o->archive), o->error));
    } else if (const auto* o = std::get_if<Outcome::Changed>(&v)) {
      out.push_back(fmt::format("{} changed while it was being archived: left alone", shown(o->log)));
    } else if (const auto* o = std::get_if<Outcome::Moved>(&v)) {
      // An archive present here means a checked copy was made before the log disappeared.
      if (o->archive) {
        out.push_back(
            fmt::format("{} was moved out of the logs folder (or deleted) by another program, such as "
                        "Raider.IO's client, while it was being archived: left to it; {} holds a "
                        "checked copy",
                        shown(o->log), shown(*o->archive)));
      } else {
        out.push_back(
            fmt::format("{} was moved out of the logs folder (or deleted) by another program, such as "
                        "Raider.IO's client, before it was archived: left to it",
                        shown(o->log)));
      }
    } else if (const auto* o = std::get_if<Outcome::Claimed>(&v)) {
      // A fixed key per log, so the claim is reported once while it persists.
      keyed(o->log, "claimed",
            fmt::format("another pass is removing {} (or one stopped doing so; its marker is cleaned up later): "
                        "left alone",
                        shown(o->log)));
    } else if (const auto* o = std::get_if<Outcome::Failed>(&v)) {
      keyed(o->log, o->reason, fmt::format("couldn't archive {}: {}; trying again later", shown(o->log), o->reason));
    } else if (const auto* o = std::get_if<Outcome::Quitting>(&v)) {
      out.push_back(fmt::format("archiving {} stopped (quitting): the log is untouched", shown(o->log)));
    }
  }
  // Keys from earlier reports that this report didn't repeat are dropped here, which is what lets
  // a returning problem be logged again.
  shown_ = std::move(keys);
  return out;
}

}  // namespace agent::archive

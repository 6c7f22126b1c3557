#include "character_data/watcher.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "character_data/state.h"
#include "errors.h"
#include "platform.h"
#include "text.h"

namespace agent::character_data {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often the service looks at an upload under way.
constexpr milliseconds job_poll{200};
constexpr seconds first_backoff{1};

// The line a problem is logged with, by its kind.
std::string log_line(const Trouble& trouble) {
  switch (trouble.kind) {
    case Trouble::Kind::Retrying: return fmt::format("character data not sent: {}; retrying", trouble.text);
    case Trouble::Kind::Refused: return fmt::format("character data refused by the server: {}", trouble.text);
    case Trouble::Kind::Failed: break;
  }
  return fmt::format("character data: {}", trouble.text);
}

// Sets a problem, logging it only when it differs from the one shown.
void show(std::optional<Trouble>& slot, std::optional<Trouble> trouble, const std::function<void(std::string)>& log) {
  if (trouble && trouble != slot) log(log_line(*trouble));
  slot = std::move(trouble);
}

// The next wait after a failure: 1 s, then doubled, at most 300 s.
void back_off(Watched& entry, clock::Monotonic::time_point now) {
  entry.backoff = entry.backoff ? std::min<clock::Monotonic::duration>(*entry.backoff * 2, max_backoff)
                                : clock::Monotonic::duration(first_backoff);
  entry.not_before = now + *entry.backoff;
}

// The first n characters of a text, all of it when shorter.
std::string first_chars(std::string_view text, std::size_t n) {
  const auto starts = text::char_starts(text);
  return std::string(starts.size() <= n ? text : text.substr(0, starts[n]));
}

// Whole minutes, a remainder counting as one more.
std::uint64_t minutes_of(seconds wait) {
  const auto s = static_cast<std::uint64_t>(std::max<seconds::rep>(wait.count(), 0));
  return s / 60 + (s % 60 != 0 ? 1 : 0);
}

// Unix seconds from the state file as a time, saturated where the clock ends.
clock::System::time_point time_of(std::uint64_t unix_seconds) {
  constexpr auto most = std::chrono::duration_cast<seconds>(clock::System::duration::max()).count();
  const auto s = static_cast<seconds::rep>(std::min<std::uint64_t>(unix_seconds, static_cast<std::uint64_t>(most)));
  return clock::System::time_point(std::chrono::duration_cast<clock::System::duration>(seconds(s)));
}

}  // namespace

Watcher::Watcher(std::filesystem::path folder, clock::Monotonic::duration quiet, const clock::Clock& clock)
    : clock_(clock), folder_(std::move(folder)), quiet_(quiet) {}

Watcher::~Watcher() {
  if (!job_) return;
  // The service is ending: an upload gets a moment to finish, then runs on
  // alone (it owns everything it uses).
  const auto until = std::chrono::steady_clock::now() + seconds(1);
  while (!job_->ended->done.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (job_->ended->done.load()) {
    job_->thread.join();
  } else {
    job_->thread.detach();
  }
}

std::optional<Watcher::Instant> Watcher::due_at(const Watched& entry) const {
  if (!entry.pending) return std::nullopt;
  auto at = entry.changed_at + quiet_;
  if (entry.not_before && *entry.not_before > at) at = *entry.not_before;
  return at;
}

std::optional<Watcher::Instant> Watcher::due(Instant now) const {
  if (rescan_) return now;
  if (job_) return job_->ended->done.load() ? now : now + job_poll;
  // While the state file can't be read nothing can start: the next look
  // (asked for with every addon refresh) reads it again.
  if (!enabled_ || trouble_) return std::nullopt;
  std::optional<Instant> earliest;
  for (const auto& [account, entry] : watched_) {
    auto at = due_at(entry);
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

bool Watcher::poll(const std::optional<std::filesystem::path>& logs, bool sharing, const std::optional<SignIn>& sign_in,
                   Instant now, const std::function<void(std::string)>& log) {
  rescan_ = false;
  refused_token_.reset();
  const bool signed_out = take_job(now, log);

  enabled_ = sign_in.has_value() && sharing;
  rescan(logs, sharing, now);

  if (!enabled_) {
    for (auto& [account, entry] : watched_) {
      entry.not_before.reset();
      entry.backoff.reset();
      if (entry.trouble && entry.trouble->kind == Trouble::Kind::Retrying) entry.trouble.reset();
    }
    last_sent_.reset();
    return signed_out;
  }

  auto state = State::load(folder_);
  if (!state) {
    show(trouble_, Trouble{Trouble::Kind::Failed, state.error().display()}, log);
    return signed_out;
  }
  trouble_.reset();
  last_sent_.reset();
  for (const auto& [account, entry] : watched_) {
    auto id = state->ids.find(account);
    if (id == state->ids.end()) continue;
    if (const auto* sent = state->find(sign_in->server.base(), sign_in->user, id->second)) {
      const auto at = time_of(sent->at);
      if (!last_sent_ || at > *last_sent_) last_sent_ = at;
    }
  }

  if (job_ || signed_out) return signed_out;

  // The pending file due first; on a tie, the first in account order.
  std::map<std::string, Watched>::iterator next = watched_.end();
  std::optional<Instant> next_at;
  for (auto it = watched_.begin(); it != watched_.end(); ++it) {
    auto at = due_at(it->second);
    if (!at || *at > now) continue;
    if (!next_at || *at < *next_at) {
      next = it;
      next_at = at;
    }
  }
  if (next != watched_.end()) start_job(next->first, next->second, *sign_in, now);
  return signed_out;
}

bool Watcher::take_job(Instant now, const std::function<void(std::string)>& log) {
  if (!job_ || !job_->ended->done.load()) return false;
  job_->thread.join();
  const auto job = std::move(job_);
  Outcome outcome = job->ended->outcome ? std::move(*job->ended->outcome)
                                        : Outcome(Outcome::Failed{"sending it failed unexpectedly"});
  const bool signed_out = outcome.is<Outcome::SignedOut>();
  if (signed_out) refused_token_ = job->token;
  // The file went, or sharing was turned off, while it was sent.
  auto entry = watched_.find(job->account);
  if (entry != watched_.end()) apply(entry->second, *job, std::move(outcome), now, log);
  return signed_out;
}

void Watcher::apply(Watched& entry, const Job& job, Outcome outcome, Instant now,
                    const std::function<void(std::string)>& log) {
  const bool changed_since = entry.stat != job.stat;
  if (const auto* failed = outcome.get_if<Outcome::Failed>()) {
    back_off(entry, now);
    show(entry.trouble, Trouble{Trouble::Kind::Failed, failed->text}, log);
  } else if (const auto* changed = outcome.get_if<Outcome::Changed>()) {
    // The game was still writing: the quiet time starts again.
    entry.stat = changed->stat;
    entry.changed_at = now;
  } else if (outcome.is<Outcome::AlreadySent>()) {
    entry.pending = changed_since;
    entry.trouble.reset();
  } else if (const auto* sent = outcome.get_if<Outcome::Sent>()) {
    entry.pending = changed_since;
    entry.refused.reset();
    entry.not_before.reset();
    entry.backoff.reset();
    last_sent_ = clock_.system();
    log(fmt::format("character data sent: account file {} ({} bytes, sha256 {})", first_chars(sent->file_id, 8),
                    sent->answer.size, first_chars(sent->answer.sha256, 8)));
    std::optional<Trouble> trouble;
    if (sent->noting_failure) {
      trouble = Trouble{Trouble::Kind::Failed, fmt::format("couldn't note what was sent: {}", *sent->noting_failure)};
    }
    show(entry.trouble, std::move(trouble), log);
  } else if (const auto* limited = outcome.get_if<Outcome::RateLimited>()) {
    entry.not_before = now + limited->wait;
    show(entry.trouble,
         Trouble{Trouble::Kind::Retrying,
                 fmt::format("too many uploads this hour: trying again in {} minutes", minutes_of(limited->wait))},
         log);
  } else if (const auto* not_sent = outcome.get_if<Outcome::NotSent>()) {
    back_off(entry, now);
    show(entry.trouble, Trouble{Trouble::Kind::Retrying, not_sent->text}, log);
  } else if (const auto* refused = outcome.get_if<Outcome::Refused>()) {
    entry.pending = changed_since;
    entry.refused = refused->digest;
    show(entry.trouble, Trouble{Trouble::Kind::Refused, refused->detail}, log);
  }
  // SignedOut: the entry stays as it is, pending; the service signs out.
}

void Watcher::rescan(const std::optional<std::filesystem::path>& logs, bool sharing, Instant now) {
  std::vector<Found> found;
  if (logs && sharing) found = find(*logs);
  std::erase_if(watched_, [&](const auto& item) {
    return std::none_of(found.begin(), found.end(), [&](const Found& f) { return f.account == item.first; });
  });
  for (auto& f : found) {
    auto [it, made] = watched_.try_emplace(f.account);
    Watched& entry = it->second;
    if (made) entry.changed_at = now;
    entry.path = std::move(f.path);
    auto seen = stat(entry.path);
    if (!seen) continue;
    if (seen != entry.stat) {
      entry.stat = seen;
      entry.changed_at = now;
      entry.pending = true;
    }
  }
}

void Watcher::start_job(const std::string& account, Watched& entry, const SignIn& sign_in, Instant now) {
  auto ended = std::make_shared<Ended>();
  auto job = std::make_unique<Job>(Job{account, entry.stat, sign_in.token, {}, ended});
  Task task{folder_, sign_in.server, sign_in.token, sign_in.user, account, entry.path, entry.refused, entry.stat};
  try {
    job->thread = std::thread([task = std::move(task), ended]() mutable {
      platform::set_thread_name("morvish-character-data");
      try {
        ended->outcome.emplace(std::move(task).run());
      } catch (...) {
        // Counted as ending abnormally.
      }
      ended->done.store(true);
    });
  } catch (const std::system_error& e) {
    // Not logged: the status shows it, and it is tried again after the wait.
    back_off(entry, now);
    entry.trouble =
        Trouble{Trouble::Kind::Failed, fmt::format("couldn't start sending: {}", errors::system_text(e.code()))};
    return;
  }
  job_ = std::move(job);
}

Status Watcher::status(std::optional<bool> sharing) const {
  std::optional<Trouble> problem = trouble_;
  if (!problem) {
    for (const auto& [account, entry] : watched_) {
      if (entry.trouble) {
        problem = entry.trouble;
        break;
      }
    }
  }
  return Status{problem, last_sent_, watched_.size(), sharing};
}

}  // namespace agent::character_data

// The processor client of one older-log upload: the session's status with
// each file's "error", pieces posted as gzip with every answer classified
// (the refusals 400, 413 and 415, and a 409 that says the processor's copy
// differs or is finished), the 401 retry with a fresh pass, and the back-off
// the live upload uses, shared by every kind of request the upload makes.
// Also the options, events, summary and error of the upload loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "backfill/find.h"
#include "backfill/state.h"
#include "backfill/why.h"
#include "errors.h"
#include "http.h"
#include "upload/backoff.h"
#include "upload/pass.h"
#include "upload/protocol.h"

namespace agent::backfill {

// One file of the processor's status record: its name in the session, how
// much of it the processor holds, whether it is closed, and why the processor
// couldn't read it.
using FileStatus = upload::FileStatus;

// What the upload reports as it goes.
struct EventKinds {
  // A log's upload begins (again, under a new name, after the processor
  // finished it elsewhere); `from` is the processor's count it resumes at.
  struct Uploading {
    Log log;
    std::size_t position = 0;  // counted from 1
    std::size_t count = 0;
    std::uint64_t from = 0;
    bool operator==(const Uploading&) const = default;
  };
  // A piece was stored; the processor now holds `bytes`.
  struct Progress {
    Log log;
    std::uint64_t bytes = 0;
    bool operator==(const Progress&) const = default;
  };
  // The log went up whole.
  struct Done {
    Log log;
    std::uint64_t bytes = 0;
    bool operator==(const Done&) const = default;
  };
  struct Skipped {
    Why why;
    Log log;
    bool operator==(const Skipped&) const = default;
  };
  // Something the user should know happened.
  struct Note {
    std::string text;
    bool operator==(const Note&) const = default;
  };
  // A transient failure whose text differs from the last one told.
  struct Retrying {
    std::string text;
    bool operator==(const Retrying&) const = default;
  };
  // The first success after a failure was told.
  struct Cleared {
    bool operator==(const Cleared&) const = default;
  };
  // The log's folder has gone (a drive pulled): whether the log is gone
  // can't be told until it is back, so it stays planned, left for a carry-on.
  struct Later {
    Log log;
    bool operator==(const Later&) const = default;
  };

  bool operator==(const EventKinds&) const = default;
};

struct Event : EventKinds,
               errors::OneOf<EventKinds::Uploading, EventKinds::Progress, EventKinds::Done, EventKinds::Skipped,
                             EventKinds::Note, EventKinds::Retrying, EventKinds::Cleared, EventKinds::Later> {
  using OneOf::OneOf;
  bool operator==(const Event&) const = default;
};

// Waits that long, or less once the stop flag is set.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Takes every event as it happens.
using Sink = std::function<void(const Event&)>;

// What the caller gives one upload.
struct Options {
  // The whole-request limit of every processor request.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Holds the backfill session: current pass, a fresh one after a 401, the
  // session it opened.
  upload::PassSource& passes;
  // The session's progress; the upload changes it and saves it.
  State& state;
  Sleeper sleeper;
  Sink sink;
  // Where the state is saved (none: never).
  std::optional<std::filesystem::path> state_path;
  // The list of logs uploaded whole (none: not recorded).
  std::optional<std::filesystem::path> done_path;
  // The most log bytes read and sent in one piece.
  std::uint64_t chunk = 8 * 1024 * 1024;
  // Set by another thread to stop; read before every step that can wait.
  const std::atomic<bool>* stop = nullptr;
  // The program the requests name.
  http::Client client = http::Client::Tray;
  // Logs of the upload left for later, their folder not there now: kept in
  // its plan after the logs, and it isn't finished while it has any.
  std::vector<std::filesystem::path> later;
};

// The result of an upload that went through the whole list.
struct Summary {
  // The logs uploaded whole, with the processor's final count.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> sent;
  // The logs passed over during the upload.
  std::vector<Skipped> skipped;
  // (name, error) of this session's files that the processor couldn't read.
  std::vector<std::pair<std::string, std::string>> refused;
  bool operator==(const Summary&) const = default;
};

namespace backfill_error {
// The pass source signed out, with its text.
struct SignedOut {
  std::string text;
  bool operator==(const SignedOut&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
// The progress file couldn't be saved.
struct KeepingProgress {
  std::filesystem::path path;
  std::string error;
  bool operator==(const KeepingProgress&) const = default;
};
}  // namespace backfill_error

// Why an upload ended early; display() is what the job logs.
class BackfillError
    : public errors::OneOf<backfill_error::SignedOut, backfill_error::Stopped, backfill_error::KeepingProgress> {
 public:
  using SignedOut = backfill_error::SignedOut;
  using Stopped = backfill_error::Stopped;
  using KeepingProgress = backfill_error::KeepingProgress;
  using OneOf::OneOf;

  std::string display() const;
};

// The processor's answer to one piece.
struct SentKinds {
  // 200: the processor holds `bytes`.
  struct Stored {
    std::uint64_t bytes = 0;
    bool operator==(const Stored&) const = default;
  };
  // 409 with only "bytes": it wants the next piece there.
  struct Behind {
    std::uint64_t bytes = 0;
    bool operator==(const Behind&) const = default;
  };
  // 409: its copy isn't this log.
  struct Differs {
    bool operator==(const Differs&) const = default;
  };
  // 409: it closed the file.
  struct Finished {
    bool operator==(const Finished&) const = default;
  };
  // 400, 413 or 415: "{status} {error}".
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };

  bool operator==(const SentKinds&) const = default;
};

struct Sent
    : SentKinds,
      errors::OneOf<SentKinds::Stored, SentKinds::Behind, SentKinds::Differs, SentKinds::Finished, SentKinds::Refused> {
  using OneOf::OneOf;
  bool operator==(const Sent&) const = default;
};

// Why a processor request gave nothing to act on.
struct CallError {
  // The pass source signed out; else a transient failure to retry.
  bool signed_out = false;
  std::string text;
  bool operator==(const CallError&) const = default;
};

class Client {
 public:
  // Borrows the options' pass source and stop flag for the upload.
  explicit Client(const Options& options);

  // One processor request made from the current pass, with one repetition
  // from a fresh pass after a 401.
  [[nodiscard]] std::expected<upload::Sent, CallError> call(const upload::MakeRequest& make);
  // One status request, no retry.
  [[nodiscard]] std::expected<std::vector<FileStatus>, CallError> status_try();
  // The status, retried until it comes, the pass source signs out or the
  // stop flag is set.
  [[nodiscard]] std::expected<std::vector<FileStatus>, BackfillError> status(const Sleeper& sleeper, const Sink& sink);
  // One piece, already compressed, at an offset of the named file.
  [[nodiscard]] std::expected<Sent, CallError> piece(std::string_view name, std::uint64_t offset,
                                                     const std::string& compressed);
  // The current pass, retried like the status.
  [[nodiscard]] std::expected<upload::Pass, BackfillError> pass(const Sleeper& sleeper, const Sink& sink);

  // Tries until an answer comes, the pass source signs out or the stop flag
  // is set: each transient failure is told when its text is new and waited
  // out, and the first success after one clears it.
  template <class Try>
  [[nodiscard]] auto retried(Try&& attempt, const Sleeper& sleeper, const Sink& sink)
      -> std::expected<typename std::invoke_result_t<Try&>::value_type, BackfillError> {
    for (;;) {
      if (stopped()) return std::unexpected(BackfillError::Stopped{});
      auto got = attempt();
      if (got) {
        cleared(sink);
        return std::move(*got);
      }
      if (got.error().signed_out) return std::unexpected(BackfillError::SignedOut{std::move(got.error().text)});
      failed(got.error().text, sleeper, sink);
    }
  }

  bool stopped() const { return stop_ && stop_->load(); }

 private:
  // A transient failure: told when its text is new, then waited out.
  void failed(std::string_view text, const Sleeper& sleeper, const Sink& sink);
  // After a success: the wait starts afresh, and a failure told is cleared.
  void cleared(const Sink& sink);

  http::Outcome send(const http::Request& request);
  std::expected<upload::Pass, std::string> get_pass(upload::PassWanted wanted);

  upload::Backoff backoff_;
  http::Http transport_;
  upload::PassSource& passes_;
  const std::atomic<bool>* stop_;
  // The last answer's "retry-after" in whole seconds, if any.
  std::optional<std::uint64_t> retry_after_;
  // The pass source signed out during the last request.
  std::optional<std::string> signed_out_;
};

}  // namespace agent::backfill

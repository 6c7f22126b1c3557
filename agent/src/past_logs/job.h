// The older-log upload job: one upload of older combat logs on its own thread
// ("morvish-backfill"), sharing a mutex-guarded record and a stop flag with
// the service thread, which starts, watches, cancels and collects it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api.h"
#include "backfill/state.h"
#include "backfill/why.h"
#include "clock.h"
#include "errors.h"
#include "past_logs/visibility.h"

namespace agent::past_logs {

// What the user asked for.
struct Request {
  std::vector<std::filesystem::path> files;  // ticked or chosen; may be empty when carrying on
  bool carry_on = false;                     // carry on the stopped upload of this server and user
  Visibility visibility;                     // who may see a new session
  bool operator==(const Request&) const = default;
};

// Everything a job is given.
struct Spec {
  api::Server server;         // a copy of the service's client with the 30 s timeout
  std::string token;          // the stored sign-in's token
  std::filesystem::path dir;  // the agent folder
  std::string user;           // the signed-in user's id
  Request request;
  std::optional<std::string> processor;   // replaces the processor the server names
  std::chrono::seconds window{300};       // a log written within it is the game's current one
  std::uint64_t chunk = 8 * 1024 * 1024;  // the upload's piece size
  // The job's time: now for judging logs, and every wait it makes. Must
  // outlive the job's thread.
  const clock::Clock* clock = &clock::real();
};

// Why the job was asked to stop; set by the first cancel only.
enum class StopReason { Cancelled, SignedOut, Dropped };

// How a job ended.
struct OutcomeKinds {
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };
  struct TooManyUploads {
    bool operator==(const TooManyUploads&) const = default;
  };
  struct Refused {
    std::string detail;
    bool operator==(const Refused&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  struct Done {
    std::vector<std::pair<std::string, std::string>> unreadable;  // (name, error) the processor couldn't read
    bool operator==(const Done&) const = default;
  };
  struct NothingToUpload {
    bool operator==(const NothingToUpload&) const = default;
  };
  struct NothingToCarryOn {
    bool operator==(const NothingToCarryOn&) const = default;
  };
  struct Stopped {
    StopReason reason = StopReason::Cancelled;
    bool operator==(const Stopped&) const = default;
  };
  bool operator==(const OutcomeKinds&) const = default;
};

struct Outcome : OutcomeKinds,
                 errors::OneOf<OutcomeKinds::SignedOut, OutcomeKinds::TooManyUploads, OutcomeKinds::Refused,
                               OutcomeKinds::Busy, OutcomeKinds::Failed, OutcomeKinds::Done,
                               OutcomeKinds::NothingToUpload, OutcomeKinds::NothingToCarryOn, OutcomeKinds::Stopped> {
  using OneOf::OneOf;
  bool operator==(const Outcome&) const = default;
};

struct StageKinds {
  struct Ended {
    Outcome outcome;
    bool operator==(const Ended&) const = default;
  };
  struct Looking {
    bool operator==(const Looking&) const = default;
  };
  struct Opening {
    bool operator==(const Opening&) const = default;
  };
  struct Uploading {
    bool operator==(const Uploading&) const = default;
  };
  bool operator==(const StageKinds&) const = default;
};

struct Stage : StageKinds,
               errors::OneOf<StageKinds::Ended, StageKinds::Looking, StageKinds::Opening, StageKinds::Uploading> {
  using OneOf::OneOf;
  Stage() : OneOf(Looking{}) {}

  bool ended() const { return is<Ended>(); }
  bool operator==(const Stage&) const = default;
};

// One log's state in the job: a pass-over reason or one of its own states.
struct FileStatusKinds {
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  struct Uploading {
    bool operator==(const Uploading&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  bool operator==(const FileStatusKinds&) const = default;
};

struct FileStatus
    : FileStatusKinds,
      errors::OneOf<backfill::Why, FileStatusKinds::Waiting, FileStatusKinds::Uploading, FileStatusKinds::Done> {
  using OneOf::OneOf;
  FileStatus() : OneOf(Waiting{}) {}
  bool operator==(const FileStatus&) const = default;
};

struct FileProgress {
  std::filesystem::path path;
  std::string name;  // the file name as text
  FileStatus status;
  std::uint64_t size = 0;   // on disk as found (compressed size for a .gz log)
  std::uint64_t bytes = 0;  // the processor's count of the log's text bytes
  bool gz = false;
  bool operator==(const FileProgress&) const = default;
};

// The job's state as the snapshot carries it.
struct Progress {
  Stage stage;
  std::vector<FileProgress> files;  // in upload order
  std::vector<std::pair<std::filesystem::path, backfill::Why>> passed_over;
  std::optional<std::string> visibility;     // as the server named it
  std::optional<std::string> dashboard_url;  // only a web address
  bool retrying = false;
  bool cancelling = false;
  bool carry_on = false;

  // The file of a path (compared by components), if any.
  const FileProgress* file(const std::filesystem::path& path) const;
  FileProgress* file(const std::filesystem::path& path);
  // How many files are done, and the sum of their bytes.
  std::pair<std::size_t, std::uint64_t> uploaded() const;
  // passed_over, then every file whose status is a reason, in file order.
  std::vector<std::pair<std::filesystem::path, backfill::Why>> all_passed_over() const;

  bool operator==(const Progress&) const = default;
};

// A stopped upload that can be carried on.
struct Stopped {
  std::string visibility;  // as stored
  std::size_t done = 0;    // files of the session done
  std::size_t left = 0;    // logs left

  // The stopped upload of this server and user in a loaded state, if any.
  static std::optional<Stopped> of(const backfill::State& state, std::string_view server, std::string_view user);
  bool operator==(const Stopped&) const = default;
};

// What the job thread and the service share, under its mutex.
struct Shared {
  std::mutex mutex;
  Progress progress;
  std::vector<std::string> lines;  // log lines not yet taken
  StopReason reason = StopReason::Cancelled;
};

// The service's handle on a job. Dropping it cancels the job as "dropped"
// and joins the thread only if it has already ended.
class Job {
 public:
  // Starts the job's thread. Never fails: when the thread can't start, the
  // stage is already ended with the failure and the job holds no thread.
  static Job start(Spec spec);

  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // The first call sets the stop flag and records its reason (and marks a
  // running job as cancelling); later calls do nothing.
  void cancel(StopReason reason);
  Progress progress() const;
  // The queued log lines, in order; the queue is left empty.
  std::vector<std::string> take_lines();

  // Whether the job has a thread, and whether it has ended (also true when
  // there was none).
  bool has_thread() const { return thread_.joinable(); }
  bool thread_ended() const { return !thread_.joinable() || ended_->load(); }

 private:
  Job() = default;
  void drop();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread thread_;
};

// The job's work, on its thread.
void run(const Spec& spec, Shared& shared, const std::atomic<bool>& stop);

// The longest a job waits without looking at its stop flag.
inline constexpr std::chrono::milliseconds wait_slice{50};

}  // namespace agent::past_logs

// The live uploader: follows the game's newest combat log, feeds what it
// reads to the activity tracker, and sends the new bytes in gzip chunks to
// the upload processor of the current upload pass. It never waits for the
// game: the service thread calls step() on its ticks, each step does at most
// one unit of work (one follower poll, one start of a file, or one request)
// and says when it wants to be called again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "activity.h"
#include "clock.h"
#include "errors.h"
#include "follow.h"
#include "http.h"
#include "upload/backoff.h"
#include "upload/names.h"
#include "upload/pass.h"
#include "upload/protocol.h"

namespace agent::upload {

// Where following begins. "Recent": the newest log was written within the
// recent window; "stale": not within the stale window.
enum class StartMode {
  // Recent: the newest log from its first byte; else only later logs.
  RecentOrNew,
  // The newest log from its first byte.
  Newest,
  // Only logs that appear later.
  NewOnly,
  // Recent: the newest log from its first byte; else the newest log from its
  // current end, and when stale nothing goes up until the game writes to it.
  RecentOrEnd,
};

struct Options {
  std::filesystem::path logs_folder;
  // The names file; none keeps names in memory only.
  std::optional<std::filesystem::path> names_file;
  clock::Monotonic::duration recent_window = std::chrono::seconds(600);
  // Whole-request limit of the uploader's HTTP client.
  clock::Monotonic::duration timeout = std::chrono::seconds(30);
  http::Client client = http::Client::Tray;
  // A file that starts this long after the processor last took bytes goes
  // into a new upload session.
  clock::Monotonic::duration session_gap = std::chrono::seconds(3600);
  clock::Monotonic::duration stale_window = std::chrono::seconds(3600);
  // Fed with every byte read; none gives the uploader a tracker of its own.
  activity::Shared tracker;
  // Most uncompressed bytes per request; 0 counts as 1.
  std::uint64_t chunk_bytes = 1024 * 1024;
  // Most bytes the follower reads per poll; 0 counts as 1.
  std::uint64_t read_bytes = 4 * 1024 * 1024;
  StartMode start = StartMode::RecentOrEnd;
};

// What a step asks of its caller.
struct StepKinds {
  // More work is ready: step again without waiting.
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  // Nothing to do until the log grows: step again after the poll interval.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // A failure: step again after this back-off.
  struct Wait {
    std::chrono::seconds after{0};
    bool operator==(const Wait&) const = default;
  };
  // The pass source refused the sign-in; every later step says the same.
  struct Stopped {
    std::string text;
    bool operator==(const Stopped&) const = default;
  };
  bool operator==(const StepKinds&) const = default;
};

class Step : public StepKinds,
             public errors::OneOf<StepKinds::Busy, StepKinds::Idle, StepKinds::Wait, StepKinds::Stopped> {
 public:
  using OneOf::OneOf;

  bool busy() const { return is<Busy>(); }
  bool idle() const { return is<Idle>(); }
  const Wait* wait() const { return get_if<Wait>(); }
  const Stopped* stopped() const { return get_if<Stopped>(); }

  bool operator==(const Step&) const = default;
};

// The file being uploaded, as the snapshot and the archiver see it.
struct CurrentFile {
  std::filesystem::path path;
  // The remote name the bytes go to.
  std::string name;
  // Bytes the processor holds of the remote stream.
  std::uint64_t stored = 0;
  // The rest of the file is not uploaded.
  bool skipped = false;

  bool operator==(const CurrentFile&) const = default;
};

// One queued item of work, taken from the follower's events.
struct WorkKinds {
  // A log to start on the processor.
  struct Start {
    std::optional<std::uint64_t> key;
    std::filesystem::path path;
    // The log's last version line before `from`, line feed included.
    std::optional<std::string> version_line;
    std::uint64_t generation = 0;
    // Local offset where reading starts.
    std::uint64_t from = 0;
    // The file at the path was replaced or cut short.
    bool restarted = false;
  };
  // Bytes read from the log, starting at local offset `offset`.
  struct Data {
    std::string bytes;
    std::uint64_t offset = 0;
  };
  bool operator==(const WorkKinds&) const = default;
};

struct Work : WorkKinds, errors::OneOf<WorkKinds::Start, WorkKinds::Data> {
  using OneOf::OneOf;
  bool operator==(const Work&) const = default;
};

// The file being uploaded. Its remote stream is the log from its first byte
// (from and prefix_len 0), or, for a log followed from its middle, its
// version line followed by the log's bytes from `from` on.
struct Remote {
  std::optional<std::uint64_t> key;
  // Where the log is now; follows renames.
  std::filesystem::path path;
  // The remote name the bytes go to.
  std::string name;
  // The name noted in the names file for this log; never changes.
  std::string base_name;
  // The version line the remote stream begins with, when held (else empty).
  std::string prefix;
  std::uint64_t generation = 0;
  // The next local offset to send.
  std::uint64_t next = 0;
  // Bytes the processor holds of the remote stream (its last answer).
  std::uint64_t stored = 0;
  // The local offset whose byte follows the prefix in the remote stream.
  std::uint64_t from = 0;
  // Length of the version line at the start of the remote stream.
  std::uint64_t prefix_len = 0;
  bool skip = false;

  bool whole() const { return from == 0 && prefix_len == 0; }
};

class Uploader {
 public:
  // Never fails; an unreadable names file counts as empty. The clock serves
  // the follower, the back-off, the names file's throttle and the session gap.
  Uploader(Options options, std::unique_ptr<PassSource> passes, const clock::Clock& clock = clock::real());
  // Writes the names file if it changed.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // One unit of work; notices for the caller to log are appended.
  Step step(std::vector<Notice>& notices);

  Health health() const;
  std::optional<CurrentFile> current_file() const;
  // Nothing queued and nothing to read at once: what a step answers Idle on.
  bool is_idle() const;

  // -- Within the live upload; public for tests.

  // Makes the start the file being uploaded: picks its remote name and the
  // byte it goes on from, after asking the processor what it holds.
  [[nodiscard]] std::expected<void, std::string> start_file(const Work::Start& start, std::vector<Notice>& notices);
  // The first generation name of the base name not in use in the session,
  // which it then is.
  std::string new_generation(std::string_view base_name);

  const std::optional<Remote>& remote() const { return remote_; }
  const std::deque<Work>& queue() const { return queue_; }
  const std::optional<std::string>& session_id() const { return session_; }
  const std::set<std::string>& names_in_use() const { return in_use_; }
  const Names& names() const { return names_; }
  std::uint64_t generation() const { return generation_; }
  bool waits_for_data() const { return wait_for_data_; }
  const follow::Follower& follower() const { return follower_; }

 private:
  enum class PassKind { Current, Refresh, Restart };

  // One follower poll with the tracker locked; false when it failed.
  bool poll(std::vector<Notice>& notices);
  void on_event(const follow::Follow& event, std::vector<Notice>& notices);
  [[nodiscard]] std::expected<void, std::string> data_step(std::vector<Notice>& notices);
  [[nodiscard]] std::expected<void, std::string> send(std::uint64_t remote_offset,
                                                      std::optional<std::uint64_t> local_end,
                                                      const std::string& compressed, std::vector<Notice>& notices);
  void differs(std::vector<Notice>& notices);
  [[nodiscard]] std::expected<Pass, std::string> pass(PassKind kind);
  [[nodiscard]] http::Outcome http_send(const Request& request);
  void reread(std::uint64_t local, std::vector<Notice>& notices);
  void set_stored(std::optional<std::uint64_t> stored);
  void align(std::vector<Notice>& notices);

  const clock::Clock& clock_;
  // Fixed when the uploader is made, before the follower (whose start
  // decides it).
  bool wait_for_data_ = false;
  activity::Shared tracker_;
  std::unique_ptr<PassSource> passes_;
  http::Http http_;
  follow::Follower follower_;
  Names names_;
  std::optional<Remote> remote_;
  std::optional<Work::Start> held_;
  std::deque<Work> queue_;
  std::optional<std::string> session_;
  std::set<std::string> in_use_;
  std::optional<std::string> stop_;
  std::optional<std::string> last_follow_failure_;
  // The last upload failure and the wait after it.
  Backoff backoff_;
  FolderHealth folder_;
  bool poll_failed_ = false;
  clock::System::time_point last_accepted_;
  clock::System::duration session_gap_;
  // The "retry-after" of the last answer in this step, in whole seconds.
  std::optional<std::uint64_t> retry_after_;
  std::uint64_t chunk_;
  std::uint64_t generation_ = 0;
};

// Followed names are at most this long.
inline constexpr std::size_t max_followed_name = 128;

// The last line before `limit` (ending at or before it) that holds
// "  COMBAT_LOG_VERSION", line feed included; none on any failure.
std::optional<std::string> version_line_before(const std::filesystem::path& path, std::uint64_t limit);

// The offset just after the first line feed at or after byte n - 1; 0 for 0;
// past a last line without a line feed, the larger of n - 1 and the file's
// length. None on any failure.
std::optional<std::uint64_t> line_start_from(const std::filesystem::path& path, std::uint64_t n);

// Whether the newest combat log of the folder was written within the window
// up to now (a listing failure, no logs or a time in the future: false).
bool written_within(const std::filesystem::path& folder, clock::Monotonic::duration window,
                    const clock::Clock& clock = clock::real());

// The name a log followed from local offset `from`, behind a version line of
// `line_len` bytes, goes up under: the base name's stem cut so that the
// whole is at most 128 bytes, then ".f{from}-{line_len}" and its extension.
std::string followed_name(std::string_view base_name, std::uint64_t from, std::uint64_t line_len);

}  // namespace agent::upload

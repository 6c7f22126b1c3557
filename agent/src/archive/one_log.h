// Archiving one combat log: compressing it into "{}.gz" in the archive
// folder, reading the archive back to prove it holds exactly the log, and
// only then removing the log. An archive found in place is never written
// over; a log that changed or went away is left alone. Every way it ends is
// one Outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "clock.h"
#include "errors.h"
#include "follow.h"
#include "paths.h"

namespace agent::archive {

// One log chosen for archiving, as it was when listed.
struct Candidate {
  std::filesystem::path path;
  clock::System::time_point modified;
  std::uint64_t size = 0;
  std::uint64_t key = 0;  // its file key
  bool operator==(const Candidate&) const = default;
};

// An archive that was read back and matched its log, not yet removed.
struct Verified {
  std::filesystem::path archive;
  clock::System::time_point modified;  // the log's, when archived
  std::uint64_t size = 0;
  std::uint64_t key = 0;
  std::uint32_t crc = 0;
  bool operator==(const Verified&) const = default;
};

// Verified archives by the path of their log.
using VerifiedMap = std::map<std::filesystem::path, Verified, paths::Less>;

// What happened to one log.
struct OutcomeKinds {
  struct Archived {
    std::filesystem::path log;
    std::filesystem::path archive;
    std::uint64_t log_bytes = 0;
    std::uint64_t archive_bytes = 0;
    bool operator==(const Archived&) const = default;
  };
  struct KeptOpen {
    std::filesystem::path log;
    std::filesystem::path archive;
    std::string error;
    bool operator==(const KeptOpen&) const = default;
  };
  struct Changed {
    std::filesystem::path log;
    bool operator==(const Changed&) const = default;
  };
  struct Moved {
    std::filesystem::path log;
    std::optional<std::filesystem::path> archive;  // a verified archive of it, if any
    bool operator==(const Moved&) const = default;
  };
  struct Claimed {
    std::filesystem::path log;
    bool operator==(const Claimed&) const = default;
  };
  struct Failed {
    std::filesystem::path log;
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  struct Quitting {
    std::filesystem::path log;
    bool operator==(const Quitting&) const = default;
  };
  bool operator==(const OutcomeKinds&) const = default;
};

struct Outcome
    : OutcomeKinds,
      errors::OneOf<OutcomeKinds::Archived, OutcomeKinds::KeptOpen, OutcomeKinds::Changed, OutcomeKinds::Moved,
                    OutcomeKinds::Claimed, OutcomeKinds::Failed, OutcomeKinds::Quitting> {
  using OneOf::OneOf;
  bool operator==(const Outcome&) const = default;
};

// Why a read, write or check step stopped.
namespace fail {
// The stop flag was seen.
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
// A file to be opened doesn't exist.
struct Gone {
  bool operator==(const Gone&) const = default;
};
struct Other {
  std::string text;  // a system error's own text
  bool operator==(const Other&) const = default;
};
}  // namespace fail

class Fail : public errors::OneOf<fail::Stopped, fail::Gone, fail::Other> {
 public:
  using OneOf::OneOf;
  std::string display() const;
};

// The length and CRC-32 of a log's bytes (of an archive's, decoded).
struct Digest {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  bool operator==(const Digest&) const = default;
};

// Archives one candidate into the archive folder; verified is the memory's
// map of verified archives, changed in place.
[[nodiscard]] Outcome archive(const Candidate& log, const std::filesystem::path& archive_folder, VerifiedMap& verified,
                              const std::atomic<bool>& stop);

// Compresses the log into a new partial file (failing if it exists). A
// partial it made is removed again when it fails.
[[nodiscard]] std::expected<Digest, Fail> compress(const std::filesystem::path& log,
                                                   const std::filesystem::path& partial, const std::atomic<bool>& stop);

// Opens a file to read only if it is a regular file, without blocking on
// anything else (a pipe, a device): a missing file is Gone.
[[nodiscard]] std::expected<follow::File, Fail> open_regular(const std::filesystem::path& path);

// The length and CRC-32 of an opened file's bytes, decoded from one gzip
// member when asked.
[[nodiscard]] std::expected<Digest, Fail> digest(std::expected<follow::File, Fail> opened, bool gzip,
                                                 const std::atomic<bool>& stop);

// A partial archive's file name for a log's file name: "{}.gz.{}-{}.partial"
// with the process id and the next value of a process-wide counter.
std::string partial_name(const std::string& log_name);
inline std::atomic<std::uint64_t> partial_name_next{0};

// Reads a verified archive once more and removes its log when it still
// holds it.
[[nodiscard]] Outcome settle(const Candidate& log, const std::filesystem::path& archive, Digest expected,
                             VerifiedMap& verified, const std::atomic<bool>& stop);
// Removes the log under the archive's removal marker, once it is found as
// it was listed.
[[nodiscard]] Outcome remove_log(const Candidate& log, const std::filesystem::path& archive, VerifiedMap& verified);

// Nothing is at the path (its own status, not following a link, says so).
bool is_gone(const std::filesystem::path& path);
// Flushes a folder's entries; failures are ignored.
void sync_dir(const std::filesystem::path& folder);

// Tests only: called with what was done after each system call that changes
// the Logs folder or the archive folder, so that a test can end the process
// at that point. Nothing is called while none is set.
using StepHook = void (*)(const char* step);
void set_step_hook(StepHook hook);
// Reports a step to the hook, if any.
void step_done(const char* step);

}  // namespace agent::archive

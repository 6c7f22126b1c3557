// One archiving pass over a game's Logs folder, and the records it shares
// with the archiver: its settings, the memory of failures and verified
// archives kept between passes, and its report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"

namespace agent::archive {

// The pass settings.
struct Rules {
  std::uint64_t per_pass = 2;                  // logs handled in one pass at most
  std::chrono::seconds min_age{0};             // a log must be at least this old
  std::chrono::seconds playing_window{600};    // the game counts as played within it
  bool operator==(const Rules&) const = default;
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

// Kept in memory only, lent to one pass at a time.
struct Memory {
  std::map<std::filesystem::path, Verified> verified;  // by log path
  // Failures in a row per log (and per Logs folder): how many, the latest reason.
  std::map<std::filesystem::path, std::pair<std::uint32_t, std::string>> problems;

  // Counts one more failure for the path, keeping the reason.
  void failed(const std::filesystem::path& path, std::string reason);
  // "couldn't archive {}: {}" for the first path (in path order) that failed
  // three times or more; none otherwise.
  std::optional<std::string> problem() const;

  bool operator==(const Memory&) const = default;
};

// What happened to one log.
struct Outcome {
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

  std::variant<Archived, KeptOpen, Changed, Moved, Claimed, Failed, Quitting> value;
  bool operator==(const Outcome&) const = default;
};

// The result of one pass.
struct Report {
  std::vector<Outcome> outcomes;               // one per log handled, in order
  std::vector<std::filesystem::path> removed;  // leftovers of earlier passes
  std::optional<std::string> error;            // a failure concerning the whole folder
  std::optional<bool> busy;                    // another holder has the folder's lock: this process?
  bool operator==(const Report&) const = default;
};

// One pass over the Logs folder. names_file is the live upload's
// uploads.json, current the log being followed; memory is changed in place.
Report run_pass_with(const std::filesystem::path& logs, const std::filesystem::path& names_file,
                     const Rules& rules, const std::optional<std::filesystem::path>& current, Memory& memory,
                     const std::atomic<bool>& stop);

}  // namespace agent::archive

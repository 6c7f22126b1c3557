// Finding and judging older logs: which files are combat logs, their dates,
// the check of their first line, the walk through folders, the tests one log
// must pass, and the whole finding with its duplicates removed, its order and
// its new names for logs that would share a name on the processor. Also finds
// a plain log again after another program moved it. Reads only; keeps nothing
// between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "backfill/date.h"
#include "backfill/source.h"
#include "backfill/why.h"
#include "clock.h"
#include "upload/names.h"

namespace agent::backfill {

// What a file name says a file is.
enum class Kind { Plain, Gz, Bak, Other };

// A log found for upload.
struct Log {
  // For a log found moved, the path it had before.
  std::filesystem::path path;
  // Its name on the processor; the finding and the upload may rename it.
  std::string name;
  // The name before any renaming.
  std::string base;
  // The file's length (the compressed length for a .txt.gz log).
  std::uint64_t size = 0;
  // Seconds since 1970 of the name's stamp, else of the modification time.
  std::int64_t time = 0;
  Date date;
  bool gz = false;
  bool operator==(const Log&) const = default;
};

// A path passed over.
struct Skipped {
  std::filesystem::path path;
  Why why;
  bool operator==(const Skipped&) const = default;
};

struct Found {
  std::vector<Log> logs;         // in upload order
  std::vector<Skipped> skipped;  // in the order they were met
  bool operator==(const Found&) const = default;
};

using Time = clock::System::time_point;
// (file key, bytes the processor holds) as the names file gives them.
using Stored = std::vector<upload::KeyStored>;

// The paths in a folder, sorted component by component, or why it can't be
// listed. An entry that can't be read ends the listing.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> folder_paths(
    const std::filesystem::path& folder);
// Tests: listing the folder fails with the error from now on (none: lists again).
void override_listing_error(const std::filesystem::path& folder, std::optional<std::error_code> error);

// The path's last component as text (invalid sequences replaced); empty
// when it has none.
std::string file_name(const std::filesystem::path& path);

Kind kind(const std::filesystem::path& path);

// The date and time (seconds since 1970, as UTC) of the stamp after
// "WoWCombatLog-" in a file name without its ".gz".
std::optional<std::pair<Date, std::int64_t>> stamp(std::string_view name);

// The date and time of a log from its name without ".gz": the stamp, else
// the UTC date of the modification time and its seconds since 1970 (0 before
// 1970).
std::pair<Date, std::int64_t> date_of(std::string_view name, std::int64_t modified_ns);

// Whether the log's first line is the game's COMBAT_LOG_VERSION line.
[[nodiscard]] std::expected<bool, ReadError> first_line_ok(const std::filesystem::path& path, bool gz);

// How deep below a given folder the walk looks.
inline constexpr int max_depth = 8;

// What one walk remembers: the folders it looked through, by device and
// inode, with the shallowest depth each was looked through at, so that
// however many links lead back to a folder it is walked again only when met
// shallower (at most once per depth); and the stop flag (none: never
// stopped), which ends the walk.
struct Walked {
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> folders;
  const std::atomic<bool>* stop = nullptr;
  bool stopped() const { return stop && stop->load(); }
};

// Adds the logs in a folder and its sub-folders to logs, and what it passes
// over to skipped. A folder already walked at this depth or shallower is
// left out without a reason; one walked again tells nothing it passes over
// a second time.
void walk(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& logs,
          std::vector<Skipped>& skipped, Walked& walked);

// Judges one file. before: an optional cut-off date; stored: the names-file
// entries; window: how recently a plain log may have been written and still
// count as the game's current one.
std::variant<Log, Why> check(const std::filesystem::path& path, const std::optional<Date>& before, const Stored& stored,
                             std::chrono::seconds window, Time now);

// Judges the paths the user gave, in order. Never fails as a whole; a stop
// (the flag set) ends it early, holding only part of the finding.
Found find(const std::vector<std::filesystem::path>& paths, const std::optional<Date>& before,
           const std::optional<std::filesystem::path>& names_file, std::chrono::seconds window, Time now,
           const std::atomic<bool>* stop = nullptr);

// Sorts logs as the finding does: by time, plain before compressed, then by
// path.
void sort_logs(std::vector<Log>& logs);

// Keeps the logs, sorted, in found: a log whose name a kept log of the same
// compression has is kept under a new name, one whose name a kept log of the
// other compression has is passed over with SameName.
void keep_named(std::vector<Log> sorted, Found& found, const std::atomic<bool>* stop = nullptr);

// A name made from base that none of taken is: "stem.r2.txt", "stem.r3.txt"...
std::string generation(std::string_view base, const std::unordered_set<std::string>& taken);
// The same trying from "stem.r{n}..." on; n becomes the number of the name.
std::string generation(std::string_view base, const std::unordered_set<std::string>& taken, std::size_t& n);

// The path's file is not found (any other outcome, even an error, isn't gone).
bool gone(const std::filesystem::path& path);

// The copies of a plain log that other tools moved, in the order to try:
// of the given length (when one is given), with a good first line.
std::vector<std::filesystem::path> moved(const std::filesystem::path& path, std::optional<std::uint64_t> size);

// Finds a plain log gone from path among its moved copies and gives it under
// its old path, taking the copy out of found; or the reason it can't be.
std::variant<Log, Why> relocated(Found& found, const std::filesystem::path& path, std::optional<std::uint64_t> size,
                                 std::chrono::seconds window, Time now);

}  // namespace agent::backfill

// The older-log upload's files in the agent folder, shared with the
// command-line program: backfill.json (the progress of the current or last
// backfill session), backfilled.json (logs uploaded whole) and backfill.lock
// (one older-log upload at a time on this computer).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent::backfill {

// One log of a backfill session whose upload began.
struct FileState {
  std::filesystem::path path;
  std::string name;                   // its name in the session on the processor
  std::uint64_t acknowledged = 0;     // uncompressed bytes the processor acknowledged
  bool done = false;                  // uploaded whole
  std::optional<std::uint64_t> size;  // the file's length when the entry was made
  bool operator==(const FileState&) const = default;
};

// backfill.json.
struct State {
  std::string server;     // the agent API's base address
  std::string session;    // the backfill session's id
  std::string processor;  // the upload processor's address
  std::string visibility; // as the server named it
  std::optional<std::string> dashboard_url;
  bool finished = false;
  std::vector<FileState> files;                 // in the order their uploads began
  std::vector<std::filesystem::path> planned;   // every log of the upload, in upload order
  std::optional<std::string> user;              // the user the session belongs to

  // The state in the file; none when it is missing or can't be read or parsed.
  static std::optional<State> load(const std::filesystem::path& path);

  // The planned paths that aren't the path of a done entry, in planned order.
  std::vector<std::filesystem::path> left() const;

  bool operator==(const State&) const = default;
};

// One entry of backfilled.json: a log uploaded whole.
struct Done {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::optional<std::string> key;   // the file key, sixteen lowercase hex digits
  std::optional<std::string> user;  // whose upload it was

  // Whether two entries are the same log: equal byte counts, and equal keys
  // when both have one, else equal paths.
  static bool same(const Done& a, const Done& b);
  bool operator==(const Done&) const = default;
};

// The entries of backfilled.json, oldest first: an empty list when the file
// doesn't exist; the error's text when it can't be read or parsed (the caller
// adds the path).
std::expected<std::vector<Done>, std::string> backfilled(const std::filesystem::path& path);

// Whether backfill.lock exists in the folder and someone else holds its lock.
// Never fails: an error counts as not held. Creates nothing.
bool locked(const std::filesystem::path& folder);

}  // namespace agent::backfill

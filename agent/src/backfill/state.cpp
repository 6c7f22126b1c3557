/*
 * Reads and writes the JSON files a backfill keeps. One is the state of a run: server, session,
 * processor, the files with the bytes acknowledged for each, and the planned paths. The other is
 * the list of logs already uploaded, kept to max_done entries. Loading the state is strict, and
 * any malformed field makes the whole state absent. A done file that can't be read is reported and
 * then rewritten afresh. Both files go through write_json, atomically into a private folder. The
 * file also maps stored paths whose names lost invalid bytes back to the entries on disk, and
 * takes or tests the lock file in the state folder.
 */
#include "backfill/state.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backfill/find.h"
#include "errors.h"
#include "follow.h"
#include "json_io.h"
#include "paths.h"
#include "platform.h"
#include "state_file.h"
#include "text.h"

namespace agent::backfill {

namespace {

using json_io::Json;

// path, name, acknowledged and done are required, and each failure carries json_io's message. Only
// size may be absent.
[[nodiscard]] std::expected<FileState, std::string> file_state(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a file entry should be an object"));
  auto path = json_io::get_string(j, "path");
  if (!path) return std::unexpected(path.error());
  auto name = json_io::get_string(j, "name");
  if (!name) return std::unexpected(name.error());
  auto acknowledged = json_io::get_u64(j, "acknowledged");
  if (!acknowledged) return std::unexpected(acknowledged.error());
  auto done = json_io::get_bool(j, "done");
  if (!done) return std::unexpected(done.error());
  auto size = json_io::get_optional_u64(j, "size");
  if (!size) return std::unexpected(size.error());
  return FileState{*path, *name, *acknowledged, *done, *size};
}

// Any missing or mistyped field, a missing or non-list "files", or a planned entry that isn't a
// string gives no state at all, never a partial one. "planned" alone may be absent, which leaves
// the list empty.
std::optional<State> state_of(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  State s;
  auto server = json_io::get_string(j, "server");
  auto session = json_io::get_string(j, "session");
  auto processor = json_io::get_string(j, "processor");
  auto visibility = json_io::get_string(j, "visibility");
  auto dashboard = json_io::get_optional_string(j, "dashboard_url");
  auto finished = json_io::get_bool(j, "finished");
  auto user = json_io::get_optional_string(j, "user");
  if (!server || !session || !processor || !visibility || !dashboard || !finished || !user) {
    return std::nullopt;
  }
  s.server = *server;
  s.session = *session;
  s.processor = *processor;
  s.visibility = *visibility;
  s.dashboard_url = *dashboard;
  s.finished = *finished;
  s.user = *user;

  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return std::nullopt;
  for (const auto& f : *files) {
    auto entry = file_state(f);
    if (!entry) return std::nullopt;
    s.files.push_back(std::move(*entry));
  }
  if (auto planned = j.find("planned"); planned != j.end()) {
    if (!planned->is_array()) return std::nullopt;
    for (const auto& p : *planned) {
      if (!p.is_string()) return std::nullopt;
      s.planned.emplace_back(p.get<std::string>());
    }
  }
  return s;
}

[[nodiscard]] std::expected<Done, std::string> done_of(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("an entry of \"files\" should be an object"));
  auto path = json_io::get_string(j, "path");
  if (!path) return std::unexpected(path.error());
  auto bytes = json_io::get_u64(j, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto key = json_io::get_optional_string(j, "key");
  if (!key) return std::unexpected(key.error());
  auto user = json_io::get_optional_string(j, "user");
  if (!user) return std::unexpected(user.error());
  return Done{*path, *bytes, *key, *user};
}

// Absent optionals are left out and an empty planned list is omitted, which state_of reads back as
// the same values. Paths are written with path_text.
Json state_json(const State& s) {
  Json j = Json::object();
  j["server"] = s.server;
  j["session"] = s.session;
  j["processor"] = s.processor;
  j["visibility"] = s.visibility;
  if (s.dashboard_url) j["dashboard_url"] = *s.dashboard_url;
  j["finished"] = s.finished;
  Json files = Json::array();
  for (const auto& f : s.files) {
    Json file = Json::object();
    file["path"] = text::path_text(f.path);
    file["name"] = f.name;
    file["acknowledged"] = f.acknowledged;
    file["done"] = f.done;
    if (f.size) file["size"] = *f.size;
    files.push_back(std::move(file));
  }
  j["files"] = std::move(files);
  if (!s.planned.empty()) {
    Json planned = Json::array();
    for (const auto& p : s.planned) planned.push_back(text::path_text(p));
    j["planned"] = std::move(planned);
  }
  if (s.user) j["user"] = *s.user;
  return j;
}

// Key and user are written only when present, matching done_of, which treats both as optional.
Json done_json(const std::vector<Done>& list) {
  Json files = Json::array();
  for (const auto& d : list) {
    Json entry = Json::object();
    entry["path"] = text::path_text(d.path);
    entry["bytes"] = d.bytes;
    if (d.key) entry["key"] = *d.key;
    if (d.user) entry["user"] = *d.user;
    files.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["files"] = std::move(files);
  return j;
}

// Writes a state file the one way the agent writes them: its folder made
// private, then the atomic private write. Paths go in as they are shown
// (path_text), so a path that isn't UTF-8 can't stop the writing.
[[nodiscard]] std::expected<void, SaveError> write_json(const std::filesystem::path& path, const Json& value) {
  auto bytes = json_io::dump_pretty(value);
  if (!bytes) return std::unexpected(SaveError::Encode{"a text in it isn't valid UTF-8"});
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = state_file::create_private_dir(folder); !made) {
      return std::unexpected(SaveError::Io{folder, made.error()});
    }
  }
  if (auto written = state_file::write_atomic(path, *bytes); !written) {
    return std::unexpected(SaveError::Io{path, written.error()});
  }
  return {};
}

}  // namespace

std::filesystem::path on_disk(const std::filesystem::path& stored) {
  namespace fs = std::filesystem;
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  // symlink_status counts a dangling link as present. An error in the check counts as absent.
  auto there = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  };
  // A stored path with no replacement sequence, or one that exists as written, is returned
  // unchanged.
  if (stored.native().find(replacement) == std::string::npos || there(stored)) return stored;
  fs::path at;
  // Rebuilds the path one component at a time. A component that holds the replacement sequence and
  // is missing on disk is swapped for the one folder entry whose lossy text equals it. Components
  // that can be found are kept as written.
  for (const auto& part : paths::components(stored)) {
    fs::path next = at.empty() ? fs::path(part) : at / part;
    if (part.find(replacement) != std::string::npos && !there(next)) {
      // The one entry of the folder whose name reads as the stored one.
      std::optional<fs::path> match;
      std::error_code ec;
      // A relative path starts with the current folder, listed as ".". A listing error simply ends
      // the search.
      fs::directory_iterator entries(at.empty() ? fs::path(".") : at, ec);
      for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const auto name = entries->path().filename();
        if (text::lossy_utf8(name.native()) != part) continue;
        // A second entry reading the same makes the match ambiguous, so the stored path is given
        // back untouched. The same happens when no entry matches.
        if (match) return stored;
        match = at.empty() ? name : at / name;
      }
      if (!match) return stored;
      next = std::move(*match);
    }
    at = std::move(next);
  }
  return at;
}

std::string SaveError::display() const {
  if (const auto* io = get_if<Io>()) return errors::system_text(io->error);
  return get_if<Encode>()->message;
}

State State::make(std::string server, std::string session, std::string processor, std::string visibility,
                  std::optional<std::string> dashboard_url) {
  State s;
  s.server = std::move(server);
  s.session = std::move(session);
  s.processor = std::move(processor);
  s.visibility = std::move(visibility);
  s.dashboard_url = std::move(dashboard_url);
  return s;
}

std::expected<void, SaveError> State::save(const std::filesystem::path& path) const {
  return write_json(path, state_json(*this));
}

// An entry for the same file is looked up with paths::same. Otherwise a new entry is added with
// nothing acknowledged, not done, and the log's size. The returned reference points into files, so
// a later push_back can invalidate it.
FileState& State::file(const Log& log, std::string_view name) {
  for (auto& f : files) {
    if (paths::same(f.path, log.path)) return f;
  }
  files.push_back(FileState{log.path, std::string(name), 0, false, log.size});
  return files.back();
}

std::optional<State> State::load(const std::filesystem::path& path) {
  auto text = state_file::read_file(path);
  // A missing file, a failed read and unparsable or malformed JSON all end the same way: no state.
  if (!text || !*text) return std::nullopt;
  auto parsed = json_io::parse_strict(**text);
  if (!parsed) return std::nullopt;
  return state_of(*parsed);
}

void State::locate_paths() {
  for (auto& p : planned) p = on_disk(p);
  for (auto& f : files) f.path = on_disk(f.path);
}

// Planned paths that no done entry matches, kept in planned order.
std::vector<std::filesystem::path> State::left() const {
  std::vector<std::filesystem::path> out;
  for (const auto& p : planned) {
    const bool done_already =
        std::any_of(files.begin(), files.end(), [&](const FileState& f) { return f.done && paths::same(f.path, p); });
    if (!done_already) out.push_back(p);
  }
  return out;
}

std::optional<Done> Done::of(const std::filesystem::path& path) {
  auto metadata = platform::identity(path);
  if (!metadata) return std::nullopt;
  return of(path, *metadata);
}

Done Done::of(const std::filesystem::path& path, const platform::FileIdentity& file) {
  Done done{path, file.size, std::nullopt, std::nullopt};
  // The key is built from the file's identity and the stable ids of its folder. It stays absent
  // when no key can be made, and same() then falls back to comparing paths.
  if (auto key = follow::Identity::of(file, follow::stable_ids(path.parent_path())).key()) {
    done.key = follow::key_text(*key);
  }
  return done;
}

// Differing byte counts never match. When both entries have a key, the keys decide. Otherwise the
// paths must be exactly equal (==, not paths::same).
bool Done::same(const Done& a, const Done& b) {
  if (a.bytes != b.bytes) return false;
  if (!a.key || !b.key) return a.path == b.path;
  return *a.key == *b.key;
}

std::expected<std::vector<Done>, std::string> backfilled(const std::filesystem::path& path) {
  auto text = state_file::read_file(path);
  if (!text) return std::unexpected(errors::system_text(text.error()));
  // A done file that doesn't exist yet is an empty list, not an error.
  if (!*text) return std::vector<Done>{};
  auto parsed = json_io::parse_strict(**text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("the file should hold an object"));
  auto files = parsed->find("files");
  if (files == parsed->end()) return std::unexpected(std::string("missing \"files\""));
  if (!files->is_array()) return std::unexpected(std::string("\"files\" should be a list"));
  std::vector<Done> out;
  for (const auto& entry : *files) {
    auto done = done_of(entry);
    if (!done) return std::unexpected(done.error());
    out.push_back(std::move(*done));
  }
  return out;
}

std::optional<std::string> note_done(const std::filesystem::path& done_file, const std::filesystem::path& log,
                                     const std::filesystem::path& read_from, const std::optional<std::string>& user) {
  auto entry = Done::of(read_from);
  if (!entry) return std::nullopt;
  entry->user = user;
  return note_done(done_file, log, std::move(*entry));
}

std::optional<std::string> note_done(const std::filesystem::path& done_file, const std::filesystem::path& log,
                                     Done entry) {
  // An unreadable done file isn't fatal: the list starts empty, and the reason is returned once
  // the new list has been written.
  std::optional<std::string> unreadable;
  std::vector<Done> list;
  if (auto read = backfilled(done_file)) {
    list = std::move(*read);
  } else {
    unreadable = read.error();
  }
  // Only entries of the same user are replaced, whether they share the path or are the same file
  // by Done::same. The new entry goes last, so the list runs oldest to newest.
  std::erase_if(list, [&](const Done& d) {
    return d.user == entry.user && (paths::same(d.path, entry.path) || Done::same(d, entry));
  });
  list.push_back(std::move(entry));
  // The oldest entries are dropped from the front. With max_done 3 and four entries after the
  // push, the first one goes.
  if (list.size() > max_done) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_done));

  // A failed write is reported instead of the unreadable note.
  if (auto written = write_json(done_file, done_json(list)); !written) {
    return fmt::format("couldn't note {} as uploaded in {}: {}", text::path_text(log), text::path_text(done_file),
                       written.error().display());
  }
  if (unreadable)
    return fmt::format("{} couldn't be read ({}): started afresh", text::path_text(done_file), *unreadable);
  return std::nullopt;
}

// The lock file lives in the private folder, which is made first if needed. try_lock gives nullopt
// when the lock is already held.
std::expected<std::optional<platform::FileLock>, std::error_code> lock(const std::filesystem::path& folder) {
  if (auto made = state_file::create_private_dir(folder); !made) return std::unexpected(made.error());
  // Made as the command-line program makes it (0666 less the mask); the
  // private folder keeps others out.
  return platform::try_lock(folder / "backfill.lock", 0666);
}

bool locked(const std::filesystem::path& folder) {
  std::error_code ec;
  (void)std::filesystem::status(folder / "backfill.lock", ec);
  if (ec) return false;
  auto held = lock(folder);
  // Taken: held by nobody else, and released at once as the handle goes.
  return held && !held->has_value();
}

}  // namespace agent::backfill

#include "backfill/state.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "errors.h"
#include "json_io.h"
#include "paths.h"
#include "platform.h"
#include "state_file.h"

namespace agent::backfill {

namespace {

using json_io::Json;


std::expected<FileState, std::string> file_state(const Json& j) {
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

std::expected<Done, std::string> done_of(const Json& j) {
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

}  // namespace

std::optional<State> State::load(const std::filesystem::path& path) {
  auto text = state_file::read_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = json_io::parse_strict(**text);
  if (!parsed) return std::nullopt;
  return state_of(*parsed);
}

std::vector<std::filesystem::path> State::left() const {
  std::vector<std::filesystem::path> out;
  for (const auto& p : planned) {
    const bool done_already = std::any_of(files.begin(), files.end(), [&](const FileState& f) {
      return f.done && paths::same(f.path, p);
    });
    if (!done_already) out.push_back(p);
  }
  return out;
}

bool Done::same(const Done& a, const Done& b) {
  if (a.bytes != b.bytes) return false;
  if (!a.key || !b.key) return a.path == b.path;
  return *a.key == *b.key;
}

std::expected<std::vector<Done>, std::string> backfilled(const std::filesystem::path& path) {
  auto text = state_file::read_file(path);
  if (!text) return std::unexpected(errors::system_text(text.error()));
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

bool locked(const std::filesystem::path& folder) {
  const auto file = folder / "backfill.lock";
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (ec) return false;
  auto lock = platform::try_lock(file);
  // Taken: held by nobody else, and released at once as the handle goes.
  return lock && !lock->has_value();
}

}  // namespace agent::backfill

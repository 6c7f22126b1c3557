#include "update/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "errors.h"
#include "json_io.h"
#include "platform.h"
#include "text.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;
using agent::json_io::Json;

constexpr const char* file_name = "updates.json";

PrefsError io(const fs::path& path, std::error_code error) { return PrefsError{PrefsError::Io{path, error}}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(agent::errors::last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string PrefsError::display() const {
  if (const auto* e = std::get_if<Io>(&why))
    return fmt::format("{}: {}", agent::text::path_text(e->path), agent::errors::system_text(e->error));
  const auto& e = std::get<Unreadable>(why);
  return fmt::format("{} can't be read: {}", agent::text::path_text(e.path), e.error);
}

std::expected<Prefs, PrefsError> load_prefs(const fs::path& folder) {
  const fs::path path = folder / file_name;
  auto text = agent::platform::read_whole(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Prefs{};
    return std::unexpected(io(path, text.error()));
  }
  if (!agent::text::is_valid_utf8(*text)) return std::unexpected(io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  auto unreadable = [&](std::string error) { return std::unexpected(PrefsError{PrefsError::Unreadable{path, std::move(error)}}); };
  auto json = agent::json_io::parse_strict(*text);
  if (!json) return unreadable(json.error());
  if (!json->is_object()) return unreadable("the file should hold an object");
  auto automatic = agent::json_io::get_optional_bool(*json, "automatic");
  if (!automatic) return unreadable(automatic.error());
  auto installing = agent::json_io::get_optional_string(*json, "installing");
  if (!installing) return unreadable(installing.error());
  auto failed = agent::json_io::get_optional_string(*json, "failed");
  if (!failed) return unreadable(failed.error());
  return Prefs{automatic->value_or(true), *installing, *failed};
}

std::expected<void, PrefsError> save_prefs(const fs::path& folder, const Prefs& prefs) {
  const fs::path path = folder / file_name;
  Json json = Json::object();
  json["automatic"] = prefs.automatic;
  if (prefs.installing) json["installing"] = *prefs.installing;
  if (prefs.failed) json["failed"] = *prefs.failed;
  auto text = agent::json_io::dump_pretty(json);
  if (!text) return std::unexpected(io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  if (text->ends_with('\n')) text->pop_back();  // this file ends at its closing brace

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(io(path, error));
  const fs::path temporary = folder / (std::string(file_name) + ".tmp");
  int fd = agent::platform::open_cloexec(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(io(path, agent::errors::last_error()));
  auto written = write_all(fd, *text);
  std::error_code synced = written ? agent::platform::full_sync(fd) : written.error();
  if (::close(fd) != 0 && !synced) synced = agent::errors::last_error();
  if (synced) return std::unexpected(io(path, synced));
  fs::rename(temporary, path, error);
  if (error) return std::unexpected(io(path, error));
  return {};
}

std::optional<Restarted> after_restart(Prefs& prefs, std::string_view running) {
  auto installing = std::exchange(prefs.installing, std::nullopt);
  if (!installing) return std::nullopt;
  if (*installing == running) {
    prefs.failed.reset();
    return Restarted{*installing, false};
  }
  prefs.failed = *installing;
  return Restarted{*installing, true};
}

}  // namespace tray::update

/*
 * Loads and saves the self-update preferences as a JSON object in updates.json, and settles an
 * installation recorded there at the next start. load_prefs and save_prefs read and write the same
 * three members. after_restart changes the Prefs only in memory and leaves the saving to the
 * caller.
 */
#include "update/prefs.h"

#include <fmt/format.h>

#include "errors.h"
#include "json_io.h"
#include "state_file.h"
#include "text.h"

namespace tray::update {
namespace {

namespace fs = std::filesystem;
using agent::json_io::Json;

constexpr const char* file_name = "updates.json";

[[nodiscard]] PrefsError io(const fs::path& path, std::error_code error) {
  return PrefsError{PrefsError::Io{path, error}};
}

}  // namespace

std::string PrefsError::display() const {
  // An Io error shows the path and the system's text for its code. Any other kind is Unreadable
  // and shows the reader's message.
  if (const auto* e = get_if<Io>())
    return fmt::format("{}: {}", agent::text::path_text(e->path), agent::errors::system_text(e->error));
  const auto& e = std::get<Unreadable>(kind());
  return fmt::format("{} can't be read: {}", agent::text::path_text(e.path), e.error);
}

std::expected<Prefs, PrefsError> load_prefs(const fs::path& folder) {
  const fs::path path = folder / file_name;
  auto read = agent::state_file::read_text(path);
  if (!read) return std::unexpected(io(path, read.error()));
  // A missing file reads as no text, which gives the defaults. A read failure is an Io error
  // instead.
  if (!*read) return Prefs{};
  const std::string& text = **read;
  auto unreadable = [&](std::string error) {
    return std::unexpected(PrefsError{PrefsError::Unreadable{path, std::move(error)}});
  };
  auto json = agent::json_io::parse_strict(text);
  if (!json) return unreadable(json.error());
  if (!json->is_object()) return unreadable("the file should hold an object");
  auto automatic = agent::json_io::get_optional_bool(*json, "automatic");
  if (!automatic) return unreadable(automatic.error());
  auto installing = agent::json_io::get_optional_string(*json, "installing");
  if (!installing) return unreadable(installing.error());
  auto failed = agent::json_io::get_optional_string(*json, "failed");
  if (!failed) return unreadable(failed.error());
  // An absent "automatic" is true, and absent "installing" and "failed" stay empty.
  return Prefs{automatic->value_or(true), *installing, *failed};
}

std::expected<void, PrefsError> save_prefs(const fs::path& folder, const Prefs& prefs) {
  const fs::path path = folder / file_name;
  Json json = Json::object();
  json["automatic"] = prefs.automatic;
  // Empty optionals are left out rather than written, so loading the file back reads them as
  // absent.
  if (prefs.installing) json["installing"] = *prefs.installing;
  if (prefs.failed) json["failed"] = *prefs.failed;
  auto text = agent::json_io::dump_pretty(json);
  // A text the JSON writer can't produce is reported as an Io error carrying
  // illegal_byte_sequence.
  if (!text) return std::unexpected(io(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  if (text->ends_with('\n')) text->pop_back();  // this file ends at its closing brace

  std::error_code error;
  // The folder is created first so that a first save succeeds where no folder exists yet.
  fs::create_directories(folder, error);
  if (error) return std::unexpected(io(path, error));
  // This file keeps its own temporary name and the usual file mode.
  const fs::path temporary = folder / (std::string(file_name) + ".tmp");
  if (auto written = agent::state_file::write_atomic(path, *text, 0666, temporary); !written) {
    return std::unexpected(io(path, written.error()));
  }
  return {};
}

std::optional<Restarted> after_restart(Prefs& prefs, std::string_view running) {
  // The installing version is taken out in every case, so a second call returns none.
  auto installing = std::exchange(prefs.installing, std::nullopt);
  if (!installing) return std::nullopt;
  // Example: installing "2.1.0" and running "2.1.0" clears failed and gives {"2.1.0", false}.
  // Running "2.0.0" instead sets failed to "2.1.0" and gives {"2.1.0", true}.
  if (*installing == running) {
    prefs.failed.reset();
    return Restarted{*installing, false};
  }
  prefs.failed = *installing;
  return Restarted{*installing, true};
}

}  // namespace tray::update

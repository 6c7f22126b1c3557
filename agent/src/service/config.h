// What the service thread is started with: the server, the agent's folders,
// every fixed timing of the agent, the browser opener, the game-folder finder
// and where log lines go. Moved whole into the service thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.h"
#include "credentials.h"
#include "errors.h"
#include "http.h"
#include "login.h"
#include "settings.h"
#include "wow_folder.h"

namespace agent::service {

using Duration = std::chrono::milliseconds;

struct SetupError;

struct Config {
  // The agent API's base address.
  std::string server;
  // The folder of the stored sign-in files.
  std::filesystem::path credentials_dir;
  // The agent folder: settings, names file, older-log and character-data files.
  std::filesystem::path config_dir;
  // Sent when signing in; asked for once, when the configuration is made.
  std::string device_name;
  // Replaces the processor address the server names (MORVISH_PROCESSOR).
  std::optional<std::string> processor;

  // The poll interval: folder rescan, live uploader when idle, activity watch.
  Duration poll{500};
  // How soon the game's folder is looked for again after none was found.
  Duration look_again{std::chrono::seconds(300)};
  // Between two checks of the sign-in with the server.
  Duration recheck{std::chrono::seconds(900)};
  // Whole-request limit of the sign-in, sign-in check and sign-out requests.
  Duration request_timeout{std::chrono::seconds(10)};
  // The live uploader's recent-write and stale windows.
  Duration recent_window{std::chrono::seconds(600)};
  Duration stale_window{std::chrono::seconds(3600)};
  // Between two archiving passes.
  Duration archive_interval{std::chrono::seconds(300)};
  // The older-log list's and upload's live window.
  Duration backfill_live_window{std::chrono::seconds(300)};
  // The character-data watcher's quiet time.
  Duration character_data_quiet{std::chrono::seconds(5)};
  // Between two reads of the logging addon's state.
  Duration addon_interval{std::chrono::seconds(30)};
  // Before retrying an automatic addon update that failed.
  Duration addon_retry{std::chrono::seconds(600)};

  // Opens the sign-in approval page.
  std::unique_ptr<login::Browser> browser;
  // The game-folder finder.
  std::function<wow_folder::Detected()> find;
  // Where every agent log line goes, one call per line. Called on the
  // service thread.
  std::function<void(std::string_view)> log = [](std::string_view) {};

  // Largest piece of an older log sent in one request.
  std::uint64_t backfill_piece = 8 * 1024 * 1024;
  // Which program the User-Agent names.
  http::Client client = http::Client::Tray;
  // Deadlines and waits follow its monotonic clock, stored times its system
  // clock. Must outlive the service.
  const clock::Clock* clock = &clock::real();

  // The configuration with the default timings; asks for the device name.
  static Config make(std::string_view server, std::filesystem::path credentials_dir, std::filesystem::path config_dir,
                     std::unique_ptr<login::Browser> browser, std::function<wow_folder::Detected()> find);

  // The folders of this computer, the system's browser and the finder.
  [[nodiscard]] static std::expected<Config, SetupError> for_this_computer(std::string_view server);
};

// Why the configuration can't be made: the sign-in folder, or the agent
// folder, is unavailable (shown as the carried error's own text), or the
// processor override (MORVISH_PROCESSOR) isn't an address.
struct SetupErrorKinds {
  struct Credentials {
    credentials::CredentialsError error;
    bool operator==(const Credentials&) const = default;
  };
  struct Settings {
    settings::SettingsError error;
    bool operator==(const Settings&) const = default;
  };
  // Not a processor address (credentials::is_processor_address); as given.
  struct Processor {
    std::string address;
    bool operator==(const Processor&) const = default;
  };
  bool operator==(const SetupErrorKinds&) const = default;
};

struct SetupError : SetupErrorKinds,
                    errors::OneOf<SetupErrorKinds::Credentials, SetupErrorKinds::Settings, SetupErrorKinds::Processor> {
  using OneOf::OneOf;

  std::string display() const;
  bool operator==(const SetupError&) const = default;
};

}  // namespace agent::service

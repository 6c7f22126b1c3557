/*
 * Builds the configuration the service thread starts with. make stores the given server, folders,
 * browser opener and folder finder, asks for the device name once, and keeps every timing at its
 * default. for_this_computer looks up the sign-in folder and the agent folder before calling make,
 * and returns the first lookup that fails as a SetupError. display gives the processor case its
 * own message, naming the quoted address and the MORVISH_PROCESSOR variable, and passes the other
 * two kinds to the carried error's own display.
 */
#include "service/config.h"

#include <fmt/format.h>

namespace agent::service {

Config Config::make(std::string_view server, std::filesystem::path credentials_dir, std::filesystem::path config_dir,
                    std::unique_ptr<login::Browser> browser, std::function<wow_folder::Detected()> find) {
  Config config;
  config.server = std::string(server);
  config.credentials_dir = std::move(credentials_dir);
  config.config_dir = std::move(config_dir);
  config.device_name = login::device_name();
  config.browser = std::move(browser);
  config.find = std::move(find);
  return config;
}

std::expected<Config, SetupError> Config::for_this_computer(std::string_view server) {
  auto credentials_dir = credentials::dir();
  // The sign-in folder is looked up before the agent folder, so when both are unavailable only the
  // Credentials error is returned.
  if (!credentials_dir) return std::unexpected(SetupError{SetupError::Credentials{credentials_dir.error()}});
  auto config_dir = settings::dir();
  if (!config_dir) return std::unexpected(SetupError{SetupError::Settings{config_dir.error()}});
  return make(server, std::move(*credentials_dir), std::move(*config_dir), std::make_unique<login::SystemBrowser>(),
              [] { return wow_folder::detect(); });
}

std::string SetupError::display() const {
  return std::visit(errors::Overloaded{
                        [](const Processor& e) {
                          return fmt::format(
                              "{} isn't a processor address (like http://127.0.0.1:4748): fix or unset "
                              "MORVISH_PROCESSOR",
                              credentials::quoted_address(e.address));
                        },
                        [](const auto& e) { return e.error.display(); },
                    },
                    kind());
}

}  // namespace agent::service

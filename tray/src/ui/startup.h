// The status-bar application's entry point: the start-up steps in their
// order, then the event loop, which ends the process itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logfile.h"
#include "platform/ui.h"
#include "service/config.h"

namespace tray::ui {

// The service's agent API when MORVISH_SERVER doesn't name another.
inline constexpr std::string_view built_in_server = "https://api.morvish.app";

// Runs the application, given main's argument count: 2 with any argument
// (it takes none: a usage line goes to standard error and nothing is made),
// 1 after a start-up failure, 0 when another copy runs. Once the loop runs it
// never returns: the process ends with the loop's code.
int main(int argc);

// A start-up failure: logged, written to standard error after
// "morvish-tray: ", and shown in a dialog.
void fail(platform::Ui& ui, const logfile::Log& log, const std::string& message);

// The variable's value, unchanged, when it is set, valid UTF-8 and holds a
// character that isn't white space.
std::optional<std::string> env_var(const char* name);

// The agent's configuration for this computer and the service address, with
// the processor override from MORVISH_PROCESSOR (refused when it is set to
// anything but blanks that isn't a processor address),
// the application as client, and agent log lines going into the application's
// log.
[[nodiscard]] std::expected<agent::service::Config, agent::service::SetupError> service_config(std::string_view server,
                                                                                               const logfile::Log& log);

// The running program's path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> executable();

// A run that leaves starting at login alone and doesn't update itself:
// MORVISH_CONFIG_DIR set and not empty, or an executable in a build folder.
bool development_run(const std::optional<std::filesystem::path>& executable);

// Whether the agent's folder can't be a folder: a file is in its way.
[[nodiscard]] std::optional<std::error_code> folder_blocked(const std::filesystem::path& folder);

}  // namespace tray::ui

// The code-signing tool, through a command runner: the running bundle's
// signing requirement, read once at start, and the code-signature test a new
// bundle must pass. Tests play the tool with recorded outputs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform.h"
#include "update/install.h"

namespace tray::update {

inline constexpr const char* codesign_program = "/usr/bin/codesign";

// Runs a program with its arguments and gives what it printed and its exit.
using CommandRunner = std::function<std::expected<agent::platform::RunResult, std::error_code>(
    const std::string& program, const std::vector<std::string>& args)>;

// The system's: the program itself, no shell.
CommandRunner system_runner();

// The running bundle's designated requirement when it names a Developer ID
// team; none otherwise, with the reason logged.
std::optional<std::string> signing_requirement(const std::filesystem::path& bundle, const CommandRunner& run,
                                               const std::function<void(const std::string&)>& log);

// "codesign --verify --strict --deep" of the bundle, against the requirement
// when there is one.
install::SignatureTest signature_test(CommandRunner run, std::optional<std::string> requirement);

}  // namespace tray::update

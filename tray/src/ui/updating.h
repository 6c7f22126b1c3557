// What the application's driving of self-update is given: its set-up at
// start (whether this copy updates itself, what an earlier update left, the
// preferences, the first check's time, the running copy's signing
// requirement), the starting of a new copy after an installation, and the
// agent's configuration made again after one failed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "logfile.h"
#include "service/config.h"
#include "ui/updates.h"
#include "update/codesign.h"
#include "update/conditions.h"

namespace tray::ui {

// Starts the new copy of the application in the bundle; the error says why
// it couldn't be started.
using Launcher = std::function<std::expected<void, std::string>(const std::filesystem::path& bundle)>;

// "/usr/bin/open -n <bundle>", left to run; a short thread waits for it.
Launcher open_new_copy();

// The agent's configuration made again, or why it can't be.
using MakeConfig = std::function<std::expected<agent::service::Config, std::string>()>;

// What self-update's set-up looks at.
struct UpdateSetUp {
  std::filesystem::path agent_folder;
  // The running program; none when its path can't be learned.
  std::optional<std::filesystem::path> executable;
  bool development = false;
  std::string_view key_text = update::PUBLIC_KEYS;
  update::CommandRunner run;  // the code-signing tool's runner
  const agent::clock::Clock* clock = &agent::clock::real();
};

// Self-update as this start finds it, with every step logged: removes what
// an earlier update left beside the bundle (unless in a development run),
// reads the preferences and settles an installation that was under way,
// says whether updates are on, and when they are, schedules the first check
// 60 s from now and reads the running copy's signing requirement.
Updates set_up_updates(const UpdateSetUp& in, const logfile::Log& log);

}  // namespace tray::ui

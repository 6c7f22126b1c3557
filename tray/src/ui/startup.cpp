#include "ui/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "api.h"
#include "credentials.h"
#include "errors.h"
#include "http.h"
#include "icons.h"
#include "instance.h"
#include "platform/loop.h"
#include "settings.h"
#include "start_at_login.h"
#include "state_file.h"
#include "text.h"
#include "ui/app.h"
#include "ui/backend.h"
#include "ui/termination.h"
#include "ui/updating.h"
#include "window/page.h"

namespace tray::ui {
namespace {

namespace fs = std::filesystem;

void to_stderr(const std::string& text) {
  std::string line = fmt::format("morvish-tray: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

logfile::Log open_log() {
  auto folder = logfile::dir();
  if (!folder) {
    to_stderr("no folder for the log file");
    return logfile::Log::discard();
  }
  auto log = logfile::Log::open_with(*folder, logfile::default_limit);
  if (!log) {
    to_stderr(fmt::format("can't open the log file: {}", log.error()));
    return logfile::Log::discard();
  }
  return std::move(*log);
}

// Step 9: starting at login, with the login item kept for later changes.
std::optional<start_at_login::LoginStatus> check_start_at_login(const std::expected<fs::path, std::error_code>& exe,
                                                                const fs::path& agent_folder, const logfile::Log& log,
                                                                std::unique_ptr<start_at_login::LoginItem>& item) {
  auto write = [&log](const std::string& text) { log.line(text); };
  if (!exe) {
    log.line(fmt::format("can't tell where Morvish is ({}): not starting at login",
                         agent::errors::system_text(exe.error())));
    return std::nullopt;
  }
  if (development_run(*exe)) {
    log.line("a development run: starting at login is left alone");
    return std::nullopt;
  }
  if (start_at_login::temporary_location(*exe)) {
    log.line(
        fmt::format("running from {} (the disk image, or a copy macOS made): starting at login is left alone "
                    "until Morvish is in Applications",
                    agent::text::path_text(*exe)));
    return start_at_login::LoginStatus{false, std::nullopt, true};
  }
  auto system = start_at_login::System::create(*exe);
  if (!system) {
    log.line(fmt::format("can't start at login: {}", system.error()));
    return start_at_login::LoginStatus{false, fmt::format("can't start Morvish at login: {}", system.error()), false};
  }
  item = std::make_unique<start_at_login::System>(std::move(*system));
  return start_at_login::at_start(*item, *exe, agent_folder, write);
}

// Step 11: the first-run welcome.
Welcome first_run(const fs::path& agent_folder, const std::string& server, const agent::service::Config& config,
                  const logfile::Log& log) {
  if (!window::welcome_due(agent_folder, [&log](const std::string& text) { log.line(text); })) return Welcome::NotDue;
  auto stored = agent::credentials::load_from(config.credentials_dir, server);
  bool signed_in = stored && stored->has_value();
  if (!signed_in) return Welcome::Open;
  auto settings = agent::settings::load_from(agent_folder);
  bool logs_known = settings && settings->logs_folder;
  if (!logs_known && config.find) logs_known = std::holds_alternative<agent::wow_folder::Found>(config.find());
  return logs_known ? Welcome::Skip : Welcome::Open;
}

}  // namespace

void fail(platform::Ui& ui, const logfile::Log& log, const std::string& message) {
  log.line(message);
  to_stderr(message);
  ui.show_message({platform::MessageLevel::Error, "Morvish", fmt::format("Morvish can't start: {}", message), {}, {}});
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!agent::text::is_valid_utf8(text) || agent::text::trim_white(text).empty()) return std::nullopt;
  return std::string(text);
}

std::expected<agent::service::Config, agent::service::SetupError> service_config(std::string_view server,
                                                                                 const logfile::Log& log) {
  auto config = agent::service::Config::for_this_computer(server);
  if (!config) return config;
  // Checked now: a processor that can't be reached would only show as
  // "Can't reach Morvish" on every upload. Blanks leave it unset; any other
  // value, bytes that aren't UTF-8 too, must be an address. Taken without
  // blanks and trailing '/', as the service address is.
  const char* processor = std::getenv("MORVISH_PROCESSOR");
  if (processor && !agent::text::trim_white(agent::text::lossy_utf8(processor)).empty()) {
    if (!agent::credentials::is_processor_address(processor)) {
      return std::unexpected(agent::service::SetupError{agent::service::SetupError::Processor{processor}});
    }
    config->processor = agent::api::normalize(processor);
  }
  config->client = agent::http::Client::Tray;
  config->log = [log](std::string_view text) { log.line(text); };
  return config;
}

std::expected<fs::path, std::error_code> executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

bool development_run(const std::optional<fs::path>& exe) {
  const char* config = std::getenv("MORVISH_CONFIG_DIR");
  if (config && *config) return true;
  return exe && start_at_login::in_build_output(*exe);
}

std::optional<std::error_code> folder_blocked(const fs::path& folder) {
  std::error_code error;
  auto status = fs::status(folder, error);
  if (error == std::errc::not_a_directory) return error;
  if (!error && fs::exists(status) && !fs::is_directory(status))
    return std::make_error_code(std::errc::not_a_directory);
  return std::nullopt;
}

int main(int argc) {
  // A write to a closed pipe (standard error read by a program that has
  // quit) fails with EPIPE instead of ending the process; what goes to
  // standard error is never more than a courtesy. Programs the application
  // starts get default handlers back.
  ::signal(SIGPIPE, SIG_IGN);
  // Before anything is opened or made: an argument is a mistake, or a
  // question the README answers.
  if (argc > 1) {
    constexpr std::string_view usage =
        "usage: morvish-tray (it takes no arguments: the environment variables it reads, such as "
        "MORVISH_CONFIG_DIR, are listed in its README)\n";
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  // Before any thread starts (the desktop's too), so that only the listener
  // takes them.
  block_termination_signals();

  // 1-3: the log, the first line, the crash hook.
  logfile::Log log = open_log();
  log.line(fmt::format("Morvish {} starting (process {})", agent::http::version, ::getpid()));
  install_crash_hook(log);

  // The desktop, or none.
  Backend backend = make_backend(log);
  platform::Ui& ui = *backend.ui;
  if (backend.error) {
    fail(ui, log, fmt::format("can't set up: {}", *backend.error));
    return 1;
  }

  // 4: the agent's folder.
  auto folder = agent::settings::dir();
  if (!folder) {
    fail(ui, log, fmt::format("no settings folder: {}", folder.error()));
    return 1;
  }
  if (auto blocked = folder_blocked(*folder)) {
    // Nothing could be saved there: not the sign-in, the settings or the lock.
    fail(ui, log,
         fmt::format("no settings folder: {}",
                     agent::settings::SettingsError(agent::settings::SettingsError::Io{*folder, *blocked})));
    return 1;
  }

  // 5: the single-instance lock.
  std::optional<agent::platform::FileLock> lock;
  auto acquired = instance::acquire(*folder);
  if (!acquired) {
    log.line(fmt::format("couldn't take the single-instance lock ({}): carrying on", acquired.error()));
  } else if (std::holds_alternative<instance::HeldElsewhere>(*acquired)) {
    log.line("already running: this one exits");
    ui.show_message({platform::MessageLevel::Info,
                     "Morvish",
                     "Morvish is already running: look for its icon in the menu bar.",
                     {},
                     {}});
    return 0;
  } else {
    lock = std::move(std::get<agent::platform::FileLock>(*acquired));
  }
  // The temporary copies of state files that a process killed between
  // writing and renaming left behind: one may hold a token signed out since.
  agent::state_file::remove_leftovers(*folder);

  // 6-8: the service address and the agent's configuration.
  std::string server = env_var("MORVISH_SERVER").value_or(std::string(built_in_server));
  auto config = service_config(server, log);
  if (!config) {
    fail(ui, log, fmt::format("can't set up: {}", config.error()));
    return 1;
  }
  log.line(fmt::format("{}; server {}; settings in {}", config->client.user_agent(), agent::http::shown_address(server),
                       agent::text::path_text(*folder)));

  // 9-11: starting at login, self-update, the first-run welcome.
  std::unique_ptr<start_at_login::LoginItem> login_item;
  const auto exe = executable();
  auto login = check_start_at_login(exe, *folder, log, login_item);
  const std::optional<fs::path> program = exe ? std::optional<fs::path>(*exe) : std::nullopt;
  Updates updates = set_up_updates(
      {*folder, program, development_run(program), update::PUBLIC_KEYS, update::system_runner(), &agent::clock::real()},
      log);
  Welcome welcome = first_run(*folder, server, *config, log);

  // 12: the icons.
  std::vector<platform::IconImage> images;
  for (std::size_t n = 0; n < icons::count; ++n) {
    auto rgba = icons::rgba(n);
    if (!rgba) {
      fail(ui, log, rgba.error().display());
      return 1;
    }
    auto image = ui.make_icon(std::move(rgba->pixels), rgba->width, rgba->height);
    if (!image) {
      fail(ui, log, image.error());
      return 1;
    }
    images.push_back(std::move(*image));
  }

  // 13: the loop.
  platform::EventLoop<UserEvent> loop(ui);
  ui.attach(loop.link());
  ui.set_accessory_app();
  auto dialog_open = std::make_shared<std::atomic<bool>>(false);
  listen_for_menu_clicks(ui, loop.proxy(), dialog_open);
  listen_for_termination(loop.proxy(), log);

  AppParts parts;
  parts.ui = &ui;
  parts.proxy = loop.proxy();
  parts.config = std::move(*config);
  parts.start_service = agent_service();
  parts.server = server;
  parts.settings_dir = *folder;
  parts.icons = std::move(images);
  parts.log = log;
  parts.dialog_open = dialog_open;
  parts.lock = std::move(lock);
  parts.login_item = std::move(login_item);
  parts.login = std::move(login);
  parts.updates = std::move(updates);
  parts.welcome = welcome;
  App app(std::move(parts));

  if (backend.headless) backend.headless->start_following();
  int code = loop.run([&app](auto&& event, platform::ControlFlow& flow) { handle(app, event, flow); });
  // Threads may still run (a service that didn't stop in time): the process
  // ends here, without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace tray::ui

#include "start_at_login.h"

#include <memory>

#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "state_file.h"
#include "text.h"

namespace tray::start_at_login {
namespace {

constexpr std::string_view cannot_read_program = "a program that can't be read";

std::string io_text(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("{}: {}", agent::text::path_text(path), agent::errors::system_text(error));
}

// The file's bytes, or none when it can't be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  return agent::state_file::read_file(path).value_or(std::nullopt);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Writes the file whole: a temporary file beside it, flushed, then renamed over it.
[[nodiscard]] std::expected<void, Failed> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = path;
  temp += fmt::format(".{}.tmp", ::getpid());
  if (auto written = agent::state_file::write_atomic(path, bytes, 0644, temp); !written) {
    return std::unexpected(Failed{io_text(path, written.error())});
  }
  return {};
}

bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return agent::paths::same(ca, cb);
  return agent::paths::same(a, b);
}

}  // namespace

// ---- the launch agent file -------------------------------------------------------

std::string launch_agent_text(const std::filesystem::path& executable) {
  std::string id = xml_escape(bundle_id);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{0}</string>\n"
      "  <key>AssociatedBundleIdentifiers</key>\n"
      "  <array>\n"
      "    <string>{0}</string>\n"
      "  </array>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{1}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n",
      id, xml_escape(executable.native()));
}

std::optional<std::filesystem::path> program_in_launch_agent(std::string_view text) {
  auto key = text.find("<key>ProgramArguments</key>");
  if (key == std::string_view::npos) return std::nullopt;
  auto open = text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  auto start = open + std::string_view("<string>").size();
  auto close = text.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(start, close - start));
  replace_all(value, "&lt;", "<");
  replace_all(value, "&gt;", ">");
  replace_all(value, "&quot;", "\"");
  replace_all(value, "&apos;", "'");
  replace_all(value, "&amp;", "&");
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

bool launch_agent_names_app(std::string_view text) {
  auto key = text.find("<key>AssociatedBundleIdentifiers</key>");
  if (key == std::string_view::npos) return false;
  auto open = text.find("<array>", key);
  if (open == std::string_view::npos) return false;
  auto close = text.find("</array>", open);
  if (close == std::string_view::npos) return false;
  std::string wanted = fmt::format("<string>{}</string>", bundle_id);
  return text.substr(open, close - open).find(wanted) != std::string_view::npos;
}

// ---- System --------------------------------------------------------------------

std::expected<System, Failed> System::create(const std::filesystem::path& executable) {
  return create(executable, [] { return agent::platform::home_dir(); });
}

std::expected<System, Failed> System::create(const std::filesystem::path& executable, HomeFinder home) {
  const std::string& native = executable.native();
  if (!agent::text::is_valid_utf8(native))
    return std::unexpected(Failed{fmt::format("{} isn't valid Unicode", agent::text::path_text(executable))});
  // The property list can't carry these as the launch facility writes it.
  if (native.find_first_of("&<>") != std::string::npos)
    return std::unexpected(
        Failed{fmt::format("Morvish can't start at login from a folder whose name has &, < or > in it ({})", native)});
  return System(executable, std::move(home));
}

std::expected<std::filesystem::path, Failed> System::plist_path() const {
  auto home = home_();
  if (!home) return std::unexpected(Failed{"no home folder to find Library/LaunchAgents in"});
  return *home / "Library" / "LaunchAgents" / fmt::format("{}.plist", bundle_id);
}

std::expected<bool, Failed> System::is_enabled() const {
  auto path = plist_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  bool exists = std::filesystem::exists(*path, ec);
  if (ec) return std::unexpected(Failed{io_text(*path, ec)});
  return exists;
}

std::optional<std::filesystem::path> System::registered() const {
  auto path = plist_path();
  if (!path) return std::nullopt;
  auto text = read_text(*path);
  if (!text) return std::nullopt;
  return program_in_launch_agent(*text);
}

std::expected<void, Failed> System::enable() {
  auto path = plist_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(Failed{io_text(path->parent_path(), ec)});
  return write_whole(*path, launch_agent_text(executable_));
}

std::expected<void, Failed> System::disable() {
  auto path = plist_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(Failed{io_text(*path, ec)});
  return {};
}

bool System::outdated() const {
  auto path = plist_path();
  if (!path) return false;
  auto text = read_text(*path);
  if (!text) return false;
  return !launch_agent_names_app(*text);
}

// ---- status, set, at_start ------------------------------------------------------

LoginStatus status(const LoginItem& item, std::optional<std::string> problem, const LogLine& log) {
  auto enabled = item.is_enabled();
  if (enabled) return LoginStatus{*enabled, std::move(problem), false};
  log(fmt::format("can't tell whether Morvish starts at login: {}", enabled.error().text));
  if (!problem) problem = fmt::format("can't read starting at login: {}", enabled.error().text);
  return LoginStatus{false, std::move(problem), false};
}

LoginStatus set(LoginItem& item, bool on, const LogLine& log) {
  std::optional<std::string> problem;
  auto done = on ? item.enable() : item.disable();
  if (done) {
    log(on ? "starting at login turned on" : "starting at login turned off");
  } else {
    problem = fmt::format("couldn't {} starting at login: {}", on ? "turn on" : "turn off", done.error().text);
    log(*problem);
  }
  return status(item, std::move(problem), log);
}

FirstRunMark settings_mark(const std::filesystem::path& agent_folder) {
  // The settings as read, so that the save changes this one field and keeps the rest.
  auto loaded = std::make_shared<agent::settings::Settings>();
  return FirstRunMark{[agent_folder, loaded]() -> std::expected<bool, std::string> {
                        auto settings = agent::settings::load_from(agent_folder);
                        if (!settings) return std::unexpected(settings.error().display());
                        *loaded = std::move(*settings);
                        return loaded->start_at_login_applied;
                      },
                      [agent_folder, loaded]() -> std::expected<void, std::string> {
                        loaded->start_at_login_applied = true;
                        auto saved = agent::settings::save_in(agent_folder, *loaded);
                        if (!saved) return std::unexpected(saved.error().display());
                        return {};
                      }};
}

LoginStatus at_start(LoginItem& item, const std::filesystem::path& executable,
                     const std::filesystem::path& agent_folder, const LogLine& log) {
  return at_start(item, executable, settings_mark(agent_folder), log);
}

LoginStatus at_start(LoginItem& item, const std::filesystem::path& executable, const FirstRunMark& mark,
                     const LogLine& log) {
  std::optional<std::string> problem;

  auto applied = mark.applied();
  if (!applied) {
    log(fmt::format("can't read the settings ({}): starting at login is left as it is", applied.error()));
    problem = applied.error();
  } else if (!*applied) {
    // The mark is saved before anything is turned on, so a first run whose
    // entry failed is not tried again at later starts.
    auto saved = mark.save_applied();
    if (!saved) {
      log(fmt::format("can't save the settings ({}): starting at login is left as it is", saved.error()));
      problem = saved.error();
    } else if (auto enabled = item.enable()) {
      log("starting at login turned on (the first run's default)");
      return status(item, std::move(problem), log);
    } else {
      problem = fmt::format("couldn't turn on starting at login: {}", enabled.error().text);
      log(*problem);
    }
  }

  auto exists = item.is_enabled();
  if (!exists || !*exists) return status(item, std::move(problem), log);

  auto registered = item.registered();
  if (registered && same_program(*registered, executable)) {
    if (item.outdated()) {
      if (auto written = item.enable()) {
        log("starting at login's entry written again, naming the app (an older Morvish wrote it)");
      } else {
        log(fmt::format("starting at login's entry, written by an older Morvish, couldn't be written again: {}",
                        written.error().text));
        problem = fmt::format("couldn't turn on starting at login: {}", written.error().text);
      }
    }
    return status(item, std::move(problem), log);
  }

  // The entry names a moved or lost copy of the application.
  std::string before = registered ? agent::text::path_text(*registered) : std::string(cannot_read_program);
  std::string now = agent::text::path_text(executable);
  if (auto written = item.enable()) {
    log(fmt::format("starting at login now starts {} (it started {})", now, before));
  } else {
    log(fmt::format("starting at login starts {}, and couldn't be changed to {}: {}", before, now,
                    written.error().text));
    problem = fmt::format("couldn't turn on starting at login: {}", written.error().text);
  }
  return status(item, std::move(problem), log);
}

// ---- where the program runs from ----------------------------------------------------

bool in_build_output(const std::filesystem::path& executable) {
  // The standard cache-directory tag's signature line, and CMake's own cache
  // file: only build output folders hold either.
  constexpr std::string_view signature = "Signature: 8a477f597d28d172789f06886806bc55";
  auto folder = executable.parent_path();
  while (!folder.empty()) {
    if (auto tag = read_text(folder / "CACHEDIR.TAG"); tag && tag->find(signature) != std::string::npos) return true;
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec)) return true;
    auto parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return false;
}

bool temporary_location(const std::filesystem::path& executable) {
  auto parts = agent::paths::components(executable);
  if (parts.size() >= 2 && parts[0] == "/" && parts[1] == "Volumes") return true;
  for (const auto& part : parts)
    if (part == "AppTranslocation") return true;
  return false;
}

}  // namespace tray::start_at_login

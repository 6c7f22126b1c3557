/*
 * Keeps an autostart desktop entry for the running executable in the user's autostart folder, and
 * reconciles that entry at each start. System finds the entry's path on every call, from
 * XDG_CONFIG_HOME or the home finder. It writes the entry whole, with the executable quoted into
 * Exec and a version mark, and reads it back with a small parser of the [Desktop Entry] group.
 * status, set and at_start drive any LoginItem. at_start reads the first-run mark, turns the entry
 * on once, then rewrites an entry that names another program or carries an older mark; every path
 * ends by rereading the entry into a LoginStatus.
 */
#include "start_at_login.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"
#include "http.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "state_file.h"
#include "text.h"
#include "update/version.h"

namespace tray::start_at_login {
namespace {

// Named as the program the entry used to start when registered() yields none, so at_start's log
// line still names something.
constexpr std::string_view cannot_read_program = "a program that can't be read";

// Gives "path: message", with the path as text and the system error's message.
std::string io_text(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("{}: {}", agent::text::path_text(path), agent::errors::system_text(error));
}

// The file's bytes, or none when it can't be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // A failed read and a missing file both become none here, so callers can't tell them apart.
  return agent::state_file::read_file(path).value_or(std::nullopt);
}

// A string value as a desktop entry writes it: backslash and the line breaks
// and tab escaped.
std::string entry_string(std::string_view text) {
  // Only these four characters change; every other byte, non-ASCII included, is copied as is. A
  // backslash that exec_argument added becomes two, so \$ is stored as \\$ and entry_value turns
  // it back into \$.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The program as one quoted argument of Exec: ", `, $ and \ escaped with a
// backslash inside the quotes, and % doubled so it is no field code.
std::string exec_argument(std::string_view program) {
  // Example: /opt/a$b becomes "/opt/a\$b" with the quotes, and a folder named 50% becomes 50%%.
  std::string out = "\"";
  for (char c : program) {
    // The backslash goes in before the character it guards; program_in_entry drops it again when
    // reading back.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The value of a key of the [Desktop Entry] group with the string escapes
// undone; none when the group or the key is missing.
std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  // Only lines after a [Desktop Entry] header count; any other header turns matching off until the
  // next [Desktop Entry].
  bool in_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    // Comment lines and lines without "=" are skipped, inside the group as outside.
    if (!in_group || line.starts_with('#')) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Spaces before and after the "=" are dropped, so "Exec = x" reads as key Exec with value x.
    std::string_view name = line.substr(0, equals);
    while (name.ends_with(' ')) name.remove_suffix(1);
    // The first matching line wins and the function returns; a later repeat of the key is never
    // looked at.
    if (name != key) continue;
    std::string_view raw = line.substr(equals + 1);
    while (raw.starts_with(' ')) raw.remove_prefix(1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A lone backslash at the very end of the value is kept as is.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value.push_back(raw[i]);
        continue;
      }
      // Example: a raw a\sb gives "a b", and a raw x\\$y (as entry_string wrote it) gives x\$y.
      switch (raw[++i]) {
        case 's': value.push_back(' '); break;
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        case 'r': value.push_back('\r'); break;
        case '\\': value.push_back('\\'); break;
        // Not a string escape: left for the Exec quoting to read.
        default: value.push_back('\\'); value.push_back(raw[i]);
      }
    }
    return value;
  }
  return std::nullopt;
}

// Writes the file whole: a temporary file beside it, flushed, then renamed over it.
[[nodiscard]] std::expected<void, Failed> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = path;
  // The pid makes the temporary name unique to this process, e.g.
  // app.morvish.Morvish.desktop.4242.tmp beside the entry.
  temp += fmt::format(".{}.tmp", ::getpid());
  // A failure names the entry's path, not the temporary file's.
  if (auto written = agent::state_file::write_atomic(path, bytes, 0644, temp); !written) {
    return std::unexpected(Failed{io_text(path, written.error())});
  }
  return {};
}

bool same_program(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  // Resolving links and "." or ".." lets a symlink to the executable count as the same program.
  // When either path can't be resolved, for example because the entry names a deleted copy, the
  // paths are compared as given.
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  if (!ea && !eb) return agent::paths::same(ca, cb);
  return agent::paths::same(a, b);
}

}  // namespace

// ---- the autostart entry ------------------------------------------------------------

std::optional<std::filesystem::path> autostart_folder(const char* config_home,
                                                      const std::optional<std::filesystem::path>& home) {
  // None means neither XDG_CONFIG_HOME nor a home folder gave a base, and every System operation
  // then fails or reads as absent.
  auto config = agent::platform::base_dir(config_home, home, ".config");
  if (!config) return std::nullopt;
  return *config / "autostart";
}

// Exec goes through exec_argument and then entry_string, so reading it back takes entry_value's
// unescaping and then program_in_entry's unquoting, in the reverse order. Writing Hidden=false and
// X-GNOME-Autostart-enabled=true means an entry the desktop had switched off is turned back on.
std::string autostart_entry_text(const std::filesystem::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Morvish\n"
      "Exec={}\n"
      "X-GNOME-Autostart-enabled=true\n"
      "Hidden=false\n"
      "{}={}\n",
      entry_string(exec_argument(executable.native())), version_key, entry_string(agent::http::version));
}

std::optional<std::filesystem::path> program_in_entry(std::string_view text) {
  // Leading spaces of the Exec value are skipped before the first argument is taken.
  auto exec = entry_value(text, "Exec");
  if (!exec) return std::nullopt;
  std::string_view rest = *exec;
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  // The first argument: quoted, with its backslash escapes undone, or up to
  // the first space.
  std::string argument;
  if (rest.starts_with('"')) {
    constexpr std::string_view escaped = "\"`$\\";
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash escapes only ", `, $ or \; before any other character it stays in the program.
      if (rest[i] == '\\' && i + 1 < rest.size() && escaped.find(rest[i + 1]) != std::string_view::npos) ++i;
      argument.push_back(rest[i]);
    }
    if (i == rest.size()) return std::nullopt;  // the quote isn't closed
  } else {
    // Unquoted: the program ends at the first space, or is the whole rest when there is none.
    argument = rest.substr(0, rest.find(' '));
  }
  // "%%" is a literal "%".
  std::string program;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    program.push_back(argument[i]);
    // Runs after unquoting, the reverse of exec_argument doubling % before quoting: 50%% gives
    // 50%, and a single % is kept.
    if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
  }
  // An Exec of just "" yields no program.
  if (program.empty()) return std::nullopt;
  return std::filesystem::path(program);
}

bool written_by_older_version(std::string_view text) {
  // When this build's own version doesn't parse, no entry counts as older, so outdated() never
  // asks for a rewrite.
  auto running = update::parse_version(agent::http::version);
  if (!running) return false;
  auto mark = entry_value(text, version_key);
  // An entry with no mark, or with a mark that doesn't parse, counts as older and gets rewritten;
  // an equal or newer mark does not.
  if (!mark) return true;
  auto written = update::parse_version(*mark);
  return !written || update::compare_release(*written, *running) < 0;
}

bool switched_off_in_entry(std::string_view text) {
  // A missing key compares unequal, so an entry with neither key counts as on. Values must match
  // exactly: Hidden=True is not off.
  return entry_value(text, "Hidden") == "true" || entry_value(text, "X-GNOME-Autostart-enabled") == "false";
}

// ---- System --------------------------------------------------------------------

std::expected<System, Failed> System::create(const std::filesystem::path& executable) {
  // The default home finder asks the platform again each time entry_path runs.
  return create(executable, [] { return agent::platform::home_dir(); });
}

std::expected<System, Failed> System::create(const std::filesystem::path& executable, HomeFinder home) {
  // The checks look at the raw native bytes in order (UTF-8, then %, then control characters), and
  // the first one that fails is returned.
  const std::string& native = executable.native();
  if (!agent::text::is_valid_utf8(native))
    return std::unexpected(Failed{fmt::format("{} isn't valid Unicode", agent::text::path_text(executable))});
  // The entry writes "%" as "%%", as the format asks, but GLib's launcher
  // looks for the program without undoing it, and starts nothing.
  if (native.find('%') != std::string::npos)
    return std::unexpected(
        Failed{fmt::format("Morvish can't start at login from a folder whose name has % in it ({})", native)});
  // A desktop entry's values hold no control characters: only a tab and the
  // line breaks have escapes.
  auto control = [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f; };
  // Tab, newline and CR pass because entry_string escapes them; other bytes below 0x20 and 0x7f
  // have no escape.
  if (std::any_of(native.begin(), native.end(), control))
    return std::unexpected(Failed{fmt::format(
        "Morvish can't start at login from a folder whose name has a control character in it ({})", native)});
  return System(executable, std::move(home));
}

std::expected<std::filesystem::path, Failed> System::entry_path() const {
  // getenv and the home finder are consulted on every call, so a changed environment takes effect
  // without a new System.
  auto folder = autostart_folder(std::getenv("XDG_CONFIG_HOME"), home_());
  if (!folder) return std::unexpected(Failed{"no home folder to find .config/autostart in"});
  // The file is named after the bundle id: app.morvish.Morvish.desktop.
  return *folder / fmt::format("{}.desktop", bundle_id);
}

std::expected<bool, Failed> System::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  bool exists = std::filesystem::exists(*path, ec);
  // An error from exists, such as a folder that can't be searched, is a failure; a plain missing
  // file is false.
  if (ec) return std::unexpected(Failed{io_text(*path, ec)});
  // An entry the desktop's settings switched off starts nothing; one that
  // can't be read is there all the same.
  if (auto text = exists ? read_text(*path) : std::nullopt) return !switched_off_in_entry(*text);
  // Reached when the entry is missing (false) or exists but couldn't be read (true).
  return exists;
}

std::optional<std::filesystem::path> System::registered() const {
  auto path = entry_path();
  if (!path) return std::nullopt;
  // Every failure gives none, from no home folder through an unreadable file to an Exec without a
  // program.
  auto text = read_text(*path);
  if (!text) return std::nullopt;
  return program_in_entry(*text);
}

std::expected<void, Failed> System::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // The autostart folder may not exist yet; create_directories also succeeds when it does.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(Failed{io_text(path->parent_path(), ec)});
  // The existing entry is overwritten whole, so a switched-off or older entry is replaced, not
  // edited.
  return write_whole(*path, autostart_entry_text(executable_));
}

std::expected<void, Failed> System::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // std::filesystem::remove reports no error for a missing file, so disabling an absent entry
  // succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(Failed{io_text(*path, ec)});
  return {};
}

bool System::outdated() const {
  auto path = entry_path();
  // Failing to find or read the entry means not outdated, so at_start doesn't rewrite an entry it
  // can't see.
  if (!path) return false;
  auto text = read_text(*path);
  if (!text) return false;
  return written_by_older_version(*text);
}

// ---- status, set, at_start ------------------------------------------------------

LoginStatus status(const LoginItem& item, std::optional<std::string> problem, const LogLine& log) {
  // The entry is reread here, so the status's on reflects the file after any change, not what was
  // asked.
  auto enabled = item.is_enabled();
  if (enabled) return LoginStatus{*enabled, std::move(problem), false};
  log(fmt::format("can't tell whether Morvish starts at login: {}", enabled.error().text));
  // A problem from the caller is kept; the read failure only fills an empty slot.
  if (!problem) problem = fmt::format("can't read starting at login: {}", enabled.error().text);
  // The third field is always false from this function.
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
  // The final status rereads the entry, so a failed change shows whatever the entry now holds,
  // along with the problem.
  return status(item, std::move(problem), log);
}

FirstRunMark settings_mark(const std::filesystem::path& agent_folder) {
  // The settings as read, so that the save changes this one field and keeps the rest.
  auto loaded = std::make_shared<agent::settings::Settings>();
  return FirstRunMark{[agent_folder, loaded]() -> std::expected<bool, std::string> {
                        auto settings = agent::settings::load_from(agent_folder);
                        if (!settings) return std::unexpected(settings.error().display());
                        *loaded = std::move(*settings);
                        // The mark as stored: false on a first run.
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

  // A failure to read the settings skips the first-run step and goes on to check the existing
  // entry, with the error text as the problem.
  auto applied = mark.applied();
  if (!applied) {
    log(fmt::format("can't read the settings ({}): starting at login is left as it is", applied.error()));
    problem = applied.error();
  } else if (!*applied) {
    // The mark is saved before anything is turned on, so a first run whose
    // entry failed is not tried again at later starts.
    auto saved = mark.save_applied();
    // A failed save leaves the entry untouched and falls through to the checks below.
    if (!saved) {
      log(fmt::format("can't save the settings ({}): starting at login is left as it is", saved.error()));
      problem = saved.error();
    } else if (auto enabled = item.enable()) {
      log("starting at login turned on (the first run's default)");
      return status(item, std::move(problem), log);
    } else {
      // Falls through so that an entry already there is still checked below.
      problem = fmt::format("couldn't turn on starting at login: {}", enabled.error().text);
      log(*problem);
    }
  }

  auto exists = item.is_enabled();
  // Nothing is rewritten when is_enabled fails or reads off (missing, or switched off by the
  // desktop); only an entry that is on gets repaired.
  if (!exists || !*exists) return status(item, std::move(problem), log);

  auto registered = item.registered();
  // The same program after resolving links: only an older version mark can still call for a
  // rewrite.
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
  // Example log line: "starting at login now starts /new/Morvish (it started /old/Morvish)".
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
  // Starts at the executable's folder and climbs toward the root, so a binary deep inside a build
  // tree still matches.
  auto folder = executable.parent_path();
  while (!folder.empty()) {
    // The tag counts only when it holds the signature line; a tag that can't be read is passed
    // over.
    if (auto tag = read_text(folder / "CACHEDIR.TAG"); tag && tag->find(signature) != std::string::npos) return true;
    std::error_code ec;
    // An error from is_regular_file reads as no cache file.
    if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec)) return true;
    auto parent = folder.parent_path();
    // At the root, parent_path returns the same path and ends the walk; a relative path ends when
    // parent_path becomes empty.
    if (parent == folder) break;
    folder = parent;
  }
  return false;
}

bool temporary_location(const std::filesystem::path& executable) {
  auto parts = agent::paths::components(executable);
  // Only a path whose first two parts are "/" and "Volumes" counts as a disk image.
  if (parts.size() >= 2 && parts[0] == "/" && parts[1] == "Volumes") return true;
  for (const auto& part : parts)
    if (part == "AppTranslocation") return true;
  return false;
}

}  // namespace tray::start_at_login

/*
 * Chooses the backend from environment variables and builds it. backend_env reads the variables,
 * choose_backend turns them into a kind or an error, and make_backend builds either the desktop
 * backend, loaded from a module beside the program, or a headless one. Any failure still yields a
 * working headless backend that carries the error text, so start-up can report the error through
 * the same Ui interface.
 */
#include "ui/backend.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "ui/startup.h"
#ifdef MORVISH_WITH_GTK
#include <dlfcn.h>

#include "errors.h"
#include "icons.h"
#include "platform/gtk_module.h"
#include "text.h"
#endif

namespace tray::ui {
namespace {

// True only when the variable exists and isn't empty, so a variable set to "" counts as unset.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The fallback whenever choosing or building fails: a headless backend with default options, with
// headless pointing at the object the unique_ptr owns and the reason kept in error.
Backend plain_headless(std::string error) {
  auto ui = std::make_unique<platform::Headless>();
  auto* headless = ui.get();
  return Backend{std::move(ui), headless, std::move(error)};
}

#ifdef MORVISH_WITH_GTK
// Loads the desktop module from the program's own folder (never from a
// search path) and opens the desktop with it, telling it where its web
// window's module is, beside it. The module stays loaded for the life of
// the process: the backend's code is in it.
platform::OpenedUi open_gtk(platform::Gtk::Options options) {
  const auto program = executable();
  if (!program) {
    return std::unexpected(fmt::format("can't tell where Morvish is to load its desktop part: {}",
                                       agent::errors::system_text(program.error())));
  }
  const std::filesystem::path module = program->parent_path() / platform::gtk_module_name;
  options.web_module = program->parent_path() / platform::web_module_name;
  // RTLD_NOW resolves every symbol at load, so a module with missing symbols fails here with
  // dlerror's text rather than later; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("can't load Morvish's desktop part {} ({}): reinstall Morvish",
                                       agent::text::path_text(module), why ? why : "unknown error"));
  }
  // A library that loads but lacks the entry point by this name is reported as not the desktop
  // part.
  auto open = reinterpret_cast<platform::GtkModuleOpen>(::dlsym(handle, platform::gtk_module_open));
  if (!open) {
    return std::unexpected(
        fmt::format("{} isn't Morvish's desktop part: Quit and reinstall Morvish", agent::text::path_text(module)));
  }
  // Starts as an error so that, if the module's open function leaves it unset, the caller still
  // gets a reason instead of an empty result.
  platform::OpenedUi opened = std::unexpected(std::string("the desktop part opened nothing"));
  open(options, opened);
  return opened;
}
#endif

}  // namespace

BackendEnv backend_env() {
  BackendEnv env;
  env.ui = env_var("MORVISH_UI");
  env.display = set("DISPLAY") || set("WAYLAND_DISPLAY");
  env.headless_files =
      set("MORVISH_HEADLESS_ANSWERS") || set("MORVISH_HEADLESS_CLICKS") || set("MORVISH_HEADLESS_PAGE");
#ifdef MORVISH_WITH_GTK
  env.gtk_built = true;
#endif
  return env;
}

std::expected<BackendKind, std::string> choose_backend(const BackendEnv& env) {
  if (env.ui) {
    // "headless" is honoured even in a build with the desktop backend.
    if (*env.ui == "headless") return BackendKind::Headless;
    if (*env.ui != "gtk")
      return std::unexpected(fmt::format("MORVISH_UI is \"{}\": it takes gtk or headless", *env.ui));
    if (!env.gtk_built) return std::unexpected(std::string("this build has no desktop backend (MORVISH_UI is gtk)"));
    return BackendKind::Gtk;
  }
  // Without MORVISH_UI the desktop needs all three; for example DISPLAY set together with
  // MORVISH_HEADLESS_CLICKS gives Headless.
  return env.gtk_built && env.display && !env.headless_files ? BackendKind::Gtk : BackendKind::Headless;
}

Backend make_backend([[maybe_unused]] const logfile::Log& log) {
  auto kind = choose_backend(backend_env());
  // An unknown MORVISH_UI, or "gtk" in a build without it, still gives a headless backend,
  // carrying the message for start-up to show.
  if (!kind) return plain_headless(kind.error());
#ifdef MORVISH_WITH_GTK
  if (*kind == BackendKind::Gtk) {
    platform::Gtk::Options options;
    // The lambda captures log by value, so the desktop's log lines don't depend on this function's
    // reference.
    options.log = [log](const std::string& line) { log.line(line); };
    // Morvish's own icon, the status-bar item's at rest, for its windows.
    if (auto icon = icons::rgba(0))
      options.window_icon = platform::IconImage{std::move(icon->pixels), icon->width, icon->height};
    auto gtk = open_gtk(std::move(options));
    if (!gtk) return plain_headless(gtk.error());
    // headless stays null here: only the headless backend hands out that extra handle.
    return Backend{std::move(*gtk), nullptr, std::nullopt};
  }
#endif
  auto options = platform::Headless::options_from_environment();
  // When the headless options can't be read from the environment, the result is a default headless
  // backend with that error.
  if (!options) return plain_headless(options.error());
  auto ui = std::make_unique<platform::Headless>(std::move(*options));
  auto* headless = ui.get();
  return Backend{std::move(ui), headless, std::nullopt};
}

}  // namespace tray::ui

#include "ui/backend.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ui/startup.h"
#ifdef MORVISH_WITH_GTK
#include "platform/gtk.h"
#endif

namespace tray::ui {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

Backend plain_headless(std::string error) {
  auto ui = std::make_unique<platform::Headless>();
  auto* headless = ui.get();
  return Backend{std::move(ui), headless, std::move(error)};
}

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
    if (*env.ui == "headless") return BackendKind::Headless;
    if (*env.ui != "gtk")
      return std::unexpected(fmt::format("MORVISH_UI is \"{}\": it takes gtk or headless", *env.ui));
    if (!env.gtk_built) return std::unexpected(std::string("this build has no desktop backend (MORVISH_UI is gtk)"));
    return BackendKind::Gtk;
  }
  return env.gtk_built && env.display && !env.headless_files ? BackendKind::Gtk : BackendKind::Headless;
}

Backend make_backend([[maybe_unused]] const logfile::Log& log) {
  auto kind = choose_backend(backend_env());
  if (!kind) return plain_headless(kind.error());
#ifdef MORVISH_WITH_GTK
  if (*kind == BackendKind::Gtk) {
    platform::Gtk::Options options;
    options.log = [log](const std::string& line) { log.line(line); };
    auto gtk = platform::Gtk::open(std::move(options));
    if (!gtk) return plain_headless(gtk.error());
    return Backend{std::move(*gtk), nullptr, std::nullopt};
  }
#endif
  auto options = platform::Headless::options_from_environment();
  if (!options) return plain_headless(options.error());
  auto ui = std::make_unique<platform::Headless>(std::move(*options));
  auto* headless = ui.get();
  return Backend{std::move(ui), headless, std::nullopt};
}

}  // namespace tray::ui

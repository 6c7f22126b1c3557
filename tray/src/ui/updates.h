// The self-update set-up and state the application keeps: the keys, the
// preferences, the phase an update is in, and why updates are off, if they
// are, for the menu, the log and the support zip.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.h"
#include "platform/loop.h"
#include "update/check.h"
#include "update/prefs.h"
#include "update/state.h"

namespace tray::ui {

struct Updates {
  struct Idle {};
  struct Checking {};
  struct Downloading {
    std::string version;
  };
  struct Failed {
    std::string text;
  };
  // A downloaded, verified package waiting to be installed.
  struct Ready {
    update::Verified verified;
  };
  struct Installing {
    std::string version;
  };
  using Phase = std::variant<Idle, Checking, Downloading, Failed, Ready, Installing>;

  std::string platform = "macos-x86_64";
  std::string format = "app";
  std::string version;
  std::vector<std::string> keys;
  update::Prefs prefs;
  Phase phase = Idle{};
  std::optional<platform::Instant> next_check;
  std::optional<agent::clock::System::time_point> last_check;
  // Why this copy doesn't update itself; none when it does.
  std::optional<update::Unavailable> unavailable;
  std::optional<std::filesystem::path> bundle;
  std::optional<std::string> requirement;  // the running copy's Developer ID requirement
  std::optional<std::string> updated_to;   // the version this start updated to
};

// Why updates are off, the first that holds: a development run (or an
// executable path that can't be read), no key built in, a temporary
// location, an executable outside an application bundle.
std::optional<update::Unavailable> unavailable_reason(bool development, bool path_known, bool has_keys, bool temporary,
                                                      bool in_bundle);

}  // namespace tray::ui

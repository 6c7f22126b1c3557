// Starting Morvish at login through the desktop's autostart: a desktop entry
// in the user's autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) that runs the application's executable at login. At
// every start the entry is turned on for a first run and written again when
// it names a moved copy or was written by an older version.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tray::start_at_login {

// The application's bundle identifier: it names the autostart entry, and
// self-update checks a new bundle against it.
inline constexpr std::string_view bundle_id = "app.morvish.Morvish";

// One line into the application's log.
using LogLine = std::function<void(const std::string&)>;

struct Failed {
  std::string text;
  std::string display() const { return text; }
};

struct LoginStatus {
  bool on = false;
  // Shown under the menu's check item and in the support zip.
  std::optional<std::string> problem;
  // A run from a temporary location (set by start-up only).
  bool needs_applications = false;
  bool operator==(const LoginStatus&) const = default;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the login item exists.
  [[nodiscard]] virtual std::expected<bool, Failed> is_enabled() const = 0;
  // The program the existing entry starts, when there is one and it reads.
  virtual std::optional<std::filesystem::path> registered() const = 0;
  [[nodiscard]] virtual std::expected<void, Failed> enable() = 0;
  [[nodiscard]] virtual std::expected<void, Failed> disable() = 0;
  // Whether an older version wrote the existing entry.
  virtual bool outdated() const = 0;
};

// The autostart entry of the current user for the running executable.
class System final : public LoginItem {
 public:
  using HomeFinder = std::function<std::optional<std::filesystem::path>()>;

  // Refuses a path that isn't valid UTF-8, holds a "%" (which the desktop's
  // launcher doesn't start from), or holds a control character a desktop
  // entry can't carry. The autostart folder is looked up at each operation
  // (XDG_CONFIG_HOME, else the home folder: HOME, else the user database).
  [[nodiscard]] static std::expected<System, Failed> create(const std::filesystem::path& executable);
  [[nodiscard]] static std::expected<System, Failed> create(const std::filesystem::path& executable, HomeFinder home);

  [[nodiscard]] std::expected<bool, Failed> is_enabled() const override;
  std::optional<std::filesystem::path> registered() const override;
  [[nodiscard]] std::expected<void, Failed> enable() override;
  [[nodiscard]] std::expected<void, Failed> disable() override;
  bool outdated() const override;

  const std::filesystem::path& executable() const { return executable_; }
  // The autostart entry's file, or a failure without a home folder.
  [[nodiscard]] std::expected<std::filesystem::path, Failed> entry_path() const;

 private:
  System(std::filesystem::path executable, HomeFinder home)
      : executable_(std::move(executable)), home_(std::move(home)) {}
  std::filesystem::path executable_;
  HomeFinder home_;
};

// The user's autostart folder: XDG_CONFIG_HOME (when it is an absolute
// path) or else the home folder's .config, joined with "autostart".
std::optional<std::filesystem::path> autostart_folder(const char* config_home,
                                                      const std::optional<std::filesystem::path>& home);

// The key that marks the version of Morvish that wrote the entry.
inline constexpr std::string_view version_key = "X-Morvish-Version";

// The autostart entry's text for this program, marked with this version.
std::string autostart_entry_text(const std::filesystem::path& executable);

// The program the entry's Exec key starts (its first argument, unquoted);
// none when there is no Exec key or no program in it.
std::optional<std::filesystem::path> program_in_entry(std::string_view text);
// Whether the entry's version mark is missing, isn't a version, or is older
// than this version.
bool written_by_older_version(std::string_view text);
// Whether the entry is there but switched off, as the desktop's own settings
// do it (Hidden=true, or X-GNOME-Autostart-enabled=false).
bool switched_off_in_entry(std::string_view text);

LoginStatus status(const LoginItem& item, std::optional<std::string> problem, const LogLine& log);
LoginStatus set(LoginItem& item, bool on, const LogLine& log);

// What to do at every start: a first run (the settings' start_at_login_applied
// not set) sets the mark, saves the settings and turns starting at login on;
// an entry naming another program, or written by an older version, is written
// again. Gives the status to start with.
LoginStatus at_start(LoginItem& item, const std::filesystem::path& executable,
                     const std::filesystem::path& agent_folder, const LogLine& log);

// The settings' first-run mark as at_start reads and saves it; each gives the
// error's text on failure. Tests put failures in here.
struct FirstRunMark {
  std::function<std::expected<bool, std::string>()> applied;
  // Sets the mark in the settings just read and saves them.
  std::function<std::expected<void, std::string>()> save_applied;
};
FirstRunMark settings_mark(const std::filesystem::path& agent_folder);
LoginStatus at_start(LoginItem& item, const std::filesystem::path& executable, const FirstRunMark& mark,
                     const LogLine& log);

// A run from a build output folder (a development run).
bool in_build_output(const std::filesystem::path& executable);
// A run from a disk image (/Volumes/...) or a copy macOS made (AppTranslocation).
bool temporary_location(const std::filesystem::path& executable);

}  // namespace tray::start_at_login

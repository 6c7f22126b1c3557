// What the status-bar application keeps for the Settings window between
// views, the page's messages as they reach the application, and the wording
// the window shares with the application's own dialogs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wow_folder.h"

namespace tray::window {

// A request to bring a section of the page into view; `n` is new for each
// request.
struct Scroll {
  std::string section;
  std::uint32_t n = 0;
  bool operator==(const Scroll&) const = default;
};

// The Settings window's own state, kept by the application. Reset whenever
// the window closes or can't be made.
struct Page {
  // Log files the user picked by hand, in the order first picked.
  std::vector<std::filesystem::path> chosen;
  std::optional<Scroll> scroll;
  // The window opens as the first-run welcome.
  bool welcome = false;

  void reset() { *this = Page{}; }
};

// Who may see an older-log upload.
enum class Who { Party, Private, Public };

// One message of the Settings page, by its "kind"; `on`, `id` and
// `visibility` are the fields of the kinds that carry one.
struct Message {
  enum class Kind {
    Ready,
    SignIn,
    OpenApproval,
    CancelSignIn,
    SignOut,
    ChangeFolder,
    FindAutomatically,
    LookAgain,
    InstallAddon,
    DeclineAddon,
    SetArchiving,
    SetStartAtLogin,
    SetSetupCheck,
    SetCharacterData,
    OpenLiveSession,
    ChooseLogs,
    ToggleLog,
    TickAll,
    TickNone,
    SetVisibility,
    UploadLogs,
    CancelUpload,
    CarryOn,
    StartAfresh,
    OpenUploadSession,
    SetAutoUpdate,
    CheckForUpdates,
    InstallUpdate,
    Close,
  };
  Kind kind = Kind::Ready;
  bool on = false;
  std::string id;
  Who visibility = Who::Party;
  bool operator==(const Message&) const = default;
};

enum class Tone { Plain, Muted, Good, Warn, Bad };

struct Line {
  std::string text;
  Tone tone = Tone::Plain;
  bool mono = false;
  bool operator==(const Line&) const = default;
};

// What became of a folder the user picked: not used (and why), or saved.
struct NotUsed {
  std::string reason;
  bool operator==(const NotUsed&) const = default;
};
using Picked = std::variant<NotUsed, agent::wow_folder::ToSave>;

// The line about a picked folder: why it can't be used, or what to know
// about the saved one; none for a saved folder with nothing to note.
std::optional<Line> picked_line(const Picked& picked);

// Whether the first-run welcome should open: the settings don't record it as
// shown. Settings that can't be read give false, with a log line.
bool welcome_due(const std::filesystem::path& agent_folder, const std::function<void(const std::string&)>& log);

// The three paragraphs about the logging addon; `verb` is "Install" or
// "Update".
std::vector<std::string> addon_paragraphs(const std::filesystem::path& addons_folder, std::string_view verb,
                                          bool sharing_off);

// The three paragraphs about tidying old logs into the archive folder.
std::vector<std::string> archive_paragraphs(const std::filesystem::path& logs_folder);

}  // namespace tray::window

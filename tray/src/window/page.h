// What the status-bar application keeps for the Settings window between
// views, the rules built on it (which older logs count as ticked, picked
// files, the note about a picked folder, the first-run test), and the wording
// the window shares with the application's own dialogs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backfill/date.h"
#include "past_logs/list.h"
#include "paths.h"
#include "service/snapshot.h"
#include "window/message.h"
#include "window/view.h"
#include "wow_folder.h"

namespace tray::window {

// A note about the folder the user last picked, and the logs folder it is
// about (none for a refusal while no folder was on show).
struct FolderNote {
  Line line;
  std::optional<std::filesystem::path> folder;
  bool operator==(const FolderNote&) const = default;
};

// The Settings window's own state, kept by the application. Reset whenever
// the window closes or can't be made, so nothing of it outlives the window.
struct Page {
  // Log files the user picked by hand, in the order first picked.
  std::vector<std::filesystem::path> chosen;
  // The user's own ticks and unticks of listed logs, and the ticks of picked
  // files, by path compared component by component.
  std::map<std::filesystem::path, bool, agent::paths::Less> ticks;
  // The user chose to start a new upload instead of carrying on.
  bool afresh = false;
  Who visibility = Who::Party;
  std::optional<FolderNote> folder_note;
  // Sent with every view while set.
  std::optional<Scroll> scroll;
  // The window opens as the first-run welcome.
  bool welcome = false;
  // The service thread is gone: filled in from the application's own flag
  // each time a view is built.
  bool service_stopped = false;

  void reset() { *this = Page{}; }
  bool operator==(const Page&) const = default;
};

// A listed log's id, the "id" of its "toggleLog" message: the FNV-1a 64-bit
// hash of its path's bytes as sixteen lowercase hexadecimal digits.
std::string log_id(const std::filesystem::path& path);

// Whether a listed log counts as ticked: never when it can't be ticked; else
// the page's override for its path; else when picked by hand; else when it
// dates from the season start on.
bool ticked(const Page& page, const agent::past_logs::PastLog& log,
            const std::optional<agent::backfill::Date>& season_start);

// The paths of the ticked logs, in list order.
std::vector<std::filesystem::path> ticked_paths(const agent::service::PastLogs& past_logs, const Page& page);

// Records files picked in the file dialog: each joins the chosen list once
// and is ticked, even if the user had unticked it.
void choose(Page& page, const std::vector<std::filesystem::path>& picked);

// Changes the page for its own messages: "toggleLog" flips the tick of the
// tickable listed log with that id, "tickAll" and "tickNone" tick or untick
// every tickable listed log (other overrides stay), "setVisibility" and
// "startAfresh" set theirs. `past_logs` is the older-log list on show, if
// any. Any other message changes nothing.
void apply(Page& page, const Message& message, const agent::service::PastLogs* past_logs);

// What became of a folder the user picked: not used (and why), or saved.
struct NotUsed {
  std::string reason;
  bool operator==(const NotUsed&) const = default;
};
using Picked = std::variant<NotUsed, agent::wow_folder::ToSave>;

// The line about a picked folder: why it can't be used, or what to know
// about the saved one; none for a saved folder with nothing to note.
std::optional<Line> picked_line(const Picked& picked);

// The note about a picked folder, for the page: none without a result or a
// line; otherwise the line about the saved logs folder, or about a refusal
// while `on_show` (the folder on show before the dialog, if any) stays.
std::optional<FolderNote> picked_note(const std::optional<Picked>& picked,
                                      const std::optional<std::filesystem::path>& on_show);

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

/*
 * Implements the rules built on the Settings window's page state, and the fixed wording the window
 * shows. A log's tick is computed, not stored: ticked layers the Page's ticks overrides over the
 * hand-picked and season-start defaults. apply, choose and ticked_paths all go through it, so the
 * tick a log shows and the paths returned for upload agree. choose and apply are the only
 * functions here that change a Page. picked_line and picked_note turn a folder-dialog result into
 * a note, and welcome_due reads the saved settings for the first-run flag.
 */
#include "window/page.h"

#include <fmt/format.h>

#include "archive/pass.h"
#include "errors.h"
#include "settings.h"
#include "text.h"
#include "window/wording.h"

namespace tray::window {

std::string log_id(const std::filesystem::path& path) {
  // Each element of the path's native string is XORed in, then the hash is multiplied by the FNV
  // prime, wrapping modulo 2^64. {:016x} pads to sixteen digits, so every id has one length.
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char byte : path.native()) {
    hash ^= byte;
    hash *= 0x100000001b3;
  }
  return fmt::format("{:016x}", hash);
}

bool ticked(const Page& page, const agent::past_logs::PastLog& log,
            const std::optional<agent::backfill::Date>& season_start) {
  // The checks run in priority order, so an override in ticks beats a hand pick: a chosen log the
  // user then unticked reads false. With neither an override nor a hand pick, a log dated on or
  // after the season start is ticked; without a season start, none is.
  if (!log.tickable()) return false;
  if (auto it = page.ticks.find(log.path); it != page.ticks.end()) return it->second;
  if (log.place == agent::past_logs::Place::Chosen) return true;
  return season_start && log.date >= *season_start;
}

std::vector<std::filesystem::path> ticked_paths(const agent::service::PastLogs& past_logs, const Page& page) {
  std::vector<std::filesystem::path> out;
  for (const auto& log : past_logs.logs) {
    // The order follows past_logs.logs, not the order of ticks or chosen.
    if (ticked(page, log, past_logs.season_start)) out.push_back(log.path);
  }
  return out;
}

void choose(Page& page, const std::vector<std::filesystem::path>& picked) {
  for (const auto& path : picked) {
    bool known = false;
    // Paths are compared with paths::same rather than ==, so a path that counts as the same as one
    // already chosen isn't added again.
    for (const auto& chosen : page.chosen) known = known || agent::paths::same(chosen, path);
    if (!known) page.chosen.push_back(path);
    // This runs even for a path already chosen, so picking it again replaces an earlier untick.
    page.ticks.insert_or_assign(path, true);
  }
}

void apply(Page& page, const Message& message, const agent::service::PastLogs* past_logs) {
  using Kind = Message::Kind;
  switch (message.kind) {
    case Kind::ToggleLog:
      if (!past_logs) return;
      for (const auto& log : past_logs->logs) {
        // Only the first log whose id matches is considered; if that log can't be ticked, the
        // message does nothing.
        if (log_id(log.path) != message.id) continue;
        // The stored value is the opposite of the computed tick, not of an existing override.
        // Toggling a log ticked by the season default, with no entry yet, stores false.
        if (log.tickable()) page.ticks.insert_or_assign(log.path, !ticked(page, log, past_logs->season_start));
        return;
      }
      return;
    case Kind::TickAll:
    case Kind::TickNone:
      if (!past_logs) return;
      for (const auto& log : past_logs->logs)
        if (log.tickable()) page.ticks.insert_or_assign(log.path, message.kind == Kind::TickAll);
      return;
    case Kind::SetVisibility: page.visibility = message.visibility; return;
    case Kind::StartAfresh: page.afresh = true; return;
    default: return;
  }
}

std::optional<Line> picked_line(const Picked& picked) {
  if (const auto* not_used = std::get_if<NotUsed>(&picked))
    return Line{fmt::format("That folder can't be used: {}", not_used->reason), Tone::Bad};
  const auto& saved = std::get<agent::wow_folder::ToSave>(picked);
  // A saved folder with no note has nothing to say.
  if (!saved.note) return std::nullopt;
  std::string folder = agent::text::path_text(saved.logs);
  switch (*saved.note) {
    case agent::wow_folder::Note::NotYetMade:
      return Line{fmt::format("Morvish will read {}. It doesn't exist yet: {}.", folder, turn_on_logging), Tone::Warn};
    case agent::wow_folder::Note::NoCombatLogYet:
      return Line{fmt::format("Morvish will read {}. There's no combat log in it yet: {}.", folder, turn_on_logging),
                  Tone::Warn};
    case agent::wow_folder::Note::NotNamedLogs:
      return Line{fmt::format("Morvish will read {}, but it isn't named Logs and has no combat log in it: is it the "
                              "right folder? The game writes its logs in World of Warcraft/_retail_/Logs.",
                              folder),
                  Tone::Warn};
  }
  // Reached only for a Note value outside the three cases.
  return std::nullopt;
}

std::optional<FolderNote> picked_note(const std::optional<Picked>& picked,
                                      const std::optional<std::filesystem::path>& on_show) {
  if (!picked) return std::nullopt;
  auto line = picked_line(*picked);
  if (!line) return std::nullopt;
  // A saved folder's note is about its own logs folder; a refusal keeps pointing at the folder
  // shown before the dialog, which may be none.
  if (const auto* saved = std::get_if<agent::wow_folder::ToSave>(&*picked)) return FolderNote{*line, saved->logs};
  return FolderNote{*line, on_show};
}

bool welcome_due(const std::filesystem::path& agent_folder, const std::function<void(const std::string&)>& log) {
  auto settings = agent::settings::load_from(agent_folder);
  if (!settings) {
    // The error is passed to the caller's log callback and false is returned, so the welcome stays
    // shut.
    log(fmt::format("can't read the settings ({}): the welcome doesn't open", settings.error()));
    return false;
  }
  return !settings->welcomed;
}

std::vector<std::string> addon_paragraphs(const std::filesystem::path& addons_folder, std::string_view verb,
                                          bool sharing_off) {
  // The sharing sentence opens the second paragraph and the verb opens the third: with "Install",
  // the third paragraph begins "Install puts it in" followed by the addons folder joined with
  // Morvish.
  std::string sharing =
      sharing_off
          ? "You've turned sharing your character data off, so that record stays on this computer; you can turn it "
            "on in Settings, to upload it to your Morvish account (your bags, bank, vault, and currencies are "
            "visible only to you)."
          : "Morvish uploads that record to your Morvish account when the game saves it. Your bags, bank, vault, "
            "and currencies are visible only to you. You can turn this off in Settings.";
  return {
      "Morvish's addon turns on the game's combat logging (and Advanced Combat Logging) when you enter a dungeon or "
      "raid or start a key, so you don't have to type /combatlog. Out of combat, it also keeps a record of each "
      "character you play: its name, realm, class, and level, gear, bags, character bank and warband bank, Great "
      "Vault, currencies, keystone, and this week's Mythic+ runs.",
      fmt::format("{} It never records your account name or BattleTag. The addon reads no combat events, shows "
                  "nothing in combat, talks to nothing, and never turns logging off.",
                  sharing),
      fmt::format("{} puts it in {}, and Morvish keeps it up to date from then on (if you remove it, Morvish leaves "
                  "it removed; if what the addon does or shares changes, Morvish asks you again). If World of "
                  "Warcraft is running, type /reload in the game to load it (if it doesn't appear in the AddOns "
                  "list then, restart the game); otherwise it loads the next time you play.",
                  verb, agent::text::path_text(addons_folder / "Morvish")),
  };
}

std::vector<std::string> archive_paragraphs(const std::filesystem::path& logs_folder) {
  return {
      fmt::format("Combat logs take a lot of space. Morvish can compress old ones (to about a tenth of their size) "
                  "into {}, and remove them from the Logs folder.",
                  agent::text::path_text(logs_folder / agent::archive::archive_folder_name)),
      fmt::format("A log is moved only once Morvish has uploaded all of it, it isn't the newest log, and the game "
                  "hasn't written to it for {}, and never while you're playing. WoWCombatLog.txt, and logs Morvish "
                  "only uploaded part of (or that were there before Morvish), are never moved. Nothing is deleted: "
                  "the archives stay until you remove them.",
                  archive_wait),
      "Warcraft Logs' uploader (and other tools) read the same Logs folder, and won't see a log once it's archived. "
      "If you upload to Warcraft Logs, do it before then, or leave this off.",
  };
}

}  // namespace tray::window

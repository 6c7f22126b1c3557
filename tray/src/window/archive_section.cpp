/*
 * Builds the Settings section with id "archive" for one logs folder. While archiving is on, it
 * shows the archive folder inside the logs folder and the wait, with a button sending SetArchiving
 * false. While it is off, it shows the paragraphs archive_paragraphs gives and a button sending
 * SetArchiving true.
 */
#include "window/archive_section.h"

#include <fmt/format.h>

#include "archive/pass.h"
#include "text.h"
#include "window/page.h"
#include "window/wording.h"

namespace tray::window {

Section archive_section(const std::filesystem::path& logs_folder, bool archiving) {
  using Kind = Message::Kind;
  Section section{"archive", "Tidy up old combat logs"};
  if (archiving) {
    section.lines.push_back(Line{"On.", Tone::Good});
    section.lines.push_back(Line::muted(
        fmt::format("Logs Morvish has uploaded whole are compressed into {} once the game hasn't written to them "
                    "for {}. Nothing is deleted.",
                    agent::text::path_text(logs_folder / agent::archive::archive_folder_name), archive_wait)));
    section.buttons.push_back(Button::plain("Turn off", {Kind::SetArchiving, false}));
  } else {
    section.lines.push_back(Line::muted("Off."));
    for (auto& paragraph : archive_paragraphs(logs_folder)) section.lines.push_back(Line::plain(std::move(paragraph)));
    section.buttons.push_back(Button::plain("Turn on", {Kind::SetArchiving, true}));
  }
  return section;
}

}  // namespace tray::window

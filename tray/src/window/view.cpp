/*
 * Turns the view model into JSON for the page: lines, buttons, checklist items, choice options,
 * progress rows, blocks, sections and the whole view. Each kind has a to_json overload, and list
 * reaches them through Json(item). Every display text passes through text(), so the page gets
 * UTF-8 whatever bytes it came from. offers checks whether a message is carried by any enabled
 * control: section buttons, button blocks, checklist items, choice options, or the done button.
 */
#include "window/view.h"

#include "text.h"

namespace tray::window {
namespace {

using agent::json_io::Json;

// A text as the page gets it: UTF-8, whatever bytes it came from.
Json text(std::string_view bytes) { return agent::text::lossy_utf8(bytes); }

// The return after the switch covers a value outside the listed enumerators.
std::string_view tone_name(Tone tone) {
  switch (tone) {
    case Tone::Plain: return "plain";
    case Tone::Muted: return "muted";
    case Tone::Good: return "good";
    case Tone::Warn: return "warn";
    case Tone::Bad: return "bad";
  }
  return "plain";
}

// Converts each item through its own to_json overload.
template <typename T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(Json(item));
  return out;
}

// Plain strings go through text() instead, so the intro is made UTF-8.
Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(text(item));
  return out;
}

// Visitor that writes a "type" tag and that kind's fields into the object to_json has already
// created.
struct BlockJson {
  Json& json;
  void operator()(const Block::Lines& b) const {
    json["type"] = "lines";
    json["lines"] = list(b.lines);
  }
  void operator()(const Block::Status& b) const {
    json["type"] = "status";
    json["lines"] = list(b.lines);
  }
  void operator()(const Block::Buttons& b) const {
    json["type"] = "buttons";
    json["buttons"] = list(b.buttons);
  }
  void operator()(const Block::Checklist& b) const {
    json["type"] = "checklist";
    json["items"] = list(b.items);
    // No empty text gives JSON null.
    json["empty"] = b.empty ? text(*b.empty) : Json(nullptr);
  }
  void operator()(const Block::Choice& b) const {
    json["type"] = "choice";
    json["label"] = text(b.label);
    json["options"] = list(b.options);
  }
  void operator()(const Block::Progress& b) const {
    json["type"] = "progress";
    json["rows"] = list(b.rows);
  }
};

}  // namespace

void to_json(Json& json, const Line& line) {
  json = Json::object();
  json["text"] = text(line.text);
  json["tone"] = tone_name(line.tone);
  json["mono"] = line.mono;
}

void to_json(Json& json, const Button& button) {
  json = Json::object();
  json["label"] = text(button.label);
  json["message"] = Json(button.message);
  json["primary"] = button.is_primary;
  json["enabled"] = button.enabled;
}

void to_json(Json& json, const CheckItem& item) {
  json = Json::object();
  json["label"] = text(item.label);
  json["detail"] = text(item.detail);
  json["checked"] = item.checked;
  json["enabled"] = item.enabled;
  json["message"] = Json(item.message);
}

void to_json(Json& json, const ChoiceOption& option) {
  json = Json::object();
  json["label"] = text(option.label);
  json["selected"] = option.selected;
  json["enabled"] = option.enabled;
  json["message"] = Json(option.message);
}

void to_json(Json& json, const ProgressRow& row) {
  json = Json::object();
  json["label"] = text(row.label);
  json["detail"] = text(row.detail);
  // Null means no bar; otherwise the page gets the thousandths.
  json["permille"] = row.permille ? Json(*row.permille) : Json(nullptr);
  json["tone"] = tone_name(row.tone);
}

void to_json(Json& json, const Scroll& scroll) {
  json = Json::object();
  json["section"] = text(scroll.section);
  json["n"] = scroll.n;
}

void to_json(Json& json, const Block& block) {
  json = Json::object();
  std::visit(BlockJson{json}, block.kind());
}

void to_json(Json& json, const Section& section) {
  json = Json::object();
  json["id"] = text(section.id);
  json["title"] = text(section.title);
  json["lines"] = list(section.lines);
  // The "blocks" key is left out when there are none, while "lines" and "buttons" are always
  // written, even empty.
  if (!section.blocks.empty()) json["blocks"] = list(section.blocks);
  json["buttons"] = list(section.buttons);
}

void to_json(Json& json, const View& view) {
  json = Json::object();
  json["title"] = text(view.title);
  json["intro"] = texts(view.intro);
  json["notice"] = view.notice ? Json(*view.notice) : Json(nullptr);
  json["sections"] = list(view.sections);
  json["done"] = Json(view.done);
  json["footer"] = text(view.footer);
  // "scrollTo" appears only when a target is set.
  if (view.scroll_to) json["scrollTo"] = Json(*view.scroll_to);
}

std::string json_text(const View& view) { return agent::json_io::dump_compact(Json(view)); }

// A greyed-out control doesn't count, so its message is not offered. Lines, status and progress
// blocks carry no messages and are skipped.
bool offers(const View& view, const Message& message) {
  const auto carries = [&](bool enabled, const Message& m) { return enabled && m == message; };
  for (const auto& section : view.sections) {
    for (const auto& button : section.buttons)
      if (carries(button.enabled, button.message)) return true;
    for (const auto& block : section.blocks) {
      if (const auto* buttons = block.get_if<Block::Buttons>()) {
        for (const auto& button : buttons->buttons)
          if (carries(button.enabled, button.message)) return true;
      } else if (const auto* checklist = block.get_if<Block::Checklist>()) {
        for (const auto& item : checklist->items)
          if (carries(item.enabled, item.message)) return true;
      } else if (const auto* choice = block.get_if<Block::Choice>()) {
        for (const auto& option : choice->options)
          if (carries(option.enabled, option.message)) return true;
      }
    }
  }
  // The done button is checked last, once no section control matched.
  return carries(view.done.enabled, view.done.message);
}

}  // namespace tray::window

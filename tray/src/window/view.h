// The view the application sends the Settings page: every text and control
// the page draws, each control with the message it posts and whether it is
// enabled. Written as compact JSON with the keys in the page's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors.h"
#include "json_io.h"
#include "window/message.h"

namespace tray::window {

// In this order.
enum class Tone { Plain, Muted, Good, Warn, Bad };

struct Line {
  std::string text;
  Tone tone = Tone::Plain;
  // A path, a code or other text shown in a fixed-width font, selectable.
  bool mono = false;

  static Line plain(std::string text) { return Line{std::move(text), Tone::Plain}; }
  static Line muted(std::string text) { return Line{std::move(text), Tone::Muted}; }
  bool operator==(const Line&) const = default;
};

struct Button {
  std::string label;
  Message message;
  // The main action among its neighbours; written as "primary".
  bool is_primary = false;
  bool enabled = true;

  // Enabled buttons, not primary and primary.
  static Button plain(std::string label, Message message) { return Button{std::move(label), std::move(message)}; }
  static Button primary(std::string label, Message message) {
    return Button{std::move(label), std::move(message), true};
  }
  bool operator==(const Button&) const = default;
};

// A tick box; `message` is posted when it changes.
struct CheckItem {
  std::string label;
  std::string detail;  // empty for none
  bool checked = false;
  bool enabled = true;
  Message message;
  bool operator==(const CheckItem&) const = default;
};

// A radio option; `message` is posted when it is chosen.
struct ChoiceOption {
  std::string label;
  bool selected = false;
  bool enabled = true;
  Message message;
  bool operator==(const ChoiceOption&) const = default;
};

// One file of an upload under way.
struct ProgressRow {
  std::string label;
  std::string detail;
  std::optional<std::uint16_t> permille;  // 0 to 1000; none for a row without a bar
  Tone tone = Tone::Plain;
  bool operator==(const ProgressRow&) const = default;
};

// A request to bring a section of the page into view; `n` is new for each
// request, so the page acts on each once.
struct Scroll {
  std::string section;
  std::uint32_t n = 0;
  bool operator==(const Scroll&) const = default;
};

struct BlockKinds {
  struct Lines {
    std::vector<Line> lines;
    bool operator==(const Lines&) const = default;
  };
  // Lines stating something that changes; the page reads them out when they do.
  struct Status {
    std::vector<Line> lines;
    bool operator==(const Status&) const = default;
  };
  struct Buttons {
    std::vector<Button> buttons;
    bool operator==(const Buttons&) const = default;
  };
  struct Checklist {
    std::vector<CheckItem> items;
    std::optional<std::string> empty;  // the line shown when there are no items
    bool operator==(const Checklist&) const = default;
  };
  struct Choice {
    std::string label;
    std::vector<ChoiceOption> options;
    bool operator==(const Choice&) const = default;
  };
  struct Progress {
    std::vector<ProgressRow> rows;
    bool operator==(const Progress&) const = default;
  };

  // In this order.
  bool operator==(const BlockKinds&) const = default;
};

struct Block : BlockKinds,
               agent::errors::OneOf<BlockKinds::Lines, BlockKinds::Status, BlockKinds::Buttons, BlockKinds::Checklist,
                                    BlockKinds::Choice, BlockKinds::Progress> {
  using OneOf::OneOf;
  bool operator==(const Block&) const = default;
};

// One panel of the page; its element is "section-" followed by the id.
struct Section {
  std::string id;  // a fixed word of the application's
  std::string title;
  std::vector<Line> lines;
  std::vector<Block> blocks;
  std::vector<Button> buttons;
  bool operator==(const Section&) const = default;
};

struct View {
  std::string title;
  std::vector<std::string> intro;
  std::optional<Line> notice;
  std::vector<Section> sections;
  Button done;
  std::string footer;
  std::optional<Scroll> scroll_to;
  bool operator==(const View&) const = default;
};

// The records as JSON objects with their keys in the page's order. Every text
// is written as UTF-8, any invalid bytes in it replaced.
void to_json(agent::json_io::Json& json, const Line& line);
void to_json(agent::json_io::Json& json, const Button& button);
void to_json(agent::json_io::Json& json, const CheckItem& item);
void to_json(agent::json_io::Json& json, const ChoiceOption& option);
void to_json(agent::json_io::Json& json, const ProgressRow& row);
void to_json(agent::json_io::Json& json, const Scroll& scroll);
void to_json(agent::json_io::Json& json, const Block& block);
void to_json(agent::json_io::Json& json, const Section& section);
void to_json(agent::json_io::Json& json, const View& view);

// The view as the page gets it: compact JSON, no whitespace between tokens.
std::string json_text(const View& view);

// Whether the view offers the message: an enabled control of it (a section's
// button, the button of a "buttons" block, a checklist item, a choice's
// option, or Done) carries an equal message. What the page couldn't have
// shown (a greyed-out button, a log no longer listed, a stale page) isn't.
bool offers(const View& view, const Message& message);

}  // namespace tray::window

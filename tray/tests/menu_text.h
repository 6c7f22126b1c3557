// A menu as text for tests, one item a line, a submenu's items indented under
// it: what a test expects of a menu, and what it compares with the native one.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "menu/model.h"

namespace tray::menu {

inline void describe(const std::vector<Item>& items, const std::string& indent, std::string& out) {
  for (const auto& item : items) {
    if (auto* t = item.get_if<Item::Text>()) {
      out += fmt::format("{}text    {}\n", indent, t->label);
    } else if (auto* a = item.get_if<Item::Action>()) {
      out += fmt::format("{}{}  {} ({})\n", indent, a->enabled ? "action" : "greyed", a->label, text_id(a->id));
    } else if (auto* c = item.get_if<Item::Check>()) {
      out += fmt::format("{}[{}]     {} ({})\n", indent, c->checked ? "x" : " ", c->label, text_id(c->id));
    } else if (item.is<Item::Separator>()) {
      out += indent + "----\n";
    } else {
      const auto& s = std::get<Item::Submenu>(item.kind());
      out += fmt::format("{}{}:\n", indent, s.label);
      describe(s.items, indent + "  ", out);
    }
  }
}

}  // namespace tray::menu

/*
 * Implements the menu helpers: the table from MenuId to text id and its reverse lookup, and the
 * shape test that tells whether a native menu can be updated in place. It also holds text
 * shortening by characters, the byte-size and update wording, and the fixed menus and submenu.
 * Lengths count characters using the start offsets from agent::text::char_starts, not bytes.
 */
#include "menu/model.h"

#include <fmt/format.h>

#include "text.h"

namespace tray::menu {
namespace {

constexpr std::string_view ellipsis = "\u2026";

// Indexed by the MenuId's value, so the order must match the enum's; the size is tied to all_ids.
constexpr std::array<std::string_view, all_ids.size()> text_ids = {
    "sign-in",
    "open-approval",
    "cancel-sign-in",
    "toggle-upload",
    "open-live-session",
    "change-folder",
    "find-automatically",
    "look-again",
    "install-addon",
    "toggle-archive",
    "toggle-setup-check",
    "start-at-login",
    "show-log-file",
    "save-logs",
    "sign-out",
    "settings",
    "upload-logs",
    "install-update",
    "toggle-auto-update",
    "check-for-updates",
    "quit",
};

// Exactly n characters (one when n is 0): the first g/2, "…", the last g-g/2,
// with g = n-1.
std::string cut_chars(std::string_view text, const std::vector<std::size_t>& at, std::size_t n) {
  // at holds the byte offset where each character starts, and head and tail pick offsets by
  // character. Example: n = 5 gives g = 4, head 2 and tail 2, so the result is the first two
  // characters, "…" and the last two. Callers pass at.size() > n, which keeps both indexes in
  // range.
  std::size_t g = n == 0 ? 0 : n - 1;
  std::size_t head = g / 2, tail = g - head;
  std::string out(text.substr(0, at[head]));
  out += ellipsis;
  if (tail) out += text.substr(at[at.size() - tail]);
  return out;
}

bool same_kind(const Item& a, const Item& b) {
  // Items of different kinds never match. Labels, enabled states and check marks are ignored; only
  // ids and submenu structure count.
  if (a.kind().index() != b.kind().index()) return false;
  if (auto* x = a.get_if<Item::Action>()) return x->id == std::get<Item::Action>(b.kind()).id;
  if (auto* x = a.get_if<Item::Check>()) return x->id == std::get<Item::Check>(b.kind()).id;
  // Submenus recurse through same_shape, so nested items must line up too.
  if (auto* x = a.get_if<Item::Submenu>()) return same_shape(x->items, std::get<Item::Submenu>(b.kind()).items);
  return true;
}

}  // namespace

std::string_view text_id(MenuId id) { return text_ids[static_cast<std::size_t>(id)]; }

std::optional<MenuId> from_text_id(std::string_view text) {
  // A linear search over all ids; unknown text yields nothing.
  for (auto id : all_ids) {
    if (text_id(id) == text) return id;
  }
  return std::nullopt;
}

bool same_shape(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_kind(a[i], b[i])) return false;
  }
  return true;
}

std::string shorten_end(std::string_view text, std::size_t n) { return agent::text::cut_end(text, n); }

std::string shorten_middle(std::string_view path, std::size_t n) {
  auto at = agent::text::char_starts(path);
  // A path that already fits in n characters is returned unchanged.
  if (at.size() <= n) return std::string(path);

  // Backslash is the separator only when the path has a backslash and no slash; otherwise slash is
  // used.
  char sep = path.find('\\') != std::string_view::npos && path.find('/') == std::string_view::npos ? '\\' : '/';
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    auto to = path.find(sep, from);
    if (to == std::string_view::npos) {
      parts.push_back(path.substr(from));
      break;
    }
    parts.push_back(path.substr(from, to - from));
    from = to + 1;
  }

  // With more than two parts, the result keeps the first part, "…", and as many trailing parts as
  // fit. Example with n = 20: "/Users/me/Games/World/Logs" splits into "", Users, me, Games,
  // World, Logs. head "/…" counts 2; Logs brings it to 7, World to 13, Games to 19, and me would
  // make 22, so the result is "/…/Games/World/Logs".
  if (parts.size() > 2) {
    std::string head = fmt::format("{}{}{}", parts.front(), sep, ellipsis);
    // The parts kept from the end, joined; its length in characters.
    std::string tail;
    std::size_t used = agent::text::char_count(head);
    bool any = false;
    // The loop stops before part 0, which head already holds; each step adds one character for the
    // separator.
    for (std::size_t i = parts.size() - 1; i >= 1; --i) {
      std::size_t grown = used + 1 + agent::text::char_count(parts[i]);
      if (grown > n) break;
      tail = any ? fmt::format("{}{}{}", parts[i], sep, tail) : std::string(parts[i]);
      used = grown;
      any = true;
    }
    // If not even the last part fits, the path is cut by characters instead.
    if (any) return fmt::format("{}{}{}", head, sep, tail);
  }
  return cut_chars(path, at, n);
}

std::string size(std::uint64_t bytes) {
  constexpr std::uint64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
  auto value = static_cast<double>(bytes);
  // Under 1024 bytes the exact count prints. 1536 gives "1.5 KB", and gigabytes get two decimals.
  if (bytes < kb) return fmt::format("{} B", bytes);
  if (bytes < mb) return fmt::format("{:.1f} KB", value / static_cast<double>(kb));
  if (bytes < gb) return fmt::format("{:.1f} MB", value / static_cast<double>(mb));
  return fmt::format("{:.2f} GB", value / static_cast<double>(gb));
}

std::string ready_line(std::string_view version, std::optional<update::Wait> wait, bool wont_install_here,
                       bool failed_before, bool automatic) {
  // The order sets the wording: an earlier failed install first, then an update that won't install
  // by itself here, then manual mode, then automatic with or without a wait.
  if (failed_before) return fmt::format("Morvish {} didn't install last time: install it now?", version);
  if (wont_install_here) return fmt::format("Morvish {} is ready, but won't install by itself here", version);
  if (!automatic) return fmt::format("Morvish {} is ready to install", version);
  if (!wait) return fmt::format("Morvish {} is ready: installing it", version);
  return fmt::format("Morvish {} is ready: it installs {}", version, update::wait_text(*wait));
}

MenuModel starting() {
  return {{Item::text("Starting\u2026"), Item::action("Quit Morvish", MenuId::Quit)}, "Morvish", 0};
}

Item help(std::string_view version) {
  return Item::submenu("Help", {
                                   Item::action("Show log file", MenuId::ShowLogFile),
                                   Item::action("Save log file for support\u2026", MenuId::SaveLogs),
                                   Item::text(fmt::format("Morvish {}", version)),
                               });
}

MenuModel crashed(std::string_view version) {
  constexpr std::string_view line = "Something went wrong. Quit and reopen Morvish";
  return {
      {Item::text(std::string(line)), Item::separator(), help(version), Item::action("Quit Morvish", MenuId::Quit)},
      shorten_end(fmt::format("Morvish: {}", line), tooltip_limit),
      3,
  };
}

std::vector<Item> update_items(const Context& context) {
  const auto& shown = context.update;
  std::vector<Item> items;
  if (shown.updated_to) items.push_back(Item::text(fmt::format("Updated to Morvish {}", *shown.updated_to)));
  // Only Ready and Installing add lines, and the ready line is cut to 64 characters.
  if (auto* ready = shown.state.get_if<update::State::Ready>()) {
    items.push_back(Item::text(shorten_end(
        ready_line(ready->version, ready->wait, ready->cannot_replace, ready->failed_before, shown.automatic),
        line_limit)));
    items.push_back(Item::action(fmt::format("Install Morvish {} now", ready->version), MenuId::InstallUpdate));
  } else if (auto* installing = shown.state.get_if<update::State::Installing>()) {
    items.push_back(Item::text(fmt::format("Installing Morvish {}\u2026", installing->version)));
  }
  // The separator is added only when there is a line, so nothing to say yields an empty list.
  if (!items.empty()) items.insert(items.begin(), Item::separator());
  return items;
}

}  // namespace tray::menu

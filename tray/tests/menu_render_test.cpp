/*
 * Checks that rendering a menu model onto a headless status-bar platform issues as few native
 * operations as the change needs: a full rebuild only when the menu's shape changes, otherwise
 * in-place changes of texts, marks, icon or tooltip. The fixture builds the start-up menu, creates
 * the status item from it, records that model and its item handles as rendered, then clears the
 * operation log. Each test renders snapshots through the fixture, which updates that shared
 * record. It then reads back the operations counted by kind, and the menu on show printed in the
 * same layout as a model's description.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "menu/contents.h"
#include "menu/render.h"
#include "menu_text.h"
#include "platform/headless.h"
#include "testing/log_collector.h"

namespace tray::menu {
namespace {

namespace svc = agent::service;
using platform::Op;

// Gives each operation kind a fixed name so ops() can count them in a std::map; "?" covers a value
// outside the listed kinds, since the switch has no default.
std::string op_name(Op op) {
  switch (op) {
    case Op::MenuCreated: return "MenuCreated";
    case Op::ItemCreated: return "ItemCreated";
    case Op::ItemAppended: return "ItemAppended";
    case Op::TextSet: return "TextSet";
    case Op::EnabledSet: return "EnabledSet";
    case Op::CheckedSet: return "CheckedSet";
    case Op::StatusItemCreated: return "StatusItemCreated";
    case Op::StatusMenuSet: return "StatusMenuSet";
    case Op::StatusIconSet: return "StatusIconSet";
    case Op::StatusTooltipSet: return "StatusTooltipSet";
    case Op::StatusItemRemoved: return "StatusItemRemoved";
    case Op::AppMenuSet: return "AppMenuSet";
    case Op::AccessorySet: return "AccessorySet";
  }
  return "?";
}

using menu::describe;

// The native menu on show as text, laid out as a model's.
void describe_shown(const std::vector<platform::ShownItem>& items, const std::string& indent, std::string& out) {
  for (const auto& item : items) {
    // Items whose id starts with "native-" carry no menu identifier: a disabled one prints as a
    // plain text line, an enabled one with "(no id)", matching the model's description.
    bool own_id = item.id.starts_with("native-");
    switch (item.kind) {
      case platform::ItemKind::Plain:
        if (own_id && !item.enabled) {
          // Each kind word is padded to eight columns ("text    ", "action  ", "[x]     "), so the
          // two descriptions compare as equal strings.
          out += fmt::format("{}text    {}\n", indent, item.text);
        } else {
          out += fmt::format("{}{}  {} ({})\n", indent, item.enabled ? "action" : "greyed", item.text,
                             own_id ? "no id" : item.id);
        }
        break;
      case platform::ItemKind::Check:
        // Check items always print their id; a disabled one adds " disabled" rather than switching
        // to "greyed".
        out += fmt::format("{}[{}]     {} ({}){}\n", indent, item.checked ? "x" : " ", item.text, item.id,
                           item.enabled ? "" : " disabled");
        break;
      case platform::ItemKind::Separator: out += indent + "----\n"; break;
      case platform::ItemKind::Submenu:
        out += fmt::format("{}{}:\n", indent, item.text);
        // Children follow the submenu's label, indented by two more spaces.
        describe_shown(item.children, indent + "  ", out);
        break;
    }
  }
}

svc::Snapshot signed_in() {
  svc::Snapshot s;
  s.account = svc::Account::SignedIn{"Aria", true};
  s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 1024};
  s.folder = svc::Folder::Logs{"/Users/aria/wow/_retail_/Logs", agent::wow_folder::Source::usual()};
  return s;
}

class Rendering : public ::testing::Test {
 protected:
  Rendering() {
    // Four 4-by-4 images of 64 bytes, each filled with a different value, so comparing icons tells
    // them apart; the vector index is the model's icon number.
    for (std::uint8_t i = 0; i < 4; ++i)
      icons.push_back(*ui.make_icon(std::vector<std::uint8_t>(4 * 4 * 4, static_cast<std::uint8_t>(i + 1)), 4, 4));
    // As the application starts: the start-up menu on show.
    auto start = starting();
    auto built = build_menu(ui, start.items);
    item = *ui.create_status_item({built.menu, icons[0], true, start.tooltip, true});
    // Recording the start-up model with its handles lets later renders compare against it and
    // change items in place.
    rendered = Rendered{start, std::move(built.handles)};
    context.version = "0.10.0";
    // Each test then counts only the operations its own renders cause.
    ui.clear_operations();
  }

  MenuTarget target() { return {ui, &item, rendered, icons, log.sink()}; }
  void render(const svc::Snapshot* snapshot, bool stopped = false) {
    render_menu(target(), stopped, snapshot, context);
  }

  // The native operations since the last call, counted by kind.
  std::string ops() {
    // A std::map gives an alphabetical string such as "StatusTooltipSet 1, TextSet 1"; an empty
    // string means nothing was done.
    std::map<std::string, int> counts;
    for (const auto& o : ui.operations()) ++counts[op_name(o.op)];
    ui.clear_operations();
    std::string out;
    for (const auto& [name, n] : counts) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, n);
    return out;
  }

  // The native menu, icon and tooltip show the model, which is the one kept
  // as on show.
  void expect_shows(const MenuModel& model) {
    // at() fails on an icon number outside the four images; the last check needs the rendered
    // record to hold this very model.
    auto status = ui.status();
    ASSERT_TRUE(status);
    std::string want, got;
    describe(model.items, "", want);
    describe_shown(status->menu, "", got);
    EXPECT_EQ(got, want);
    EXPECT_EQ(status->tooltip, model.tooltip);
    EXPECT_EQ(status->icon, icons.at(static_cast<std::size_t>(model.icon)));
    EXPECT_TRUE(status->icon_is_template);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->model, model);
  }

  platform::Headless ui;
  std::vector<platform::IconImage> icons;
  platform::StatusItem item;
  std::optional<Rendered> rendered;
  Context context;
  testing_support::LogCollector log;
};

TEST_F(Rendering, BeforeTheFirstSnapshotTheStartUpMenuStays) {
  render(nullptr);
  EXPECT_EQ(ops(), "");
  expect_shows(starting());
}

TEST_F(Rendering, AFirstSnapshotRebuildsAndTheSameOneAgainChangesNothing) {
  auto s = signed_in();
  render(&s);
  auto model = build(s, context);
  // model.items counts only top-level items; the Help submenu's three inner items are created and
  // appended too.
  auto items = static_cast<int>(model.items.size()) + 3;  // and the Help submenu's three
  EXPECT_EQ(ops(),
            fmt::format("ItemAppended {0}, ItemCreated {0}, MenuCreated 1, StatusMenuSet 1, StatusTooltipSet 1", items))
      << "the icon number stayed 0";
  expect_shows(model);

  // The same snapshot, then an equal copy of it, issue no operation: the render compares values.
  render(&s);
  auto copy = s;
  render(&copy);
  EXPECT_EQ(ops(), "");
  expect_shows(model);
}

TEST_F(Rendering, ANewByteCountChangesOneTextInPlace) {
  auto s = signed_in();
  render(&s);
  ops();
  // Only the byte count changes, so the shape stays: one text is set in place and the tooltip,
  // which repeats the status line, again.
  s.upload = svc::Upload::Active{"WoWCombatLog-031225_201500.txt", 4096};
  render(&s);
  EXPECT_EQ(ops(), "StatusTooltipSet 1, TextSet 1");
  expect_shows(build(s, context));
}

TEST_F(Rendering, PausingChangesTextMarkIconAndTooltipInPlace) {
  auto s = signed_in();
  render(&s);
  ops();
  s.upload = svc::Upload::Off{};
  render(&s);
  EXPECT_EQ(ops(), "CheckedSet 1, StatusIconSet 1, StatusTooltipSet 1, TextSet 1");
  expect_shows(build(s, context));
}

TEST_F(Rendering, AnAddedItemRebuilds) {
  auto s = signed_in();
  render(&s);
  ops();
  // A problem adds a line, so the shape differs and the menu is rebuilt; the icon changes too, the
  // tooltip not.
  s.problem = svc::Problem::other("the archive folder can't be made");
  render(&s);
  auto model = build(s, context);
  auto items = static_cast<int>(model.items.size()) + 3;
  EXPECT_EQ(ops(),
            fmt::format("ItemAppended {0}, ItemCreated {0}, MenuCreated 1, StatusIconSet 1, StatusMenuSet 1", items));
  expect_shows(model);
}

TEST_F(Rendering, OnlyTheIconOrOnlyTheTooltip) {
  auto s = signed_in();
  render(&s);
  ops();
  auto model = rendered->model;
  model.icon = 1;
  show_model(target(), model);
  EXPECT_EQ(ops(), "StatusIconSet 1");
  expect_shows(model);

  model.tooltip = "Morvish: something else";
  show_model(target(), model);
  EXPECT_EQ(ops(), "StatusTooltipSet 1");
  expect_shows(model);
}

TEST_F(Rendering, AnActionTurnedIntoACheckRebuilds) {
  auto s = signed_in();
  render(&s);
  ops();
  auto model = rendered->model;
  // The fourth item is the live-session action; a check with the same label and identifier still
  // changes the shape.
  auto& open = model.items[3];
  ASSERT_TRUE(open.is<Item::Action>());
  open = Item::check("Open my live session", false, MenuId::OpenLiveSession);
  show_model(target(), model);
  auto items = static_cast<int>(model.items.size()) + 3;
  EXPECT_EQ(ops(), fmt::format("ItemAppended {0}, ItemCreated {0}, MenuCreated 1, StatusMenuSet 1", items));
  expect_shows(model);
}

TEST_F(Rendering, AfterTheServiceStopsTheCrashedMenuShows) {
  auto s = signed_in();
  render(&s);
  // A stopped service shows the crashed menu whatever the snapshot.
  render(&s, true);
  expect_shows(crashed("0.10.0"));
  ops();
  render(nullptr, true);
  EXPECT_EQ(ops(), "");
  expect_shows(crashed("0.10.0"));
}

TEST_F(Rendering, ASubmenuChangesInPlace) {
  render(nullptr, true);
  ops();
  context.version = "0.10.1";
  // Only the version text inside the Help submenu changes, so it is set in place.
  render(nullptr, true);
  EXPECT_EQ(ops(), "TextSet 1");
  expect_shows(crashed("0.10.1"));
}

TEST_F(Rendering, WithoutAStatusItemNothingHappens) {
  auto s = signed_in();
  auto t = target();
  t.status_item = nullptr;
  render_menu(t, false, &s, context);
  EXPECT_EQ(ops(), "");
  EXPECT_EQ(rendered->model, starting());
}

TEST_F(Rendering, AFailedIconChangeIsLoggedAndTriedAgainOnlyForAnotherNumber) {
  // The crashed menu uses number 3: the failure is logged once, the record is still updated and
  // the old icon stays.
  icons[3] = {};  // refused by the status-bar layer
  render(nullptr, true);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"can't change the tray icon: an empty icon"});
  EXPECT_EQ(rendered->model, crashed("0.10.0")) << "kept all the same";
  EXPECT_EQ(ui.status()->icon, icons[0]) << "the old icon stays";
  ops();

  context.version = "0.10.1";  // the same icon number
  // The same icon number is not tried again; only the version text is set.
  render(nullptr, true);
  EXPECT_EQ(ops(), "TextSet 1");
  EXPECT_EQ(log.lines().size(), 1u);

  auto s = signed_in();  // icon 0
  render(&s);
  EXPECT_NE(ops().find("StatusIconSet 1"), std::string::npos);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Rendering, UpdateItemsPutsBackTheMarkAClickSet) {
  auto s = signed_in();
  render(&s);
  ops();
  std::vector<std::string> clicked;
  ui.set_menu_click_handler([&](const std::string& id) { clicked.push_back(id); });
  // The click flips the native check mark itself; waiting zero time runs the pending handler.
  ui.click("toggle-upload");
  ui.wait(std::chrono::nanoseconds(0));
  ASSERT_EQ(clicked, std::vector<std::string>{"toggle-upload"});
  std::string toggled;
  describe_shown(ui.status()->menu, "", toggled);
  EXPECT_NE(toggled.find("[ ]     Upload my combat log"), std::string::npos);

  // The search for "Created" catches menu, item and status-item creation alike.
  refresh_items(ui, rendered->handles, rendered->model.items);
  expect_shows(build(s, context));
  EXPECT_EQ(ops().find("Created"), std::string::npos) << "in place";
}

}  // namespace
}  // namespace tray::menu

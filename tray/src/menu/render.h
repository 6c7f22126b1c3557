// The menu model turned into the status-bar item's native menu, and kept in
// step with it: left alone when nothing changed, native items changed in
// place when only texts, enabled states and check marks did, a new native
// menu otherwise. The icon and tooltip are set only when they change.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"
#include "menu/model.h"
#include "platform/ui.h"

namespace agent::service {
struct Snapshot;
}

namespace tray::menu {

// The native counterpart of one menu item, kept to change it in place.
struct Handle;

struct HandleKinds {
  // For a text or an action.
  struct Item {
    platform::NativeItem native;
    bool operator==(const Item&) const = default;
  };
  struct Check {
    platform::NativeItem native;
    bool operator==(const Check&) const = default;
  };
  struct Separator {
    platform::NativeItem native;
    bool operator==(const Separator&) const = default;
  };
  struct Submenu {
    platform::NativeItem native;
    std::vector<Handle> children;
    bool operator==(const Submenu&) const = default;
  };
  bool operator==(const HandleKinds&) const = default;
};

struct Handle
    : HandleKinds,
      agent::errors::OneOf<HandleKinds::Item, HandleKinds::Check, HandleKinds::Separator, HandleKinds::Submenu> {
  using OneOf::OneOf;
  bool operator==(const Handle&) const = default;
};

// The menu on show: its model and one handle per top-level item, in order.
struct Rendered {
  MenuModel model;
  std::vector<Handle> handles;
};

struct MadeItem {
  Handle handle;
  platform::NativeItem native;  // to add to a menu or submenu
};

// One native item for a menu item; a submenu gets its children. A child that
// can't be added keeps its handle, so positions stay in step.
MadeItem make_item(platform::Ui& ui, const Item& item);

struct BuiltMenu {
  platform::NativeMenu menu;
  std::vector<Handle> handles;
};

// A new native menu holding one native item per item, in order.
BuiltMenu build_menu(platform::Ui& ui, const std::vector<Item>& items);

// Sets the native items to show the items: every label, enabled state and
// check mark, as far as the shorter list goes. Identifiers never change.
// Also puts back the mark a native check item sets on itself when clicked.
void refresh_items(platform::Ui& ui, const std::vector<Handle>& handles, const std::vector<Item>& items);

using LogLine = std::function<void(const std::string&)>;

// What rendering works on, borrowed from the application.
struct MenuTarget {
  platform::Ui& ui;
  platform::StatusItem* status_item;  // none: nothing is shown
  std::optional<Rendered>& rendered;
  std::span<const platform::IconImage> icons;  // by icon number
  LogLine log;
};

// Brings the status-bar item up to date with the model.
void show_model(MenuTarget target, MenuModel model);

// The menu for the current state: the crashed menu once the service is
// stopped, else the one built from the snapshot; before the first snapshot
// the start-up menu stays.
void render_menu(MenuTarget target, bool service_stopped, const agent::service::Snapshot* snapshot,
                 const Context& context);

}  // namespace tray::menu

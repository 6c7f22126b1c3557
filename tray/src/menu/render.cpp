/*
 * Turns a menu model into native items through platform::Ui and keeps them matched to later
 * models. spec_of maps each item kind to a native spec. make_item and build_menu create items and
 * submenus recursively, and return handles in the same order as the items. show_model compares a
 * new model with the stored Rendered. When same_shape holds, it patches the changed fields and
 * keeps the handles; otherwise it builds a fresh menu and gives it to the status item. The stored
 * Rendered is what the next call compares against.
 */
#include "menu/render.h"

#include <fmt/format.h>

#include "menu/contents.h"

namespace tray::menu {
namespace {

platform::ItemSpec spec_of(const Item& item) {
  platform::ItemSpec spec;
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, Item::Text>) {
          // Plain text is made disabled and gets no id, so it shows as a label rather than
          // something to pick.
          spec = {platform::ItemKind::Plain, it.label, false, false, std::nullopt};
        } else if constexpr (std::is_same_v<T, Item::Action>) {
          spec = {platform::ItemKind::Plain, it.label, it.enabled, false, std::string(text_id(it.id))};
        } else if constexpr (std::is_same_v<T, Item::Check>) {
          spec = {platform::ItemKind::Check, it.label, true, it.checked, std::string(text_id(it.id))};
        } else if constexpr (std::is_same_v<T, Item::Separator>) {
          spec = {platform::ItemKind::Separator, "", true, false, std::nullopt};
        } else {
          // Anything else is a submenu; make_item creates and appends its children, so the spec
          // only carries the label.
          spec = {platform::ItemKind::Submenu, it.label, true, false, std::nullopt};
        }
      },
      item.kind());
  return spec;
}

// Sets only what differs between the items on show and the new ones, which
// have the same shape.
void update_changed(platform::Ui& ui, const std::vector<Handle>& handles, const std::vector<Item>& old,
                    const std::vector<Item>& now) {
  // Stops at the shortest of the three lists, so lists of different lengths never read past an
  // end.
  for (std::size_t i = 0; i < handles.size() && i < old.size() && i < now.size(); ++i) {
    const auto& handle = handles[i].kind();
    const auto& before = old[i].kind();
    const auto& after = now[i].kind();
    // Separator handles match no branch, since a separator has nothing to change.
    if (auto* h = std::get_if<Handle::Item>(&handle)) {
      if (auto* b = std::get_if<Item::Text>(&before)) {
        if (auto* a = std::get_if<Item::Text>(&after); a && a->label != b->label) ui.set_text(h->native, a->label);
      } else if (auto* b = std::get_if<Item::Action>(&before)) {
        if (auto* a = std::get_if<Item::Action>(&after)) {
          if (a->label != b->label) ui.set_text(h->native, a->label);
          if (a->enabled != b->enabled) ui.set_enabled(h->native, a->enabled);
        }
      }
    } else if (auto* h = std::get_if<Handle::Check>(&handle)) {
      auto* b = std::get_if<Item::Check>(&before);
      auto* a = std::get_if<Item::Check>(&after);
      if (a && b) {
        if (a->label != b->label) ui.set_text(h->native, a->label);
        if (a->checked != b->checked) ui.set_checked(h->native, a->checked);
      }
    } else if (auto* h = std::get_if<Handle::Submenu>(&handle)) {
      auto* b = std::get_if<Item::Submenu>(&before);
      auto* a = std::get_if<Item::Submenu>(&after);
      if (a && b) {
        if (a->label != b->label) ui.set_text(h->native, a->label);
        // Recurses with the submenu's own handles and both child lists, so changes are patched at
        // any depth.
        update_changed(ui, h->children, b->items, a->items);
      }
    }
  }
}

}  // namespace

MadeItem make_item(platform::Ui& ui, const Item& item) {
  auto native = ui.create_item(spec_of(item));
  // Text and action share one handle kind because both are plain native items; only an action's
  // enabled state can later differ.
  if (item.is<Item::Text>() || item.is<Item::Action>()) return {{Handle::Item{native}}, native};
  if (item.is<Item::Check>()) return {{Handle::Check{native}}, native};
  if (item.is<Item::Separator>()) return {{Handle::Separator{native}}, native};
  Handle::Submenu submenu{native, {}};
  for (const auto& child : std::get<Item::Submenu>(item.kind()).items) {
    auto made = make_item(ui, child);
    // The handle stays even when the child can't be added.
    (void)ui.append(native, made.native);
    submenu.children.push_back(std::move(made.handle));
  }
  return {{std::move(submenu)}, native};
}

BuiltMenu build_menu(platform::Ui& ui, const std::vector<Item>& items) {
  // The native menu exists before any item, so each item can be appended as soon as it is made.
  BuiltMenu built{ui.create_menu(), {}};
  built.handles.reserve(items.size());
  for (const auto& item : items) {
    auto made = make_item(ui, item);
    (void)ui.append(built.menu, made.native);
    built.handles.push_back(std::move(made.handle));
  }
  return built;
}

void refresh_items(platform::Ui& ui, const std::vector<Handle>& handles, const std::vector<Item>& items) {
  // Compares nothing: every label and state is written on each call, one platform call per field.
  for (std::size_t i = 0; i < handles.size() && i < items.size(); ++i) {
    const auto& handle = handles[i].kind();
    const auto& item = items[i].kind();
    if (auto* h = std::get_if<Handle::Item>(&handle)) {
      if (auto* text = std::get_if<Item::Text>(&item)) {
        ui.set_text(h->native, text->label);
      } else if (auto* action = std::get_if<Item::Action>(&item)) {
        ui.set_text(h->native, action->label);
        ui.set_enabled(h->native, action->enabled);
      }
    } else if (auto* h = std::get_if<Handle::Check>(&handle)) {
      if (auto* check = std::get_if<Item::Check>(&item)) {
        ui.set_text(h->native, check->label);
        ui.set_checked(h->native, check->checked);
      }
    } else if (auto* h = std::get_if<Handle::Submenu>(&handle)) {
      if (auto* submenu = std::get_if<Item::Submenu>(&item)) {
        ui.set_text(h->native, submenu->label);
        refresh_items(ui, h->children, submenu->items);
      }
    }
  }
}

void show_model(MenuTarget target, MenuModel model) {
  // Without a status item, rendered is left untouched, so the next call still compares against the
  // last menu shown.
  if (!target.status_item) return;
  auto& shown = target.rendered;
  // An equal model costs no platform calls at all.
  if (shown && shown->model == model) return;

  std::vector<Handle> handles;
  if (shown && same_shape(shown->model.items, model.items)) {
    update_changed(target.ui, shown->handles, shown->model.items, model.items);
    handles = std::move(shown->handles);
  } else {
    auto built = build_menu(target.ui, model.items);
    // Setting the new menu replaces the old one on the status item, and the old handles are not
    // used again.
    target.status_item->set_menu(built.menu);
    handles = std::move(built.handles);
  }

  if (!shown || shown->model.icon != model.icon) {
    auto number = static_cast<std::size_t>(model.icon);
    // The sign test comes first because a negative number cast to size_t is huge; for example,
    // icon 3 with three icons gives number 3, which is not below 3, so it is only logged.
    if (model.icon < 0 || number >= target.icons.size()) {
      if (target.log) target.log(fmt::format("can't change the tray icon: there is no icon {}", model.icon));
    } else if (auto set = target.status_item->set_icon(target.icons[number], true); !set) {
      if (target.log) target.log(fmt::format("can't change the tray icon: {}", set.error()));
    }
  }
  if (!shown || shown->model.tooltip != model.tooltip) target.status_item->set_tooltip(model.tooltip);

  // Kept even after a failed icon change, so the icon is tried again only
  // when its number changes.
  shown = Rendered{std::move(model), std::move(handles)};
}

void render_menu(MenuTarget target, bool service_stopped, const agent::service::Snapshot* snapshot,
                 const Context& context) {
  if (service_stopped) {
    // A stopped service takes precedence over any snapshot.
    show_model(std::move(target), crashed(context.version));
  } else if (snapshot) {
    show_model(std::move(target), build(*snapshot, context));
  }
}

}  // namespace tray::menu

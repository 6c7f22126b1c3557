// The status-bar menu as a plain value: its items, the status-bar item's
// tooltip and icon; the identifiers menu clicks report; what the application
// knows besides the agent's snapshot; and the wording the menu, the Settings
// window and the support zip share. All of it is pure: no clock, file or
// setting is read here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clock.h"
#include "errors.h"
#include "start_at_login.h"
#include "update/state.h"

namespace tray::menu {

// What a menu item does. A click reports the identifier's text id.
enum class MenuId {
  SignIn,
  OpenApproval,
  CancelSignIn,
  ToggleUpload,
  OpenLiveSession,
  ChangeFolder,
  FindAutomatically,
  LookAgain,
  InstallAddon,
  ToggleArchive,
  ToggleSetupCheck,
  StartAtLogin,
  ShowLogFile,
  SaveLogs,
  SignOut,
  Settings,
  UploadLogs,
  InstallUpdate,
  ToggleAutoUpdate,
  CheckForUpdates,
  Quit,
};

inline constexpr std::array all_ids = {
    MenuId::SignIn,
    MenuId::OpenApproval,
    MenuId::CancelSignIn,
    MenuId::ToggleUpload,
    MenuId::OpenLiveSession,
    MenuId::ChangeFolder,
    MenuId::FindAutomatically,
    MenuId::LookAgain,
    MenuId::InstallAddon,
    MenuId::ToggleArchive,
    MenuId::ToggleSetupCheck,
    MenuId::StartAtLogin,
    MenuId::ShowLogFile,
    MenuId::SaveLogs,
    MenuId::SignOut,
    MenuId::Settings,
    MenuId::UploadLogs,
    MenuId::InstallUpdate,
    MenuId::ToggleAutoUpdate,
    MenuId::CheckForUpdates,
    MenuId::Quit,
};

// "sign-in", "quit", ...
std::string_view text_id(MenuId id);
// The identifier whose text id this is; none for any other text.
std::optional<MenuId> from_text_id(std::string_view text);

// One item of the menu. Equal when of the same kind with every field equal,
// a submenu's items compared one by one.
struct Item;

struct ItemKinds {
  // A line that can't be chosen.
  struct Text {
    std::string label;
    bool operator==(const Text&) const = default;
  };
  // Greyed and not choosable when not enabled.
  struct Action {
    std::string label;
    bool enabled = true;
    MenuId id = MenuId::Quit;
    bool operator==(const Action&) const = default;
  };
  // Always enabled.
  struct Check {
    std::string label;
    bool checked = false;
    MenuId id = MenuId::Quit;
    bool operator==(const Check&) const = default;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  struct Submenu {
    std::string label;
    std::vector<Item> items;
    bool operator==(const Submenu&) const = default;
  };
  bool operator==(const ItemKinds&) const = default;
};

struct Item : ItemKinds,
              agent::errors::OneOf<ItemKinds::Text, ItemKinds::Action, ItemKinds::Check, ItemKinds::Separator,
                                   ItemKinds::Submenu> {
  using OneOf::OneOf;

  static Item text(std::string label) { return {Text{std::move(label)}}; }
  static Item action(std::string label, MenuId id, bool enabled = true) {
    return {Action{std::move(label), enabled, id}};
  }
  static Item check(std::string label, bool checked, MenuId id) { return {Check{std::move(label), checked, id}}; }
  static Item separator() { return {Separator{}}; }
  static Item submenu(std::string label, std::vector<Item> items) {
    return {Submenu{std::move(label), std::move(items)}};
  }
  bool operator==(const Item&) const = default;
};

struct MenuModel {
  std::vector<Item> items;
  std::string tooltip;
  // The status-bar icon: 0 the plain ring, 1 the ring with a dot, 2 the
  // faded ring, 3 the broken ring with an orange dot.
  int icon = 0;
  bool operator==(const MenuModel&) const = default;
};

// The self-update state as shown.
struct UpdateShown {
  std::optional<std::string> updated_to;  // the version this start updated to
  update::State state;
  std::optional<agent::clock::System::time_point> checked_at;  // the Settings window shows it
  bool automatic = true;
  bool operator==(const UpdateShown&) const = default;
};

// What the application knows besides the snapshot.
struct Context {
  std::string version;
  // Absent for a development run, or when the executable can't be found.
  std::optional<start_at_login::LoginStatus> start_at_login;
  UpdateShown update;
  // The live upload made progress less than 30 s ago.
  bool live_progress = false;
  // The Settings window failed to open: the menu carries the settings.
  bool window_unavailable = false;
  bool operator==(const Context&) const = default;
};

// Where wording is cut, in characters.
inline constexpr std::size_t line_limit = 64;  // status and problem lines
inline constexpr std::size_t tooltip_limit = 120;
inline constexpr std::size_t folder_limit = 48;  // folder paths, cut in the middle

// Whether the native menu made for `a` can become the one for `b` by
// changing texts, enabled states and check marks only.
bool same_shape(const std::vector<Item>& a, const std::vector<Item>& b);

// At most n characters: the first n-1 and "…" when longer.
std::string shorten_end(std::string_view text, std::size_t n);

// A path cut to at most n characters in the middle: whole folders are
// dropped after the first part where that is enough, otherwise characters.
std::string shorten_middle(std::string_view path, std::size_t n);

// A byte count: "512 B", "1.5 KB", "3.0 MB", "1.25 GB".
std::string size(std::uint64_t bytes);

// The line for a downloaded, verified update.
std::string ready_line(std::string_view version, std::optional<update::Wait> wait, bool wont_install_here,
                       bool failed_before, bool automatic);

// The menu before the first snapshot: "Starting…" and "Quit Morvish".
MenuModel starting();

// The Help submenu: the log file, the support zip and the version.
Item help(std::string_view version);

// The menu once the agent's service thread is gone.
MenuModel crashed(std::string_view version);

// The items about self-update, with a separator in front; none when there is
// nothing to say.
std::vector<Item> update_items(const Context& context);

}  // namespace tray::menu

// Which backend start-up takes, from the environment.
#include "ui/backend.h"

#include <gtest/gtest.h>

#include "testing/env_var.h"

namespace tray::ui {
namespace {

using testing_support::EnvVar;

// Unset, the variable gives Gtk only with a display, no headless files and a build that has it;
// lacking any of these gives Headless. Set, it must be exactly gtk or headless, case included.
TEST(Backend, TheVariableDecidesElseADisplayWithoutHeadlessFiles) {
  using K = BackendKind;
  struct Case {
    std::optional<std::string> ui;
    bool display, files, built;
    std::optional<K> kind;  // none: an error
  };
  const Case cases[] = {
      {std::nullopt, true, false, true, K::Gtk},
      {std::nullopt, true, true, true, K::Headless},    // a script drives it
      {std::nullopt, false, false, true, K::Headless},  // no desktop
      {std::nullopt, true, false, false, K::Headless},  // a build without one
      {"headless", true, false, true, K::Headless},
      {"gtk", false, true, true, K::Gtk},
      {"gtk", true, false, false, std::nullopt},
      {"qt", true, false, true, std::nullopt},
      {"GTK", true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = choose_backend({c.ui, c.display, c.files, c.built});
    // Names the row in failure messages, e.g. "unset files built" for a scripted run without a
    // display.
    auto name =
        c.ui.value_or("unset") + (c.display ? " display" : "") + (c.files ? " files" : "") + (c.built ? " built" : "");
    if (c.kind) {
      ASSERT_TRUE(kind) << name << ": " << kind.error();
      EXPECT_EQ(*kind, *c.kind) << name;
    } else {
      EXPECT_FALSE(kind) << name;
    }
  }
  // The wording of both errors is checked once: an unknown value, and gtk asked of a build without
  // the desktop backend.
  EXPECT_EQ(choose_backend({"qt", true, false, true}).error(), "MORVISH_UI is \"qt\": it takes gtk or headless");
  EXPECT_EQ(choose_backend({"gtk", true, false, false}).error(),
            "this build has no desktop backend (MORVISH_UI is gtk)");
}

TEST(Backend, BlankVariablesCountAsUnset) {
  EnvVar ui("MORVISH_UI", "  ");
  EnvVar display("DISPLAY", "");
  EnvVar wayland("WAYLAND_DISPLAY", "wayland-0");
  EnvVar answers("MORVISH_HEADLESS_ANSWERS", "");
  EnvVar clicks("MORVISH_HEADLESS_CLICKS", nullptr);
  EnvVar page("MORVISH_HEADLESS_PAGE", "");
  // Space-only MORVISH_UI reads as unset, an empty DISPLAY gives way to WAYLAND_DISPLAY, and empty
  // headless variables name no files.
  auto env = backend_env();
  EXPECT_FALSE(env.ui);
  EXPECT_TRUE(env.display);
  EXPECT_FALSE(env.headless_files);
  {
    // With neither display variable set there is no display, and a clicks file alone is enough for
    // headless files.
    EnvVar no_wayland("WAYLAND_DISPLAY", nullptr);
    EnvVar clicks_file("MORVISH_HEADLESS_CLICKS", "/tmp/clicks");
    EXPECT_FALSE(backend_env().display);
    EXPECT_TRUE(backend_env().headless_files);
  }
  // A page file alone counts too.
  EnvVar page_file("MORVISH_HEADLESS_PAGE", "/tmp/page");
  EXPECT_TRUE(backend_env().headless_files);
}

}  // namespace
}  // namespace tray::ui

// The web view's part as the desktop backend loads it: one of another build
// (an update replaced it under the running program) is never called, and
// the window can't open as when the part is missing. It stays loaded and
// refused until the program starts again, which is what the player is told
// to do first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gtk_driver.h"

namespace tray::platform::desktop {
namespace {

TEST(GtkWebModule, APartOfAnotherBuildIsNeverCalledAndSaysToQuitAndReopenThenReinstall) {
  for (const std::string module : {MORVISH_OTHER_INTERFACE_WEB_MODULE, MORVISH_UNNUMBERED_WEB_MODULE}) {
    GtkDriver d{GtkDriver::Options{.watcher = false, .web_module = module}};
    // Asked again, it is refused again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      WebWindowSpec spec;
      spec.title = "Morvish settings";
      spec.scheme = "morvish";
      spec.start_url = "morvish://localhost/";
      auto made = d.ui().open_web_window(std::move(spec));
      ASSERT_FALSE(made) << module;
      EXPECT_EQ(made.error().layer, WebWindowError::Layer::WebView);
      EXPECT_EQ(made.error().display(),
                fmt::format("Morvish's web view part {} is from another version: Quit and reopen Morvish, "
                            "and reinstall it if that doesn't help",
                            module));
    }
  }
}

}  // namespace
}  // namespace tray::platform::desktop

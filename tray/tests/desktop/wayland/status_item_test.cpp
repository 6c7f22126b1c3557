// The status-bar item on a Wayland desktop with no status-notifier host:
// weston nested in the test's display, where criticals are fatal. The
// status-item library falls back to the older system tray where it finds no
// host, and a Wayland desktop has none.
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/wayland/weston.h"

namespace tray::platform::desktop {
namespace {

using contract::pump_until;

class WaylandStatusItem : public OnWeston {
 protected:
  WaylandStatusItem() : OnWeston(Weston::Kind::Nested) {}
};

// How often the library asked for its fallback, through the class of the
// items the backend makes (the library's own, or one derived from it),
// counted from once an item was made until the counting ends.
class FallbacksAsked {
 public:
  FallbacksAsked() {
    guint count = 0;
    GType* derived = g_type_children(APP_INDICATOR_TYPE, &count);
    class_ = static_cast<AppIndicatorClass*>(g_type_class_ref(count > 0 ? derived[0] : APP_INDICATOR_TYPE));
    g_free(derived);
    asked_ = 0;
    given_ = std::exchange(class_->fallback, [](AppIndicator* indicator) {
      ++asked_;
      return given_(indicator);
    });
  }
  ~FallbacksAsked() {
    class_->fallback = given_;
    g_type_class_unref(class_);
  }
  int asked() const { return asked_; }

 private:
  AppIndicatorClass* class_;
  static inline GtkStatusIcon* (*given_)(AppIndicator*) = nullptr;
  static inline int asked_ = 0;
};

TEST_F(WaylandStatusItem, WithoutAHostTheLogSaysTheIconCantShowAndNothingFallsBackToATrayThatCantBeThere) {
  Ui& ui = d_->ui();
  auto item = d_->status_item();
  ASSERT_TRUE(item) << item.error();
  {
    FallbacksAsked fallbacks;
    ASSERT_TRUE(pump_until(
        ui, [&] { return !d_->logged().empty() && fallbacks.asked() > 0; }, wayland_limit))
        << "not shown: " << (d_->logged().empty() ? "nothing logged" : "the library never asked for its fallback");
    // What the library passes on to its fallback's icon, and its end, as
    // at quit.
    auto other = ui.make_icon(std::vector<std::uint8_t>(16 * 16 * 4, 90), 16, 16);
    ASSERT_TRUE(other);
    ASSERT_TRUE(item->set_icon(*other, true));
    item->set_tooltip("Morvish: Can't reach Morvish. Retrying");
    *item = StatusItem{};
    pump_until(
        ui, [] { return false; }, std::chrono::milliseconds(300));
  }
  EXPECT_EQ(d_->logged(), std::vector<std::string>{"no status-notifier host on this desktop: the icon doesn't show (a "
                                                   "Wayland desktop has no system tray to fall back to)"});
}

}  // namespace
}  // namespace tray::platform::desktop

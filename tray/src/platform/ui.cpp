/*
 * Holds the out-of-line parts of Ui and StatusItem: the abort when a Ui call comes from the wrong
 * thread, and StatusItem's calls, which all go through its Ui and do nothing once the item is
 * empty.
 */
#include "platform/ui.h"

#include <cstdio>
#include <cstdlib>

namespace tray::platform {

void Ui::off_loop_thread(const char* call) {
  std::fprintf(stderr, "Ui::%s called off the loop's thread\n", call);
  std::abort();
}

// Removes this item's own status entry before taking over the other's. The other is left empty, so
// its destructor removes nothing.
StatusItem& StatusItem::operator=(StatusItem&& other) noexcept {
  if (this != &other) {
    if (ui_) ui_->status_remove(id_);
    ui_ = std::exchange(other.ui_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StatusItem::~StatusItem() {
  if (ui_) ui_->status_remove(id_);
}

void StatusItem::set_menu(NativeMenu menu) {
  if (ui_) ui_->status_set_menu(id_, menu);
}

std::expected<void, std::string> StatusItem::set_icon(const IconImage& icon, bool as_template) {
  // Unlike the other setters, an empty item reports an error here rather than doing nothing.
  if (!ui_) return std::unexpected(std::string("the status-bar item is gone"));
  return ui_->status_set_icon(id_, icon, as_template);
}

void StatusItem::set_tooltip(const std::string& text) {
  if (ui_) ui_->status_set_tooltip(id_, text);
}

}  // namespace tray::platform

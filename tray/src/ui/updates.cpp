#include "ui/updates.h"

namespace tray::ui {

std::optional<Unavailable> unavailable_reason(bool development, bool path_known, bool has_keys, bool temporary,
                                              bool in_bundle) {
  if (development || !path_known) return Unavailable::Development;
  if (!has_keys) return Unavailable::NoKey;
  if (temporary) return Unavailable::DiskImage;
  if (!in_bundle) return Unavailable::Development;
  return std::nullopt;
}

}  // namespace tray::ui

/*
 * Picks the one reason self-updating is off from five facts, in a fixed order where the first that
 * holds wins: a development run without keys reports Development, not NoKey.
 */
#include "ui/updates.h"

namespace tray::ui {

std::optional<update::Unavailable> unavailable_reason(bool development, bool path_known, bool has_keys, bool temporary,
                                                      bool in_bundle) {
  if (development || !path_known) return update::Unavailable::Development;
  if (!has_keys) return update::Unavailable::NoKey;
  if (temporary) return update::Unavailable::DiskImage;
  if (!in_bundle) return update::Unavailable::Development;
  return std::nullopt;
}

}  // namespace tray::ui

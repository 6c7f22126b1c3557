/*
 * Gives the text shown to the user for each reason updates are unavailable and for each thing an
 * installation waits on.
 */
#include "update/state.h"

namespace tray::update {

std::string_view unavailable_text(Unavailable reason) {
  switch (reason) {
    case Unavailable::Development: return "a development run doesn't update itself";
    case Unavailable::NoKey: return "this build has no update-signing key, so it can't check an update";
    case Unavailable::DiskImage:
      return "Morvish is running from its disk image (or a copy macOS made): move it to Applications to get "
             "updates";
  }
  // A value outside the listed enumerators falls through the switch and gets an empty view.
  return {};
}

std::string_view wait_text(Wait wait) {
  switch (wait) {
    case Wait::NotStarted: return "once Morvish has started";
    case Wait::KeyRun: return "after this key";
    case Wait::Boss: return "after this boss";
    case Wait::Uploading: return "once your log is uploaded";
    case Wait::OlderLogs: return "once your older logs are up";
    case Wait::SettingsOpen: return "once Settings is closed";
    case Wait::KeyUnclear: return "once it's clear no key is under way";
  }
  // As above, a value not listed gives an empty text.
  return {};
}

}  // namespace tray::update

/*
 * Turns each kind of UpdateError into one sentence by visiting the held kind and formatting its
 * fields, with addresses passed through agent::http::shown_address and names and versions quoted
 * where they came from outside. The kinds that refuse an address or a signature end in ":
 * refused", so the menu, log and Settings window tell a refusal from a failure.
 */
#include "update/update_error.h"

#include <fmt/format.h>

#include "http.h"
#include "text.h"

namespace tray::update {

std::string UpdateError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NotHttps>) {
          return fmt::format("{} isn't https: refused", agent::http::shown_address(e.address));
        } else if constexpr (std::is_same_v<T, Fetch>) {
          return fmt::format("couldn't fetch {}: {}", agent::http::shown_address(e.address), e.text);
        } else if constexpr (std::is_same_v<T, Status>) {
          // The status is printed as its number, e.g. "… answered 404".
          return fmt::format("{} answered {}", agent::http::shown_address(e.address), e.status);
        } else if constexpr (std::is_same_v<T, ManifestUnreadable>) {
          return fmt::format("the update manifest can't be read: {}", e.error);
        } else if constexpr (std::is_same_v<T, BadVersion>) {
          return fmt::format("the update manifest's version {} isn't a version: {}", agent::text::quoted(e.version),
                             e.error);
        } else if constexpr (std::is_same_v<T, WrongFormat>) {
          return fmt::format("the update for this system is a {} package, not the {} this system installs",
                             agent::text::quoted(e.format), agent::text::quoted(e.wanted));
        } else if constexpr (std::is_same_v<T, NoKey>) {
          return "no update-signing key is built in";
        } else if constexpr (std::is_same_v<T, SignatureUnreadable>) {
          return fmt::format("the update's signature can't be read: {}", e.text);
        } else if constexpr (std::is_same_v<T, KeyUnreadable>) {
          return fmt::format("a trusted key can't be read: {}", e.text);
        } else if constexpr (std::is_same_v<T, NotSigned>) {
          return "the update isn't signed by Morvish's update-signing key: refused";
        } else if constexpr (std::is_same_v<T, SignedForOther>) {
          return fmt::format("the signature is for {}, not {} {}: refused", agent::text::quoted(e.signed_name),
                             e.file_name, e.version);
        } else {
          // The remaining kind is NotOnHost, the only one of the twelve without its own branch
          // above.
          return fmt::format("{} isn't on {}: refused", agent::http::shown_address(e.address), e.host);
        }
      },
      kind());
}

}  // namespace tray::update

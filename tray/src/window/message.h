// Reading a message the Settings page posts, and the test of the page's own
// address, which the window host applies to navigation and to the sender of
// every message.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "window/page.h"

namespace tray::window {

// The most bytes of JSON a message may have.
inline constexpr std::size_t message_limit = 256;

// Why a posted message is refused.
struct MessageError {
  struct TooLong {
    std::size_t size = 0;
  };
  struct Parse {
    std::string error;  // the JSON reader's description
  };
  std::variant<TooLong, Parse> why;

  std::string display() const;
};

// One message from its JSON text: an object whose "kind" names a message
// exactly, with the field that kind needs; other keys are ignored.
std::expected<Message, MessageError> read_message(std::string_view text);

// Whether an address is the page's own: "morvish://localhost" or below it,
// or the same origin in the https://morvish.localhost form some webviews use.
bool allowed_url(std::string_view address);

}  // namespace tray::window

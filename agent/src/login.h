// Signing in through the browser (a device sign-in), checking the stored
// sign-in, signing out, the device name and the browser opener. The service
// drives all of it from its own thread; nothing here sleeps or keeps a timer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent::login {

// Opens web addresses for the user. Must be usable from the service thread.
class Browser {
 public:
  virtual ~Browser() = default;
  // Opens the address; the error says why it couldn't.
  virtual std::expected<void, std::string> open(std::string_view address) const = 0;
};

// This computer's browser, through the desktop's opener.
class SystemBrowser final : public Browser {
 public:
  std::expected<void, std::string> open(std::string_view address) const override;
};

// This computer's name for a sign-in: COMPUTERNAME when set, else the output
// of `hostname`, tidied by device_name_from.
std::string device_name();

// Tidies a raw computer name: blanks trimmed, one ".local" ending removed,
// control characters dropped, at most 64 characters; "this computer" when
// nothing is left.
std::string device_name_from(std::string_view raw);

// Whether the text, after leading blanks, begins with "http://" or
// "https://" in any letter case. Only such addresses are opened or kept.
bool is_web_address(std::string_view text);

}  // namespace agent::login

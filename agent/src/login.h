// Signing in through the browser (a device sign-in), checking the stored
// sign-in, signing out, the device name and the browser opener. The service
// drives all of it from its own thread; nothing here sleeps or keeps a timer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api.h"
#include "clock.h"
#include "credentials.h"
#include "errors.h"

namespace agent::login {

// Opens web addresses for the user. Must be usable from the service thread.
class Browser {
 public:
  virtual ~Browser() = default;
  // Opens the address; the error says why it couldn't.
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view address) const = 0;
};

// This computer's browser, through the desktop's opener.
class SystemBrowser final : public Browser {
 public:
  [[nodiscard]] std::expected<void, std::string> open(std::string_view address) const override;
};

// Why a sign-in ended without success.
namespace error_kinds {
struct Denied {
  bool operator==(const Denied&) const = default;
};
struct Expired {
  bool operator==(const Expired&) const = default;
};
}  // namespace error_kinds

class LoginError : public errors::OneOf<api::ApiError, error_kinds::Denied, error_kinds::Expired> {
 public:
  using Denied = error_kinds::Denied;
  using Expired = error_kinds::Expired;
  using OneOf::OneOf;

  std::string display() const;
};

// The outcome of one poll of a sign-in under way.
struct PolledKinds {
  // Not approved yet: poll again after the wait.
  struct Wait {
    std::chrono::seconds wait;
    bool operator==(const Wait&) const = default;
  };
  // A passing problem, for the log: poll again after the wait.
  struct Retry {
    api::ApiError error;
    std::chrono::seconds wait;
    bool operator==(const Retry&) const = default;
  };
  // Approved: the new sign-in, not yet stored.
  struct SignedIn {
    credentials::Credentials credentials;
    bool operator==(const SignedIn&) const = default;
  };
  bool operator==(const PolledKinds&) const = default;
};

struct Polled : PolledKinds, errors::OneOf<PolledKinds::Wait, PolledKinds::Retry, PolledKinds::SignedIn> {
  using OneOf::OneOf;
  bool operator==(const Polled&) const = default;
};

// A device sign-in waiting for the user's approval in the browser.
class Pending {
 public:
  // Asks the server to start a sign-in and opens its approval page. A page
  // that won't open doesn't stop the sign-in; opening() says why.
  [[nodiscard]] static std::expected<Pending, LoginError> start(const api::Server& server, std::string_view device_name,
                                                                const Browser& browser,
                                                                const clock::Clock& clock = clock::real());

  // Opens the approval page again; changes nothing here.
  [[nodiscard]] std::expected<void, std::string> open_again(const Browser& browser) const;

  // Asks the server once whether the sign-in was approved. After an error
  // the sign-in is over.
  [[nodiscard]] std::expected<Polled, LoginError> poll(const api::Server& server,
                                                       const clock::Clock& clock = clock::real());

  // The server's answer: the user code and the approval address to show.
  const api::LoginStarted& answer() const { return answer_; }
  // Why the approval page wasn't opened, when it wasn't.
  const std::optional<std::string>& not_opened() const { return not_opened_; }
  clock::Monotonic::time_point deadline() const { return deadline_; }
  // The wait before the next poll.
  std::chrono::seconds wait() const { return wait_; }

 private:
  Pending(api::LoginStarted answer, std::optional<std::string> not_opened, clock::Monotonic::time_point deadline,
          std::chrono::seconds wait);

  api::LoginStarted answer_;
  std::optional<std::string> not_opened_;
  clock::Monotonic::time_point deadline_;
  std::chrono::seconds wait_;
};

// The outcome of a sign-in check.
struct CheckedKinds {
  // No sign-in stored for the server; nothing was asked.
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  struct SignedIn {
    credentials::Credentials credentials;
    api::AgentMe me;
    bool operator==(const SignedIn&) const = default;
  };
  // The server no longer accepts the stored sign-in.
  struct SignedOut {
    credentials::Credentials credentials;
    bool operator==(const SignedOut&) const = default;
  };
  // The check stopped short of an answer.
  struct Unverified {
    credentials::Credentials credentials;
    api::ApiError error;
    bool operator==(const Unverified&) const = default;
  };
  bool operator==(const CheckedKinds&) const = default;
};

struct Checked : CheckedKinds,
                 errors::OneOf<CheckedKinds::NotSignedIn, CheckedKinds::SignedIn, CheckedKinds::SignedOut,
                               CheckedKinds::Unverified> {
  using OneOf::OneOf;
  bool operator==(const Checked&) const = default;
};

// The outcome of signing out.
struct LoggedOutKinds {
  // Nothing was stored; nothing was asked.
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  // The server was told, or no longer knew the sign-in.
  struct SignedOut {
    api::User user;
    bool operator==(const SignedOut&) const = default;
  };
  // The stored sign-in is gone, but telling the server failed.
  struct SignedOutLocally {
    api::User user;
    api::ApiError error;
    bool operator==(const SignedOutLocally&) const = default;
  };
  bool operator==(const LoggedOutKinds&) const = default;
};

struct LoggedOut
    : LoggedOutKinds,
      errors::OneOf<LoggedOutKinds::NotSignedIn, LoggedOutKinds::SignedOut, LoggedOutKinds::SignedOutLocally> {
  using OneOf::OneOf;
  bool operator==(const LoggedOut&) const = default;
};

// Asks the server whether the sign-in stored in the folder is still good.
// Changes nothing on disk.
[[nodiscard]] std::expected<Checked, credentials::CredentialsError> check(const api::Server& server,
                                                                          const std::filesystem::path& folder);

// Tells the server to end the stored sign-in and removes it from the folder,
// whatever the server answered.
[[nodiscard]] std::expected<LoggedOut, credentials::CredentialsError> logout(const api::Server& server,
                                                                             const std::filesystem::path& folder);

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

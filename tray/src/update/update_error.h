// Why an update check or download failed. The display text is what the log,
// the menu and the Settings window show.
#pragma once

#include <cstdint>
#include <string>

#include "errors.h"

namespace tray::update {

namespace error_kinds {
// The address isn't an https one of the update server.
struct NotHttps {
  std::string address;
  bool operator==(const NotHttps&) const = default;
};
// No answer: the HTTP client's text (a body over the limit included).
struct Fetch {
  std::string address;
  std::string text;
  bool operator==(const Fetch&) const = default;
};
// An answer other than 200, a redirection included.
struct Status {
  std::string address;
  std::uint16_t status = 0;
  bool operator==(const Status&) const = default;
};
struct ManifestUnreadable {
  std::string error;
  bool operator==(const ManifestUnreadable&) const = default;
};
struct BadVersion {
  std::string version;  // as the manifest wrote it
  std::string error;
  bool operator==(const BadVersion&) const = default;
};
struct WrongFormat {
  std::string format;  // the entry's
  std::string wanted;
  bool operator==(const WrongFormat&) const = default;
};
struct NoKey {
  bool operator==(const NoKey&) const = default;
};
struct SignatureUnreadable {
  std::string text;
  bool operator==(const SignatureUnreadable&) const = default;
};
struct KeyUnreadable {
  std::string text;
  bool operator==(const KeyUnreadable&) const = default;
};
struct NotSigned {
  bool operator==(const NotSigned&) const = default;
};
// The trusted comment names another file, or the file name lacks the version.
struct SignedForOther {
  std::string signed_name;
  std::string file_name;
  std::string version;
  bool operator==(const SignedForOther&) const = default;
};
// The address is on another host, or names a port or user information.
struct NotOnHost {
  std::string address;
  std::string host;  // the update server's
  bool operator==(const NotOnHost&) const = default;
};
}  // namespace error_kinds

class UpdateError
    : public agent::errors::OneOf<error_kinds::NotHttps, error_kinds::Fetch, error_kinds::Status,
                                  error_kinds::ManifestUnreadable, error_kinds::BadVersion, error_kinds::WrongFormat,
                                  error_kinds::NoKey, error_kinds::SignatureUnreadable, error_kinds::KeyUnreadable,
                                  error_kinds::NotSigned, error_kinds::SignedForOther, error_kinds::NotOnHost> {
 public:
  using NotHttps = error_kinds::NotHttps;
  using Fetch = error_kinds::Fetch;
  using Status = error_kinds::Status;
  using ManifestUnreadable = error_kinds::ManifestUnreadable;
  using BadVersion = error_kinds::BadVersion;
  using WrongFormat = error_kinds::WrongFormat;
  using NoKey = error_kinds::NoKey;
  using SignatureUnreadable = error_kinds::SignatureUnreadable;
  using KeyUnreadable = error_kinds::KeyUnreadable;
  using NotSigned = error_kinds::NotSigned;
  using SignedForOther = error_kinds::SignedForOther;
  using NotOnHost = error_kinds::NotOnHost;
  using OneOf::OneOf;

  std::string display() const;
};

}  // namespace tray::update

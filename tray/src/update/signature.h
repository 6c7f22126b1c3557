// minisign signatures of update packages: the built-in keys and the
// manifest's signatures come as base64 of whole minisign files; a package is
// accepted only under a prehashed signature whose key id, signature and
// trusted comment all check out with one of the keys, and whose trusted
// comment names the package's own file and version.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"
#include "update/update_error.h"

namespace tray::update {

// Decodes trimmed standard base64 (canonical only) into UTF-8 text; the error
// says what is wrong.
[[nodiscard]] std::expected<std::string, std::string> unbox(std::string_view text);

// A minisign public-key file: "untrusted comment: ..." and the key line.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view file);

// A minisign signature file: its untrusted comment, the signature line, the
// trusted comment and the global signature over signature and comment.
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the data's BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file);

// Verifies the data against the signature text with each key in turn; the
// first key that verifies gives the signature's trusted comment. A key that
// can't be read ends the search; a legacy (not prehashed) signature never
// verifies.
[[nodiscard]] std::expected<std::string, UpdateError> verify(std::string_view data, std::string_view signature_text,
                                                             const std::vector<std::string>& keys);

// The trusted comment must name the offer's file ("file:" field), and that
// name must hold "-<version>-".
[[nodiscard]] std::expected<void, UpdateError> check_signed_file(const Offer& offer, std::string_view trusted_comment);

}  // namespace tray::update

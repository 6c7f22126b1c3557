/*
 * Checks minisign signatures of update packages with libsodium. The base64 helper and line
 * splitter turn the boxed key and signature texts into PublicKey and Signature values. verify
 * unboxes and parses the signature once, hashes the data with BLAKE2b-512 only for a prehashed
 * signature, then tries each key until one checks both the signature over the hash and the global
 * signature over signature and trusted comment. check_signed_file then ties that trusted comment
 * to the offer's file name and version.
 */
#include "update/signature.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "text.h"

namespace tray::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines split at line feeds, a carriage return before each dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict standard base64 with padding: every character used, no stray bits.
std::optional<std::string> base64(std::string_view text) {
  // Every four characters decode to at most three bytes, and the three extra bytes leave room for
  // a short final group. sodium_base642bin reports the length actually written.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and decoding must stop at the text's end, so white space or
  // trailing characters inside the trimmed text are refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// Copies exactly N bytes. Callers pass slices whose sizes were already checked, such as the 8-byte
// key id and the 32-byte key of a 42-byte key line.
template <std::size_t N>
void take(std::array<std::uint8_t, N>& into, std::string_view from) {
  std::memcpy(into.data(), from.data(), N);
}

bool init_sodium() {
  // sodium_init runs once, on the first call, and its result is kept for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

using Prehash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The BLAKE2b-512 of the data, which a prehashed signature signs.
Prehash prehash(std::string_view data) {
  Prehash hash{};
  // No key is used, and the output length is crypto_generichash_BYTES_MAX, 64 bytes.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return hash;
}

// Whether the key made this signature of the data and its trusted comment.
bool verified_by(const PublicKey& key, const Signature& signature, const Prehash& hash) {
  // The key-id comparison comes first, so a key with another id is passed over without any
  // signature check.
  if (!signature.prehashed || key.key_id != signature.key_id) return false;
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return false;
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so a
  // changed comment fails here even when the first signature holds.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                     key.key.data()) == 0;
}

}  // namespace

std::expected<std::string, std::string> unbox(std::string_view text) {
  text = agent::text::trim_white(text);
  auto bytes = base64(text);
  if (!bytes) return std::unexpected(std::string("not base64"));
  // The decoded bytes must be valid UTF-8, since the result is read as a text file.
  if (!agent::text::is_valid_utf8(*bytes)) return std::unexpected(std::string("not text"));
  return std::move(*bytes);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2) return std::unexpected(std::string("a public key has two lines"));
  if (!lines[0].starts_with(untrusted_prefix))
    return std::unexpected(fmt::format("the first line doesn't begin with \"{}\"", untrusted_prefix));
  auto bytes = base64(agent::text::trim_white(lines[1]));
  if (!bytes) return std::unexpected(std::string("the key line isn't base64"));
  // The 42 bytes are two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key.
  if (bytes->size() != 42) return std::unexpected(std::string("the key line isn't a minisign key"));
  if (bytes->substr(0, 2) != "Ed") return std::unexpected(std::string("the key isn't an Ed25519 key"));
  PublicKey key;
  take(key.key_id, std::string_view(*bytes).substr(2, 8));
  take(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  // Lines after the fourth are not looked at.
  if (lines.size() < 4) return std::unexpected(std::string("a signature has four lines"));
  if (!lines[0].starts_with(untrusted_prefix))
    return std::unexpected(fmt::format("the first line doesn't begin with \"{}\"", untrusted_prefix));
  auto bytes = base64(agent::text::trim_white(lines[1]));
  if (!bytes) return std::unexpected(std::string("the signature line isn't base64"));
  // The 74 bytes are two algorithm bytes, an 8-byte key id and a 64-byte signature. "ED" marks a
  // prehashed signature and "Ed" a legacy one, which is parsed but never verifies.
  if (bytes->size() != 74) return std::unexpected(std::string("the signature line isn't a minisign signature"));
  Signature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm == "ED") signature.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected(std::string("the signature's algorithm is unknown"));
  take(signature.key_id, std::string_view(*bytes).substr(2, 8));
  take(signature.signature, std::string_view(*bytes).substr(10, 64));
  if (!lines[2].starts_with(trusted_prefix))
    return std::unexpected(fmt::format("the third line doesn't begin with \"{}\"", trusted_prefix));
  // The comment is kept exactly as written after the prefix, without trimming, because the global
  // signature covers these bytes.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64(agent::text::trim_white(lines[3]));
  if (!global) return std::unexpected(std::string("the global signature isn't base64"));
  if (global->size() != 64) return std::unexpected(std::string("the global signature isn't 64 bytes"));
  take(signature.global_signature, *global);
  return signature;
}

std::expected<std::string, UpdateError> verify(std::string_view data, std::string_view signature_text,
                                               const std::vector<std::string>& keys) {
  // With no keys there is nothing to check against, and this is reported before the signature is
  // read.
  if (keys.empty()) return std::unexpected(UpdateError::NoKey{});
  auto file = unbox(signature_text);
  if (!file) return std::unexpected(UpdateError::SignatureUnreadable{file.error()});
  auto signature = parse_signature(*file);
  if (!signature) return std::unexpected(UpdateError::SignatureUnreadable{signature.error()});
  if (!init_sodium()) return std::unexpected(UpdateError::SignatureUnreadable{"the verifier can't start"});
  // The legacy algorithm, which signs the raw data, is never accepted.
  const std::optional<Prehash> hash = signature->prehashed ? std::optional(prehash(data)) : std::nullopt;
  // Each key is unboxed and parsed in its turn, even for a legacy signature. An unreadable key
  // ahead of a match ends the search with KeyUnreadable, and keys after the first match are never
  // read.
  for (const auto& text : keys) {
    auto key_file = unbox(text);
    if (!key_file) return std::unexpected(UpdateError::KeyUnreadable{key_file.error()});
    auto key = parse_public_key(*key_file);
    if (!key) return std::unexpected(UpdateError::KeyUnreadable{key.error()});
    if (hash && verified_by(*key, *signature, *hash)) return signature->trusted_comment;
  }
  return std::unexpected(UpdateError::NotSigned{});
}

std::expected<void, UpdateError> check_signed_file(const Offer& offer, std::string_view trusted_comment) {
  const std::string_view url = offer.url;
  // The file name is the part after the last slash, or the whole URL when there is none:
  // "dl/tool-1.2.3-mac.zip" gives "tool-1.2.3-mac.zip".
  const std::string file_name(url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1));
  std::string signed_name;
  // The trusted comment is read as tab-separated fields. The first field beginning with "file:"
  // gives the signed name, and without such a field the name stays empty.
  for (std::string_view rest = trusted_comment;;) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("file:")) {
      signed_name = std::string(field.substr(5));
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  const std::string version = offer.version.text();
  // Example: a signed name and a file name both "tool-1.2.3-mac.zip", with version text "1.2.3",
  // pass because "-1.2.3-" is found. An empty signed name never passes.
  if (!signed_name.empty() && signed_name == file_name && file_name.find("-" + version + "-") != std::string::npos)
    return {};
  return std::unexpected(UpdateError::SignedForOther{signed_name, file_name, version});
}

}  // namespace tray::update

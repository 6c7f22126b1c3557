#include "session.h"

#include <limits>
#include <optional>
#include <string>

#include <sodium.h>

#include "json_io.h"

namespace agent::session {
namespace {

constexpr std::uint64_t default_lifetime = 3600;

// exp - iat from one base64url (unpadded) segment holding a JSON object, when
// both claims are whole numbers that fit 64 signed bits and exp is later.
std::optional<std::uint64_t> claims_lifetime(std::string_view segment) {
  std::string bytes(segment.size(), '\0');
  std::size_t length = 0;
  // Strict: the URL-safe alphabet, no padding, unused trailing bits zero, and
  // every character consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), segment.data(),
                        segment.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  auto parsed = json_io::parse(bytes);
  if (!parsed) return std::nullopt;
  auto iat = json_io::get_i64(parsed->value, "iat");
  auto exp = json_io::get_i64(parsed->value, "exp");
  if (!iat || !exp || *exp <= *iat) return std::nullopt;
  // The difference of two signed 64-bit values always fits 64 unsigned bits.
  return static_cast<std::uint64_t>(*exp) - static_cast<std::uint64_t>(*iat);
}

}  // namespace

std::uint64_t lifetime(std::string_view pass) {
  auto dot = pass.find('.');
  if (dot == std::string_view::npos) return default_lifetime;
  if (auto seconds = claims_lifetime(pass.substr(0, dot))) return *seconds;
  // A standard JSON Web Token carries its claims in the second part, after
  // the header: read them there when the first part holds none.
  std::string_view rest = pass.substr(dot + 1);
  if (auto seconds = claims_lifetime(rest.substr(0, rest.find('.')))) return *seconds;
  return default_lifetime;
}

}  // namespace agent::session

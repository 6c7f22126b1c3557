/*
 * Tests agent::session::lifetime, which reads a pass's "iat" and "exp" claims and returns exp
 * minus iat in seconds. It falls back to 3600 when the claims can't be read or don't make sense. A
 * small base64url helper builds each pass from its claims, and one table holds both the readable
 * and the rejected shapes.
 */
#include "session.h"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// Encodes with libsodium, URL-safe and unpadded by default; the padded variant is passed only to
// build the "padded" case, which must fall back.
std::string b64url(std::string_view bytes, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  // sodium_base64_encoded_len counts the terminating NUL as well, so the buffer is one byte longer
  // than the text.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // Cuts the string at the NUL that sodium_bin2base64 writes after the text; the length always
  // leaves room for it, so find never returns npos here.
  out.resize(out.find('\0'));
  return out;
}

// A pass whose first part holds the given claims.
std::string pass_with(std::string_view claims) { return b64url(claims) + ".c2ln"; }

// Each case names why it exists. The widest span is 9223372036854775807 - (-9223372036854775808) =
// 2^64 - 1, which fits only in the unsigned result. An exp of 2^63 doesn't fit a signed 64-bit
// value, so that case falls back.
TEST(PassLifetime, ReadsTheClaimsOrFallsBackToAnHour) {
  struct Case {
    std::string pass;
    std::uint64_t seconds;
    const char* what;
  } cases[] = {
      {pass_with(R"({"iat":1000,"exp":1900})"), 900, "iat and exp"},
      {pass_with(R"({"iat":-100,"exp":50})"), 150, "a negative iat"},
      {pass_with(R"({"exp":1900,"iat":1000,"sub":"x"})") + ".more", 900, "more parts and members"},
      {"no-dot-at-all", 3600, "not a token"},
      {b64url(R"({"iat":1000,"exp":1900})"), 3600, "claims but no dot"},
      {b64url(R"({"iat":1000,"exp":1900})", sodium_base64_VARIANT_URLSAFE) + ".sig", 3600, "padded"},
      {pass_with("not json"), 3600, "not JSON"},
      {pass_with(R"({"iat":1000})"), 3600, "no exp"},
      {pass_with(R"({"iat":"1000","exp":"1900"})"), 3600, "strings"},
      {pass_with(R"({"iat":1000.0,"exp":1900.0})"), 3600, "fractions"},
      {pass_with(R"({"iat":1900,"exp":1900})"), 3600, "exp not after iat"},
      {pass_with(R"({"iat":2000,"exp":1900})"), 3600, "exp before iat"},
      {pass_with(R"({"iat":0,"exp":9223372036854775808})"), 3600, "exp at 2^63"},
      {pass_with(R"({"iat":-9223372036854775808,"exp":9223372036854775807})"), 18446744073709551615u,
       "the widest span, which would overflow signed arithmetic"},
      {pass_with(R"([1000,1900])"), 3600, "not an object"},
      {".", 3600, "empty parts"},
      {"eyJhIjoxfR.sig", 3600, "trailing bits not zero"},
      // A standard token: header, claims, signature.
      {b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(R"({"iat":1000,"exp":1600})") + ".sig", 600,
       "claims after the header"},
  };
  // The case's label goes with a failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(agent::session::lifetime(c.pass), c.seconds) << c.what;
}

}  // namespace

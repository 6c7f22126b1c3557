#include "hash_collisions.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace testing_support {
namespace {

// MurmurHash64A: each 8-byte word of the key is mixed, then joins the state,
// which is multiplied by an odd constant; both steps can be undone.
constexpr std::uint64_t mul = 0xc6a4a7935bd1e995;
constexpr std::uint64_t seed = 0xc70f6907;
constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

// Undoes itself: the shift is more than half the word.
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

// The inverse of an odd number modulo 2^64, by Newton's iteration.
constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t mul_inverse = inverse(mul);
static_assert(mul * mul_inverse == 1);

constexpr std::uint64_t mix(std::uint64_t word) { return shift_mix(word * mul) * mul; }
constexpr std::uint64_t unmix(std::uint64_t mixed) { return shift_mix(mixed * mul_inverse) * mul_inverse; }
static_assert(unmix(mix(0x0123456789abcdef)) == 0x0123456789abcdef);

// The state after one more word of the key.
constexpr std::uint64_t step(std::uint64_t state, std::uint64_t word) { return (state ^ mix(word)) * mul; }

// A word as the key's bytes (the hash reads words in the machine's order).
std::string bytes(std::uint64_t word) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &word, 8);
  return out;
}

bool printable(std::uint64_t word) {
  if (word & 0x8080808080808080) return false;
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(word >> (8 * i));
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The first word is counted up from printable ones, the second solved for so
// that every key ends in one state, and kept when it is printable too (about
// one try in 2,800).
std::vector<std::string> solved_hash_keys(std::size_t count) {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  auto first_word = [](std::uint64_t n) {
    std::uint64_t word = 0;
    for (int b = 0; b < 8; ++b) {
      word |= std::uint64_t{static_cast<unsigned char>(digits[(n >> (6 * b)) & 63])} << (8 * b);
    }
    return word;
  };
  const std::uint64_t start = seed ^ (16 * mul);
  const std::uint64_t end = step(step(start, first_word(0)), first_word(0));
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    const std::uint64_t first = first_word(n);
    const std::uint64_t second = unmix(end * mul_inverse ^ step(start, first));
    if (printable(second)) keys.push_back(bytes(first) + bytes(second));
  }
  return keys;
}

// Two words whose mixed forms differ in the top bit alone leave states that
// differ in the top bit alone (an odd multiplier keeps that bit as it is),
// and a second such pair of words undoes the difference. So keys of words
// each one of the pair share a hash when they hold its second word an even
// number of times. The second word of a pair is the first plus one of two
// constants whose top bytes are 0x71 and 0x8e, so no pair is all printable.
std::string paired_hash_key(std::size_t i, int words) {
  static const std::pair<std::uint64_t, std::uint64_t> pair = [] {
    auto controls = [](std::uint64_t word) {
      int n = 0;
      for (int b = 0; b < 8; ++b) n += static_cast<unsigned char>(word >> (8 * b)) < 0x20;
      return n;
    };
    for (std::uint64_t n = 1;; ++n) {
      std::uint64_t word = 0;
      const std::uint64_t scrambled = n * 0x9e3779b97f4a7c15;
      for (int b = 0; b < 8; ++b) word |= ((scrambled >> (7 * b)) & 0x7f) << (8 * b);
      const std::uint64_t other = unmix(mix(word) ^ top_bit);
      if (!(other & 0x8080808080808080) && controls(word) + controls(other) <= 2) return std::pair{word, other};
    }
  }();
  std::string key;
  bool odd = false;
  for (int w = 0; w + 1 < words; ++w) {
    const bool second = (i >> w) & 1;
    odd = odd != second;
    key += bytes(second ? pair.second : pair.first);
  }
  return key + bytes(odd ? pair.second : pair.first);
}

}  // namespace testing_support

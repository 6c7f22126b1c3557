// Keys that share one hash under the standard library's hash of a string
// (libstdc++: MurmurHash64A with a fixed seed), made the two ways it can be
// done, for the JSON reader's benchmark and tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// `count` keys of 16 printable bytes that share one hash.
std::vector<std::string> solved_hash_keys(std::size_t count);

// The i-th of keys of `words` 8-byte words that share one hash whatever the
// seed. One of the two words they are made of holds control characters.
std::string paired_hash_key(std::size_t i, int words);

}  // namespace testing_support

// The benchmarks' command lines: options each followed by its value.
#pragma once

#include <functional>
#include <string>

namespace bench {

// Hands each "--name value" pair to `take`, which says whether it took it;
// false as soon as one isn't taken or lacks its value.
[[nodiscard]] bool read_options(int argc, char** argv,
                                const std::function<bool(const std::string& name, const std::string& value)>& take);

}  // namespace bench

// morvish-combat-log: writes a combat log of the project's own (see
// combat_log_writer.h) to a file, for the demo.
//
//   morvish-combat-log [--seed N] [--bytes N] FILE
//
// The log holds at least the bytes asked for (3,000,000 by default), ending
// after a keystone run; the same seed writes the same log.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "testing/combat_log_writer.h"

namespace {

int combat_log_usage() {
  std::fputs("usage: morvish-combat-log [--seed N] [--bytes N] FILE\n", stderr);
  return 2;
}

bool read_number(const char* text, std::uint64_t& out) {
  const std::string_view s = text ? text : "";
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t bytes = 3'000'000;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--seed" || arg == "--bytes") {
      if (!read_number(value, arg == "--seed" ? seed : bytes)) return combat_log_usage();
      ++i;
    } else if (!file && !arg.starts_with("-")) {
      file = argv[i];
    } else {
      return combat_log_usage();
    }
  }
  if (!file) return combat_log_usage();
  if (testing_support::write_combat_log(file, seed, bytes) == 0) {
    std::fprintf(stderr, "morvish-combat-log: can't write %s\n", file);
    return 1;
  }
  return 0;
}

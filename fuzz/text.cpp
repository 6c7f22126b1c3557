// The text helpers every reader of names, paths and numbers uses, on any
// bytes: UTF-8 checks and repair, cutting by characters, decimal numbers and
// white space.
#include <algorithm>

#include "support.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::text;
  if (size < 2) return 0;
  // The first two bytes give a length to cut at and a largest number.
  const std::size_t max_chars = data[0];
  const std::uint64_t max_number = data[1] < 0x80 ? data[1] : UINT64_MAX - data[1];
  const auto input = fuzz_support::bytes(data + 2, size - 2);

  const bool valid = is_valid_utf8(input);
  const std::string repaired = lossy_utf8(input);
  FUZZ_CHECK(is_valid_utf8(repaired));
  FUZZ_CHECK(!valid || repaired == input);

  // Characters: each start where the one before ends, invalid sequences as one.
  const auto starts = char_starts(input);
  FUZZ_CHECK(starts.size() == char_count(input));
  std::size_t at = 0;
  for (std::size_t start : starts) {
    FUZZ_CHECK(start == at);
    const std::ptrdiff_t step = utf8_step(input, start);
    FUZZ_CHECK(step != 0);
    at += static_cast<std::size_t>(step < 0 ? -step : step);
  }
  FUZZ_CHECK(at == input.size());
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t before = i;
    const char32_t c = next_char(input, i);
    FUZZ_CHECK(i > before && i <= input.size());
    (void)is_white(c);
  }

  const std::string cut = cut_end(input, max_chars);
  FUZZ_CHECK(char_count(cut) <= std::max<std::size_t>(max_chars, 1));
  FUZZ_CHECK(starts.size() > max_chars || cut == input);
  FUZZ_CHECK(!valid || is_valid_utf8(cut));

  for (auto number : {parse_digits(input, max_number), parse_unsigned(input, max_number)}) {
    if (!number) continue;
    FUZZ_CHECK(*number <= max_number);
    FUZZ_CHECK(parse_digits(decimal(*number)) == number);
  }
  if (auto number = parse_digits(input)) {
    FUZZ_CHECK(parse_unsigned("+" + std::string(input)) == number);
  }

  const auto trimmed = trim_white(input);
  FUZZ_CHECK(trim_white(trimmed) == trimmed);
  FUZZ_CHECK(input.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(trim_white_start(trim_white_end(input)) == trimmed);
  (void)path_text(std::filesystem::path(std::string(input)));
  return 0;
}

// The strict JSON reader: any bytes give a value or an error, never a throw;
// what it reads writes back as text that reads as the same value; saturating
// large integers changes nothing else.
#include "json_io.h"
#include "support.h"

namespace {

using agent::json_io::Json;

void read_members(const Json& value) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    (void)agent::json_io::pointer_token(key);
    (void)agent::json_io::get_string(value, key);
    (void)agent::json_io::get_optional_string(value, key);
    (void)agent::json_io::get_bool(value, key);
    (void)agent::json_io::get_optional_bool(value, key);
    (void)agent::json_io::get_u64(value, key);
    (void)agent::json_io::get_optional_u64(value, key);
    (void)agent::json_io::get_i64(value, key);
    (void)agent::json_io::get_u64_saturated(value, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz_support::bytes(data, size);
  auto parsed = agent::json_io::parse(text);
  auto strict = agent::json_io::parse_strict(text);
  FUZZ_CHECK(strict.has_value() == (parsed.has_value() && parsed->duplicates.empty()));
  // Saturating reads what the float reading reads, and fails as it fails,
  // but where that meets a number too large to read.
  auto saturated = agent::json_io::parse(text, agent::json_io::LargeIntegers::Saturate);
  if (parsed) {
    FUZZ_CHECK(saturated.has_value() && saturated->duplicates == parsed->duplicates);
  } else if (!parsed.error().starts_with("a number too large to read")) {
    FUZZ_CHECK(!saturated.has_value() && saturated.error() == parsed.error());
  }
  if (!parsed) return 0;

  const Json& value = parsed->value;
  read_members(value);
  // The reader takes only UTF-8, so the strict writer takes all it read.
  auto pretty = agent::json_io::dump_pretty(value);
  FUZZ_CHECK(pretty.has_value());
  if (fuzz_support::all_finite(value)) {
    auto again = agent::json_io::parse_strict(*pretty);
    FUZZ_CHECK(again.has_value() && *again == value);
    auto compact = agent::json_io::parse_strict(agent::json_io::dump_compact(value));
    FUZZ_CHECK(compact.has_value() && *compact == value);
  }
  return 0;
}

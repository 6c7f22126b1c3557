// JSON reading and writing for state files, records and request bodies.
// Reading never throws and can refuse duplicate keys; writing gives the house
// layout (two-space indent, final newline) with keys in insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::json_io {

using Json = nlohmann::ordered_json;

struct Parsed {
  Json value;
  // JSON pointers ("/a/b") of object members that were given more than once,
  // each once, in the order their first repetition came. The value kept for
  // such a member is the last one given, at the place of the first.
  std::vector<std::string> duplicates;
};

// A key as one JSON pointer token ("~" -> "~0", "/" -> "~1").
std::string pointer_token(std::string_view key);

// Containers nested deeper than this are refused: nothing this program reads
// comes near, and the reader's cost stays linear in the text.
inline constexpr std::size_t max_depth = 512;

// How an integer too large for 64 bits reads: as the nearest floating-point
// number (one too large for that too is refused), or as the largest unsigned
// integer however many digits it has (numbers from the upload processor
// saturate). A negative one, a fraction or an exponent stays a
// floating-point number either way.
enum class LargeIntegers { Float, Saturate };

// Parses one JSON value with only whitespace around it: no byte-order mark
// before it, no NUL byte anywhere, no more than `max_depth` levels. Its cost
// is linear in the text whatever its shape: a text whose repeated members'
// pointers would together outgrow it is refused ("too many repeated keys").
// The error names the fault and where it is ("... at line 1, column 11"), in
// the reader's own words: it never quotes the input, which may hold a token.
[[nodiscard]] std::expected<Parsed, std::string> parse(std::string_view text,
                                                       LargeIntegers large = LargeIntegers::Float);

// parse(), refusing any duplicate member anywhere.
[[nodiscard]] std::expected<Json, std::string> parse_strict(std::string_view text);

// Pretty text: two-space indent, UTF-8 as it is, one final line feed. Fails
// only on strings that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> dump_pretty(const Json& value);

// Compact text for request bodies; invalid UTF-8 is replaced.
std::string dump_compact(const Json& value);

// Typed member readers for strict record parsing. Each gives an error text
// naming the key when the member is missing (for required ones) or of the
// wrong type; optional ones take a missing member or null as none.
[[nodiscard]] std::expected<std::string, std::string> get_string(const Json& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_optional_string(const Json& object,
                                                                                         std::string_view key);
[[nodiscard]] std::expected<bool, std::string> get_bool(const Json& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<bool>, std::string> get_optional_bool(const Json& object,
                                                                                std::string_view key);
[[nodiscard]] std::expected<std::uint64_t, std::string> get_u64(const Json& object, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> get_optional_u64(const Json& object,
                                                                                        std::string_view key);
[[nodiscard]] std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key);

// An unsigned number read as u64, saturating values that don't fit instead of
// refusing them (for numbers from servers: durations, offsets, counts).
// Negative or non-integer numbers are refused.
[[nodiscard]] std::expected<std::uint64_t, std::string> get_u64_saturated(const Json& object, std::string_view key);

}  // namespace agent::json_io

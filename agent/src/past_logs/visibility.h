// Who may see a new backfill session's keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::past_logs {

class Visibility {
 public:
  // In this order.
  enum Value : std::uint8_t { Party, Private, Public };

  constexpr Visibility(Value value = Party) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The text as the server names it: "party", "private", "public".
  std::string_view text() const;
  // The visibility whose text this is exactly; none otherwise.
  static std::optional<Visibility> parse(std::string_view text);

 private:
  Value value_;
};

}  // namespace agent::past_logs

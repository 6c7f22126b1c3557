// A calendar date of the proleptic Gregorian calendar: how older logs are
// dated and how the season start is held.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent::backfill {

struct Date {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1 to 12
  std::uint32_t day = 1;    // 1 to the month's length

  // Dates order by year, then month, then day.
  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;

  // Days from 1970-01-01 (negative before it).
  std::int64_t days() const;
  // The date of a day count from 1970-01-01.
  static Date from_days(std::int64_t days);
  // The UTC date of a time in seconds since 1970 (negative before it).
  static Date from_unix_seconds(std::int64_t seconds);

  // Reads "2026-08-18" (white space around it ignored); the error is the
  // text to show.
  [[nodiscard]] static std::expected<Date, std::string> from_str(std::string_view text);

  // "2026-08-18": the year with at least four digits, month and day with two.
  std::string display() const;
};

// Whether the year is a leap year, and the length of a month in it.
bool leap_year(std::int64_t year);
std::uint32_t month_length(std::int64_t year, std::uint32_t month);

}  // namespace agent::backfill

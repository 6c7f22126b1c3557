/*
 * Converts between calendar dates, day counts and Unix seconds, and reads and writes dates as
 * "YYYY-MM-DD". days and from_days are inverse conversions that shift the year to start in March,
 * so the leap day falls at its end, and count in 400-year eras of 146097 days; floor_div keeps
 * that right before 1970.
 */
#include "backfill/date.h"

#include <optional>

#include <fmt/format.h>

#include "text.h"

namespace agent::backfill {

namespace {

// A part of fixed width: digits only, where a '+' may stand first.
std::optional<std::uint32_t> number(std::string_view part) {
  // Each part has a fixed width from from_str, so the limit only guards the conversion.
  auto value = text::parse_unsigned(part, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero; this makes it round down, e.g. floor_div(-1, 86400) is -1, not
  // 0, so one second before 1970 is 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t month_length(std::int64_t year, std::uint32_t month) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12: return 31;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return leap_year(year) ? 29 : 28;
    // A month outside 1 to 12 has length 0, so any day check against it fails.
    default: return 0;
  }
}

std::int64_t Date::days() const {
  // January and February count as months 11 and 12 of the year before. For 1970-01-01: y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date Date::from_days(std::int64_t days) {
  // The reverse of days: for 0, z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Date{static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

Date Date::from_unix_seconds(std::int64_t seconds) { return from_days(floor_div(seconds, 86400)); }

std::expected<Date, std::string> Date::from_str(std::string_view given) {
  const auto fail = [&] {
    return std::unexpected(fmt::format("{} isn't a date like 2026-08-18", text::quoted(given)));
  };
  const std::string_view text = agent::text::trim_white(given);
  // The text must be exactly 10 characters with its first dash at 4 and the next at 7, as in
  // "2026-08-18".
  if (text.size() != 10 || text.find('-') != 4 || text.find('-', 5) != 7) return fail();
  const auto year = number(text.substr(0, 4));
  const auto month = number(text.substr(5, 2));
  const auto day = number(text.substr(8, 2));
  if (!year || !month || !day) return fail();
  // The day is checked against the month of the parsed year, so 2025-02-29 is refused and
  // 2024-02-29 accepted.
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month)) return fail();
  return Date{static_cast<std::int32_t>(*year), *month, *day};
}

std::string Date::display() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

}  // namespace agent::backfill

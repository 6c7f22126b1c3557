// Times, dates, sizes and counts in words, as the Settings page writes them,
// and a first letter in upper or lower case.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backfill/date.h"

namespace tray::window {

// What to do about a Logs folder without a combat log.
inline constexpr std::string_view turn_on_logging =
    "in the game, turn on Advanced Combat Logging (Options > System > Network), then type /combatlog in chat "
    "before your key";

// How long the game must have left a log alone before it is archived.
inline constexpr std::string_view archive_wait = "12 hours";

// How long before `now` the time `then` was: "just now" (also for a time
// still to come), "a minute ago", "{} minutes ago", "an hour ago",
// "{} hours ago", "yesterday", "{} days ago".
std::string ago(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now);

// "7 Mar 2025".
std::string day(const agent::backfill::Date& date);

// Decimal megabytes below 1000 of them, else gigabytes, with one decimal:
// "12.3 MB", "1.5 GB". (The menu's sizes are binary: this is the page's.)
std::string size(std::uint64_t bytes);

// "1 log", else "{} logs".
std::string logs(std::size_t count);

// The text with its first character replaced by its full Unicode upper-case
// (or lower-case) mapping, which may be several characters; the rest as it
// is. A text that doesn't start with a valid UTF-8 character is left alone.
std::string capitalized(std::string_view text);
std::string lower_first(std::string_view text);

}  // namespace tray::window

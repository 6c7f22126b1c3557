// Times, dates, sizes and counts in the page's words, first letters in upper
// or lower case, and the makers of the commonest lines and buttons.
#include "window/wording.h"

#include <gtest/gtest.h>

#include "window/view.h"

namespace tray::window {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// ago floors the elapsed time to whole units. Anything under a minute, or in the future, is "just
// now". A single unit is said as "a minute ago", "an hour ago" or "yesterday". Days are the
// largest unit, so 400 days stays in days.
TEST(Wording, AgoAtEachBoundary) {
  // A fixed now keeps the test independent of the real clock; each case subtracts its offset from
  // it.
  const Clock::time_point now = Clock::time_point{} + 1'700'000'000s;
  struct Case {
    Clock::duration back;
    const char* text;
  } cases[] = {
      {-1s, "just now"},
      {-3600s, "just now"},
      {0s, "just now"},
      {59s, "just now"},
      {59s + 999ms, "just now"},
      {60s, "a minute ago"},
      {119s, "a minute ago"},
      {120s, "2 minutes ago"},
      {3599s, "59 minutes ago"},
      {3600s, "an hour ago"},
      {7199s, "an hour ago"},
      {7200s, "2 hours ago"},
      {86399s, "23 hours ago"},
      {86400s, "yesterday"},
      {172799s, "yesterday"},
      {172800s, "2 days ago"},
      {400 * 86400s + 5s, "400 days ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(now - c.back, now), c.text)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.back).count() << " ms back";
  }
}

// day prints the day and the year without padding, so 999 stays three digits. A month outside 1 to
// 12 prints as "?".
TEST(Wording, Days) {
  struct Case {
    agent::backfill::Date date;
    const char* text;
  } cases[] = {
      {{2025, 3, 7}, "7 Mar 2025"}, {{2024, 12, 31}, "31 Dec 2024"}, {{2026, 1, 1}, "1 Jan 2026"},
      {{999, 5, 10}, "10 May 999"}, {{2025, 13, 1}, "1 ? 2025"},     {{2025, 0, 1}, "1 ? 2025"},
  };
  for (const auto& c : cases) EXPECT_EQ(day(c.date), c.text);
}

TEST(Wording, SizesInDecimalUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},
      {49'999, "0.0 MB"},
      {150'000, "0.1 MB"},
      {12'300'000, "12.3 MB"},
      {1'048'576, "1.0 MB"},
      {999'949'999, "999.9 MB"},
      {999'960'000, "1000.0 MB"},  // the unit is chosen before rounding
      {999'999'999, "1000.0 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'500'000'000, "1.5 GB"},
      {1'234'567'890'123, "1234.6 GB"},
      {UINT64_MAX, "18446744073.7 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size(c.bytes), c.text) << c.bytes;
}

// Only a count of exactly 1 takes the singular; 0 and 1000 take the plural.
TEST(Wording, LogCounts) {
  EXPECT_EQ(logs(0), "0 logs");
  EXPECT_EQ(logs(1), "1 log");
  EXPECT_EQ(logs(2), "2 logs");
  EXPECT_EQ(logs(1000), "1000 logs");
}

// Both functions change only the first character, using full Unicode case mapping that can
// lengthen the text: ß gives SS and İ gives i plus a combining dot. Final-sigma context is not
// applied. A title-case digraph maps to its capital form. A leading combining mark or an invalid
// byte is left as is, and invalid bytes later on are kept.
TEST(Wording, FirstLetterCase) {
  struct Case {
    const char* name;
    std::string text;
    std::string upper;
    std::string lower;
  } cases[] = {
      {"empty", "", "", ""},
      {"ascii", "couldn't check: Timed out", "Couldn't check: Timed out", "couldn't check: Timed out"},
      {"already upper", "The players", "The players", "the players"},
      {"one letter", "a", "A", "a"},
      {"sharp s grows to two letters", "ßtraße", "SStraße", "ßtraße"},
      {"a ligature grows to two letters", "\uFB01le", "FIle", "\uFB01le"},
      {"n preceded by apostrophe grows", "\u0149x", "\u02BCNx", "\u0149x"},
      {"dotted capital I lowers to two characters", "\u0130stanbul", "\u0130stanbul", "i\u0307stanbul"},
      {"a combining mark first stays, the letter after it too", "\u0301abc", "\u0301abc", "\u0301abc"},
      {"greek", "σοφία", "Σοφία", "σοφία"},
      {"capital sigma lowers without context", "ΣΟΦΙΑ", "ΣΟΦΙΑ", "σΟΦΙΑ"},
      {"title-case digraph uppers to the capital one", "\u01C6ungla", "\u01C4ungla", "\u01C6ungla"},
      {"outside the basic plane", "\U00010428x", "\U00010400x", "\U00010428x"},
      {"no case", "7 logs", "7 logs", "7 logs"},
      {"invalid first byte left alone",
       "\xff"
       "abc",
       "\xff"
       "abc",
       "\xff"
       "abc"},
      {"invalid bytes later kept", "a\xff", "A\xff", "a\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capitalized(c.text), c.upper) << c.name;
    EXPECT_EQ(lower_first(c.text), c.lower) << c.name;
  }
}

// The Line makers set the tone and leave mono false. Button::plain and Button::primary differ only
// in the third field, and both set the fourth field true.
TEST(Wording, LineAndButtonMakers) {
  using Kind = Message::Kind;
  EXPECT_EQ(Line::plain("a"), (Line{"a", Tone::Plain, false}));
  EXPECT_EQ(Line::muted("b"), (Line{"b", Tone::Muted, false}));
  const Message message{Kind::SetArchiving, true};
  EXPECT_EQ(Button::plain("Turn on", message), (Button{"Turn on", message, false, true}));
  EXPECT_EQ(Button::primary("Install", {Kind::InstallAddon}), (Button{"Install", {Kind::InstallAddon}, true, true}));
}

}  // namespace
}  // namespace tray::window

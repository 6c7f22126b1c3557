/*
 * Checks the text and path helpers: cutting strings by characters with a trailing ellipsis,
 * replacing invalid UTF-8, trimming Unicode white space, parsing bounded decimal numbers,
 * splitting on line feeds, and comparing paths component by component. Most tests run a table of
 * cases through the free functions and stream the input into the failure message, so a failing row
 * can be found by its text.
 */
#include "text.h"
#include "paths.h"

#include <gtest/gtest.h>

namespace {

// The limit counts characters and includes the ellipsis. "abcdef" at 5 keeps four letters plus the
// ellipsis, while text already within the limit comes back unchanged. The multi-byte row shows a
// character is never split, and a limit of 0 still yields a lone ellipsis.
TEST(Text, CutsByCharactersNeverBytes) {
  struct Case {
    const char* in;
    std::size_t max;
    const char* end;
  } cases[] = {
      {"abcdef", 6, "abcdef"},      {"abcdef", 5, "abcd\u2026"}, {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"abcdefgh", 4, "abc\u2026"}, {"ab", 0, "\u2026"},         {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::text::cut_end(c.in, c.max), c.end) << c.in;
}

TEST(Text, InvalidBytesAreReplaced) {
  // A lone invalid byte and a sequence cut off by the end of the text each become one replacement
  // character.
  EXPECT_EQ(agent::text::lossy_utf8("a\xff"
                                    "b\xc3"),
            "a\uFFFD"
            "b\uFFFD");
  // A cut-short character is one invalid sequence, so one replacement.
  EXPECT_EQ(agent::text::lossy_utf8("\xe2\x82"
                                    "x\xf0\x9f\x98"),
            "\uFFFD"
            "x\uFFFD");
  // A cut-short sequence counts as one character, so its two bytes plus "x" make a count of 2.
  EXPECT_EQ(agent::text::char_count("\xe2\x82"
                                    "x"),
            2u);
  EXPECT_TRUE(agent::text::is_valid_utf8("\u00e9\U0001F600"));
  EXPECT_FALSE(agent::text::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(agent::text::is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  using agent::text::trim_white;
  EXPECT_EQ(trim_white(" \t a b \n"), "a b");
  // White space outside ASCII is trimmed as well, at both ends, not only spaces, tabs and line
  // feeds.
  EXPECT_EQ(trim_white("\u00a0\u3000x\u2028"), "x");
  // A multi-byte letter before the space is kept whole, because trimming steps by characters, not
  // bytes.
  EXPECT_EQ(trim_white("\u00e9 "), "\u00e9");
  EXPECT_EQ(trim_white("   "), "");
  EXPECT_EQ(agent::text::trim_white_end(" a "), " a");
  EXPECT_EQ(agent::text::trim_white_start(" a "), "a ");
  // Invalid bytes stop the trim rather than being taken for white space.
  EXPECT_EQ(trim_white("\xff "), "\xff");
}

// Repeated slashes, a trailing slash and inner "." components don't change a path. A leading "./"
// does change it, as does being relative rather than absolute. "b" and "bc" differ as components,
// not as a text prefix.
TEST(Paths, ComparedByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a//b/", true}, {"/a/./b", "/a/b", true}, {"a/b", "/a/b", false},
      {"/a/b", "/a/bc", false}, {"./a", "a", false},      {"/", "//", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::paths::same(c.a, c.b), c.same) << c.a << " " << c.b;
    // The order agrees: the same paths are equivalent, others fall on one side.
    const bool a_first = agent::paths::less(c.a, c.b);
    const bool b_first = agent::paths::less(c.b, c.a);
    EXPECT_EQ(!a_first && !b_first, c.same) << c.a << " " << c.b;
    // Checking both directions catches an order that isn't strict: two paths can never each come
    // first.
    EXPECT_FALSE(a_first && b_first) << c.a << " " << c.b;
  }
  EXPECT_TRUE(agent::paths::less("/a/b", "/a/bc"));
  // The order goes component by component, so "/a/b/z" comes before "/a/c" because "b" sorts
  // before "c", whatever follows.
  EXPECT_TRUE(agent::paths::less("/a/b/z", "/a/c"));
  EXPECT_TRUE(agent::paths::starts_with("/a/b/c", "/a/b/"));
  // starts_with also works per component, so "/a/bc" doesn't start with "/a/b" even though its
  // text does.
  EXPECT_FALSE(agent::paths::starts_with("/a/bc", "/a/b"));
}

}  // namespace

namespace {

// parse_digits takes only ASCII digits, and parse_unsigned also allows one leading plus. Both
// refuse empty text, a sign alone, a minus, spaces and any value above max, including one past 64
// bits, instead of wrapping. With max at UINT32_MAX, 4294967295 is read but 4294967296 is not.
TEST(Text, DecimalNumbersNeverWrap) {
  struct Case {
    const char* in;
    std::uint64_t max;
    std::optional<std::uint64_t> digits;
    std::optional<std::uint64_t> with_sign;
  } cases[] = {
      {"0", UINT64_MAX, 0, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt, std::nullopt},
      {"+7", UINT64_MAX, std::nullopt, 7},
      {"+", UINT64_MAX, std::nullopt, std::nullopt},
      {"", UINT64_MAX, std::nullopt, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt, std::nullopt},
      {"9", 5, std::nullopt, std::nullopt},
      {"+5", 5, std::nullopt, 5},
      {"0", 0, 0, 0},
      {"1", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::text::parse_digits(c.in, c.max), c.digits) << c.in;
    EXPECT_EQ(agent::text::parse_unsigned(c.in, c.max), c.with_sign) << c.in;
  }
}

// Only a line feed ends a line, and a CR directly before it is removed. A lone or extra CR stays
// in the line, as the third row shows. A final line feed adds no empty line, and empty input gives
// no lines at all.
TEST(Text, LinesEndAtLineFeeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(agent::text::lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(agent::text::lines("a\n"), (V{"a"}));
  EXPECT_EQ(agent::text::lines("a\r\r\nb\r"), (V{"a\r", "b\r"}));
  EXPECT_EQ(agent::text::lines("\n"), (V{""}));
  EXPECT_EQ(agent::text::lines(""), V{});
}

}  // namespace

#include "json_io.h"

#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hash_collisions.h"

namespace {

using agent::json_io::Json;

TEST(JsonIo, DuplicatesAreNotedWithTheirPointerAndLastValueWins) {
  auto parsed = agent::json_io::parse(R"({"a": 1, "b": {"x/y": 1, "x/y": 2}, "a": 3})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->value["a"], 3);
  EXPECT_EQ(parsed->value["b"]["x/y"], 2);
  EXPECT_EQ(parsed->duplicates, (std::vector<std::string>{"/b/x~1y", "/a"}));
  // The first position of a repeated key is kept.
  EXPECT_EQ(parsed->value.begin().key(), "a");
}

TEST(JsonIo, StrictParseRefusesWhatIsNotOneCleanValue) {
  for (const char* bad : {"", "[] x", "{\"a\":1,\"a\":2}", "{\"a\":}", "[1,]", "\"\xff\""}) {
    EXPECT_FALSE(agent::json_io::parse_strict(bad).has_value()) << bad;
  }
  EXPECT_TRUE(agent::json_io::parse_strict(" {\"a\": [1, {\"b\": null}]} \n").has_value());
}

// The reader's errors are ours: the fault and where it is, never a byte of
// the input (a state file or an answer may hold a token) nor the library's
// words. A byte that ends a line is placed on that line.
TEST(JsonIo, ReaderErrorsNameTheFaultAndPlaceNeverTheInput) {
  const std::string digits(400, '7');
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"n\": 1e999}", "a number too large to read at line 1, column 11"},
      {"{\n  \"n\": -4e4444\n}", "a number too large to read at line 2, column 14"},
      {"[" + digits + "]", "a number too large to read at line 1, column 401"},
      {"{\"t\": \"tok-SECRET", "a string without its closing quote at line 1, column 18"},
      {"[\"'; expected SECRET", "a string without its closing quote at line 1, column 21"},
      {"[\"'; expected SECRET'; expected ", "a string without its closing quote at line 1, column 33"},
      {"{\"t\": tok-SECRET}", "text that isn't JSON at line 1, column 8"},
      {"<html>SECRET", "text that isn't JSON at line 1, column 1"},
      {R"({"t": "tok-SECRET\u12"})", "a \\u escape without 4 hex digits at line 1, column 22"},
      {R"("\ud800SECRET")", "half a surrogate pair in a string at line 1, column 8"},
      {R"("\xSECRET")", "an unknown escape in a string at line 1, column 3"},
      {"\"\xff SECRET\"", "a string that isn't UTF-8 at line 1, column 2"},
      {"-SECRET", "an unfinished number at line 1, column 2"},
      {"{\"t\" 7SECRET}", "a number where ':' was expected at line 1, column 6"},
      {"[1,]", "']' where a value was expected at line 1, column 4"},
      {"[1 2]", "a number where ',' or ']' was expected at line 1, column 4"},
      {"{\"a\": 1 \"b\"}", "a string where ',' or '}' was expected at line 1, column 11"},
      {"{\"a\": 1,\n}", "'}' where a key was expected at line 2, column 1"},
      {"{\"a\": 1}\n{", "'{' where the end of the text was expected at line 2, column 1"},
      {"", "the end of the text where a value was expected at line 1, column 1"},
      {"[1,\n\n", "the end of the text where a value was expected at line 3, column 1"},
      // The byte the reader stopped at ends the line.
      {"{\"t\": \"SECRET\nSECRET\"}", "a control character not escaped in a string at line 1, column 14"},
      {"[-\n1]", "an unfinished number at line 1, column 3"},
      {"[\ntru\n]", "text that isn't JSON at line 2, column 4"},
  };
  for (const Case& c : cases) {
    auto parsed = agent::json_io::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
    EXPECT_EQ(agent::json_io::parse_strict(c.text).error(), parsed.error());
  }
}

// Nesting is refused past the limit, where it goes past, before the rest is
// read: a text of brackets alone would otherwise cost time and memory without
// end.
TEST(JsonIo, NestingPastTheLimitIsRefusedWhereItGoesPast) {
  const std::size_t most = agent::json_io::max_depth;
  auto nested = [](std::size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: the text reads
  };
  const std::string too_deep = fmt::format("nesting deeper than {} levels", most);
  const Case cases[] = {
      {nested(most, "[", "", "]"), ""},
      {nested(most - 1, "{\"a\":", "{}", "}"), ""},
      {nested(most / 2, "[{\"a\":", "1", "}]"), ""},
      {nested(most + 1, "[", "", "]"), fmt::format("{} at line 1, column {}", too_deep, most + 1)},
      {nested(most, "{\"a\":", "[]", "}"), fmt::format("{} at line 1, column {}", too_deep, 5 * most + 1)},
      {nested(most + 1, "[\n", "", "]"), fmt::format("{} at line {}, column 1", too_deep, most + 1)},
      // Whatever follows is never read.
      {std::string(most + 1, '[') + "SECRET" + std::string(1 << 20, '['),
       fmt::format("{} at line 1, column {}", too_deep, most + 1)},
  };
  for (const Case& c : cases) {
    auto parsed = agent::json_io::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Each repeated member is noted once, with its pointer, in objects of any
// width (a wide one's keys are found through an index of its own), and each
// pointer is listed once, though the member holding it repeats too.
TEST(JsonIo, EachRepeatedMemberIsNotedOnce) {
  std::string members;
  for (int i = 0; i < 40; ++i) members += fmt::format("\"k{}\": {}, ", i, i);
  struct Case {
    std::string text;
    std::vector<std::string> duplicates;
    Json value;
  };
  Json wide_value = Json::object();
  for (int i = 0; i < 40; ++i) wide_value[fmt::format("k{}", i)] = i;
  wide_value["k3"] = "again";
  wide_value["k33"] = "again";

  // Keys that share the standard library's hash, each given twice.
  std::string one_hash_text = "{";
  std::vector<std::string> one_hash_pointers;
  Json one_hash_value = Json::object();
  const std::vector<std::string> keys = testing_support::solved_hash_keys(20);
  for (std::size_t i = 0; i < 2 * keys.size(); ++i) {
    const std::string& key = keys[i % keys.size()];
    ASSERT_EQ(std::hash<std::string_view>{}(key), std::hash<std::string_view>{}(keys.front()));
    one_hash_text += fmt::format("{}{}: {}", i == 0 ? "" : ", ", Json(key).dump(), i);
    if (i >= keys.size()) one_hash_pointers.push_back("/" + agent::json_io::pointer_token(key));
    one_hash_value[key] = i;
  }
  one_hash_text += "}";

  const Case cases[] = {
      {R"({"a": 1, "a": 2, "a": 3})", {"/a"}, {{"a", 3}}},
      {R"({"a": {"b": 1, "b": 2}, "a": {"c": 1, "c": 2}})", {"/a/b", "/a", "/a/c"}, {{"a", {{"c", 2}}}}},
      {R"({"a": {"b": 1, "b": 2}, "a": {"b": 3, "b": 4}})", {"/a/b", "/a"}, {{"a", {{"b", 4}}}}},
      {R"({"x": [{"k": 1, "k": 2}], "x": [{"k": 3, "k": 4}], "x": [{"k": 5, "k": 6}]})",
       {"/x/0/k", "/x"},
       {{"x", {{{"k", 6}}}}}},
      {R"([{"~/": 1, "~/": 2}, {"~/": 1, "~/": 2}])", {"/0/~0~1", "/1/~0~1"}, Json::parse(R"([{"~/": 2}, {"~/": 2}])")},
      {"{\"list\": [0, {" + members + "\"k3\": 0, \"k33\": 0, \"k3\": \"again\", \"k33\": \"again\"}]}",
       {"/list/1/k3", "/list/1/k33"},
       {{"list", {0, wide_value}}}},
      {one_hash_text, one_hash_pointers, one_hash_value},
  };
  for (const Case& c : cases) {
    auto parsed = agent::json_io::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->duplicates, c.duplicates) << c.text;
    EXPECT_EQ(parsed->value, c.value) << c.text;
  }
}

// The pointers of repeated members are kept to a budget the size of the text:
// a repeat under a long key is noted, a great many of them are refused.
TEST(JsonIo, RepeatedMembersUnderALongKeyAreNotedWithinABudget) {
  const std::string long_key(40'000, 'x');
  auto under_long_key = [&](int repeated) {
    std::string members;
    for (int i = 0; i < repeated; ++i) members += fmt::format(R"("k{}": 1, "k{}": 2, )", i, i);
    return R"({")" + long_key + R"(": {)" + members + R"("end": 0}})";
  };
  auto one = agent::json_io::parse(under_long_key(1));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->duplicates, std::vector<std::string>{"/" + long_key + "/k0"});

  const std::string many = under_long_key(200);
  auto refused = agent::json_io::parse(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("too many repeated keys at line 1, column ")) << refused.error();
  EXPECT_EQ(agent::json_io::parse_strict(many).error(), refused.error());
}

// One value with only whitespace around it: the library's own reader passes
// over a byte-order mark and stops at a NUL byte as at the end of the text.
TEST(JsonIo, NothingButWhitespaceAroundTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* fault;  // none: the text reads
  };
  const Case cases[] = {
      {"{\"a\": 1}", nullptr},
      {" \t\r\n{\"a\": 1} \t\r\n", nullptr},
      {"\xEF\xBB\xBF{\"a\": 1}", "a byte-order mark at line 1, column 1"},
      {" \xEF\xBB\xBF{\"a\": 1}", "at line 1, column 2"},
      {"{\"a\": 1}\0"s, "a NUL byte at line 1, column 9"},
      {"{\"a\": 1}\n\0{junk"s, "a NUL byte at line 2, column 1"},
      {"{\"a\": 1}\0{\"a\": 2}"s, "a NUL byte at line 1, column 9"},
      {"\0{\"a\": 1}"s, "a NUL byte at line 1, column 1"},
      {"{\"a\": \"x\0y\"}"s, "at line 1, column 9"},
  };
  for (const Case& c : cases) {
    auto parsed = agent::json_io::parse(c.text);
    auto strict = agent::json_io::parse_strict(c.text);
    if (!c.fault) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->value, Json({{"a", 1}}));
      EXPECT_TRUE(strict.has_value()) << strict.error();
      continue;
    }
    EXPECT_FALSE(parsed.has_value()) << c.fault;
    EXPECT_FALSE(strict.has_value()) << c.fault;
    if (parsed || strict) continue;
    EXPECT_NE(parsed.error().find(c.fault), std::string::npos) << parsed.error();
    EXPECT_EQ(strict.error(), parsed.error());
  }
}

TEST(JsonIo, PrettyTextIsTheHouseLayout) {
  Json j = Json::object();
  j["z"] = "a/\u00e9\x01";
  j["a"] = Json::object();
  j["l"] = Json::array();
  auto text = agent::json_io::dump_pretty(j);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"z\": \"a/\u00e9\\u0001\",\n  \"a\": {},\n  \"l\": []\n}\n");
  EXPECT_FALSE(agent::json_io::dump_pretty(Json("\xff")).has_value());
}

// Integers too large for 64 bits: floats, or for a server's answers the
// largest unsigned integer, however long; fractions, exponents and negatives
// stay floats. A number too large even for a float is refused.
TEST(JsonIo, LargeIntegersReadAsAskedFor) {
  using agent::json_io::LargeIntegers;
  const std::string digits(400, '7');
  const std::string e308 = "1" + std::string(308, '0');
  struct Case {
    std::string text;
    std::optional<Json> as_float;  // none: refused as too large
    std::optional<Json> saturated;
  };
  const Case cases[] = {
      {"18446744073709551615", Json(UINT64_MAX), Json(UINT64_MAX)},
      {"18446744073709551616", Json(18446744073709551616.0), Json(UINT64_MAX)},
      {"100000000000000000000", Json(1e20), Json(UINT64_MAX)},
      {"-99999999999999999999", Json(-1e20), Json(-1e20)},
      {"1e30", Json(1e30), Json(1e30)},
      {"100000000000000000000.0", Json(1e20), Json(1e20)},
      {"-1", Json(-1), Json(-1)},
      {e308, Json(1e308), Json(UINT64_MAX)},
      {digits, std::nullopt, Json(UINT64_MAX)},
      {"{\"n\":\n  [" + digits + ",\"" + digits + "\", 1]}", std::nullopt,
       Json::parse(R"({"n": [18446744073709551615, ")" + digits + R"(", 1]})")},
      {"-" + digits, std::nullopt, std::nullopt},
      {digits + ".0", std::nullopt, std::nullopt},
      {digits + "e0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (auto [large, wanted] : {std::pair{LargeIntegers::Float, c.as_float}, {LargeIntegers::Saturate, c.saturated}}) {
      auto parsed = agent::json_io::parse(c.text, large);
      if (!wanted) {
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_TRUE(parsed.error().starts_with("a number too large to read at ")) << parsed.error();
        continue;
      }
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->value, *wanted) << c.text;
      EXPECT_EQ(parsed->value.type(), wanted->type()) << c.text;
    }
  }

  // A fault at or after such an integer is placed as it is in the text.
  const std::string out_of_place = "{\"n\" " + digits + "}";
  EXPECT_EQ(agent::json_io::parse(out_of_place, LargeIntegers::Saturate).error(),
            "a number where ':' was expected at line 1, column 405");
  EXPECT_EQ(agent::json_io::parse(out_of_place).error(), "a number where ':' was expected at line 1, column 405");
  EXPECT_EQ(agent::json_io::parse("[" + digits + ", 1 2]", LargeIntegers::Saturate).error(),
            "a number where ',' or ']' was expected at line 1, column 406");
}

TEST(JsonIo, ServerNumbersSaturate) {
  auto j = agent::json_io::parse_strict(R"({"big": 99999999999999999999999, "neg": -1, "half": 1.5, "ok": 7})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(agent::json_io::get_u64_saturated(*j, "big").value(), UINT64_MAX);
  EXPECT_EQ(agent::json_io::get_u64_saturated(*j, "ok").value(), 7u);
  EXPECT_FALSE(agent::json_io::get_u64_saturated(*j, "neg").has_value());
  EXPECT_FALSE(agent::json_io::get_u64_saturated(*j, "half").has_value());
  EXPECT_FALSE(agent::json_io::get_u64_saturated(*j, "missing").has_value());
}

}  // namespace

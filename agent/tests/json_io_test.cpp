#include "json_io.h"

#include <gtest/gtest.h>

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

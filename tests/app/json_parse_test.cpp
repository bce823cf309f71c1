// The duplicate-keeping parser: first values stay, repeats are marked at every depth, and
// malformed text fails instead of giving a partial value.
#include "app/json_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmara::app {
namespace {

TEST(ParseJsonKeepingDuplicates, KeepsTheFirstValueAndMarksTheRepeat) {
  auto json = parse_json_keeping_duplicates(R"({"a": [1, {"b": 1, "b": 2}], "a": 3})");
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["a"][1]["b"], 1);
  EXPECT_EQ(json->size(), 2u);
  EXPECT_EQ((*json)["a"][1].size(), 2u);
  std::vector<std::string> repeats;
  for (const auto& entry : json->items()) {
    if (auto name = repeated_key_name(entry.key())) repeats.emplace_back(*name);
  }
  EXPECT_EQ(repeats, std::vector<std::string>{"a"});
  EXPECT_EQ(repeated_key_name("a"), std::nullopt);
}

TEST(ParseJsonKeepingDuplicates, EveryRepeatOfAKeyIsKept) {
  auto json = parse_json_keeping_duplicates(R"({"k": 1, "k": 2, "k": 3})");
  ASSERT_TRUE(json);
  ASSERT_EQ(json->size(), 3u);
  std::vector<int> values;
  for (const auto& entry : json->items()) {
    EXPECT_EQ(repeated_key_name(entry.key()).value_or(entry.key()), "k");
    values.push_back(entry.value().get<int>());
  }
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
}

TEST(ParseJsonKeepingDuplicates, MalformedTextFails) {
  for (const char* text : {R"({"a": )", "[1] 2", "", "{\"a\" 1}", "[1,]"}) {
    EXPECT_FALSE(parse_json_keeping_duplicates(text)) << text;
  }
  EXPECT_EQ(*parse_json_keeping_duplicates("[]"), Json::array());
}

}  // namespace
}  // namespace velmara::app

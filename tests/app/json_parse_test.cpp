// The duplicate-keeping parser: first values stay, repeats are marked at every depth, and
// malformed text fails instead of giving a partial value.
#include "app/json_parse.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

namespace velmara::app {
namespace {

TEST(ParseJsonKeepingDuplicates, KeepsTheFirstValueAndMarksTheRepeat) {
  // The repeats sit at two depths: "b" inside the array's object and "a" at the top.
  auto json = parse_json_keeping_duplicates(R"({"a": [1, {"b": 1, "b": 2}], "a": 3})");
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["a"][1]["b"], 1);
  // The second "a" is stored under a marked key of its own, which makes two members; the plain key
  // still leads to the array.
  EXPECT_EQ(json->size(), 2u);
  EXPECT_EQ((*json)["a"][1].size(), 2u);
  std::vector<std::string> repeats;
  for (const auto& entry : json->items()) {
    // repeated_key_name gives the original name for a marked key and nothing for a plain one, so
    // only the repeat is collected.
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
    // Plain and marked keys both come back to "k", whichever of the three it is.
    EXPECT_EQ(repeated_key_name(entry.key()).value_or(entry.key()), "k");
    values.push_back(entry.value().get<int>());
  }
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
}

TEST(ParseJsonKeepingDuplicates, OneKeyRepeatedThousandsOfTimesKeepsEveryValueInOrder) {
  // The text's own marked-looking key comes first and must not lose its slot to a repeat.
  std::string text = R"({"\u0000duplicate\u00001\u0000duplicate\u0000k":-1)";
  // Repeats the key with the values 0 to 2999. With the -1 in front that makes 3001 members, and
  // the values count up by one in document order.
  for (int i = 0; i < 3000; ++i) text += fmt::format(",\"k\":{}", i);
  text += "}";
  auto json = parse_json_keeping_duplicates(text);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->size(), 3001u);
  int expected = -1;
  std::set<std::string> keys;
  for (const auto& entry : json->items()) {
    EXPECT_EQ(repeated_key_name(entry.key()).value_or(entry.key()), "k");
    keys.insert(entry.key());
    EXPECT_EQ(entry.value(), expected++);
  }
  // No two members may share a key, or a lookup would hide one of them.
  EXPECT_EQ(keys.size(), 3001u);

  // The ordinary parser differs: the last value wins, but it stays at the key's first position, so
  // "k" is 3 and still precedes "j".
  auto last = parse_json(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dump(), R"({"k":3,"j":2})");
}

TEST(ParseJson, NestingPastTheLimitFailsAtEveryDepthAndKind) {
  // Wraps the number 1 in `depth` copies of the opening and closing text.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Both parsers must hold to the same limit with the same message.
  for (auto parse : {&parse_json, &parse_json_keeping_duplicates}) {
    EXPECT_TRUE(parse(nested(kJsonDepthLimit, "[", "]")));
    EXPECT_TRUE(parse(nested(kJsonDepthLimit - 1, "{\"a\":", "}")));
    // One level too many and a depth far beyond the limit must both give the ordinary error.
    for (std::size_t depth : {kJsonDepthLimit + 1, std::size_t{100'000}}) {
      auto deep = parse(nested(depth, "[", "]"));
      ASSERT_FALSE(deep);
      EXPECT_EQ(deep.error().message, "JSON nested deeper than 256 levels");
      // Each repetition opens an object and an array, so the nesting is twice `depth`.
      EXPECT_FALSE(parse(nested(depth, "{\"a\":[", "]}")));
    }
    // Unclosed text fails the same way once it is deep enough, before the parser sees its end.
    EXPECT_EQ(parse(std::string(100'000, '[')).error().message, "JSON nested deeper than 256 levels");
  }
}

TEST(ParseJsonKeepingDuplicates, MalformedTextFails) {
  // In order: a cut-off object, a second value after the first, empty text, a missing colon and a
  // trailing comma.
  for (const char* text : {R"({"a": )", "[1] 2", "", "{\"a\" 1}", "[1,]"}) {
    EXPECT_FALSE(parse_json_keeping_duplicates(text)) << text;
  }
  EXPECT_EQ(*parse_json_keeping_duplicates("[]"), Json::array());
}

}  // namespace
}  // namespace velmara::app

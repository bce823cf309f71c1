// Lenient argument reading and the Keep Order's JSON form: the reader's messages, the missing
// `variable`, wrong types counting as absent.
#include "mcp/tool_arguments.h"

#include <gtest/gtest.h>

namespace velmara::mcp {
namespace {

using preferences::Operator;

// A value of the wrong type gives the same result as a missing key, so a caller can't tell the two
// apart and no error is raised.
TEST(ToolArguments, WrongTypesCountAsAbsent) {
  const McpJson args = McpJson::parse(R"({"columns": ["Library", 5, "", "Library"], "limit": 80, "zero": 0,
    "negative": -3, "fraction": 2.5, "text": "7", "flag": true, "name": "x"})");
  // Only the number 5 is dropped. The empty name and the repeated "Library" stay, in the order
  // given, so the reader neither filters nor merges names.
  EXPECT_EQ(columns_argument(args), (std::vector<std::string>{"Library", "", "Library"}));
  // A single string is not taken as a list of one.
  EXPECT_EQ(columns_argument(McpJson::parse(R"({"columns": "Library"})")), std::vector<std::string>{});
  EXPECT_EQ(count_argument(args, "limit"), 80u);
  // Zero is a value of its own and must not be mixed up with an absent count.
  EXPECT_EQ(count_argument(args, "zero"), 0u);
  // In turn: below zero, not whole, digits in a string, a boolean, and no such key. None of them
  // is converted to a number.
  for (const char* key : {"negative", "fraction", "text", "flag", "absent"})
    EXPECT_EQ(count_argument(args, key), std::nullopt) << key;
  EXPECT_EQ(bool_argument(args, "flag"), true);
  EXPECT_EQ(bool_argument(args, "name"), std::nullopt);
  EXPECT_EQ(string_argument(args, "name"), "x");
  EXPECT_EQ(string_argument(args, "limit"), std::nullopt);
  // An array, a string and null stand in for the arguments object. Each reads as having no keys at
  // all, and missing rules are an empty list, not an error.
  for (const McpJson& not_an_object : {McpJson::array({1}), McpJson("columns"), McpJson()}) {
    EXPECT_TRUE(columns_argument(not_an_object).empty());
    EXPECT_EQ(count_argument(not_an_object, "limit"), std::nullopt);
    EXPECT_EQ(rules_argument(not_an_object), Rules{});
  }
}

// A rule can be an object with named keys or an array of exactly three elements in the order
// column, operator, variable. Unlike the arguments above, rules that don't read are an error and
// are not skipped.
TEST(ToolArguments, RulesReadInBothFormsAndFailWithTheReadersMessage) {
  const Rules one{{"Library", Operator::Contains, "Pro"}};
  struct Case {
    const char* rules;
    // No value means that reading has to fail, and then `message` must occur in the error.
    std::optional<Rules> read;
    const char* message = "";
  };
  // The first three rows give the same rule. An operator may be a string or an object whose single
  // key is the name with null as its value, and the unknown key "other" is ignored. An object
  // without `variable` gets an empty one, while an array with two elements fails. A null element
  // counts as an object without keys, so it fails on the missing column, whereas the number 3
  // fails as the wrong type.
  const Case cases[] = {
      {R"([{"column": "Library", "operator": "Contains", "variable": "Pro"}])", one},
      {R"([["Library", "Contains", "Pro"]])", one},
      {R"([{"column": "Library", "operator": {"Contains": null}, "variable": "Pro", "other": 1}])", one},
      {R"([{"column": "BitDepth", "operator": "Largest"}])", Rules{{"BitDepth", Operator::Largest, ""}}},
      {R"([null])", std::nullopt, "missing field `column`"},
      {R"({"column": "Library"})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"(["Library"])", std::nullopt, "expected struct PreservationLogic"},
      {R"([3])", std::nullopt, "expected struct PreservationLogic"},
      {R"([["Library", "Largest"]])", std::nullopt, "expected struct PreservationLogic with 3 elements"},
      {R"([["Library", "Largest", "", ""]])", std::nullopt, "expected fewer elements in array"},
      {R"([{"operator": "Largest"}])", std::nullopt, "missing field `column`"},
      {R"([{"column": "Library"}])", std::nullopt, "missing field `operator`"},
      {R"([{"column": 5, "operator": "Largest"}])", std::nullopt, "expected a string"},
      {R"([{"column": "Library", "operator": "contains"}])", std::nullopt,
       "unknown variant `contains`, expected one of `Largest`, `Smallest`, `Contains`, `DoesNotContain`, "
       "`Is`, "
       "`IsNot`, `IsEmpty`, `IsNotEmpty`, `Interleaved`, `SplitMono`"},
      {R"([{"column": "Library", "operator": {"Largest": null, "Smallest": null}}])", std::nullopt,
       "map with a single key"},
      {R"([{"column": "Library", "operator": {"Largest": 1}}])", std::nullopt, "expected unit variant"},
      {R"([{"column": "Library", "operator": 4}])", std::nullopt, "expected string or map"},
  };
  for (const Case& c : cases) {
    auto read = rules_argument(McpJson{{"rules", McpJson::parse(c.rules)}});
    if (c.read) {
      EXPECT_EQ(read, *c.read) << c.rules;
      continue;
    }
    // This has to stop the test, since error() below may only be asked of a failed result.
    ASSERT_FALSE(read) << c.rules;
    EXPECT_TRUE(read.error().starts_with("Rules not understood: ")) << read.error();
    // The reader's message is looked for inside the error, because the fixed opening and further
    // words may surround it.
    EXPECT_NE(read.error().find(c.message), std::string::npos) << c.rules << " -> " << read.error();
  }
  // The stored form is read as it is: without `variable` a rule does not read.
  EXPECT_FALSE(preservation_logic_from_value(McpJson::parse(R"([{"column": "A", "operator": "Largest"}])")));
}

// An empty `variable` is written out too. The stored form needs all three keys to read back, as
// the end of the test above shows.
TEST(ToolArguments, RulesWriteAllThreeKeysAndListTheirColumnsOnce) {
  const Rules rules{{"Library", Operator::Is, "Pro"},
                    {"Pathname", Operator::IsEmpty, ""},
                    {"Library", Operator::Largest, ""},
                    {"library", Operator::Smallest, ""}};
  EXPECT_EQ(
      serialize_preservation_logic(rules).dump(),
      R"([{"column":"Library","operator":"Is","variable":"Pro"},{"column":"Pathname","operator":"IsEmpty","variable":""},)"
      R"({"column":"Library","operator":"Largest","variable":""},{"column":"library","operator":"Smallest","variable":""}])");
  EXPECT_EQ(preservation_logic_from_value(serialize_preservation_logic(rules)), rules);
  // Columns come in the order of their first use. The second "Library" is left out, but "library"
  // stays because names are compared with their case.
  EXPECT_EQ(distinct_rule_columns(rules), (std::vector<std::string>{"Library", "Pathname", "library"}));
}

}  // namespace
}  // namespace velmara::mcp

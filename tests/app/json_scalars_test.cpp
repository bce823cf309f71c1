// The JSON scalar readers: what each takes, and the message for what it refuses.
#include "app/json_scalars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace velmara::app {
namespace {

TEST(JsonScalars, UnsignedReaderTakesEveryNonNegativeIntegerAndNamesTheRest) {
  struct Case {
    Json value;
    // Empty when the reader must refuse the value; `message` is then the exact error text.
    std::optional<std::uint64_t> read;
    std::string message;
  };
  const std::vector<Case> cases{
      {Json(std::uint64_t{7}), 7, ""},
      {Json(std::int64_t{1}), 1, ""},  // built in code, not parsed: a signed integer
      {Json::parse("18446744073709551615"), UINT64_MAX, ""},
      {Json(std::int64_t{-3}), std::nullopt, "invalid value: integer `-3`, expected u64"},
      {Json(1.5), std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {Json("7"), std::nullopt, "invalid type: string \"7\", expected u64"},
  };
  for (const Case& c : cases) {
    auto read = read_json_u64(c.value);
    if (c.read) {
      // The value's JSON text names the failing row.
      ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      EXPECT_EQ(read.error().message, c.message);
    }
  }
}

TEST(JsonScalars, OtherReadersNameTheKindTheyExpected) {
  // Each message quotes the value found and then the kind wanted; null has no value to quote.
  EXPECT_EQ(read_json_bool(Json(1)).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_json_f64(Json(true)).error().message, "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_json_string(Json(nullptr)).error().message, "invalid type: null, expected a string");
  // An integer is accepted where a floating point number is wanted, though a boolean is not.
  EXPECT_EQ(*read_json_f64(Json(3)), 3.0);
  EXPECT_EQ(*read_json_string(Json("x")), "x");
}

}  // namespace
}  // namespace velmara::app

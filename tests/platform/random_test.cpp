/*
 * Checks that random_hex gives lowercase hex text of two digits per byte, and that fill_random
 * reaches the whole of a large buffer.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>

namespace velmara::platform {
namespace {

TEST(Random, HexTokenHasTwoDigitsPerByteAndDiffersPerCall) {
  auto first = random_hex(32);
  auto second = random_hex(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

TEST(Random, FillsLargeBuffersCompletely) {
  std::array<std::uint8_t, 1 << 16> buffer{};
  ASSERT_TRUE(fill_random(buffer));
  std::size_t zeros = 0;
  for (auto byte : buffer) zeros += byte == 0;
  // The limit is 1024 zeros where about 256 are expected, so an unfilled stretch of some 800 bytes
  // fails.
  EXPECT_LT(zeros, buffer.size() / 64);  // about 1/256 expected
}

}  // namespace
}  // namespace velmara::platform

/*
 * Checks table allocation around the 2 MiB limit, from which the address must be a multiple of 2
 * MiB, and at sizes too large to round up.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace velmara::platform {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(TableMemory, LargeTablesStartOnAHugePageAndEverySizeIsWritable) {
  const struct {
    std::size_t bytes;
    bool huge_aligned;
  } cases[] = {{0, false}, {1, false}, {2 * kMiB - 1, false}, {2 * kMiB, true}, {5 * kMiB + 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* memory = allocate_table_memory(c.bytes);
    ASSERT_NE(memory, nullptr);
    if (c.huge_aligned) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % (2 * kMiB), 0u);
    }
    if (c.bytes > 0) std::memset(memory, 0x5A, c.bytes);
    free_table_memory(memory);
  }
}

TEST(TableMemory, ASizeThatCannotBeRoundedToHugePagesGivesNoRoom) {
  // Both sizes lie above the highest multiple of 2 MiB that a size_t can hold, so rounding up
  // would wrap round to a tiny size.
  EXPECT_EQ(allocate_table_memory(std::numeric_limits<std::size_t>::max()), nullptr);
  EXPECT_EQ(allocate_table_memory(std::numeric_limits<std::size_t>::max() - kMiB), nullptr);
}

}  // namespace
}  // namespace velmara::platform

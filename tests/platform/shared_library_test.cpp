// Loading outside libraries at their first use: the functions bound, and each failure with the
// loader's reason.
#include "platform/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmara::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SharedLibraryTest, BindsFunctionsAndNamesWhatIsMissing) {
  auto library = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(library) << library.error().message;
  // The call below goes through this pointer type, so it must match zlib's own declaration of
  // zlibVersion.
  const char* (*version)() = nullptr;
  ASSERT_TRUE(library->bind("zlibVersion", version));
  EXPECT_THAT(version(), StartsWith("1."));

  // Starts as null, so that the last check on it shows a failed bind leaves no address behind.
  void (*missing)() = nullptr;
  auto unbound = library->bind("no_such_function_here", missing);
  ASSERT_FALSE(unbound);
  // Only the prefix is compared, because the rest is the loader's own text and differs between
  // systems.
  EXPECT_THAT(unbound.error().message, StartsWith("Could not find no_such_function_here: "));
  EXPECT_EQ(missing, nullptr);

  auto absent = SharedLibrary::open("libvelmara-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message, StartsWith("Could not load libvelmara-absent.so.0: "));
  EXPECT_THAT(absent.error().message, HasSubstr("libvelmara-absent.so.0"));
}

}  // namespace
}  // namespace velmara::platform

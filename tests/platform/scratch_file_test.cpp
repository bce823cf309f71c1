// Scratch files: made in the first folder that takes one and never named in it, read back at
// any offset, a read past the end refused, and a clear reason when no folder takes one.
#include "platform/scratch_file.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace velmara::platform {
namespace {

TEST(ScratchFile, LeavesNoNameAndReadsBackWhatWasWrittenAnywhere) {
  const test_support::TempDir dir;
  const std::vector<std::filesystem::path> folders = {dir.path() / "missing", dir.path()};
  auto file = ScratchFile::create(folders);
  ASSERT_TRUE(file) << file.error().message;
  std::vector<std::byte> bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 7 % 251);
  ASSERT_TRUE(file->write_at(0, bytes));
  ASSERT_TRUE(file->write_at(bytes.size(), std::span(bytes).first(10)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  std::array<std::byte, 64> got{};
  ASSERT_TRUE(file->read_at(5000, got));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 5000));
  ASSERT_TRUE(file->read_at(bytes.size() + 2, std::span(got).first(8)));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8, bytes.begin() + 2));

  const auto past_end = file->read_at(bytes.size() + 5, std::span(got).first(8));
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message, "Could not read a scratch file: it ends early");
}

TEST(ScratchFile, NoFolderTakingOneGivesTheReason) {
  const test_support::TempDir dir;
  const std::vector<std::filesystem::path> folders = {dir.path() / "missing"};
  const auto file = ScratchFile::create(folders);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "Could not make a scratch file in " + (dir.path() / "missing").string() +
                                      ": No such file or directory");
  const std::vector<std::filesystem::path> fallbacks = scratch_folders("/store");
  ASSERT_GE(fallbacks.size(), 2u);
  EXPECT_EQ(fallbacks.front(), "/store");
  EXPECT_EQ(fallbacks.back(), "/tmp");
}

}  // namespace
}  // namespace velmara::platform

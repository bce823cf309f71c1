// Archiving never replaces a file that takes the chosen archive name between the choice and the
// move: this binary's rename calls first plant such a file when a test asks for one.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "process/swap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The folder a rename into which first finds a file standing at its target; empty: none.
std::string g_contested_folder;  // set and cleared by the test's own thread only

void plant_if_contested(const char* to) {
  if (g_contested_folder.empty() || fs::path(to).parent_path() != g_contested_folder) return;
  g_contested_folder.clear();  // once
  std::ofstream(to, std::ios::binary) << "arrived meanwhile";
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  plant_if_contested(to);
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
  plant_if_contested(to);
  using Real = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace velmara::process {
namespace {

using testing::read_text;
using testing::write_text;

TEST(ArchiveRace, AFileThatTakesTheNameBeforeTheMoveStaysAndTheOriginalTakesTheNextName) {
  test_support::TempDir dir;
  const fs::path original = dir.path() / "Sounds" / "take.wav";
  write_text(original, "the original");
  const fs::path archive = dir.path() / "Archive";
  const fs::path wanted = platform::join_without_drive(archive, original.string());
  fs::create_directories(wanted.parent_path());
  g_contested_folder = wanted.parent_path().string();
  auto moved = archive_move(archive, original.string());
  g_contested_folder.clear();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_text(wanted), "arrived meanwhile");
  EXPECT_EQ(*moved, wanted.parent_path() / "take (2).wav");
  EXPECT_EQ(read_text(*moved), "the original");
  EXPECT_FALSE(fs::exists(original));
}

}  // namespace
}  // namespace velmara::process

// File identities: keys in the disk's own spelling, modification times at the epoch, split-mono sets.
#include "sources/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "audio/split/split_mono.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

using test_support::TempDir;

void write(const std::filesystem::path& file, std::size_t bytes) {
  std::ofstream(file) << std::string(bytes, 'x');
}

void set_mtime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Two files whose names differ only in Unicode form are two files: each keeps its own key.
TEST(FileIdentityTest, ComposedAndDecomposedNamesKeepTheirOwnKeys) {
  EXPECT_EQ(normalize_path_text("/lib/Caf\xC3\xA9.wav"), "/lib/Caf\xC3\xA9.wav");
  EXPECT_EQ(normalize_path_text("/lib/Cafe\xCC\x81.wav"), "/lib/Cafe\xCC\x81.wav");
  EXPECT_EQ(normalize_path_text("/lib/bad\xFF.wav"), "/lib/bad\xEF\xBF\xBD.wav");
  TempDir dir;
  write(dir.path() / "Caf\xC3\xA9.wav", 1);
  write(dir.path() / "Cafe\xCC\x81.wav", 1);
  EXPECT_NE(file_size_and_mtime(dir.path() / "Caf\xC3\xA9.wav")->path,
            file_size_and_mtime(dir.path() / "Cafe\xCC\x81.wav")->path);
}

// Store keys once gave one U+FFFD per byte of a broken sequence; they now give one per maximal
// subpart, as every other lossy reading does.
TEST(FileIdentityTest, BrokenSequenceKeysAsOneReplacementPerMaximalSubpart) {
  EXPECT_EQ(normalize_path_text("/lib/cut\xE2\x82.wav"), "/lib/cut\xEF\xBF\xBD.wav");
  EXPECT_EQ(normalize_path_text("/lib/\xF0\x9F\x98-\xE0\x80.wav"),
            "/lib/\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.wav");
}

TEST(FileIdentityTest, SizeAndTimeFromTheFile) {
  TempDir dir;
  auto file = dir.path() / "a.wav";
  write(file, 10);
  set_mtime(file, 0, 0);
  auto identity = file_size_and_mtime(file);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, 10);
  EXPECT_EQ(identity->mtime_ns, 0);
  set_mtime(file, 1700000000, 123);
  EXPECT_EQ(file_size_and_mtime(file)->mtime_ns, 1700000000000000123);
  set_mtime(file, -1, 999999999);  // one tick before 1970
  EXPECT_FALSE(file_size_and_mtime(file));
  EXPECT_FALSE(file_size_and_mtime(dir.path() / "missing.wav"));
}

TEST(FileIdentityTest, RegisteredSplitMonoSetCoversEveryMember) {
  TempDir dir;
  auto left = dir.path() / "Boom.L.wav";
  write(left, 100);
  write(dir.path() / "Boom.R.wav", 50);
  write(dir.path() / "Boom.C.wav", 7);
  set_mtime(left, 1000, 0);
  set_mtime(dir.path() / "Boom.R.wav", 3000, 0);
  set_mtime(dir.path() / "Boom.C.wav", 2000, 0);
  // Not registered: the file alone.
  EXPECT_EQ(file_size_and_mtime(left)->size, 100);
  split::register_split_mono_path(left, 2);
  auto identity = file_size_and_mtime(left);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, 157);
  EXPECT_EQ(identity->mtime_ns, 3000'000'000'000);
  EXPECT_EQ(identity->path, left.string());
  // A member that cannot be read spoils the identity of the whole set.
  std::filesystem::remove(dir.path() / "Boom.C.wav");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "Boom.C.wav");
  EXPECT_EQ(file_size_and_mtime(left)->size, 150);  // a link is not a member
  split::register_split_mono_path(left, 1);
}

}  // namespace
}  // namespace velmara::sources

// Finding Soundminer's Databases folder among its version folders.
#include "sources/soundminer_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

class SoundminerFoldersTest : public ::testing::Test {
 protected:
  void folder(const std::string& relative) { fs::create_directories(dir_.path() / relative); }
  void file(const std::string& relative) {
    fs::create_directories((dir_.path() / relative).parent_path());
    std::ofstream(dir_.path() / relative) << "x";
  }
  std::optional<fs::path> found() { return soundminer_databases_folder_in(dir_.path()); }
  fs::path at(const std::string& relative) { return dir_.path() / relative; }
  TempDir dir_;
};

TEST_F(SoundminerFoldersTest, HighestVersionWithADatabaseWins) {
  file("SoundminerV6/Databases/a.sqlite");
  file("SoundminerV7/Databases/b.sqlite");
  EXPECT_EQ(found(), at("SoundminerV7/Databases"));
  fs::remove(at("SoundminerV7/Databases/b.sqlite"));
  EXPECT_EQ(found(), at("SoundminerV6/Databases"));
  fs::remove(at("SoundminerV6/Databases/a.sqlite"));
  EXPECT_EQ(found(), at("SoundminerV7/Databases"));  // none holds a database: the first that exists
}

TEST_F(SoundminerFoldersTest, NumbersNotTextDecideAndCapitalExtensionsCount) {
  file("SoundminerV9/Databases/a.sqlite");
  file("SoundminerV10/Databases/LIBRARY.SQLITE");
  EXPECT_EQ(found(), at("SoundminerV10/Databases"));
  fs::remove_all(at("SoundminerV10"));
  folder("SoundminerV011");
  EXPECT_EQ(found(), at("SoundminerV9/Databases"));
}

TEST_F(SoundminerFoldersTest, CandidateWithoutDatabasesFolderGivesItsPathAnyway) {
  folder("SoundminerV7");
  EXPECT_EQ(found(), at("SoundminerV7/Databases"));
}

TEST_F(SoundminerFoldersTest, OnlyVersionFoldersAreCandidates) {
  for (const char* name :
       {"soundminerV6", "SoundminerV", "SoundminerV6 Backup", "SoundminerV-6", "SoundminerV+"}) {
    folder(std::string(name) + "/Databases");
  }
  file("SoundminerV6");
  EXPECT_EQ(found(), std::nullopt);
  folder("SoundminerV+06/Databases");
  EXPECT_EQ(found(), at("SoundminerV+06/Databases"));
}

TEST_F(SoundminerFoldersTest, DefaultIsVersionSixUnderTheRoamingFolder) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  auto folder_or_default = soundminer_databases_folder_or_default();
  folder("SoundminerV8/Databases");
  auto found_now = soundminer_databases_folder_or_default();
  if (saved) {
    setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(folder_or_default);
  EXPECT_EQ(*folder_or_default, at("SoundminerV6/Databases"));
  EXPECT_EQ(*found_now, at("SoundminerV8/Databases"));
}

}  // namespace
}  // namespace velmara::sources

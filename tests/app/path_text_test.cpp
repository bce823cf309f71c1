// Name parts of stored path texts, read without building std::filesystem paths.
#include "app/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmara::app {
namespace {

// The text forms must give exactly what std::filesystem gives on this system, odd names included.
TEST(PathTextTest, NamePartsMatchTheFileSystemLibrary) {
  for (const std::string path :
       {"/lib/Boom.wav", "/lib/Boom.L.wav", "Boom", "Boom.", ".hidden", ".hidden.wav", "/lib/", "/", "",
        "/lib/.", "/lib/..", "..", "a/b.c/d", "/lib//x.tar.gz", "C:\\Lib\\Boom.wav", "/lib/caf\xC3\xA9.aif",
        "//Boom.wav", "a//b.wav"}) {
    const std::filesystem::path reference(path);
    EXPECT_EQ(app::posix_file_name(path), reference.filename().native()) << path;
    EXPECT_EQ(app::posix_stem(path), reference.stem().native()) << path;
    EXPECT_EQ(app::posix_extension(path), reference.extension().native()) << path;
    EXPECT_EQ(app::posix_parent(path), reference.parent_path().native()) << path;
  }
}

// "\\" separates only in a path written by Windows; a POSIX name may hold one.
TEST(PathTextTest, ParentAndNameSplitOnTheSeparatorsOfThePathsKind) {
  struct Case {
    std::string path;
    std::optional<std::string> parent, name;
  };
  const std::vector<Case> cases = {
      {"/lib/Doors/slam.wav", "/lib/Doors", "slam.wav"},
      {"/lib/back\\slash.wav", "/lib", "back\\slash.wav"},
      {"C:\\Sounds\\slam.wav", "C:\\Sounds", "slam.wav"},
      {"C:/Sounds\\Doors/slam.wav", "C:/Sounds\\Doors", "slam.wav"},
      {"C:slam.wav", "C:", "slam.wav"},
      {"\\\\server\\share\\Doors\\slam.wav", "\\\\server\\share\\Doors", "slam.wav"},
      {"\\\\server\\share\\slam.wav", "\\\\server\\share\\", "slam.wav"},
      {"\\\\server\\share", std::nullopt, std::nullopt},
      {"//lib//Doors//", "//lib", "Doors"},
      {"/lib/Doors/.", "/lib", "Doors"},
      {"/lib/..", "/lib", std::nullopt},
      {"slam.wav", "", "slam.wav"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const PathSplit split = split_parent_and_name(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
    EXPECT_EQ(parent_text(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_text(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace velmara::app

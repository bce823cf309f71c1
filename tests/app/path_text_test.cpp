// Name parts of stored path texts, read without building std::filesystem paths.
#include "app/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmara::app {
namespace {

// The text forms must give exactly what std::filesystem gives on this system, odd names included.
TEST(PathTextTest, NamePartsMatchTheFileSystemLibrary) {
  for (const std::string path : {"/lib/Boom.wav", "/lib/Boom.L.wav", "Boom", "Boom.", ".hidden",
                                 ".hidden.wav", "/lib/", "/", "", "/lib/.", "/lib/..", "..", "a/b.c/d",
                                 "/lib//x.tar.gz", "C:\\Lib\\Boom.wav", "/lib/caf\xC3\xA9.aif"}) {
    const std::filesystem::path reference(path);
    EXPECT_EQ(app::posix_file_name(path), reference.filename().native()) << path;
    EXPECT_EQ(app::posix_stem(path), reference.stem().native()) << path;
    EXPECT_EQ(app::posix_extension(path), reference.extension().native()) << path;
  }
}

}  // namespace
}  // namespace velmara::app

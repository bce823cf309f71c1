// The one path comparison: whole components, both separators, a drive letter in either case, and
// a name's Unicode forms taken as one while its case still counts.
#include "platform/path_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmara::platform {
namespace {

const std::string kCafeNfc = "Caf\u00e9";
const std::string kCafeNfd = "Cafe\u0301";

TEST(PathCompareTest, StartsWithByWholeComponents) {
  struct Case {
    std::string path, entry;
    bool protects;
  };
  const std::vector<Case> cases = {
      {"C:\\SFX\\Safe\\boom.wav", "C:\\SFX\\Safe", true},
      {"C:/SFX/Safe/boom.wav", "C:\\SFX\\Safe", true},
      {"C:\\SFX\\Safe\\a.wav", "C:/SFX/Safe/", true},
      {"c:\\SFX\\Safe\\a.wav", "C:\\SFX\\Safe", true},
      {"C:\\SFX\\Safer\\boom.wav", "C:\\SFX\\Safe", false},
      {"C:\\sfx\\safe\\boom.wav", "C:\\SFX\\Safe", false},
      {"/media/me/SFX//./Safe/a.wav", "/media/me/SFX/Safe", true},
      {"/media/me/SFX/Safe/a.wav", "/media/me/SFX/Safe/a.wav", true},
      {"/media/me/SFX/Safe", "/media/me/SFX/Safe/a.wav", false},
      {"/media/me/SFX/a.wav", "", true},
      {"/media/me/SFX/a.wav", "///", true},
      // A name's two Unicode forms, either way round; case and other letters still count.
      {"/lib/" + kCafeNfc + " Masters/Boom.wav", "/lib/" + kCafeNfd + " Masters", true},
      {"/lib/" + kCafeNfd + " Masters/Boom.wav", "/lib/" + kCafeNfc + " Masters/", true},
      {"/lib/" + kCafeNfd + "/Ros\u00e9.wav", "/lib/" + kCafeNfc + "/Rose\u0301.wav", true},
      {"/lib/CAF\u00c9/Boom.wav", "/lib/" + kCafeNfd, false},
      {"/lib/Cafe/Boom.wav", "/lib/" + kCafeNfd, false},
      {"/lib/" + kCafeNfc + "s/Boom.wav", "/lib/" + kCafeNfd, false},
      // Bytes that are not UTF-8 meet only themselves.
      {"/lib/\xff/a.wav", "/lib/\xfe", false},
      {"/lib/\xff/a.wav", "/lib/\xff", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_starts_with(c.path, c.entry), c.protects) << c.path << " / " << c.entry;
}

TEST(PathCompareTest, SamePath) {
  EXPECT_TRUE(same_path("/a/b/", "/a//b"));
  EXPECT_TRUE(same_path("/lib/" + kCafeNfc + "/x.sqlite", "/lib/" + kCafeNfd + "/x.sqlite"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

}  // namespace
}  // namespace velmara::platform

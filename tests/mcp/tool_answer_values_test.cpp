// Drives and top folders of path texts, shortened values and the largest counts.
#include "mcp/tool_answer_values.h"

#include <gtest/gtest.h>

namespace velmara::mcp {
namespace {

// Both functions run over the same table, so a path's drive and its top folder are checked
// together. The top folder leaves out the file name and keeps at most two folder levels below the
// drive's root: /mnt/archive/Foley/Steps/Wood/a.wav is on the volume archive, keeps Foley and
// Steps, and loses Wood. Back slashes come out as forward slashes.
TEST(ToolAnswerValues, DriveAndTopFolderOfAPath) {
  struct Case {
    const char* path;
    const char* drive;
    const char* folder;
  };
  const Case cases[] = {
      {R"(C:\SFX\Rain\Heavy\a.wav)", "C:", "C:/SFX/Rain"},
      {R"(C:\a.wav)", "C:", "C:"},
      {"/Volumes/Library/SFX/Rain/Heavy/a.wav", "Library", "/Volumes/Library/SFX/Rain"},
      {"/Volumes", "Startup disk", "/Volumes"},
      {"/home/user/sfx/a.wav", "Startup disk", "/home/user"},
      {R"(\\server\share\a.wav)", "Startup disk", "/server/share"},
      {"", "Startup disk", "/"},
      {"Invalid Path", "Startup disk", "/"},
      // Linux volumes, with the folder levels below them.
      {"/media/ann/Field Recs/Birds/Dawn/x.wav", "Field Recs", "/media/ann/Field Recs/Birds/Dawn"},
      {"/run/media/ann/SFX/Rain/a.wav", "SFX", "/run/media/ann/SFX/Rain"},
      {"/mnt/archive/Foley/Steps/Wood/a.wav", "archive", "/mnt/archive/Foley/Steps"},
      {"/media/ann.wav", "Startup disk", "/media"},
      {"/run/a/b/c.wav", "Startup disk", "/run/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_drive(c.path), c.drive) << c.path;
    EXPECT_EQ(path_top_folder(c.path), c.folder) << c.path;
  }
  // The byte 0xFF never occurs in UTF-8, so the whole path gives way to this fixed text, which the
  // table above places on the startup disk under "/".
  EXPECT_EQ(path_text("/a/\xff.wav"), "Invalid Path");
  EXPECT_EQ(path_text("/a/é.wav"), "/a/é.wav");
}

TEST(ToolAnswerValues, ShortenCountsCharactersAndMendsBadBytes) {
  const std::string exactly(120, 'a');
  EXPECT_EQ(shorten_text(exactly), exactly);
  // The limit is 120 characters. A text of exactly 120 stays whole, and from the 121st on the rest
  // becomes one ellipsis.
  EXPECT_EQ(shorten_text(exactly + "b"), exactly + "\u2026");
  std::string wide;
  // Each é takes two bytes, so 121 of them make 242 bytes. The first 240 bytes are the 120
  // characters kept; a limit counted in bytes would cut after 60.
  for (int i = 0; i < 121; ++i) wide += "é";
  EXPECT_EQ(shorten_text(wide), wide.substr(0, 240) + "\u2026");
  // Unlike path_text, a bad byte here costs only itself: it becomes U+FFFD and the readable part
  // stays.
  EXPECT_EQ(shorten_text("Door\xff"), "Door\uFFFD");
}

TEST(ToolAnswerValues, TopCountsByCountThenNameInByteOrder) {
  // Three names tie at 2. Byte order puts "B" (0x42) before "a" (0x61) and "b", and the limit of 4
  // drops "y".
  CountMap counts{{"b", 2}, {"a", 2}, {"B", 2}, {"z", 5}, {"y", 1}};
  EXPECT_EQ(
      top_counts(counts, 4).dump(),
      R"([{"count":5,"name":"z"},{"count":2,"name":"B"},{"count":2,"name":"a"},{"count":2,"name":"b"}])");
  EXPECT_EQ(top_counts({}, 3), McpJson::array());
  CountMap drives;
  // The counts run from 100 to 116. The largest 15 are 116 down to 102, so "Drive 2" comes last
  // and drives 1 and 0 fall out.
  for (int i = 0; i < 17; ++i) drives["Drive " + std::to_string(i)] = 100 + i;
  const McpJson top = top_counts(drives, 15);
  ASSERT_EQ(top.size(), 15u);
  EXPECT_EQ(top.front()["name"], "Drive 16");
  EXPECT_EQ(top.back()["name"], "Drive 2");
}

}  // namespace
}  // namespace velmara::mcp

// Channel suffixes and the member resolver of split-mono sets, on real folders.
#include "audio/split/split_mono.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velmara::split {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ChannelSuffixTest, NamesThatCarryASuffixAndNamesThatDoNot) {
  struct Case {
    const char* path;
    const char* base;  // null: no channel name
    const char* suffix;
    const char* written;
    const char* ext;
  };
  const Case cases[] = {
      {"/a/Door.L.wav", "Door", "L", "L", "wav"},
      {"/a/door.lfe.WAV", "door", "LFE", "lfe", "WAV"},
      {"/a/Big.Door.Rsr.flac", "Big.Door", "Rsr", "Rsr", "flac"},
      {"Boom.rS.aif", "Boom", "Rs", "rS", "aif"},
      {"/a/.L.wav", nullptr, nullptr, nullptr, nullptr},         // empty base
      {"/a/Door.L", nullptr, nullptr, nullptr, nullptr},         // no extension
      {"/a/Door.L.", nullptr, nullptr, nullptr, nullptr},        // empty extension
      {"/a/Door.Left.wav", nullptr, nullptr, nullptr, nullptr},  // not a table suffix
      {"/a/Door.wav", nullptr, nullptr, nullptr, nullptr},
      {"/a/L.Door.wav", nullptr, nullptr, nullptr, nullptr},      // only the last part counts
      {"/a/D\xFFoor.L.wav", nullptr, nullptr, nullptr, nullptr},  // not valid UTF-8
  };
  for (const Case& c : cases) {
    auto parsed = parse_channel_suffix(c.path);
    if (c.base == nullptr) {
      EXPECT_FALSE(parsed) << c.path;
      continue;
    }
    ASSERT_TRUE(parsed) << c.path;
    EXPECT_EQ(parsed->base, c.base) << c.path;
    EXPECT_EQ(parsed->suffix, c.suffix) << c.path;
    EXPECT_EQ(parsed->written, c.written) << c.path;
    EXPECT_EQ(parsed->ext, c.ext) << c.path;
  }
}

class SiblingsTest : public ::testing::Test {
 protected:
  fs::path make(const std::vector<std::string>& names) {
    const fs::path folder = dir.path() / std::to_string(next++);
    fs::create_directory(folder);
    for (const auto& name : names) std::ofstream(folder / name) << "x";
    return folder;
  }
  // The member names monoset_siblings gives for `given` in `folder`, registered for the call.
  std::vector<std::string> members(const fs::path& folder, const std::string& given) {
    const fs::path path = folder / given;
    split_mono_set_add(path.native());
    auto found = monoset_siblings(path);
    split_mono_set_remove(path.native());
    std::vector<std::string> names;
    if (found) {
      for (const auto& member : *found) names.push_back(member.filename().native());
    }
    return names;
  }

  TempDir dir;
  int next = 0;
};

TEST_F(SiblingsTest, MembersInTableOrderWithTheGivenFileAtItsPlace) {
  using Names = std::vector<std::string>;
  struct Case {
    Names on_disk;
    std::string given;
    Names expected;  // empty: no set
  };
  const Case cases[] = {
      {{"Door.L.wav", "Door.R.wav", "Door.C.wav"}, "Door.L.wav", {"Door.L.wav", "Door.R.wav", "Door.C.wav"}},
      {{"Door.L.wav"}, "Door.L.wav", {}},
      {{"Door.L.wav", "Door.R.wav"}, "Door.R.wav", {"Door.L.wav", "Door.R.wav"}},
      {{"Door.l.wav", "Door.r.wav"}, "Door.l.wav", {"Door.l.wav", "Door.r.wav"}},
      {{"Door.Ls.wav", "Door.Rs.wav"}, "Door.Ls.wav", {"Door.Ls.wav", "Door.Rs.wav"}},
      {{"Door.LS.wav", "Door.Rs.wav"}, "Door.LS.wav", {"Door.LS.wav", "Door.Rs.wav"}},
      // Any case of the suffix counts, so every reader finds the set a listing holds.
      {{"A.L.wav", "A.rs.wav"}, "A.L.wav", {"A.L.wav", "A.rs.wav"}},
      {{"A.L.wav", "A.rS.wav"}, "A.L.wav", {"A.L.wav", "A.rS.wav"}},
      // Of two spellings, the given name's case style wins.
      {{"A.l.wav", "A.R.wav", "A.r.wav"}, "A.l.wav", {"A.l.wav", "A.r.wav"}},
      {{"A.L.wav", "A.R.wav", "A.r.wav"}, "A.L.wav", {"A.L.wav", "A.R.wav"}},
      // A mixed style tries the table's spelling first, then upper, then lower.
      {{"A.Ls.wav", "A.RS.wav", "A.Rs.wav", "A.rs.wav"}, "A.Ls.wav", {"A.Ls.wav", "A.Rs.wav"}},
      {{"A.Ls.wav", "A.RS.wav", "A.rs.wav"}, "A.Ls.wav", {"A.Ls.wav", "A.RS.wav"}},
      // Base and extension match exactly.
      {{"A.L.wav", "a.R.wav", "A.R.WAV"}, "A.L.wav", {}},
  };
  for (const Case& c : cases) {
    const fs::path folder = make(c.on_disk);
    EXPECT_EQ(members(folder, c.given), c.expected) << c.given << " in folder " << folder.filename();
  }
}

TEST_F(SiblingsTest, OnlyRegisteredPathsAndOnlyRegularFilesCount) {
  const fs::path folder = make({"Door.L.wav", "Door.R.wav"});
  EXPECT_FALSE(monoset_siblings(folder / "Door.L.wav"));  // not in the set
  fs::create_directory(folder / "Door.C.wav");
  fs::create_symlink(folder / "Door.R.wav", folder / "Door.LFE.wav");
  EXPECT_EQ(members(folder, "Door.L.wav"), (std::vector<std::string>{"Door.L.wav", "Door.R.wav"}));

  register_split_mono_path(folder / "Door.L.wav", 2);
  EXPECT_TRUE(split_mono_set_contains((folder / "Door.L.wav").native()));
  register_split_mono_path(folder / "Door.L.wav", 1);
  EXPECT_FALSE(split_mono_set_contains((folder / "Door.L.wav").native()));
  register_split_mono_path(folder / "Door.wav", 2);  // no suffix: nothing registered
  EXPECT_FALSE(split_mono_set_contains((folder / "Door.wav").native()));
}

// A record stored in one Unicode form leads the set its files spell in another (a library copied
// from a Mac), either way round, and members spelled in different forms among themselves are one
// set; an exact spelling still wins over another form of it.
TEST_F(SiblingsTest, MembersUnderTheDiskSpellingWhateverTheRecordSays) {
  const std::string nfc = "Br\u00fbl\u00e9";
  const std::string nfd = "Bru\u0302le\u0301";
  struct Case {
    std::vector<std::string> on_disk;
    std::string stored;                 // the record's file name
    std::vector<std::string> expected;  // member names as on disk
  };
  const Case cases[] = {
      {{nfd + ".L.wav", nfd + ".R.wav"}, nfc + ".L.wav", {nfd + ".L.wav", nfd + ".R.wav"}},
      {{nfc + ".L.wav", nfc + ".R.wav"}, nfd + ".L.wav", {nfc + ".L.wav", nfc + ".R.wav"}},
      {{nfd + ".L.wav", nfc + ".R.wav", nfd + ".C.wav", nfc + ".LFE.wav", nfd + ".Ls.wav", nfc + ".Rs.wav"},
       nfc + ".L.wav",
       {nfd + ".L.wav", nfc + ".R.wav", nfd + ".C.wav", nfc + ".LFE.wav", nfd + ".Ls.wav", nfc + ".Rs.wav"}},
      {{nfc + ".L.wav", nfd + ".R.wav", nfc + ".R.wav"}, nfc + ".L.wav", {nfc + ".L.wav", nfc + ".R.wav"}},
  };
  for (const Case& c : cases) {
    const fs::path folder = make(c.on_disk);
    const fs::path stored = folder / c.stored;
    split_mono_set_add(stored.native());
    for (const fs::path& asked : {stored, folder / c.on_disk.front()}) {
      auto found = monoset_siblings(asked);
      ASSERT_TRUE(found) << asked;
      std::vector<std::string> names;
      for (const auto& member : *found) {
        EXPECT_EQ(member.parent_path(), folder);
        names.push_back(member.filename().native());
      }
      EXPECT_EQ(names, c.expected) << asked;
    }
    split_mono_set_remove(stored.native());
  }
}

}  // namespace
}  // namespace velmara::split

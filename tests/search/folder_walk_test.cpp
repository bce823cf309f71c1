// The folder walk on real trees: what it leaves out, the links it does not follow, the folders
// it enters once, and the split-mono sets it folds, agreeing with monoset_siblings and the file
// identity.
#include "search/folder_walk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/split/split_mono.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;

class FolderWalkTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& relative, std::size_t bytes = 1) {
    const fs::path path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
    return path;
  }
  // Found paths relative to the temporary folder, sorted (the walk itself does not sort).
  std::vector<std::string> names(const std::vector<FoundFile>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(relative(f));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string at(const std::string& relative) { return (dir.path() / relative).string(); }
  // The path below the temporary folder as walked (fs::relative would resolve the links).
  std::string relative(const FoundFile& f) { return f.path.substr(dir.path().string().size() + 1); }

  test_support::TempDir dir;
};

TEST_F(FolderWalkTest, LeavesOutDotNamesSafeFoldersAndLinks) {
  file("lib/a.wav");
  file("lib/notes.txt");
  file("lib/.hidden.wav");
  file("lib/.cache/b.wav");
  file("lib/sub/c.wav");
  file("lib/Safe/d.wav");
  file("other/e.wav");
  fs::create_symlink(dir.path() / "other", dir.path() / "lib/linked-folder");
  fs::create_symlink(dir.path() / "other/e.wav", dir.path() / "lib/linked.wav");
  fs::create_symlink(dir.path() / "lib", dir.path() / "lib/sub/loop");
  file(".library/f.wav");

  auto found = collect_folder_files({at("lib"), at(".library")}, {at("lib/Safe") + "///"});
  EXPECT_EQ(names(found), (std::vector<std::string>{"lib/a.wav", "lib/notes.txt", "lib/sub/c.wav"}));

  // A chosen folder that is a link is followed; a folder is entered once however it is reached.
  fs::create_symlink(dir.path() / "lib/sub", dir.path() / "chosen-link");
  found = collect_folder_files({at("chosen-link"), at("lib/sub"), at("lib")}, {});
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"chosen-link/c.wav", "lib/Safe/d.wav", "lib/a.wav", "lib/notes.txt"}));
  EXPECT_TRUE(collect_folder_files({at("missing")}, {}).empty());
  EXPECT_TRUE(collect_folder_files({}, {}).empty());
}

TEST_F(FolderWalkTest, DepthFirstInListingOrder) {
  for (const char* name : {"top/a.wav", "top/x/b.wav", "top/x/y/c.wav", "top/z.wav"}) file(name);
  std::vector<std::string> order;
  for (const auto& f : collect_folder_files({at("top")}, {}))
    order.push_back(fs::path(f.path).filename().string());
  ASSERT_EQ(order.size(), 4u);
  // Whatever the listing order, b.wav and c.wav (below x) come together, c.wav right after b.wav.
  const auto b = std::find(order.begin(), order.end(), "b.wav") - order.begin();
  EXPECT_EQ(order[b + 1], "c.wav");
}

TEST_F(FolderWalkTest, SplitSetsFoldIntoTheirLeader) {
  test_support::LogCapture log;
  file("sets/A.L.wav", 10);
  file("sets/A.R.wav", 20);
  file("sets/A.C.wav", 30);
  file("sets/B.wav");
  file("alone/A.L.wav");   // no partner: an ordinary file
  file("nolead/A.R.wav");  // partners without an L file
  file("nolead/A.C.wav");
  file("cases/K.L.wav", 1);  // a partner in another case
  file("cases/K.rs.wav", 2);
  file("cases/.K.R.wav");  // dot names are not scanned, so never members

  auto found = collect_folder_files({at("sets"), at("alone"), at("nolead"), at("cases")}, {});
  EXPECT_EQ(names(found), (std::vector<std::string>{"alone/A.L.wav", "cases/K.L.wav", "nolead/A.C.wav",
                                                    "nolead/A.R.wav", "sets/A.L.wav", "sets/B.wav"}));
  for (const auto& f : found) {
    const std::string name = relative(f);
    const bool leader = name == "sets/A.L.wav" || name == "cases/K.L.wav";
    EXPECT_EQ(split::split_mono_set_contains(f.path), leader) << name;
    EXPECT_EQ(f.set_members, name == "sets/A.L.wav" ? 3u : name == "cases/K.L.wav" ? 2u : 0u) << name;
    // The walk, monoset_siblings and the file identity agree on every set.
    EXPECT_EQ(sources::file_size_and_mtime(f.path), f.identity) << name;
    auto members = split::monoset_siblings(f.path);
    EXPECT_EQ(members ? members->size() : 0u, f.set_members) << name;
  }
  const auto set =
      std::find_if(found.begin(), found.end(), [](const FoundFile& f) { return f.set_members == 3; });
  EXPECT_EQ(set->identity.size, 60);

  bool logged = false;
  for (const auto& entry : log.entries()) {
    if (entry.target == "velmara_lib::audio::split") {
      EXPECT_EQ(entry.message, "Folder search: 2 split sets (3 partner files read with them)");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  for (const auto& f : found) split::split_mono_set_remove(f.path);
}

// Names a Mac copy spells in NFD on disk, typed (or stored) in NFC, and the other way round.
const std::string kNfc = "Caf\u00e9";
const std::string kNfd = "Cafe\u0301";

TEST_F(FolderWalkTest, AlwaysSafeFolderProtectsUnderEitherUnicodeForm) {
  for (const auto& [on_disk, typed] : {std::pair{kNfd, kNfc}, std::pair{kNfc, kNfd}}) {
    const std::string top = "lib-" + std::to_string(on_disk.size());
    file(top + "/" + on_disk + " Masters/Boom.wav");
    file(top + "/Other/Boom.wav");
    const auto found = collect_folder_files({at(top)}, {at(top) + "/" + typed + " Masters"});
    EXPECT_EQ(names(found), (std::vector<std::string>{top + "/Other/Boom.wav"})) << typed;
  }
}

TEST_F(FolderWalkTest, ChosenFolderInTheOtherFormIsWalkedAsTheFolderItReaches) {
  file(kNfd + "/a.wav");
  const ChosenFolders chosen = reach_chosen_folders({at(kNfc), at("nowhere")});
  EXPECT_EQ(chosen.reached, (std::vector<std::string>{at(kNfd)}));
  EXPECT_EQ(chosen.unreached, (std::vector<std::string>{at("nowhere")}));
  const auto found = collect_folder_files(chosen.reached, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, at(kNfd + "/a.wav"));  // the walk's paths are the disk's spelling
}

// Members of one set whose names differ in Unicode form among themselves are one set, and the
// walk, monoset_siblings and the file identity still agree on it.
TEST_F(FolderWalkTest, SplitSetMembersSpelledInDifferentFormsAreOneSet) {
  file("mixed/" + kNfd + ".L.wav", 10);
  file("mixed/" + kNfc + ".R.wav", 20);
  file("mixed/" + kNfc + ".C.wav", 30);
  const auto found = collect_folder_files({at("mixed")}, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(relative(found[0]), "mixed/" + kNfd + ".L.wav");
  EXPECT_EQ(found[0].set_members, 3u);
  EXPECT_EQ(found[0].identity.size, 60);
  EXPECT_EQ(sources::file_size_and_mtime(found[0].path), found[0].identity);
  auto members = split::monoset_siblings(found[0].path);
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<fs::path>{at("mixed/" + kNfd + ".L.wav"), at("mixed/" + kNfc + ".R.wav"),
                                             at("mixed/" + kNfc + ".C.wav")}));
  split::split_mono_set_remove(found[0].path);
}

}  // namespace
}  // namespace velmara::search

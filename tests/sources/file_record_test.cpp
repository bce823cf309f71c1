// Algorithm names and numbers, and the record's small containers.
#include "sources/file_record.h"

#include <gtest/gtest.h>

namespace velmara::sources {
namespace {

TEST(AlgorithmTest, NamesFollowTheFixedNumbering) {
  const std::vector<std::string_view> names = {"Basic",       "SimilarFilename", "SimilarAudio", "Waveforms",
                                               "Subset",      "Compare",         "Tags",         "FileTags",
                                               "InvalidPath", "Duration",        "LongDuration", "Offline",
                                               "OfflineCopy", "OfflineFile",     "Replace",      "DualMono",
                                               "Silent",      "TrimSilence",     "Downsample",   "Keep"};
  ASSERT_EQ(names.size(), kAlgorithmCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto value = static_cast<Algorithm>(i);
    EXPECT_EQ(algorithm_name(value), names[i]);
    EXPECT_EQ(algorithm_from_name(names[i]), value);
  }
  EXPECT_EQ(algorithm_from_name("keep"), std::nullopt);
}

TEST(AlgorithmSetTest, HoldsEachValueOnceInValueOrder) {
  AlgorithmSet set{Algorithm::Keep, Algorithm::Basic, Algorithm::Keep};
  set.insert(Algorithm::OfflineFile);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.values(), (std::vector{Algorithm::Basic, Algorithm::OfflineFile, Algorithm::Keep}));
  set.erase(Algorithm::Keep);
  EXPECT_FALSE(set.contains(Algorithm::Keep));
  EXPECT_TRUE(set.contains(Algorithm::OfflineFile));
}

TEST(ColumnMapTest, ReplacesUnderTheSameNameAndErases) {
  ColumnMap map;
  map.set("Filename", "a.wav");
  map.set("filename", "b.wav");
  map.set("Description", "");
  map.set("Filename", "a longer name than before.wav");  // the entries after it move
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.find("Filename"), "a longer name than before.wav");
  EXPECT_EQ(*map.find("filename"), "b.wav");
  EXPECT_EQ(*map.find("Description"), "");  // present and empty, unlike absent
  EXPECT_FALSE(map.find("FILENAME"));
  map.set("Filename", "c");
  EXPECT_EQ(*map.find("filename"), "b.wav");
  EXPECT_TRUE(map.erase("filename"));
  EXPECT_FALSE(map.erase("filename"));
  EXPECT_EQ(*map.find("Description"), "");
  EXPECT_EQ(*map.find("Filename"), "c");
  EXPECT_EQ(map.size(), 2u);
}

TEST(ColumnMapTest, WalksEveryEntryOnceInTheOrderFirstSet) {
  ColumnMap map;
  map.set("Filename", "a.wav");
  map.set("Description", "");
  map.set("__velmara_peak", "-3");
  map.set("Filename", "a longer name than before.wav");
  std::vector<std::pair<std::string, std::string>> seen;
  map.for_each([&](std::string_view name, std::string_view value) { seen.emplace_back(name, value); });
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, std::string>>{
          {"Filename", "a longer name than before.wav"}, {"Description", ""}, {"__velmara_peak", "-3"}}));
  std::size_t visits = 0;
  ColumnMap().for_each([&](std::string_view, std::string_view) { ++visits; });
  EXPECT_EQ(visits, 0u);
}

}  // namespace
}  // namespace velmara::sources

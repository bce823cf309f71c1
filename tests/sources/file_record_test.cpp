// Algorithm names and numbers, and the record's small containers.
#include "sources/file_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace velmara::sources {
namespace {

// Pins down the small value types a file record is built on: the Algorithm numbering and its
// names, the AlgorithmSet, and the ColumnMap from column names to text. A ColumnMap keeps its
// entries one after another in a buffer and can share a list of names with other maps, so names in
// the list need not be written out. The map tests therefore go from plain use to a comparison with
// a simple list after each change, then to equality across different name lists, values that point
// into the map itself, and building in one go.
TEST(AlgorithmTest, NamesFollowTheFixedNumbering) {
  const std::vector<std::string_view> names = {"Basic",       "SimilarFilename", "SimilarAudio", "Waveforms",
                                               "Subset",      "Compare",         "Tags",         "FileTags",
                                               "InvalidPath", "Duration",        "LongDuration", "Offline",
                                               "OfflineCopy", "OfflineFile",     "Replace",      "DualMono",
                                               "Silent",      "TrimSilence",     "Downsample",   "Keep"};
  // Checked first, so that a new algorithm without a name in this list fails here; the loop below
  // goes by the length of the list and would pass over it.
  ASSERT_EQ(names.size(), kAlgorithmCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The place in the list is the number of the value, so moving an entry in the enum fails even
    // if the names stay the same.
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
  // Values come out by their number and not as inserted: Basic is 0, OfflineFile 13 and Keep 19,
  // although Keep was given first, and twice.
  EXPECT_EQ(set.values(), (std::vector{Algorithm::Basic, Algorithm::OfflineFile, Algorithm::Keep}));
  set.erase(Algorithm::Keep);
  EXPECT_FALSE(set.contains(Algorithm::Keep));
  EXPECT_TRUE(set.contains(Algorithm::OfflineFile));
}

TEST(ColumnMapTest, ReplacesUnderTheSameNameAndErases) {
  ColumnMap map;
  map.set("Filename", "a.wav");
  // Names are told apart by case, so this is a second entry and does not replace "Filename".
  map.set("filename", "b.wav");
  map.set("Description", "");
  map.set("Filename", "a longer name than before.wav");  // the entries after it move
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.find("Filename"), "a longer name than before.wav");
  EXPECT_EQ(*map.find("filename"), "b.wav");
  EXPECT_EQ(*map.find("Description"), "");  // present and empty, unlike absent
  EXPECT_FALSE(map.find("FILENAME"));
  // Now the value shrinks, and the entries behind it must move back and still be found.
  map.set("Filename", "c");
  EXPECT_EQ(*map.find("filename"), "b.wav");
  EXPECT_TRUE(map.erase("filename"));
  // The result tells whether there was an entry to remove, so a second erase gives false.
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
  // Replacing a value keeps the entry's place: "Filename" still comes first in the walk.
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

// A plain list of entries in the order first set: what every map must agree with.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings, because for_each hands out views that would not outlast a
// change to the map.
Entries entries_of(const ColumnMap& map) {
  Entries seen;
  map.for_each([&](std::string_view name, std::string_view value) { seen.emplace_back(name, value); });
  return seen;
}

TEST(ColumnMapTest, AgreesWithAPlainListWhetherItsNamesAreSharedOrWrittenOut) {
  // Sizes around the one-, two- and three-byte size forms, so a replaced value changes the width
  // of the size in front of it and moves every entry after it.
  const std::string long_value(300, 'x'), longer_value(20'000, 'y');
  // One change to apply to both maps and to the model; for an erase the value is not used.
  struct Step {
    bool erase;
    std::string name;
    std::string value;
  };
  // The steps build on one another, so their order counts. The lengths sit on the edges of the
  // size forms: 127 still fits one byte, 128 and 300 take two, and 20,000 takes three.
  const std::vector<Step> steps = {
      {false, "Filename", "a.wav"},
      {false, "__velmara_peak", "-3"},
      {false, "Description", std::string(127, 'd')},
      {false, "Pathname", ""},
      {false, "Filename", long_value},  // one-byte size to two
      {false, "Description", std::string(128, 'e')},
      {false, "Notes", longer_value},  // a written-out name with a three-byte size
      {false, "Filename", "b"},        // two-byte size back to one
      {true, "Description", ""},
      {false, "Description", "again"},  // set anew: it now comes last
      {true, "__velmara_peak", ""},
      {true, "Missing", ""},
      {false, "Pathname", long_value},
  };
  // "__velmara_peak" and "Notes" are left out of the list on purpose, so the coded map has to mix
  // listed names with written-out ones.
  const auto shared = std::make_shared<const ColumnNames>(ColumnNames{"Filename", "Description", "Pathname"});
  ColumnMap plain;
  ColumnMap coded(shared);
  Entries model;
  for (const Step& step : steps) {
    auto in_model =
        std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == step.name; });
    if (step.erase) {
      // Noted before the erase, which makes the iterator invalid. Both maps must give the same
      // answer, also for "Missing", which was not set before.
      const bool held = in_model != model.end();
      if (held) model.erase(in_model);
      EXPECT_EQ(plain.erase(step.name), held) << step.name;
      EXPECT_EQ(coded.erase(step.name), held) << step.name;
    } else {
      if (in_model != model.end())
        in_model->second = step.value;
      else
        model.emplace_back(step.name, step.value);
      plain.set(step.name, step.value);
      coded.set(step.name, step.value);
    }
    for (const ColumnMap* map : {&plain, &coded}) {
      ASSERT_EQ(entries_of(*map), model) << "after " << step.name;
      EXPECT_EQ(map->size(), model.size());
      for (const auto& [name, value] : model) EXPECT_EQ(map->find(name), value) << name;
      // No step sets this spelling, so a lookup that ignored case, in the shared list or in the
      // entries, would be caught.
      EXPECT_FALSE(map->find("filename"));
    }
    EXPECT_EQ(plain, coded);
  }
  // A copy holds the same entries and changes on its own.
  ColumnMap copy = coded;
  copy.set("Filename", "changed");
  // The copy shares the list of names but must not share the entries, so the change may not show
  // in the map it came from.
  EXPECT_EQ(*coded.find("Filename"), "b");
  EXPECT_NE(copy, coded);
  copy.set("Filename", "b");
  EXPECT_EQ(copy, coded);
}

TEST(ColumnMapTest, EqualMapsHoldTheSameEntriesInTheSameOrder) {
  // "Channels" is at position 1 in this list and at 0 in the other, and "Filename" is missing from
  // the other. Comparing stored positions or raw bytes would therefore give wrong answers;
  // equality has to go by the names themselves.
  const auto shared = std::make_shared<const ColumnNames>(ColumnNames{"Filename", "Channels"});
  const auto other = std::make_shared<const ColumnNames>(ColumnNames{"Channels"});
  auto map = [](std::shared_ptr<const ColumnNames> names, const Entries& entries) {
    ColumnMap built(std::move(names));
    for (const auto& [name, value] : entries) built.set(name, value);
    return built;
  };
  const Entries both = {{"Filename", "a.wav"}, {"Channels", "2"}};
  EXPECT_EQ(map(shared, both), map(other, both));
  EXPECT_EQ(map(shared, both), map(nullptr, both));
  EXPECT_NE(map(shared, both), map(shared, {{"Channels", "2"}, {"Filename", "a.wav"}}));
  EXPECT_NE(map(shared, both), map(other, {{"Filename", "a.wav"}}));
  EXPECT_NE(map(shared, both), map(nullptr, {{"Filename", "a.wav"}, {"Channels", "1"}}));
  // A list of names without entries adds nothing to the content, so both count as empty and equal.
  EXPECT_EQ(ColumnMap(shared), ColumnMap());
}

TEST(ColumnMapTest, ValueTakenFromTheSameMapSurvivesItsGrowth) {
  ColumnMap map(std::make_shared<const ColumnNames>(ColumnNames{"Filename"}));
  map.set("Filename", std::string(100, 'a'));
  // set has to cope with a value that lies in the very buffer it is about to enlarge; reading it
  // after the move would read freed memory.
  map.set("Copy", *map.find("Filename"));  // a view of the buffer that must grow to take it
  map.set("Filename", *map.find("Copy"));  // the same bytes in place
  EXPECT_EQ(*map.find("Copy"), std::string(100, 'a'));
  EXPECT_EQ(*map.find("Filename"), std::string(100, 'a'));
}

TEST(ColumnMapTest, BuiltFromColumnsHoldsWhatSettingEachInTurnWouldHold) {
  // More names than the one-byte positions reach: the last ones are written out.
  ColumnNames names;
  // A single byte can tell at most 256 positions apart, so 300 names force both ways of storing a
  // name into one map.
  for (int i = 0; i < 300; ++i) names.push_back("Column " + std::to_string(i));
  // Every third column is absent, which leaves 200 of 300. The others vary in length: column 5 is
  // present but empty, column 4 holds four letters and column 7 holds 200, which needs a two-byte
  // size. The text is static so that the views stay valid after the return.
  auto value_of = [](std::size_t i) -> std::optional<std::string_view> {
    static const std::string long_text(200, 'v');
    if (i % 3 == 0) return std::nullopt;
    return std::string_view(long_text).substr(0, i % 7 == 0 ? 200 : i % 5);
  };
  const auto shared = std::make_shared<const ColumnNames>(names);
  const ColumnMap built = ColumnMap::of_columns(shared, value_of);
  ColumnMap one_by_one;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto value = value_of(i)) one_by_one.set(names[i], *value);
  }
  EXPECT_EQ(built, one_by_one);
  EXPECT_EQ(built.size(), 200u);
  // For an absent column both sides are nullopt, so a gap may not turn into an empty text.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(built.find(names[i]), value_of(i)) << names[i];
  EXPECT_TRUE(ColumnMap::of_columns(nullptr, value_of).empty());
}

}  // namespace
}  // namespace velmara::sources

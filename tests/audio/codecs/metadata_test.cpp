// The metadata map: alias groups, lookup preference, storage normalisation, clean text.
#include "audio/codecs/metadata.h"

#include <gtest/gtest.h>

namespace velmara::codecs {
namespace {

// Case, separators and a USER_, TAG_ or WV_ prefix do not count: TAG_Cat-ID, WV_cat.id and catid
// all land on the group led by USER_CATID.
TEST(CanonicalAliases, NormalisedWordsSelectGroups) {
  const std::pair<const char*, const char*> cases[] = {
      {"USER_Mic Perspective", "USER_MICPERSPECTIVE"},
      {"TAG_MCPERSPECTIVE", "USER_MICPERSPECTIVE"},
      {"SOURCE", "USER_LIBRARY"},
      {"Comment", "BEXT_BWF_DESCRIPTION"},
      {"USER_CatID", "USER_CATID"},
      {"TAG_Cat-ID", "USER_CATID"},
      {"WV_cat.id", "USER_CATID"},
      {"catid", "USER_CATID"},
      {"Originator", "USER_MANUFACTURER"},
  };
  for (auto [key, first] : cases) {
    auto group = canonical_aliases(key);
    ASSERT_FALSE(group.empty()) << key;
    EXPECT_EQ(group.front(), first) << key;
  }
  // These select no group. BEXT_BWF_DESCRIPTION is among them although it leads the group that
  // Comment selects; the last check of the MetadataGet test rests on that.
  for (const char* key :
       {"TAG_Genre", "TAG_Title", "USER_", "BEXT_BWF_DESCRIPTION", "BEXT_BWF_CODING_HISTORY",
        "STEINBERG_MediaComment", "BEXT_BWF_ORIGINATOR_REFERENCE"})
    EXPECT_TRUE(canonical_aliases(key).empty()) << key;
}

TEST(MetadataInsert, StoresTrimmedValueUnderEveryKeyOfTheGroup) {
  MetadataMap map;
  metadata_insert(map, "TAG_Comment", "  Door\r\n slam\r\n");
  for (const char* key : {"BEXT_BWF_DESCRIPTION", "USER_DESCRIPTION", "STEINBERG_MediaComment", "TAG_Comment",
                          "TAG_Description"})
    EXPECT_EQ(map.entries.at(key), "Door slam") << key;
  // TAG_Comment is itself one of the five, so the insert adds no further key.
  EXPECT_EQ(map.entries.size(), 5u);

  // An empty value is stored as an entry, not dropped.
  metadata_insert(map, "TAG_Genre", "");
  EXPECT_EQ(map.entries.at("TAG_Genre"), "");
}

TEST(MetadataInsert, OriginatorNeverOverwritesTheOriginatorReference) {
  MetadataMap map;
  map.entries["BEXT_BWF_ORIGINATOR_REFERENCE"] = "REF123";
  metadata_insert(map, "Originator", "Boom Library");
  EXPECT_EQ(map.entries.at("BEXT_BWF_ORIGINATOR"), "Boom Library");
  EXPECT_EQ(map.entries.at("USER_MANUFACTURER"), "Boom Library");
  EXPECT_EQ(map.entries.at("BEXT_BWF_ORIGINATOR_REFERENCE"), "REF123");
}

TEST(MetadataGet, PrefersTheGroupOrderThenTheKeyItself) {
  MetadataMap map;
  EXPECT_FALSE(metadata_get(map, "USER_CATID"));
  map.entries["TAG_CatID"] = "tag";
  EXPECT_EQ(metadata_get(map, "USER_CATID"), "tag");
  map.entries["USER_CATID"] = "user";
  EXPECT_EQ(metadata_get(map, "USER_CATID"), "user");

  map.entries["USER_DESCRIPTION"] = "user description";
  map.entries["BEXT_BWF_DESCRIPTION"] = "bext description";
  EXPECT_EQ(metadata_get(map, "DESCRIPTION"), "bext description");
  map.entries.erase("BEXT_BWF_DESCRIPTION");
  // USER_DESCRIPTION is still in the map, but the full BEXT name selects no group, so there is no
  // other key to fall back on.
  EXPECT_FALSE(metadata_get(map, "BEXT_BWF_DESCRIPTION"));
}

TEST(CleanText, ReplacesInvalidBytesDropsNulsAndTrims) {
  const uint8_t raw[] = {' ', 'a', 0xFF, 'b', ' ', 0, 0};
  // 0xFF becomes U+FFFD, the bytes EF BF BD. The space before the two NULs goes too, so they must
  // not shield it from the trim. The literal is split because \xBDb would read as one hex escape.
  EXPECT_EQ(clean_text(raw),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace velmara::codecs

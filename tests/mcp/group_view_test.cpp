// The group object and the deciding label over hand-built ranked groups, Similarity groups
// among them (their copies carry the similarity column an audio search writes).
#include "mcp/group_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmara::mcp {
namespace {

using sources::Algorithm;
using sources::FileRecord;

// Builds a record by hand with just what the view and the label read. The path follows from the
// id, so id 3 gives "/Volumes/SFX/3.wav", and tests can spell out the expected path.
FileRecord copy(std::uint64_t id, sources::AlgorithmSet reasons,
                std::optional<std::string> why = std::nullopt, std::string similarity = "") {
  FileRecord record;
  record.id = id;
  record.path = "/Volumes/SFX/" + std::to_string(id) + ".wav";
  record.algorithm = reasons;
  record.why = std::move(why);
  // An empty argument leaves the column unset instead of storing an empty string, so such a copy
  // looks like one from a search that wrote no similarities.
  if (!similarity.empty()) record.data.set("__velmara_similarity", similarity);
  return record;
}

TEST(GroupView, LabelsNameWhatDecidedTheKeptCopy) {
  struct Case {
    std::optional<std::string> why;
    bool offline = false;
    const char* label;
  };
  // The label is the part of the reason before its detail: "Rule 2: Library contains ..." is cut
  // at the colon and "Original filename · drive not connected" at the dot. An empty reason stays
  // an empty label, while a missing one means that nothing was decided. In the last case the
  // OfflineCopy mark outweighs a reason that names a rule.
  const Case cases[] = {
      {"Rule 2: Library contains \u201cPro\u201d", false, "Rule 2"},
      {"Rule 21", false, "Rule 21"},
      {"First of equals (no rule told them apart)", false, "Tie"},
      {"Original filename \u00b7 drive not connected", false, "Original filename"},
      {"Only copy found on disk", false, "Only copy found on disk"},
      {"", false, ""},
      {std::nullopt, false, "Not decided (no copy could be checked)"},
      {"Rule 1: x", true, "Not decided (no copy could be checked)"},
  };
  for (const Case& c : cases) {
    sources::AlgorithmSet reasons{Algorithm::Keep};
    if (c.offline) reasons.insert(Algorithm::OfflineCopy);
    // The second copy is not kept but has a reason of its own. No case expects "Rule 1", so a
    // label read from the wrong copy fails the test.
    const sources::RecordGroup group{copy(1, reasons, c.why), copy(2, {Algorithm::Basic}, "Rule 1: y")};
    EXPECT_EQ(rule_label(group), c.label) << c.why.value_or("(none)");
  }
}

TEST(GroupView, CopiesShowKeptWhyValuesAndOfflineDrives) {
  sources::RecordGroup group{
      copy(7, {Algorithm::Keep, Algorithm::OfflineCopy, Algorithm::Offline}, "Rule 1: a"),
      copy(3, {Algorithm::Keep}), copy(9, {Algorithm::Basic, Algorithm::InvalidPath})};
  // The two lengths sit on both sides of the limit: 200 characters are cut to 120 plus an
  // ellipsis, and exactly 120 stay whole.
  group[0].data.set("Library", std::string(200, 'x'));
  group[1].data.set("Library", std::string(120, 'y'));
  // The byte 0xFF can't occur in UTF-8. The view has to replace it, because JSON text must be
  // valid Unicode.
  group[2].path = "/Volumes/SFX/\xff.wav";
  const McpJson view = group_view(group, {"Pathname", "Library", "Show"});
  EXPECT_EQ(view["decided_by"], "Not decided (no copy could be checked)");
  const McpJson& copies = view["copies"];
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0]["drive_not_connected"], true);
  EXPECT_EQ(copies[0]["kept"], true);
  EXPECT_EQ(copies[0]["values"]["Library"], std::string(120, 'x') + "\u2026");
  // No copy has a Show value. A requested column without a value appears as an empty string, so it
  // can be told from a column that was not requested.
  EXPECT_EQ(copies[0]["values"]["Show"], "");
  // Pathname was requested too, but each copy already gives its location under "path", so it is
  // not repeated among the values.
  EXPECT_FALSE(copies[0]["values"].contains("Pathname"));
  // Comparing the whole text also proves what is absent: this copy has no drive_not_connected key,
  // and Keep alone is not turned into a reason, so "why" is empty.
  EXPECT_EQ(copies[1].dump(), R"({"kept":true,"path":"/Volumes/SFX/3.wav","recid":3,"values":{"Library":")" +
                                  std::string(120, 'y') + R"(","Show":""},"why":""})");
  // Without a written reason, the names of the algorithms that marked the copy stand in for it.
  EXPECT_EQ(copies[2]["why"], "Basic, InvalidPath");
  EXPECT_EQ(copies[2]["path"], "/Volumes/SFX/\uFFFD.wav");
  // InvalidPath alone doesn't mean a disconnected drive. The key is then left out, not set to
  // false.
  EXPECT_FALSE(copies[2].contains("drive_not_connected"));
  // Only "Pathname": no values at all.
  const McpJson path_only = group_view(group, {"Pathname"});
  for (const auto& c : path_only["copies"]) EXPECT_FALSE(c.contains("values"));
}

TEST(GroupView, SimilarityToTheKeeperDirectlyOrThroughAnotherCopy) {
  // Each similarity text is a list of id:value pairs, and the ids need not belong to the group: 3
  // and 4 are only named in the lists. A route through another copy is worth its weaker link, and
  // the best route wins, so copy 5 gets min(90, 80) = 80 through 3 but 99 through 4.
  const sources::RecordGroup group{
      copy(1, {Algorithm::Keep}, "Rule 1: x", "2:97.5,3:90,4:nan"),
      copy(2, {Algorithm::Waveforms}, std::nullopt, "1:97.5"),
      // Linked to the keeper only through 3 (min 80) and 4 (the keeper's NaN yields 99): 99.
      copy(5, {Algorithm::Waveforms}, std::nullopt, "3:80,4:99"),
      copy(6, {Algorithm::Subset}, std::nullopt, "8:50"),
      copy(7, {Algorithm::Subset}),
      copy(8, {Algorithm::Waveforms}, std::nullopt, "1:inf"),
  };
  const McpJson copies = group_view(group, {})["copies"];
  EXPECT_FALSE(copies[0].contains("similarity_to_kept"));
  // Copy 2 and the keeper name each other, so the value is taken as it stands and the flag for an
  // indirect link stays out.
  EXPECT_EQ(copies[1]["similarity_to_kept"], 97.5);
  EXPECT_FALSE(copies[1].contains("similarity_through_another_copy"));
  EXPECT_EQ(copies[2]["similarity_to_kept"], 99.0);
  EXPECT_EQ(copies[2]["similarity_through_another_copy"], true);
  // Copy 6 names only 8, which the keeper's list lacks. That gives no route, although 8 itself
  // names the keeper.
  EXPECT_FALSE(copies[3].contains("similarity_to_kept"));
  EXPECT_FALSE(copies[4].contains("similarity_to_kept"));
  // Copy 8 names the keeper with an infinite value. JSON has no number for that, so the view
  // answers null.
  EXPECT_TRUE(copies[5]["similarity_to_kept"].is_null());

  // A keeper without similarities gives none; so does a group without a keeper.
  const sources::RecordGroup plain{copy(1, {Algorithm::Keep}),
                                    copy(2, {Algorithm::Basic}, std::nullopt, "1:90")};
  // Copy 2 names the keeper with 90, but the keeper's own record has no similarity column, and
  // that alone is enough to leave the value out.
  EXPECT_FALSE(group_view(plain, {})["copies"][1].contains("similarity_to_kept"));
}

}  // namespace
}  // namespace velmara::mcp

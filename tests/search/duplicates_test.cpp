// Duplicate grouping and marking: the key columns, the present/missing/offline outcomes of a
// group, the reasons of the members, progress every 1231 records, and a cancel that leaves the
// source's records alone.
#include "search/duplicates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/status.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::AlgorithmSet;

// A folder on a volume that is not connected: its root is a media folder that does not exist.
constexpr const char* kOfflineFolder = "/media/velmara-test-nobody/Unplugged";

// Supplies paths in three states that marking must tell apart: a file that is there, one that is
// missing from a folder that can be reached, and one whose state cannot be read.
class Duplicates : public ::testing::Test {
 protected:
  // The parent folders come first because ofstream does not create them. The stream is a
  // temporary, so the file is closed before its path is returned.
  std::string existing(const std::string& name) {
    const auto path = temp_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }
  // Nothing creates the "gone" folder, but the temporary folder above it exists, so the file
  // counts as deleted and not as offline.
  std::string gone(const std::string& name) { return (temp_.path() / "gone" / name).string(); }
  // A path whose state cannot be read, as root too: its folder is a link to itself (ELOOP).
  std::string unreadable(const std::string& folder, const std::string& name) {
    // The link's target is its own bare filename, which is resolved relative to the folder holding
    // the link and so leads back to the link. Its parent folder must exist before the link can be
    // made.
    const auto loop = temp_.path() / folder;
    std::filesystem::create_directories(loop.parent_path());
    std::filesystem::create_symlink(loop.filename(), loop);
    return (loop / name).string();
  }

  test_support::TempDir temp_;
};

FileRecord make(std::string path, std::string root, AlgorithmSet algorithm = {Algorithm::Keep}) {
  FileRecord r;
  r.path = std::move(path);
  r.root = std::move(root);
  r.algorithm = algorithm;
  return r;
}

// Without rules nothing ranks one copy above another by preference; the single tag is the one that
// Door-RVRS_.wav carries in MarkGroupMembers.
Preferences prefs_with(std::vector<preferences::PreservationLogic> rules = {}) {
  Preferences p;
  p.preservation_order = std::move(rules);
  p.tags = {"-RVRS_"};
  return p;
}

TEST(GroupingKey, ColumnsAndSpelling) {
  FileRecord a = make("/a/Door.wav", "Door.wav");
  a.channels = 2;
  a.bitdepth = 24;
  a.duration = "00:00:01.000";
  // Column names are case-sensitive: "Bitdepth" reads the record's own 24, which a and b share,
  // while "BitDepth" reads this data entry, 16 in a and 24 in b.
  a.data.set("BitDepth", "16");
  FileRecord b = a;
  b.path = "/b/Door.wav";
  b.data.set("BitDepth", "24");
  // The two paths differ only in their folder, so the Filename part of the key must come from the
  // last path component.
  EXPECT_EQ(grouping_key(a, {"Filename", "Channels", "Duration"}),
            grouping_key(b, {"Filename", "Channels", "Duration"}));
  EXPECT_EQ(grouping_key(a, {"Bitdepth"}), grouping_key(b, {"Bitdepth"}));  // the record's number
  EXPECT_NE(grouping_key(a, {"BitDepth"}), grouping_key(b, {"BitDepth"}));  // the data column
  // A column that neither record has adds the same thing to both keys, so it does not split a
  // group.
  EXPECT_EQ(grouping_key(a, {"NoSuchColumn"}), grouping_key(b, {"NoSuchColumn"}));
  b.channels = 1;
  EXPECT_NE(grouping_key(a, {"Filename", "Channels"}), grouping_key(b, {"Filename", "Channels"}));
  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  FileRecord c = a, d = a;
  // Joined without lengths, both records would give "abc" for X and Y and fall into one group.
  c.data.set("X", "ab");
  c.data.set("Y", "c");
  d.data.set("X", "a");
  d.data.set("Y", "bc");
  EXPECT_NE(grouping_key(c, {"X", "Y"}), grouping_key(d, {"X", "Y"}));
}

TEST_F(Duplicates, MarkGroupOutcomes) {
  // The value is in capitals while the folders are named "library", so the expected ranking also
  // depends on a comparison that ignores case.
  const auto rule = preferences::PreservationLogic{"Pathname", preferences::Operator::Contains, "LIBRARY"};
  struct Case {
    // group is given in input order, while the three lists below follow the order of the result;
    // several cases put the expected keeper last to show that ranking moves it.
    std::string name;
    RecordGroup group;
    bool filename_switch, audiosuite_switch, skip_disk_check;
    std::vector<std::string> order;        // file paths in result order
    std::vector<AlgorithmSet> algorithms;  // per result position
    std::vector<std::string> whys;         // "" for none
  };
  const std::string a = existing("a/Door.wav"), b = existing("b/Door.wav"), copy = existing("c/Door.1.wav"),
                    renamed = existing("d/Door 2.wav");
  // Only offline_a has "library" in its folder, so the rule prefers it to offline_b, and also to
  // the copy in a/ until the disk check counts.
  const std::string offline_a = std::string(kOfflineFolder) + "/library/Door.wav";
  const std::string offline_b = std::string(kOfflineFolder) + "/x/Door.wav";
  // The link sits under "library", so the rule ranks this copy first; it still has to give way to
  // a copy that is found on disk.
  const std::string unknown = unreadable("library/loop", "Door.wav");
  // Presence outranks the rule: a copy found on disk comes first even when the rule favours one
  // that is offline, unreadable or deleted. An unreachable copy keeps Keep and gains Offline and
  // OfflineCopy, while a deleted one ends with InvalidPath alone. If no copy can be reached, the
  // rule picks the first, which stays OfflineFile, and the other changes from OfflineFile to
  // OfflineCopy. Basic is put on the first member only when another member is marked or is not on
  // disk, so the case with just the AudioSuite switch leaves both at Keep.
  std::vector<Case> cases{
      {"two present copies, switches off",
       {make(a, "Door.wav"), make(b, "Door.wav")},
       false,
       false,
       false,
       {a, b},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::Basic}},
       {"First of equals (no rule told them apart)", "Tied with the keeper (no rule told them apart)"}},
      {"numbered copy with the suffix switch",
       {make(copy, "Door.wav"), make(a, "Door.wav")},
       true,
       false,
       false,
       {a, copy},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::SimilarFilename}},
       {"Original filename", "Numbered or renamed copy"}},
      {"only the AudioSuite switch: a renamed copy keeps Keep, so the group is no group",
       {make(renamed, "Door.wav"), make(a, "Door.wav")},
       false,
       true,
       false,
       {a, renamed},
       {{Algorithm::Keep}, {Algorithm::Keep}},
       {"Original filename", "Numbered or renamed copy"}},
      {"one present and one missing at reading",
       {make(gone("Door.wav"), "Door.wav", {Algorithm::InvalidPath}), make(a, "Door.wav")},
       false,
       false,
       true,
       {a, gone("Door.wav")},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::InvalidPath}},
       {"Only copy found on disk", ""}},
      {"one present and one on a drive that is not connected",
       {make(offline_a, "Door.wav"), make(a, "Door.wav")},
       false,
       false,
       false,
       {a, offline_a},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineCopy}},
       {"Only copy found on disk", ""}},
      {"the best-ranked copy cannot be checked: kept as a copy that is not reachable",
       {make(unknown, "Door.wav"), make(a, "Door.wav")},
       false,
       false,
       false,
       {a, unknown},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineCopy}},
       {"Only copy found on disk", ""}},
      {"the best-ranked copy was deleted on a connected drive",
       {make(gone("library/Door.wav"), "Door.wav", {Algorithm::Keep}), make(a, "Door.wav"),
        make(b, "Door.wav")},
       false,
       false,
       false,
       {a, b, gone("library/Door.wav")},
       {{Algorithm::Basic, Algorithm::Keep}, {Algorithm::Basic}, {Algorithm::InvalidPath}},
       {"First of equals (no rule told them apart)", "Tied with the keeper (no rule told them apart)", ""}},
      {"every copy offline",
       {make(offline_b, "Door.wav", {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineFile}),
        make(offline_a, "Door.wav", {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineFile})},
       false,
       false,
       true,
       {offline_a, offline_b},
       {{Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineFile},
        {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineCopy}},
       {"Rule 1: Pathname contains \u201cLIBRARY\u201d \u00b7 drive not connected",
        "Rule 1: Pathname doesn\u2019t contain \u201cLIBRARY\u201d"}},
  };
  for (auto& c : cases) {
    // The rule reads the "Pathname" data column and not the path itself, so the column is filled
    // with the folder of each copy before marking.
    for (auto& r : c.group) r.data.set("Pathname", std::filesystem::path(r.path).parent_path().string());
    RecordGroup result = mark_duplicate_group(c.group, prefs_with({rule}), c.filename_switch,
                                              c.audiosuite_switch, c.skip_disk_check);
    // The loop below indexes the expected lists by result position, so a wrong size must end the
    // test first.
    ASSERT_EQ(result.size(), c.order.size()) << c.name;
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].path, c.order[i]) << c.name << " #" << i;
      EXPECT_EQ(result[i].algorithm, c.algorithms[i]) << c.name << " #" << i;
      // An absent reason is compared as an empty string, which is why "" in the table stands for
      // none.
      EXPECT_EQ(result[i].why.value_or(""), c.whys[i]) << c.name << " #" << i;
    }
  }
}

// Door.wav stands first and is the keeper. With both switches off the other two are plain
// duplicates; once a switch is on, a member whose kind is not switched on gets no reason at all,
// such as Door-RVRS_.wav when only the filename switch is set.
TEST(MarkGroupMembers, ReasonsBySwitch) {
  struct Case {
    bool filename_switch, audiosuite_switch;
    std::vector<std::optional<Algorithm>> reasons;  // for Door.wav, Door-RVRS_.wav, Door.1.wav
  };
  const std::vector<Case> cases{
      {false, false, {Algorithm::Basic, Algorithm::Basic, Algorithm::Basic}},
      {true, false, {Algorithm::Basic, std::nullopt, Algorithm::SimilarFilename}},
      {false, true, {Algorithm::Basic, Algorithm::Tags, std::nullopt}},
      {true, true, {Algorithm::Basic, Algorithm::Tags, Algorithm::SimilarFilename}},
  };
  for (const auto& c : cases) {
    RecordGroup group{make("/a/Door.wav", "Door.wav"), make("/a/Door-RVRS_.wav", "Door.wav"),
                      make("/a/Door.1.wav", "Door.wav")};
    mark_group_members(group, {"-RVRS_"}, c.filename_switch, c.audiosuite_switch);
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Every member starts with Keep, and a reason takes it away except from the first. With only
      // the filename switch the sets are {Keep, Basic}, {Keep} and {SimilarFilename}.
      AlgorithmSet expected{Algorithm::Keep};
      if (c.reasons[i]) {
        expected.insert(*c.reasons[i]);
        if (i > 0) expected.erase(Algorithm::Keep);
      }
      EXPECT_EQ(group[i].algorithm, expected) << c.filename_switch << c.audiosuite_switch << " #" << i;
    }
  }
}

class DuplicateSearch : public ::testing::Test {
 protected:
  void SetUp() override { app::set_status_stages({{"Grouping records", 2}, {"Marking duplicates", 20}}); }
  // The status stages are set through free functions and not held by the fixture, so they are
  // cleared before another test can see them.
  void TearDown() override { app::clear_status(); }

  // `n` records; records 2k and 2k+1 share a name.
  Database source_of(std::size_t n) {
    // Each record starts in a group of its own, so the pairs have to be found by the search.
    // Integer division gives the shared name: records 6 and 7 are both sound3.wav, in folders 6
    // and 7. The records are already flagged as offline, so no files have to be created.
    Database db;
    for (std::size_t i = 0; i < n; ++i) {
      FileRecord r =
          make(fmt::format("{}/{}/sound{}.wav", kOfflineFolder, i, i / 2), fmt::format("sound{}.wav", i / 2),
               {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineFile});
      r.id = i;
      db.records.push_back({r});
    }
    return db;
  }

  test_support::RecordingEventSink events_;
};

TEST_F(DuplicateSearch, GroupsMarksAndReportsProgress) {
  // 2462 is twice 1231, so the progress step is reached at exactly 50 and 100 percent, and the
  // pairs make 1231 groups.
  Database db = source_of(2462);
  Enabled enabled;
  enabled.basic = true;
  enabled.dual_mono = true;  // a dual-mono search does not look files up while reading
  Preferences prefs = prefs_with();
  prefs.match_criteria = {"Filename"};
  auto snapshot = duplicate_search(db, prefs, enabled, events_);
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->skip_disk_check);
  // One entry for each group; it is what unmarked_group needs to give a group back as it was
  // before marking.
  EXPECT_EQ(snapshot->unmarked.size(), 1231u);
  ASSERT_EQ(db.records.size(), 1231u);
  EXPECT_EQ(db.records[0].size(), 2u);
  EXPECT_EQ(db.records[0][0].root, "sound0.wav");

  std::vector<std::string> organizing;
  for (const Json& p : events_.payloads("search-sub-status")) {
    if (p["stage"] == "Duplicate Search" && p["message"].get<std::string>().starts_with("Organizing"))
      organizing.push_back(fmt::format("{} {}", p["progress"].get<int>(), p["message"].get<std::string>()));
  }
  // The last message is expected twice: once for the step that falls on record 2462 and once for
  // the report that closes the stage.
  EXPECT_EQ(organizing,
            (std::vector<std::string>{"50 Organizing Records: 1231/2462", "100 Organizing Records: 2462/2462",
                                      "100 Organizing Records: 2462/2462"}));
}

TEST_F(DuplicateSearch, TheSnapshotGivesBackEachGroupAsItWasRead) {
  Database db = source_of(8);
  // Record 2 is the first of group 1. Marking writes its own text to why, so this note comes back
  // only if the snapshot saved the field.
  db.records[2][0].why = "read with a note";
  // Copied before the search, which replaces the single-record groups in db.records with the
  // joined and marked ones.
  const RecordGroups read = db.records;
  Enabled enabled;
  enabled.basic = true;
  Preferences prefs = prefs_with();
  prefs.match_criteria = {"Filename"};
  auto snapshot = duplicate_search(db, prefs, enabled, events_);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->unmarked.size(), 4u);
  // Copied before the groups are handed over, so the comparison does not depend on what the call
  // leaves in db.records.
  const RecordGroups marked = db.records;
  take_marked_groups(*snapshot, db.records);
  EXPECT_EQ(snapshot->groups, marked);
  for (std::size_t g = 0; g < 4; ++g) {
    // Group g was built from records 2g and 2g + 1, so group 1 must equal records 2 and 3 as they
    // were read.
    EXPECT_EQ(unmarked_group(*snapshot, g), (RecordGroup{read[2 * g][0], read[2 * g + 1][0]})) << g;
    // Re-marking what it gives back marks as the search did.
    EXPECT_EQ(mark_duplicate_group(unmarked_group(*snapshot, g), prefs, false, false, false), marked[g]) << g;
  }
}

TEST_F(DuplicateSearch, CancelAfterSomeGroupsWereMarkedPutsEveryRecordBack) {
  // 12000 records make 6000 pairs, enough for marking to report progress while groups are still
  // left; the cancel hangs on that message.
  Database db = source_of(12000);
  RecordGroup read;
  for (const auto& group : db.records) read.push_back(group[0]);
  // The flag is set from inside the emit call, so it is raised in the middle of marking without a
  // second thread or any timing.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event == "search-sub-status" &&
        e.payload["message"].get<std::string>().starts_with("Marking Duplicates"))
      db.cancelled->store(true);
  };
  Enabled enabled;
  enabled.basic = true;
  Preferences prefs = prefs_with();
  prefs.match_criteria = {"Filename"};
  EXPECT_FALSE(duplicate_search(db, prefs, enabled, events_));
  ASSERT_EQ(db.records.size(), 1u);
  // Full equality, in reading order: marks, reasons and the ranked order of groups already done
  // must all be undone, though the records stay joined in one group.
  EXPECT_TRUE(db.records[0] == read);
}

TEST_F(DuplicateSearch, CancelDuringMarkingLeavesTheRecords) {
  Database db = source_of(6);
  // Reacts to the status of the stage itself and not to a progress message, so six records are
  // enough to trigger the cancel.
  events_.on_emit = [&](const test_support::RecordedEvent& e) {
    if (e.event == "search-status" && e.payload["stage"] == "Marking duplicates") db.cancelled->store(true);
  };
  Enabled enabled;
  enabled.basic = true;
  EXPECT_FALSE(duplicate_search(db, prefs_with(), enabled, events_));
  ASSERT_EQ(db.records.size(), 1u);  // joined, not replaced
  EXPECT_EQ(db.records[0].size(), 6u);
  // Basic would be put on the keeper and on its duplicates, so finding it on no record shows that
  // no marks were left behind.
  for (const auto& r : db.records[0]) EXPECT_FALSE(r.algorithm.contains(Algorithm::Basic));
}

}  // namespace
}  // namespace velmara::search

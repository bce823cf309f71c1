// Following moved files through the whole upkeep: which stored rows follow a file to its new
// path, when the old rows stay, and that a cancel commits nothing.
#include "audio/content/moved_files.h"

#include <gtest/gtest.h>

#include "text/utf8.h"
#include "upkeep_fixture.h"

namespace velmara::content::testing {
namespace {

namespace fs = std::filesystem;

// Imitates a move without moving anything: store_rows_for writes rows for a path under the size
// and time of a file that exists elsewhere, and refresh is then run on that other file. rows_at
// sums three tables, so 3 means a complete set and 0 means that nothing is left.
class MovedFilesTest : public UpkeepTest {
 protected:
  // Stores complete rows (files, levels, details with a bwdate) for `old_path` under the
  // identity of the file at `like`.
  void store_rows_for(const std::string& old_path, const fs::path& like) {
    auto identity = sources::file_size_and_mtime(like);
    // A failed ASSERT returns from this helper but not from the test that called it.
    ASSERT_TRUE(identity);
    // One row per table, complete enough that an Outlines upkeep has no reason to read the file.
    // Paths are put between quotes as they are, so a path used here must not contain a single
    // quote.
    exec(fmt::format(
        "INSERT INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, audio_hash) "
        "VALUES ('{0}', {1}, {2}, 0, x'', 3, randomblob(16));"
        "INSERT INTO levels (path, size, mtime_ns, data) VALUES ('{0}', {1}, {2}, x'0301');"
        "INSERT INTO details (path, size, mtime_ns, duration, channels, bitdepth, samplerate, description, "
        "bwdate) "
        "VALUES ('{0}', {1}, {2}, '0:01', 2, 24, 48000, 'door', '2020-01-01')",
        old_path, identity->size, identity->mtime_ns));
  }
  std::int64_t rows_at(const std::string& path) const {
    return query_int(fmt::format("SELECT count(*) FROM files WHERE path = '{}'", path)) +
           query_int(fmt::format("SELECT count(*) FROM levels WHERE path = '{}'", path)) +
           query_int(fmt::format("SELECT count(*) FROM details WHERE path = '{}'", path));
  }
};

// The old folder is never created, so the stored path is gone while its volume is connected. No
// job may run, since the rows already describe the file at its new place.
TEST_F(MovedFilesTest, RowsFollowAFileToItsNewFolderAndLeaveTheOldPath) {
  const auto moved = make_file(connected() / "new" / "Door.wav");
  const std::string old_path = (connected() / "old" / "Door.wav").string();
  store_rows_for(old_path, moved.path);
  auto result = refresh({moved}, UpkeepMode::Outlines);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(rows_at(moved.path), 3);
  EXPECT_EQ(rows_at(old_path), 0);
  // The stored '2020-01-01' does not travel with the row: bwdate is empty after the move. A
  // missing row would give -1 here, not 1.
  EXPECT_EQ(query_int(fmt::format("SELECT bwdate IS NULL FROM details WHERE path = '{}'", moved.path)), 1);
}

TEST_F(MovedFilesTest, WhoGetsTheRowsOfAVanishedFile) {
  struct Case {
    const char* name;
    fs::path old_path;
    std::vector<std::string> new_names;  // in record order, under connected()/copies-N
    std::vector<bool> read;              // per new file
    std::int64_t old_rows;               // rows left at the old path
  };
  // With the old volume connected, the file is known to be gone: one copy takes the rows and the
  // other is read. With the volume unplugged, the file may still exist, so the old rows stay and
  // both copies get their data from them. A changed file name breaks the match, although size and
  // time agree.
  const std::vector<Case> cases = {
      {"two copies, old volume connected",
       connected() / "gone" / "Hit.wav",
       {"Hit.wav", "Hit.wav"},
       {false, true},
       0},
      {"two copies, old volume unplugged",
       unplugged() / "sfx" / "Hit.wav",
       {"Hit.wav", "Hit.wav"},
       {false, false},
       3},
      {"renamed, not followed", connected() / "gone" / "Hit.wav", {"Hit2.wav"}, {true}, 3},
  };
  // Numbers the folders by case, copies-0-0 and copies-0-1 for the first, so no case meets the
  // files of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by the previous case could otherwise match, as the files all have the same size.
    exec("DELETE FROM files; DELETE FROM levels; DELETE FROM details;");
    std::vector<sources::FileRecord> records;
    for (std::size_t i = 0; i < c.new_names.size(); ++i)
      records.push_back(make_file(connected() / fmt::format("copies-{}-{}", n, i) / c.new_names[i]));
    ++n;
    // Same size and time for every copy.
    for (const auto& record : records) fs::last_write_time(record.path, fs::last_write_time(records[0].path));
    store_rows_for(c.old_path.string(), records[0].path);
    auto result = refresh(records, UpkeepMode::Outlines);
    ASSERT_TRUE(result) << result.error().message;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(std::count(jobs.begin(), jobs.end(), records[i].path), c.read[i] ? 1 : 0) << records[i].path;
    }
    EXPECT_EQ(rows_at(c.old_path.string()), c.old_rows);
  }
}

// Both files have 100 bytes, the same name and, after last_write_time, the same time. What keeps
// the rows in place is that the old path still exists, so the copy has to be read.
TEST_F(MovedFilesTest, AnOldPathThatIsStillThereIsNeverMoved) {
  const auto old_file = make_file(connected() / "here" / "Bell.wav");
  const auto copy = make_file(connected() / "there" / "Bell.wav");
  fs::last_write_time(copy.path, fs::last_write_time(old_file.path));
  store_rows_for(old_file.path, old_file.path);
  ASSERT_TRUE(refresh({copy}, UpkeepMode::Outlines));
  EXPECT_EQ(jobs, std::vector<std::string>{copy.path});
  EXPECT_EQ(query_int(fmt::format("SELECT count(*) FROM levels WHERE path = '{}'", old_file.path)), 1);
}

TEST_F(MovedFilesTest, AFileNamedInDecomposedFormIsStillThereUnderItsNfcKey) {
  const std::string decomposed = "Cafe\u0301.wav";
  const auto on_disk = make_file(connected() / "names" / decomposed);
  const auto copy = make_file(connected() / "elsewhere" / text::nfc(decomposed));
  fs::last_write_time(copy.path, fs::last_write_time(on_disk.path));
  // The row is stored under the composed spelling while the disk holds the decomposed one. A check
  // that tried just the key's own spelling could take the file for vanished and hand its rows to
  // the copy.
  const std::string key = text::nfc(on_disk.path);
  ASSERT_NE(key, on_disk.path);
  store_rows_for(key, on_disk.path);
  ASSERT_TRUE(refresh({copy}, UpkeepMode::Outlines));
  EXPECT_EQ(jobs, std::vector<std::string>{copy.path});
  EXPECT_EQ(rows_at(key), 3);
}

TEST_F(MovedFilesTest, CancelDuringTheCheckCommitsNothing) {
  const auto moved = make_file(connected() / "new" / "Door.wav");
  const std::string old_path = (connected() / "old" / "Door.wav").string();
  store_rows_for(old_path, moved.path);
  // Puts an index in place beforehand under the name files_saved, which the upkeep's own index
  // bears.
  exec(
      "CREATE INDEX files_saved ON files (path, size, mtime_ns, dual_mono, fingerprint_version, audio_hash)");
  events.on_emit = [this](const test_support::RecordedEvent& event) {
    // The colon matters: the plain status "Checking for moved files" does not match, so the flag
    // is set by a progress message from within the check.
    if (event.payload.value("message", "").starts_with("Checking for moved files: ")) cancel->store(true);
  };
  auto result = refresh({moved}, UpkeepMode::Outlines);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_aborted(result.error()));
  // Still three rows at the old path and none at the new one: no table was moved on its own.
  EXPECT_EQ(rows_at(old_path), 3);
  EXPECT_EQ(rows_at(moved.path), 0);
}

// Both stored rows fit by name, size and time, and their volume is not mounted. The first row
// feeds both x.wav paths, the second finds no path left to serve, and y.wav has no row with its
// name.
TEST(MatchMovedFilesTest, OneOldRowMayFeedSeveralNewPathsButEachNewPathOnlyOnce) {
  test_support::FakeVolumes volumes;
  platform::DriveLayer drives(volumes.environment());
  const auto offline = volumes.media() / "user" / "Offline";
  const std::vector<StoredRow> rows = {{(offline / "a" / "x.wav").string(), 10, 1},
                                       {(offline / "b" / "x.wav").string(), 10, 1}};
  const std::vector<MoveGroup> groups = {
      {10, 1, {"/new/1/x.wav", "/new/2/x.wav", "/new/3/y.wav"}, {"x.wav", "x.wav", "y.wav"}}};
  std::atomic<bool> cancel{false};
  auto moves = match_moved_files(rows, groups, drives, cancel);
  ASSERT_TRUE(moves);
  EXPECT_EQ(*moves, (std::vector<MoveRecord>{{rows[0].path, "/new/1/x.wav", false},
                                             {rows[0].path, "/new/2/x.wav", false}}));
}

}  // namespace
}  // namespace velmara::content::testing

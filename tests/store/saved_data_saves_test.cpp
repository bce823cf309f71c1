// Saving what the audio reads measured: the four steps, the reset of results of a changed file,
// and a failing step that costs only its own rows.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/log_capture.h"
#include "store/row_access.h"

namespace velmara::store::testing {
namespace {

// Opens the default store for each test and leaves it open: save_levels_and_hashes() writes
// through state.pool(), while rows are prepared and checked through the file's path.
class SavedDataSavesTest : public StoreTest {
 protected:
  void SetUp() override { open_default_store(); }
  std::string row(const std::string& path) {
    // The LEFT JOIN keeps a file that has no outline and shows NULL in the last place; an inner
    // join would lose the row. quote() keeps NULL apart from an empty blob, which the tests depend
    // on.
    return query_text(default_store(),
                      fmt::format("SELECT f.size || ',' || f.mtime_ns || ',' || quote(f.dual_mono) || ',' || "
                                  "quote(f.fingerprint) || ',' || quote(f.fingerprint_version) || ',' || "
                                  "quote(f.audio_hash) || ',' || quote(l.data) FROM files AS f "
                                  "LEFT JOIN levels AS l ON l.path = f.path WHERE f.path = '{}'",
                                  path));
  }
};

// Puts every key into all four lists with fixed values: fingerprint AA, verdict 1, hash 0C0D and
// outline 0301. An expected row can therefore show, column by column, which step was saved.
SaveBatch batch_for(const std::vector<FileIdentity>& keys) {
  SaveBatch batch;
  for (const FileIdentity& key : keys) {
    batch.fingerprints.push_back({key, std::vector<std::uint8_t>{0xaa}});
    batch.dual_mono.push_back({key.path, key.size, key.mtime_ns, 1});
    batch.hashes.push_back({key, {0x0c, 0x0d}});
    batch.outlines.push_back({key, {0x03, 0x01}});
  }
  return batch;
}

TEST_F(SavedDataSavesTest, FourStepsAndAChangedFileLosesItsOldVerdictAndHash) {
  exec_sql(default_store(),
           "INSERT INTO files VALUES ('/same.wav', 10, 1, 0, x'01', 2, x'02'), ('/changed.wav', 10, 1, 0, "
           "x'01', 2, "
           "x'02')");
  SaveBatch batch;
  // The three keys cover an unchanged file, one whose mtime_ns went from 1 to 2, and one not in
  // the store. A fingerprint of nullopt is saved as an empty blob with the version, not as NULL.
  batch.fingerprints = {{{"/same.wav", 10, 1}, std::vector<std::uint8_t>{0xaa}},
                        {{"/changed.wav", 10, 2}, std::nullopt},
                        {{"/new.wav", 5, 5}, std::vector<std::uint8_t>{0xbb}}};
  batch.hashes = {{{"/new.wav", 5, 5}, {0x0c}},
                  {{"/same.wav", 10, 99}, {0x0e}}};  // a stale key changes nothing
  batch.outlines = {{{"/new.wav", 5, 5}, {}}, {{"/same.wav", 10, 1}, {0x03}}};
  // The 3 is written as fingerprint_version beside each saved fingerprint.
  save_levels_and_hashes(batch, state.pool(), 3);
  EXPECT_EQ(row("/same.wav"), "10,1,0,X'AA',3,X'02',X'03'");
  // The verdict 0 and the hash 02 belonged to the content at mtime_ns 1, so they are cleared
  // although this batch brings nothing to replace them.
  EXPECT_EQ(row("/changed.wav"), "10,2,NULL,X'',3,NULL,NULL");
  // An empty outline is stored as an empty blob, which stays distinct from having no outline row.
  EXPECT_EQ(row("/new.wav"), "5,5,NULL,X'BB',3,X'0C',X''");
}

TEST_F(SavedDataSavesTest, AFailingStepIsLoggedAndTheOtherThreeStillSave) {
  struct Case {
    const char* trigger;
    const char* warning;
    const char* row;  // of /a.wav afterwards
  };
  const std::vector<Case> cases = {
      {"BEFORE UPDATE OF fingerprint ON files WHEN NEW.fingerprint IS NOT OLD.fingerprint",
       "Could not save fingerprints: ", "10,1,1,X'00',2,X'0C0D',X'0301'"},
      {"BEFORE UPDATE OF dual_mono ON files WHEN NEW.dual_mono IS NOT OLD.dual_mono",
       "Could not save dual mono results: ", "10,1,0,X'AA',3,X'0C0D',X'0301'"},
      {"BEFORE UPDATE OF audio_hash ON files WHEN NEW.audio_hash IS NOT OLD.audio_hash",
       "Could not save audio checksums: ", "10,1,1,X'AA',3,X'09',X'0301'"},
      {"BEFORE INSERT ON levels", "Could not save level outlines: ", "10,1,1,X'AA',3,X'0C0D',NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    // Every case starts from the same row, with the previous trigger dropped. The new one is
    // created last, so it cannot interfere with this setup.
    exec_sql(default_store(),
             fmt::format("DELETE FROM files; DELETE FROM levels; DROP TRIGGER IF EXISTS refuse;"
                         "INSERT INTO files VALUES ('/a.wav', 10, 1, 0, x'00', 2, x'09');"
                         "CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         c.trigger));
    // Made anew in each round, so warnings from an earlier case are not counted.
    test_support::LogCapture log;
    save_levels_and_hashes(batch_for({{"/a.wav", 10, 1}}), state.pool(), 3);
    EXPECT_EQ(row("/a.wav"), c.row);
    std::vector<std::string> warnings;
    for (const auto& entry : log.entries()) {
      if (entry.level == spdlog::level::warn) warnings.push_back(entry.message);
    }
    // One warning exactly: the failing step is reported and the other three stay silent. It also
    // guards the index on the next line.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
  }
}

}  // namespace
}  // namespace velmara::store::testing

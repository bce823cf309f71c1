// Row access, counts and checks, forgetting, and the maintenance pass on real store files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sources/database.h"
#include "store_fixture.h"
#include "support/soundminer_database.h"
#include "support/unprivileged_run.h"
#include "store/forget.h"
#include "store/maintenance.h"
#include "store/row_access.h"
#include "store/selected_records.h"
#include "store/store_info.h"
#include "store/store_open.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

// The default store stays open for the whole test. Code under test reaches it through pool() or
// context, while rows are written and read back through the file's path.
class StoreDataTest : public StoreTest {
 protected:
  void SetUp() override { open_default_store(); }
  PoolHandle pool() { return state.pool(); }
};

TEST_F(StoreDataTest, PlaceholdersAndOutlinesOfUnchangedFilesOnly) {
  EXPECT_EQ(joined_placeholders(3), "?, ?, ?");
  EXPECT_TRUE(sql_placeholders(0).empty());
  // Enough rows for several batches. The identities built below match what add_rows writes, which
  // the 1199 hits out of 1201 confirm.
  add_rows(default_store(), 1201);
  std::vector<FileIdentity> identities;
  for (int i = 0; i < 1201; ++i)
    identities.push_back({"/lib/" + std::to_string(100000 + i) + ".wav", 1000, 7});
  identities[5].mtime_ns = 8;   // changed since it was read
  identities[1200].size = 999;  // in the last batch
  auto outlines = load_level_outlines(pool(), identities);
  ASSERT_TRUE(outlines) << outlines.error().message;
  // 1201 asked for, less the two whose mtime_ns or size no longer agree: an outline of changed
  // content is left out, not returned as old data.
  EXPECT_EQ(outlines->size(), 1199u);
  EXPECT_FALSE(outlines->contains(identities[5].path));
  EXPECT_EQ(outlines->at(identities[0].path).size(), 32u);
}

TEST_F(StoreDataTest, DualMonoUpsertKeepsResultsOnlyForUnchangedFiles) {
  exec_sql(
      default_store(),
      "INSERT INTO files VALUES ('/same.wav', 10, 1, NULL, x'01', 3, x'02'), ('/changed.wav', 10, 1, NULL, "
      "x'01', 3, x'02')");
  ASSERT_TRUE(save_dual_mono_results(
      pool(), {{"/same.wav", 10, 1, 1}, {"/changed.wav", 10, 2, 0}, {"/new.wav", 5, 5, 2}}));
  auto row = [&](const char* path) {
    return query_text(default_store(),
                      fmt::format("SELECT size || mtime_ns || dual_mono || quote(fingerprint) || "
                                  "quote(fingerprint_version) || quote(audio_hash) FROM files "
                                  "WHERE path = '{}'",
                                  path));
  };
  // The parts are joined without separators: 10, 1 and 1, then the kept fingerprint, version and
  // hash. The next row reads 10, 2 and 0 with its old results cleared, since its mtime_ns moved
  // from 1 to 2.
  EXPECT_EQ(row("/same.wav"), "1011X'01'3X'02'");
  EXPECT_EQ(row("/changed.wav"), "1020NULLNULLNULL");
  EXPECT_EQ(row("/new.wav"), "552NULLNULLNULL");
  // A verdict outside 0..2 fails the whole call.
  EXPECT_FALSE(save_dual_mono_results(pool(), {{"/a.wav", 1, 1, 1}, {"/b.wav", 1, 1, 3}}));
  // /a.wav came first and was valid, yet it is not there: the entries of one call are saved
  // together or not at all.
  EXPECT_EQ(query_int(default_store(), "SELECT COUNT(*) FROM files WHERE path = '/a.wav'"), 0);
}

TEST_F(StoreDataTest, FilesTableExprFollowsTheIndex) {
  // SQLite rejects a query with INDEXED BY when that index does not exist, so the hint may be
  // added just while files_saved is there. The second call sees the new index through the same
  // pool.
  EXPECT_EQ(files_table_expr(pool()), "files");
  exec_sql(
      default_store(),
      "CREATE INDEX files_saved ON files (path, size, mtime_ns, dual_mono, fingerprint_version, audio_hash)");
  EXPECT_EQ(files_table_expr(pool()), "files INDEXED BY files_saved");
}

TEST_F(StoreDataTest, CountsAndInformation) {
  add_rows(default_store(), 3000);  // enough rows for the count to run past the progress handler
  exec_sql(
      default_store(),
      "INSERT INTO files VALUES ('/a', 1, 1, 0, x'01', 3, NULL), ('/b', 1, 1, 2, x'', 3, NULL), ('/c', 1, 1, "
      "1, NULL, NULL, NULL)");
  auto counts = count_saved_data(context, pool());
  ASSERT_TRUE(counts);
  // The 3000 rows plus /a: the empty fingerprint of /b and the NULL of /c do not count as
  // fingerprints.
  EXPECT_EQ(counts->fingerprints, 3001);
  EXPECT_EQ(counts->dual_mono, 3002);
  // The interrupted count must come back as a failure, not as a number that covers part of the
  // rows.
  transfer_running = true;
  EXPECT_FALSE(count_saved_data(context, pool())) << "a transfer interrupts the count";
  transfer_running = false;

  SavedDataInfo info = saved_data_info(context);
  EXPECT_EQ(info.path, default_store().string());
  EXPECT_TRUE(info.is_default);
  EXPECT_FALSE(info.problem);
  // The size includes the write-ahead log next to the store, which exists while the store is open;
  // leaving it out would understate the space in use.
  EXPECT_FALSE(info.network);
  EXPECT_EQ(info.bytes,
            fs::file_size(default_store()) + fs::file_size(fs::path(default_store().string() + "-wal")));
  Json json;
  to_json(json, info);
  // The first seven characters are enough to show that path is the first key of the object.
  EXPECT_EQ(json.dump().substr(0, 7), R"({"path")");

  FolderCheck check = check_saved_data_folder(context, app_dir());
  EXPECT_TRUE(check.same && check.has_file && !check.current_unavailable);
  // replace() hands back the store it takes out, and the caller has to close it. With none open,
  // the next check must report the current store as unavailable.
  if (auto store = state.replace(std::nullopt)) close_and_wait(store->pool);
  check = check_saved_data_folder(context, root_);
  EXPECT_TRUE(!check.same && !check.has_file && check.current_unavailable);
}

TEST_F(StoreDataTest, PickedFileChecks) {
  fs::path other = make_folder("other");
  // A files table with two columns and nine migration rows: too little to pass as saved data, but
  // enough to count updates.
  exec_sql(other / "velmara.sqlite",
           "CREATE TABLE files (path TEXT, size INTEGER);"
           "CREATE TABLE _sqlx_migrations (version BIGINT, success BOOLEAN);"
           "INSERT INTO _sqlx_migrations VALUES (1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (6, 1), (7, 1), (8, "
           "1), (9, 1)");
  auto checked = check_saved_data_file(other / "velmara.sqlite");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "This file isn't Velmara saved audio data.");
  // Twelve known migrations less the nine recorded leaves three. A folder without a store has
  // nothing pending, so the next line expects zero.
  EXPECT_EQ(count_pending_updates(other), 3u);
  EXPECT_EQ(count_pending_updates(root_), 0u);
  EXPECT_TRUE(check_saved_data_file(default_store()));
  checked = check_saved_data_file(root_ / "missing.sqlite");
  ASSERT_FALSE(checked);
  // Here the reason follows the fixed message, unlike the refusal above, where the file could be
  // read but had the wrong tables.
  EXPECT_THAT(checked.error().message, ::testing::StartsWith("This file isn't Velmara saved audio data.: "));
  // SQLite creates a missing database on an ordinary open; checking a mistyped path must not leave
  // an empty file behind.
  EXPECT_FALSE(fs::exists(root_ / "missing.sqlite"));
}

TEST_F(StoreDataTest, ForgetMissingFilesForgetsOnlyWhatIsNotFound) {
  fs::path present = root_ / "present.wav";
  std::ofstream(present) << "x";
  fs::path locked_folder = make_folder("locked");
  std::ofstream(locked_folder / "inside.wav") << "x";
  // This folder is never created, so its files look like those of a drive that is not connected.
  // They must be reported as offline, not forgotten.
  fs::path offline = media() / "Unplugged";
  // A folder that is a link to itself: its files cannot be checked, by root either (ELOOP).
  const fs::path loop = root_ / "loop";
  fs::create_symlink("loop", loop);
  // Copied from a Mac: NFD on disk, NFC in the store. Both are there; only the third is gone.
  const fs::path nfd_file = root_ / "Cafe\u0301.wav";
  std::ofstream(nfd_file) << "x";
  const fs::path nfd_folder = make_folder("Sen\u0303or");
  std::ofstream(nfd_folder / "take.wav") << "x";
  std::string rows;
  // Eleven files rows. Three are certain to be gone: Señor/gone.wav, gone.wav and the path below
  // present.wav, which is a file and cannot contain anything. The rest are present, cannot be
  // checked, or sit on an absent drive.
  for (const std::string& path :
       {present.string(), (root_ / "Caf\u00e9.wav").string(), (root_ / "Se\u00f1or" / "take.wav").string(),
        (root_ / "Se\u00f1or" / "gone.wav").string(), (root_ / "gone.wav").string(),
        (present / "under-a-file.wav").string(), (locked_folder / "inside.wav").string(), (loop / "x.wav").string(),
        (offline / "a.wav").string(), (offline / "b.wav").string(), (media() / "Other" / "c.wav").string()}) {
    rows += fmt::format("INSERT INTO files (path, size, mtime_ns) VALUES ('{}', 1, 1);", path);
  }
  // A path known to details alone must be looked at as well, although it does not add to the
  // removed count.
  rows += fmt::format("INSERT INTO details (path, size, mtime_ns) VALUES ('{}', 1, 1);",
                      (root_ / "only-details.wav").string());
  exec_sql(default_store(), rows);
  ::chmod(locked_folder.c_str(), 0);
  // Asked while the folder is closed: for root the mode bits do not apply, so the locked file
  // would simply be found and prove nothing.
  bool root_user = ::access(locked_folder.c_str(), R_OK | X_OK) == 0;  // root reads anything

  auto scan = forget_missing_files(context, pool());
  ::chmod(locked_folder.c_str(), 0755);
  // The folder's mode is restored before this first fatal check, so an early return cannot leave a
  // folder that the cleanup is unable to enter.
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_EQ(scan->removed, 3u) << "both gone.wav and the path under a file";
  // Offline files are grouped by the folder below media(), in name order: Other with one row and
  // Unplugged with two.
  ASSERT_EQ(scan->offline.size(), 2u);
  EXPECT_EQ(scan->offline[0].name, "Other");
  EXPECT_EQ(scan->offline[0].count, 1u);
  EXPECT_EQ(scan->offline[1].name, "Unplugged");
  EXPECT_EQ(scan->offline[1].count, 2u);
  // Eleven less the three removed. The three offline rows are still among the eight.
  EXPECT_EQ(row_count(default_store()), 8);
  EXPECT_EQ(row_count(default_store(), "details"), 0);
  EXPECT_EQ(query_int(default_store(),
                      "SELECT COUNT(*) FROM files WHERE path LIKE '%Caf\u00e9.wav' OR path "
                      "LIKE '%Se\u00f1or/take.wav'"),
            2)
      << "an NFD name on disk is the NFC path of the store";
  auto kept = [&](const fs::path& file) {
    return query_int(default_store(), fmt::format("SELECT COUNT(*) FROM files WHERE path = '{}'", file.string()));
  };
  EXPECT_EQ(kept(loop / "x.wav"), 1) << "a file that cannot be checked is kept";
  if (!root_user) {
    EXPECT_EQ(kept(locked_folder / "inside.wav"), 1) << "a file that cannot be checked is kept";
  }

  // Forgetting a drive is a separate, explicit step. Passing the root of Unplugged removes its two
  // rows, 8 to 6, and leaves the one under Other.
  auto removed = forget_drive_roots(pool(), {scan->offline[1].root});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(row_count(default_store()), 6);
  test_support::expect_passes_unprivileged();
}

TEST_F(StoreDataTest, ForgetSavedDataInChunksOfOneTransaction) {
  add_rows(default_store(), 1001);
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; ++i) paths.push_back("/lib/" + std::to_string(100000 + i) + ".wav");
  // The first path is given twice. The result counts removed rows, so 1002 paths still give 1001.
  paths.push_back(paths.front());
  auto removed = forget_saved_data(pool(), paths);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1001u);
  EXPECT_EQ(row_count(default_store(), "levels"), 0);
}

TEST_F(StoreDataTest, ForgetSavedDataThatFailsInItsLastChunkForgetsNothing) {
  add_rows(default_store(), 1001);
  // 101000 is the last of the 1001 paths, so the refusal comes when the earlier chunks have
  // already been deleted inside the transaction.
  exec_sql(default_store(),
           "CREATE TRIGGER refuse BEFORE DELETE ON levels WHEN old.path = '/lib/101000.wav' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; ++i) paths.push_back("/lib/" + std::to_string(100000 + i) + ".wav");
  EXPECT_FALSE(forget_saved_data(pool(), paths));
  // Both tables must be complete again; a commit after each chunk would have lost the rows before
  // the refused one.
  EXPECT_EQ(row_count(default_store()), 1001);
  EXPECT_EQ(row_count(default_store(), "levels"), 1001);
  // The pool's connection is free again and the store takes the next change.
  exec_sql(default_store(), "DROP TRIGGER refuse");
  auto removed = forget_saved_data(pool(), {paths.front()});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
}

TEST_F(StoreDataTest, SelectedRecordsMapToStorePathsAndLoseTheirSavedResults) {
  // 1001 records: two full lists of 500 and a shorter last one, for the ids and for the paths.
  test_support::SoundminerDatabase library(root_ / "Library.sqlite");
  library.begin();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1001; ++i)
    ids.push_back(static_cast<std::uint64_t>(library.add("/lib/" + std::to_string(100000 + i) + ".wav")));
  library.commit();
  // An unknown id yields no path and no error, so 1002 ids give 1001 paths.
  ids.push_back(999999);  // no such record
  auto source = sources::connect_pool(library.url());
  ASSERT_TRUE(source) << source.error().message;
  auto paths = record_store_paths(*source, ids);
  ASSERT_TRUE(paths) << paths.error().message;
  ASSERT_EQ(paths->size(), 1001u);
  // Checks for distinct paths as well as their number, since a list read twice at a boundary could
  // hide a missing one.
  EXPECT_EQ(std::set<std::string>(paths->begin(), paths->end()).size(), 1001u);
  EXPECT_TRUE(std::find(paths->begin(), paths->end(), "/lib/101000.wav") != paths->end());

  // One row more than was selected: /lib/101001.wav must come through untouched.
  add_rows(default_store(), 1002);
  exec_sql(default_store(), "UPDATE files SET fingerprint = NULL WHERE path = '/lib/100007.wav'");
  auto cleared = clear_saved_fingerprints(pool(), *paths);
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 1000u) << "a file without a fingerprint is not counted";
  // Exactly the 1000 cleared rows have all three columns NULL. /lib/100007.wav lost just its
  // fingerprint in the update above, and the clearing skips it, so it does not match.
  EXPECT_EQ(query_int(default_store(),
                      "SELECT COUNT(*) FROM files WHERE fingerprint IS NULL AND fingerprint_version IS NULL "
                      "AND audio_hash IS NULL"),
            1000);
  // The outline of /lib/100007.wav is gone too: outlines are removed for every selected path,
  // whether or not it had a fingerprint to clear.
  EXPECT_EQ(query_text(default_store(), "SELECT group_concat(path) FROM levels"), "/lib/101001.wav")
      << "only the unselected file keeps its outline";
}

TEST_F(StoreDataTest, CompactionWaitsForSearchesAndTransfers) {
  // The flags are raised one at a time, so each must block by itself. Being skipped is a
  // successful call that returns false, not an error.
  for (auto* flag : {&search_running, &transfer_running}) {
    *flag = true;
    auto skipped = compact_saved_data(context, pool());
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    *flag = false;
  }
  auto compacted = compact_saved_data(context, pool());
  ASSERT_TRUE(compacted) << compacted.error().message;
  EXPECT_TRUE(*compacted);
}

TEST_F(StoreDataTest, MaintenanceGivesBackFreePagesInSteps) {
  // Deleting the rows does not shrink the file in incremental mode; their pages go to the free
  // list, which is what the pass works on.
  exec_sql(
      default_store(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO files (path, size, mtime_ns, fingerprint) SELECT 'p' || i, 1, 1, randomblob(2000) FROM n;"
      "DELETE FROM files;");
  std::int64_t free_before = query_int(default_store(), "PRAGMA freelist_count");
  ASSERT_GT(free_before, 1024) << "the fixture must need more than one step";
  boost::asio::io_context runtime;
  auto pass = boost::asio::co_spawn(runtime, saved_data_maintenance_pass(context), boost::asio::use_future);
  // The coroutine runs on this thread and is finished when run() returns, so get() does not wait.
  runtime.run();
  // The result adds up the pages of all steps, and the free list is then empty.
  EXPECT_EQ(pass.get(), free_before);
  EXPECT_EQ(query_int(default_store(), "PRAGMA freelist_count"), 0);

  // Nothing to give back, or a search running: nothing happens.
  search_running = true;
  // Makes new free pages, so the zero below comes from the running search and not from a lack of
  // work.
  add_rows(default_store(), 100);
  exec_sql(default_store(), "DELETE FROM files");
  // After run() has used up its work the context counts as stopped. Without restart() the next
  // run() would return at once and get() would wait forever.
  runtime.restart();
  auto idle = boost::asio::co_spawn(runtime, saved_data_maintenance_pass(context), boost::asio::use_future);
  runtime.run();
  EXPECT_EQ(idle.get(), 0);
}

}  // namespace
}  // namespace velmara::store::testing

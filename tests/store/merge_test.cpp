// Merging another store file: the statements per source version, which values win, the
// rechecks applied to older sources, cancelling, and what the source path may contain.
#include "store/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "store/migrations.h"
#include "store/store_open.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

// Keeps one migrated store on disk with no open pool, because merge() works on two files named by
// path. A test writes rows into the store and into a source file with exec_sql, merges, and reads
// the store back with query_text, query_int or files_row.
class MergeTest : public StoreTest {
 protected:
  fs::path store() const { return root_ / "store.sqlite"; }
  void SetUp() override {
    // The store gets its tables from the real open and migration path, and its pool is closed
    // before the test touches the file. A failed ASSERT here makes gtest skip the test body.
    auto made = open_pool_and_migrate(store());
    ASSERT_TRUE(made);
    close_and_wait(made->pool);
  }
  // A source at the given schema version: tables as that version had them.
  fs::path source_at(std::int64_t version, const std::string& name = "source.sqlite") {
    fs::path file = root_ / name;
    exec_sql(
        file,
        "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, installed_on "
        "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, "
        "execution_time BIGINT NOT NULL)");
    // Relies on migrations() being in ascending version order: the loop stops at the first one
    // past the wanted version, so source_at(9) has a details table but no bwdate column yet.
    for (const auto& m : migrations()) {
      if (m.version > version) break;
      exec_sql(file, std::string(m.sql));
      // The row holds a one-byte checksum, not the migration's digest. Merging accepts such a
      // source, whereas opening it as a store would be refused as modified.
      exec_sql(file, fmt::format("INSERT INTO _sqlx_migrations VALUES ({}, 'x', 0, 1, x'00', 0)", m.version));
    }
    return file;
  }
  Result<std::uint64_t> merge(const fs::path& source) {
    return merge_saved_data(context, store(), source, ProgressWindow{0, 950});
  }
  std::string files_row(const std::string& path) {
    // quote() writes NULL as the word NULL and a blob as X'..', so a missing value and an empty
    // blob stay distinct; a bare NULL joined with || would turn the whole text into NULL. The path
    // is pasted into the SQL and must hold no single quote.
    return query_text(store(),
                      "SELECT size || '|' || mtime_ns || '|' || quote(dual_mono) || '|' || "
                      "quote(fingerprint) || '|' || quote(fingerprint_version) || '|' || quote(audio_hash) "
                      "FROM files WHERE path = '" +
                          path + "'");
  }
};

TEST(MergeSql, OrJoinAndVersionElevenStatements) {
  EXPECT_EQ(sql_or_join("dual_mono", {}), "dual_mono");
  // One true condition is enough to blank the value: a row where a or b holds gives NULL instead
  // of x. With no conditions the expression comes back untouched, as above.
  EXPECT_EQ(sql_or_join("x", {"a", "b"}), "CASE WHEN a OR b THEN NULL ELSE x END");
  ColumnSets all = {
      {"files",
       {"path", "size", "mtime_ns", "dual_mono", "fingerprint", "fingerprint_version", "audio_hash"}},
      {"levels", {"path"}},
      {"details", {"path", "bwdate"}}};
  // The statements come in the order files, levels, details. The column sets say what the source
  // has; a files column missing from its set is selected as NULL, as the version 7 case below
  // shows.
  auto statements = merge_table_sql(11, all);
  ASSERT_EQ(statements.size(), 3u);
  // The rowid window excludes ?1 and includes ?2, so the end of one batch can be the start of the
  // next without reading a row twice. fingerprint_version follows the fingerprint, not its own
  // NULL: a store row with a fingerprint but no version must not take the version of the source's
  // fingerprint. The last WHERE limits filling to rows whose size and mtime_ns agree.
  EXPECT_EQ(
      statements[0].second,
      "INSERT INTO main.files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, "
      "audio_hash)\n"
      "                 SELECT path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, audio_hash "
      "FROM src.files WHERE rowid > ?1 AND rowid <= ?2\n"
      "                 ON CONFLICT(path) DO UPDATE SET\n"
      "    dual_mono = COALESCE(files.dual_mono, excluded.dual_mono),\n"
      "    fingerprint_version = CASE WHEN files.fingerprint IS NULL THEN excluded.fingerprint_version ELSE "
      "files.fingerprint_version END,\n"
      "    fingerprint = COALESCE(files.fingerprint, excluded.fingerprint),\n"
      "    audio_hash = COALESCE(files.audio_hash, excluded.audio_hash)\n"
      "    WHERE files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns");
  // An outline is taken whole or not at all: where the store already has the path its row stays,
  // even if size or mtime_ns differ.
  EXPECT_EQ(
      statements[1].second,
      "INSERT INTO main.levels (path, size, mtime_ns, data)\n"
      "                 SELECT path, size, mtime_ns, data FROM src.levels WHERE rowid > ?1 AND rowid <= ?2\n"
      "                 ON CONFLICT(path) DO NOTHING");
  EXPECT_THAT(statements[2].second, ::testing::HasSubstr("description, bwdate\n"));
  EXPECT_TRUE(merge_table_sql(3, {}).empty());
  // At version 7 the source still needs the later AIFF recheck, so it is built into the SELECT as
  // a condition that blanks a verdict of 2. The three absent columns become three NULL literals,
  // which keeps the select list as long as the insert list.
  auto old = merge_table_sql(7, {{"files", {"path", "size", "mtime_ns", "dual_mono"}}});
  ASSERT_EQ(old.size(), 1u);
  EXPECT_THAT(old[0].second, ::testing::HasSubstr("(dual_mono = 2 AND (lower(path) LIKE '%.aif'"));
  EXPECT_THAT(old[0].second, ::testing::HasSubstr(", NULL, NULL, NULL FROM src.files"));
}

TEST_F(MergeTest, StoreValuesWinAndOnlyNullsAreFilledForUnchangedFiles) {
  // Three starting points: nothing saved, everything saved, and a file whose size will differ in
  // the source. The files_saved index is made by hand because a newly created store has none; the
  // merge has to leave it in place.
  exec_sql(store(),
           "INSERT INTO files VALUES ('/same-null.wav', 10, 1, NULL, NULL, NULL, NULL);"
           "INSERT INTO files VALUES ('/same-full.wav', 10, 1, 0, x'AA', 2, x'BB');"
           "INSERT INTO files VALUES ('/changed.wav', 10, 1, NULL, NULL, NULL, NULL);"
           "CREATE INDEX files_saved ON files (path, size, mtime_ns, dual_mono, fingerprint_version, "
           "audio_hash);");
  fs::path source = source_at(11);
  exec_sql(source,
           "INSERT INTO files VALUES ('/same-null.wav', 10, 1, 1, x'01', 3, x'02');"
           "INSERT INTO files VALUES ('/same-full.wav', 10, 1, 1, x'01', 3, x'02');"
           "INSERT INTO files VALUES ('/changed.wav', 11, 1, 1, x'01', 3, x'02');"
           "INSERT INTO files VALUES ('/new.wav', 5, 5, 1, x'03', 3, x'04');"
           "INSERT INTO levels VALUES ('/new.wav', 5, 5, x'09');"
           "INSERT INTO details VALUES ('/new.wav', 5, 5, '0:01', 2, 24, 48000, 'd', '2020-01-01');");
  auto merged = merge(source);
  ASSERT_TRUE(merged) << merged.error().message;
  // Four matches the files rows of the source, not the six rows across its three tables. It
  // includes /same-full.wav and /changed.wav, whose stored values do not change.
  EXPECT_EQ(*merged, 4u);
  EXPECT_EQ(files_row("/same-null.wav"), "10|1|1|X'01'|3|X'02'");
  EXPECT_EQ(files_row("/same-full.wav"), "10|1|0|X'AA'|2|X'BB'");
  // Size 10 against 11 fails the WHERE of the upsert, so even the NULLs stay: the source's results
  // describe other content.
  EXPECT_EQ(files_row("/changed.wav"), "10|1|NULL|NULL|NULL|NULL");
  EXPECT_EQ(files_row("/new.wav"), "5|5|1|X'03'|3|X'04'");
  EXPECT_EQ(query_text(store(), "SELECT bwdate FROM details"), "2020-01-01");
  EXPECT_EQ(row_count(store(), "levels"), 1);
  EXPECT_EQ(query_int(store(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_saved'"), 1);
  EXPECT_EQ(query_text(store(), "PRAGMA journal_mode"), "wal");
  // The last event lands exactly on the end of the window passed by merge().
  EXPECT_EQ(sink.events.back().done, 950u);
}

TEST_F(MergeTest, OlderSourcesGetTheLaterRechecks) {
  // Version 9 is the last one before the AIFF recheck (10) and the bwdate column (11), so both
  // have to be made up for while the rows are copied.
  fs::path source = source_at(9);
  exec_sql(source,
           "INSERT INTO files VALUES ('/a.aif', 1, 1, 2, x'', 3, x'');"
           "INSERT INTO files VALUES ('/b.wav', 1, 1, 1, x'01', 3, x'02');"
           "INSERT INTO levels VALUES ('/a.aif', 1, 1, x'');"
           "INSERT INTO levels VALUES ('/b.wav', 1, 1, x'07');"
           "INSERT INTO details VALUES ('/b.wav', 1, 1, '0:01', 2, 24, 48000, 'd');"
           "INSERT INTO details VALUES ('/c.aif', 1, 1, '0:01', 2, 24, 48000, 'd');");
  ASSERT_TRUE(merge(source));
  // The row itself is imported, but its verdict of 2 and its empty fingerprint and hash are
  // dropped, and the version goes with the fingerprint.
  EXPECT_EQ(files_row("/a.aif"), "1|1|NULL|NULL|NULL|NULL");
  EXPECT_EQ(files_row("/b.wav"), "1|1|1|X'01'|3|X'02'");
  EXPECT_EQ(query_text(store(), "SELECT group_concat(path) FROM levels"), "/b.wav");
  // The wav's details row is left out, while the aif's is taken with bwdate NULL. quote() is
  // needed here, since joining a plain NULL would blank the whole text.
  EXPECT_EQ(query_text(store(), "SELECT group_concat(path) || quote(max(bwdate)) FROM details"),
            "/c.aifNULL");

  // No migration table at all: version 1, every recheck applies.
  fs::path bare = root_ / "bare.sqlite";
  // The wav has a 0 and the wv file a 2; both come out NULL, so just path, size and mtime_ns carry
  // over.
  exec_sql(bare,
           "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
           "dual_mono "
           "INTEGER);"
           "INSERT INTO files VALUES ('/d.wav', 1, 1, 0), ('/e.wv', 1, 1, 2);");
  ASSERT_TRUE(merge(bare));
  EXPECT_EQ(files_row("/d.wav"), "1|1|NULL|NULL|NULL|NULL");
  EXPECT_EQ(files_row("/e.wv"), "1|1|NULL|NULL|NULL|NULL");
}

// Rows an imported file keyed by NFC text before keys followed the disk's spelling wait, like the
// store's own, for a search to settle them: all its non-ASCII keys from an older file, its own list
// from a newer one.
TEST_F(MergeTest, ImportedKeysOfNfcTextAreListedForSettling) {
  fs::path older = source_at(11);
  // One accented key is in files and the other in levels alone, so the listing has to look beyond
  // files. The ASCII path needs no settling and must not appear.
  exec_sql(older,
           "INSERT INTO files VALUES ('/Caf\u00e9.wav', 1, 1, 0, NULL, NULL, NULL);"
           "INSERT INTO levels VALUES ('/Ros\u00e9.wav', 1, 1, x'07');"
           "INSERT INTO files VALUES ('/plain.wav', 1, 1, 0, NULL, NULL, NULL);");
  ASSERT_TRUE(merge(older));
  fs::path newer = source_at(12, "newer.sqlite");
  // The decomposed key is non-ASCII too but absent from the source's own list. It must stay
  // unlisted, which shows that a version 12 source is not scanned again.
  exec_sql(newer,
           "INSERT INTO files VALUES ('/Se\u00f1or.wav', 1, 1, 0, NULL, NULL, NULL);"
           "INSERT INTO files VALUES ('/Cafe\u0301 Two.wav', 1, 1, 0, NULL, NULL, NULL);"
           "DELETE FROM unchecked_spellings; INSERT INTO unchecked_spellings VALUES ('/Se\u00f1or.wav');");
  ASSERT_TRUE(merge(newer));
  // The list adds up over both merges. The subquery sorts the paths so that the joined text has a
  // steady order.
  EXPECT_EQ(query_text(store(), "SELECT group_concat(path, '|') FROM (SELECT path FROM unchecked_spellings "
                                "ORDER BY path)"),
            "/Caf\u00e9.wav|/Ros\u00e9.wav|/Se\u00f1or.wav");
}

TEST_F(MergeTest, CancelLeavesTheStoreAsItWas) {
  exec_sql(store(),
           "CREATE INDEX files_saved ON files (path, size, mtime_ns, dual_mono, fingerprint_version, "
           "audio_hash)");
  add_rows(store(), 10);
  fs::path source = source_at(11);
  add_rows(source, 3000, 100);
  // Cancel as the first batch's progress arrives: the second batch never runs.
  struct CancellingSink : RecordingSink {
    std::atomic<bool>* flag;
    int seen = 0;
    void emit(std::string_view event, const Json& payload) override {
      // Counts events without recording them. The flag is raised on the second event, from inside
      // the merge's own progress call.
      if (++seen == 2) *flag = true;
    }
  } cancelling;
  // flag has no initial value, so it must point at the fixture's cancel flag before the merge
  // emits anything.
  cancelling.flag = &transfer_cancelled;
  context.events = &cancelling;
  auto merged = merge(source);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "Cancelled");
  // Ten rows means that the batch already copied was undone too, not merely that copying stopped.
  EXPECT_EQ(row_count(store()), 10);
  EXPECT_EQ(query_int(store(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_saved'"), 1);
  EXPECT_EQ(query_text(store(), "PRAGMA journal_mode"), "wal");
}

TEST_F(MergeTest, SourcePathsWithUriCharactersAndNonStores) {
  fs::path odd = source_at(11, "a#b%c?d.sqlite");
  exec_sql(odd, "INSERT INTO files VALUES ('/odd.wav', 1, 1, 0, NULL, NULL, NULL)");
  // Unescaped, ? would start the query part, # the fragment and % an escape, and SQLite would open
  // another path. The expected text joins root_ as it is, so the temporary folder's own path must
  // need no escaping.
  EXPECT_EQ(source_uri(odd), "file:" + (root_ / "a%23b%25c%3Fd.sqlite").string() + "?mode=ro&immutable=1");
  auto merged = merge(odd);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(*merged, 1u);

  fs::path other = root_ / "other.sqlite";
  exec_sql(other, "CREATE TABLE justinmetadata (x)");
  merged = merge(other);
  ASSERT_FALSE(merged);
  // A valid SQLite file without the expected tables gives this fixed message, not a database
  // error.
  EXPECT_EQ(merged.error().message, "This file isn't Velmara saved audio data.");
}

TEST_F(MergeTest, NewerSourceIsReadAsFarAsThisVersionKnows) {
  fs::path source = source_at(11);
  // The insert names no columns, so it needs an eighth value for the added column. The merge names
  // its columns and therefore never reads future.
  exec_sql(source,
           "INSERT INTO _sqlx_migrations VALUES (12, 'x', 0, 1, x'00', 0);"
           "ALTER TABLE files ADD COLUMN future BLOB;"
           "INSERT INTO files VALUES ('/f.wav', 1, 1, 0, x'01', 3, x'02', x'FF');");
  ASSERT_TRUE(merge(source));
  EXPECT_EQ(files_row("/f.wav"), "1|1|0|X'01'|3|X'02'");
}

}  // namespace
}  // namespace velmara::store::testing

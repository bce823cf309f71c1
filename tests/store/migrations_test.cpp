// Schema and migration runner: frozen checksums, a new file's layout, upgrades of older files,
// newer files, and the files the runner must refuse.
#include "store/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "store/spelling_keys.h"
#include "store/store_open.h"
#include "store_fixture.h"

namespace velmara::store::testing {
namespace {

// Bytes are read as unsigned char so that 0xf4 prints as f4 and not as a negative number; the
// fixed width keeps the leading zero of a byte such as 0x0a.
std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text += fmt::format("{:02x}", c);
  return text;
}

// Every shipped store holds these digests; a changed migration text would no longer open them.
TEST(MigrationChecksums, AreFrozen) {
  // Entry i belongs to version i + 1, here and in the descriptions. A new migration needs a new
  // entry at the end of both lists; the existing entries stay as they are.
  const char* expected[] = {
      "86e5a9ca3c169ff7348e0783a470e2b028734f9be7f7c024e5c289834ff2c149353894f4b3e545a5bb4015f64087697e",
      "7ed821d5ff464bae63a452ec27819868440c6a6e5fc6f3a29f412cf900b867aba60b0dd4f758b3ca72b67416f7c6beca",
      "2a61962ba03dc8ebe8a9ba6c296f62463c00e47142c700316a73bcbc858ab67234090250de98d3e4f3baa08b2cbc34c5",
      "17d879a6543257957ea2c8c1f62b275a1e2ac3b8c5c664729164a76345167897b4460ddfd7a41054923cb2a660e29dfe",
      "63fdf53a16c306f0bc65db8888e154c030559390fefd6a2625c09e9657edce7826f25d06274af9e6af1d06c36e97cb65",
      "6e0a1ac444499ed69fc7841a1de8636f7d74a05aff9c565796dc29f7087a0d2b80c409db79b5dc40a49bfddfe3d619e8",
      "4082a0479c8585b16bb2ca52c823cead773fa86a3c37450328ee89f1abd5773e066e8fa9da48fbb064d4e46be7e56d22",
      "1a24807a476e85e845a310c363ace6d9cf0dfdfdd6d607905c1ebb508735771d3b2b587466db8f1237bbaf653f1b897e",
      "f4450479e7799493df138957f5ae70d576d906570169a62651ef2cf40aa0c50acee230ac4790e3ee1b567113a119f370",
      "2577b5c0e891f5d9afb6bd3c7834bc56a737bf07efb04b14384e25831155129df2530bf5a3317629f69f57b319a81cb2",
      "5d7fdc9e879699ba703b2a3bebb0bc397130c8ea394ea8971ea97114397094b93b6427a89197ae986d776886ded1f6a1",
      "fe2f6b07809cd71f988897213a89dcba39cb2f8deb30ce0c9aa631014db11de3a412bcef2d078ac9f0a97e8e447aa362",
  };
  const char* descriptions[] = {"init",
                                "fingerprint",
                                "recheck wavpack dual mono",
                                "recheck silent channel dual mono",
                                "dual mono threshold minus 50",
                                "redo wavpack fingerprints",
                                "audio hash",
                                "levels",
                                "details",
                                "recheck aiff",
                                "details bwdate",
                                "spelling keys"};
  // This has to stop the test on a mismatch: the loop runs over migrations() and would read past
  // both arrays if there were more than twelve.
  ASSERT_EQ(migrations().size(), 12u);
  for (std::size_t i = 0; i < migrations().size(); ++i) {
    // Versions must run from 1 without gaps, in list order, because other code stops at the first
    // version past a limit.
    EXPECT_EQ(migrations()[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(migrations()[i].description, descriptions[i]);
    EXPECT_EQ(hex(migration_checksum(*platform::crypto_library(), migrations()[i])), expected[i])
        << "migration " << i + 1;
  }
}

// Prepares a file as it stood at a chosen version with apply_up_to(), adds rows in that version's
// layout, then runs the real upgrade through open(). The tests inspect the file by path, through
// helpers that do not use the opened pool.
class MigrationTest : public StoreTest {
 protected:
  std::filesystem::path file() const { return root_ / "m.sqlite"; }

  // Applies migrations 1..last the way an older program did.
  void apply_up_to(std::int64_t last) {
    // The pool and its connection are locals, released on return, so the later open() starts
    // without them. An ASSERT that fails in here leaves this helper only; the calling test goes
    // on.
    auto pool = sqlite::Pool::open(store_pool_options(file()));
    ASSERT_TRUE(pool);
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)
                    ->exec("CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT "
                           "NULL, installed_on "
                           "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum "
                           "BLOB NOT NULL, "
                           "execution_time BIGINT NOT NULL)"));
    for (const auto& m : migrations()) {
      if (m.version > last) break;
      ASSERT_TRUE((*connection)->exec(m.sql));
      auto insert = (*connection)->prepare("INSERT INTO _sqlx_migrations VALUES (?1, ?2, 0, 1, ?3, 0)");
      // The real digest is stored, because the runner compares it with its own and refuses the
      // file on a difference. This is what lets open() accept the file and go on with the next
      // version.
      std::string sum = migration_checksum(*platform::crypto_library(), m);
      insert->bind(1, m.version);
      insert->bind(2, m.description);
      insert->bind_blob(3, std::span(reinterpret_cast<const std::uint8_t*>(sum.data()), sum.size()));
      ASSERT_TRUE(insert->run());
    }
  }
  Result<OpenStore> open() { return open_pool_and_migrate(file()); }
};

TEST_F(MigrationTest, NewFileGetsEveryTableAndIncrementalVacuum) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  // The pool is closed first, so what follows is read from the file as it was left, not from the
  // connection that made it.
  close_and_wait(store->pool);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"), 12);
  EXPECT_EQ(query_int(file(), "SELECT MAX(version) FROM _sqlx_migrations"), 12);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations WHERE execution_time < 0"), 0);
  // The column counts are those after the last migration: files ends with seven, and details has
  // nine once bwdate is added.
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('files')"), 7);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('levels')"), 4);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('details')"), 9);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_saved'"), 0);
  // 2 is SQLite's incremental mode. It has to be chosen before the first table exists, since
  // switching it on later takes a full VACUUM; the maintenance pass depends on it to give pages
  // back.
  EXPECT_EQ(query_int(file(), "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(query_text(file(), "PRAGMA journal_mode"), "wal");
  // The order matters as well as the names: many tests insert into files without a column list.
  EXPECT_EQ(query_text(file(), "SELECT group_concat(name, ',') FROM pragma_table_info('files')"),
            "path,size,mtime_ns,dual_mono,fingerprint,fingerprint_version,audio_hash");
}

TEST_F(MigrationTest, DualMonoOutsideTheThreeValuesFailsTheCheck) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->pool->acquire();
  // The other columns hold valid values, so the 3 is what gets the row refused. 0, 1, 2 and NULL
  // are accepted.
  auto inserted =
      (*connection)->exec("INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('/a', 1, 1, 3)");
  EXPECT_FALSE(inserted);
}

TEST_F(MigrationTest, OlderFileGetsTheLaterMigrationsAndKeepsGoodAiffResults) {
  apply_up_to(8);
  // The rows pair empty results with good ones, and AIFF names with a wav. The recheck must clear
  // a row that is both AIFF and empty, and leave the others alone.
  exec_sql(file(),
           "INSERT INTO files VALUES ('/a/empty.aif', 1, 1, 2, x'', 3, x'');"
           "INSERT INTO files VALUES ('/a/good.aiff', 1, 1, 0, x'01', 3, x'02');"
           "INSERT INTO files VALUES ('/a/empty.wav', 1, 1, 2, x'', 3, x'');"
           "INSERT INTO levels VALUES ('/a/empty.aifc', 1, 1, x'');"
           "INSERT INTO levels VALUES ('/a/good.aif', 1, 1, x'05');");
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  close_and_wait(store->pool);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations"), 12);
  EXPECT_EQ(query_text(file(),
                       "SELECT quote(fingerprint) || quote(audio_hash) || quote(dual_mono) FROM files "
                       "WHERE path = '/a/empty.aif'"),
            "NULLNULLNULL");
  // Reads as fingerprint 01, hash 02, verdict 0: an AIFF file with real results keeps them.
  EXPECT_EQ(query_text(file(),
                       "SELECT hex(fingerprint) || hex(audio_hash) || dual_mono FROM files WHERE path = "
                       "'/a/good.aiff'"),
            "01020");
  // The wav has the same empty fingerprint and verdict of 2 as the cleared AIFF row, but its name
  // keeps it out of the recheck.
  EXPECT_EQ(
      query_text(file(), "SELECT quote(fingerprint) || dual_mono FROM files WHERE path = '/a/empty.wav'"),
      "X''2");
  // The empty .aifc outline is deleted rather than set to NULL; the .aif outline with data stays.
  EXPECT_EQ(query_text(file(), "SELECT group_concat(path) FROM levels"), "/a/good.aif");
}

TEST_F(MigrationTest, RechecksClearDualMonoVerdicts) {
  apply_up_to(3);
  // The columns are named because the table at version 3 does not have the full seven yet.
  exec_sql(file(),
           "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('/a/1.wav', 1, 1, 1), ('/a/2.wav', "
           "1, 1, 0), "
           "('/a/3.wav', 1, 1, 2)");
  auto store = open();
  ASSERT_TRUE(store);
  close_and_wait(store->pool);
  // NULL never matches IN, so zero means that both the 1 and the 0 were cleared. The 2 of the
  // third file is outside these rechecks and survives.
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM files WHERE dual_mono IN (0, 1)"), 0);
  EXPECT_EQ(query_int(file(), "SELECT dual_mono FROM files WHERE path = '/a/3.wav'"), 2);
}

TEST_F(MigrationTest, NewerFileOpensAndReadsItsOwnVersion) {
  apply_up_to(12);
  // Version 13 has a checksum that no known migration could match, yet the file must open: a row
  // beyond the known versions is not compared.
  exec_sql(file(), "INSERT INTO _sqlx_migrations VALUES (13, 'future', 0, 1, x'00', 0)");
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  auto connection = store->pool->acquire();
  // The answer is the highest version recorded in the file, 13, not the 12 this program can apply.
  EXPECT_EQ(*schema_version(**connection), 13);
}

TEST_F(MigrationTest, RefusesModifiedAndPartialMigrations) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE _sqlx_migrations SET checksum = x'00' WHERE version = 4",
       "could not migrate {}: migration 4 was previously applied but has been modified"},
      {"UPDATE _sqlx_migrations SET success = 0 WHERE version = 6",
       "could not migrate {}: migration 6 is partially applied; fix and remove row from `_sqlx_migrations` "
       "table"},
  };
  for (const auto& c : cases) {
    // apply_up_to() creates its tables from nothing and would fail on the file left by the
    // previous case.
    std::filesystem::remove(file());
    apply_up_to(12);
    exec_sql(file(), c.sql);
    auto store = open();
    ASSERT_FALSE(store);
    // The format text comes from the table at run time, so fmt::runtime is needed to get past
    // fmt's compile-time check.
    EXPECT_EQ(store.error().message, fmt::format(fmt::runtime(c.error), file().string()));
  }
}

TEST_F(MigrationTest, FailingMigrationLeavesNoRowAndKeepsEarlierOnes) {
  apply_up_to(8);
  // A table in the way of migration 9's CREATE TABLE details.
  exec_sql(file(), "CREATE TABLE details (x)");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message, ::testing::StartsWith("could not migrate"));
  // Migrations 1 to 8 stay recorded and 9 is not, so a later open would try 9 again instead of
  // taking it as done.
  EXPECT_EQ(query_int(file(), "SELECT MAX(version) FROM _sqlx_migrations"), 8);
}

// A store written while keys were NFC text opens with every row it had, each non-ASCII key listed;
// a search's keys then settle each row onto the one file that takes its form (the disk's own
// spelling), keep it where that file is spelled as the key, and forget it where two files take
// the form, so nothing is attributed to the wrong file.
TEST_F(MigrationTest, StoreKeyedByNfcTextLosesNoRowAndEachSettlesOntoItsOwnFile) {
  const std::filesystem::path lib = root_ / "lib";
  std::filesystem::create_directories(lib / "twins");
  // The composed é is one code point and the decomposed one is e plus a combining accent: the same
  // text to a reader, but different bytes and so different keys. The twins need a file system that
  // keeps both spellings as separate files.
  const std::string cafe_nfc = (lib / "Caf\u00e9.wav").string();
  const std::string cafe_nfd = (lib / "Cafe\u0301.wav").string();
  const std::string rose = (lib / "Ros\u00e9.wav").string();
  const std::string twin_nfc = (lib / "twins" / "Ros\u00e9.wav").string();
  const std::string twin_nfd = (lib / "twins" / "Rose\u0301.wav").string();
  const std::string plain = (lib / "plain.wav").string();
  const std::string gone = (lib / "Gon\u00e9.wav").string();  // no file: stays listed
  // cafe_nfc is left out: the disk has just the decomposed name, while the store will hold the
  // composed key.
  for (const std::string& on_disk : {cafe_nfd, rose, twin_nfc, twin_nfd, plain})
    std::ofstream(on_disk) << "x";

  // Version 11 is the last one before the spelling list, so open() has to fill that list from rows
  // already there.
  apply_up_to(11);
  int n = 0;
  // n marks where a row came from: the first key gets 1:1 with blobs 01, 11 and 21, the third 3:3
  // with 03, 13 and 23. It must stay below ten, because each blob literal has room for one digit.
  for (const std::string& key : {cafe_nfc, rose, twin_nfc, plain, gone}) {
    ++n;
    exec_sql(file(), fmt::format("INSERT INTO files VALUES ('{0}', {1}, {1}, 0, x'0{1}', 3, x'1{1}');"
                                 "INSERT INTO levels VALUES ('{0}', {1}, {1}, x'2{1}');"
                                 "INSERT INTO details VALUES ('{0}', {1}, {1}, '00:01.000', 1, 16, 48000, "
                                 "'', '');",
                                 key, n));
  }
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  for (const char* table : {"files", "levels", "details"}) EXPECT_EQ(row_count(file(), table), 5) << table;
  // Four of the five keys are listed, once each although every key is in three tables. The plain
  // ASCII path can be spelled one way only and is not listed.
  EXPECT_EQ(query_text(file(),
                       "SELECT group_concat(path, '|') FROM (SELECT path FROM unchecked_spellings "
                       "ORDER BY path)"),
            fmt::format("{}|{}|{}|{}", cafe_nfc, gone, rose, twin_nfc));

  platform::DiskSpellings spellings;
  // The keys stand for what a search found on disk. Both twins are passed, which is what makes the
  // stored twin key ambiguous.
  auto settled = settle_spelling_keys(store->pool, {cafe_nfd, rose, twin_nfc, twin_nfd, plain}, spellings);
  ASSERT_TRUE(settled) << settled.error().message;
  // One listed key falls into each group: cafe moves to the decomposed name, rose already matches
  // its file, and the twin is dropped. gone matches no key and is counted in none of them.
  EXPECT_EQ(settled->moved, 1u);
  EXPECT_EQ(settled->kept, 1u);
  EXPECT_EQ(settled->forgotten, 1u);
  close_and_wait(store->pool);

  // group_concat over no rows gives NULL; COALESCE turns it into empty text, so an absent row can
  // be compared like a present one.
  auto row = [&](const std::string& table, const std::string& key) {
    return query_text(
        file(),
        fmt::format("SELECT COALESCE(group_concat(size || ':' || mtime_ns), '') FROM {} WHERE path = '{}'",
                    table, key));
  };
  for (const char* table : {"files", "levels", "details"}) {
    EXPECT_EQ(row(table, cafe_nfd), "1:1") << table;  // the Mac copy's row, under the disk's spelling
    EXPECT_EQ(row(table, cafe_nfc), "") << table;
    EXPECT_EQ(row(table, rose), "2:2") << table;
    EXPECT_EQ(row(table, twin_nfc), "") << table;  // either twin could have written it
    EXPECT_EQ(row(table, twin_nfd), "") << table;
    EXPECT_EQ(row(table, plain), "4:4") << table;
    EXPECT_EQ(row(table, gone), "5:5") << table;
  }
  // 01 and 11 are the blobs written for the first key, so the results moved along with the path
  // and were not blanked.
  EXPECT_EQ(
      query_text(file(), fmt::format("SELECT hex(fingerprint) || hex(audio_hash) FROM files WHERE path = "
                                     "'{}'",
                                     cafe_nfd)),
      "0111");
  // Settled and forgotten keys leave the list. gone stays, since a later search may still find its
  // file.
  EXPECT_EQ(query_text(file(), "SELECT group_concat(path) FROM unchecked_spellings"), gone);
}

}  // namespace
}  // namespace velmara::store::testing

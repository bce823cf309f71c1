// Schema and migration runner: frozen checksums, a new file's layout, upgrades of older files,
// newer files, and the files the runner must refuse.
#include "store/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "store/store_open.h"

namespace velmara::store::testing {
namespace {

std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text += fmt::format("{:02x}", c);
  return text;
}

// Every shipped store holds these digests; a changed migration text would no longer open them.
TEST(MigrationChecksums, AreFrozen) {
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
                                "details bwdate"};
  ASSERT_EQ(migrations().size(), 11u);
  for (std::size_t i = 0; i < migrations().size(); ++i) {
    EXPECT_EQ(migrations()[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(migrations()[i].description, descriptions[i]);
    EXPECT_EQ(hex(migration_checksum(*platform::crypto_library(), migrations()[i])), expected[i])
        << "migration " << i + 1;
  }
}

class MigrationTest : public StoreTest {
 protected:
  std::filesystem::path file() const { return root_ / "m.sqlite"; }

  // Applies migrations 1..last the way an older program did.
  void apply_up_to(std::int64_t last) {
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
  close_and_wait(store->pool);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"), 11);
  EXPECT_EQ(query_int(file(), "SELECT MAX(version) FROM _sqlx_migrations"), 11);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations WHERE execution_time < 0"), 0);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('files')"), 7);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('levels')"), 4);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM pragma_table_info('details')"), 9);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'files_saved'"), 0);
  EXPECT_EQ(query_int(file(), "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(query_text(file(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(file(), "SELECT group_concat(name, ',') FROM pragma_table_info('files')"),
            "path,size,mtime_ns,dual_mono,fingerprint,fingerprint_version,audio_hash");
}

TEST_F(MigrationTest, DualMonoOutsideTheThreeValuesFailsTheCheck) {
  auto store = open();
  ASSERT_TRUE(store);
  auto connection = store->pool->acquire();
  auto inserted =
      (*connection)->exec("INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('/a', 1, 1, 3)");
  EXPECT_FALSE(inserted);
}

TEST_F(MigrationTest, OlderFileGetsTheLaterMigrationsAndKeepsGoodAiffResults) {
  apply_up_to(8);
  exec_sql(file(),
           "INSERT INTO files VALUES ('/a/empty.aif', 1, 1, 2, x'', 3, x'');"
           "INSERT INTO files VALUES ('/a/good.aiff', 1, 1, 0, x'01', 3, x'02');"
           "INSERT INTO files VALUES ('/a/empty.wav', 1, 1, 2, x'', 3, x'');"
           "INSERT INTO levels VALUES ('/a/empty.aifc', 1, 1, x'');"
           "INSERT INTO levels VALUES ('/a/good.aif', 1, 1, x'05');");
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  close_and_wait(store->pool);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM _sqlx_migrations"), 11);
  EXPECT_EQ(query_text(file(),
                       "SELECT quote(fingerprint) || quote(audio_hash) || quote(dual_mono) FROM files "
                       "WHERE path = '/a/empty.aif'"),
            "NULLNULLNULL");
  EXPECT_EQ(query_text(file(),
                       "SELECT hex(fingerprint) || hex(audio_hash) || dual_mono FROM files WHERE path = "
                       "'/a/good.aiff'"),
            "01020");
  EXPECT_EQ(
      query_text(file(), "SELECT quote(fingerprint) || dual_mono FROM files WHERE path = '/a/empty.wav'"),
      "X''2");
  EXPECT_EQ(query_text(file(), "SELECT group_concat(path) FROM levels"), "/a/good.aif");
}

TEST_F(MigrationTest, RechecksClearDualMonoVerdicts) {
  apply_up_to(3);
  exec_sql(file(),
           "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES ('/a/1.wav', 1, 1, 1), ('/a/2.wav', "
           "1, 1, 0), "
           "('/a/3.wav', 1, 1, 2)");
  auto store = open();
  ASSERT_TRUE(store);
  close_and_wait(store->pool);
  EXPECT_EQ(query_int(file(), "SELECT COUNT(*) FROM files WHERE dual_mono IN (0, 1)"), 0);
  EXPECT_EQ(query_int(file(), "SELECT dual_mono FROM files WHERE path = '/a/3.wav'"), 2);
}

TEST_F(MigrationTest, NewerFileOpensAndReadsItsOwnVersion) {
  apply_up_to(11);
  exec_sql(file(), "INSERT INTO _sqlx_migrations VALUES (12, 'future', 0, 1, x'00', 0)");
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  auto connection = store->pool->acquire();
  EXPECT_EQ(*schema_version(**connection), 12);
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
    std::filesystem::remove(file());
    apply_up_to(11);
    exec_sql(file(), c.sql);
    auto store = open();
    ASSERT_FALSE(store);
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
  EXPECT_EQ(query_int(file(), "SELECT MAX(version) FROM _sqlx_migrations"), 8);
}

}  // namespace
}  // namespace velmara::store::testing

// The column list, the metadata search condition and the permission-failure test.
#include "sources/columns.h"

#include <gtest/gtest.h>

#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

using test_support::SoundminerDatabase;
using test_support::TempDir;

TEST(ColumnsTest, ListsColumnsInByteOrderWithoutUnderscoreNames) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Small.sqlite");
  library.exec(
      "DROP TABLE justinmetadata; CREATE TABLE justinmetadata (recid INTEGER PRIMARY KEY, SampleRate, "
      "_Dirty, "
      "Pathname, Filename, FilePath, Duration, Description, Channels, BitDepth, BWDate, lowerFirst, "
      "_fingerprint)");
  auto pool = connect_pool(library.url());
  ASSERT_TRUE(pool);
  auto columns = table_columns(*pool);
  ASSERT_TRUE(columns) << columns.error().message;
  EXPECT_EQ(*columns,
            (std::vector<std::string>{"BWDate", "BitDepth", "Channels", "Description", "Duration", "FilePath",
                                      "Filename", "Pathname", "SampleRate", "lowerFirst", "recid"}));
}

TEST(ColumnsTest, SqlitePoolOfASourceWithoutOne) {
  EXPECT_EQ(sqlite_pool(Database{}).error().message,
            "error with configuration: Database is not a SQLite pool");
}

TEST(ColumnsTest, TextMatchConditionBindsTheSearchText) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Search.sqlite");
  library.exec("ALTER TABLE justinmetadata ADD COLUMN \"Odd\"\"Name\" TEXT");
  test_support::SoundminerRow row;
  row.filepath = std::string("/lib/DOOR Slam.wav");
  row.columns = {{"Odd\"Name", std::string("Big DOOR")}};
  library.add(row);
  auto pool = connect_pool(library.url());
  ASSERT_TRUE(pool);
  auto count = [&](std::string_view column, bool case_sensitive, std::string_view text) {
    auto statement = prepare_on_pool(*pool, fmt::format("SELECT COUNT(*) FROM justinmetadata WHERE {}",
                                                        text_match_condition(column, case_sensitive)));
    EXPECT_TRUE(statement) << statement.error().message;
    EXPECT_TRUE(statement->statement.bind(1, text));
    EXPECT_TRUE(*statement->statement.step());
    return statement->statement.column_int(0);
  };
  EXPECT_EQ(count("FilePath", false, "door"), 1);
  EXPECT_EQ(count("FilePath", true, "door"), 0);
  EXPECT_EQ(count("FilePath", true, "DOOR"), 1);
  EXPECT_EQ(count("Odd\"Name", false, "big door"), 1);
  EXPECT_EQ(count("FilePath", false, "') OR 1=1 --"), 0);
}

TEST(ColumnsTest, PermissionErrors) {
  struct Case {
    std::string text;
    bool permission;
  };
  const std::vector<Case> cases = {
      {"error returned from database: (code: 8) attempt to write a readonly database", true},
      {"ACCESS DENIED for user", true},
      {"error returned from database: (code: 5) database is locked", true},
      {"Permission refused", true},
      {"error returned from database: (code: 1) no such table: justinmetadata", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permission_error(Error{c.text}), c.permission) << c.text;
}

TEST(ColumnsTest, WritingAReadOnlyFileIsAPermissionError) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Locked.sqlite");
  auto pool = open_source_pool(library.file().string(), /*read_only=*/true);
  ASSERT_TRUE(pool);
  auto written = execute_statement(*pool, "DELETE FROM justinmetadata");
  ASSERT_FALSE(written);
  EXPECT_TRUE(is_permission_error(written.error())) << written.error().message;
}

}  // namespace
}  // namespace velmara::sources

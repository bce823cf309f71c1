// The column list, the metadata search condition and the permission-failure test.
#include "sources/columns.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "sqlite/error.h"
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

// Access refusals, read-only databases and locks are told by the cause their layer set, kept
// through the words put around them; no text decides, not even one that names a "Permission" folder.
TEST(ColumnsTest, PermissionErrorsByTheirCause) {
  const auto sqlite_code = [](int code) {
    return sqlite::failure_of(nullptr, code, sqlite::ErrorWording::message);
  };
  struct Case {
    std::string what;
    Error error;
    ErrorCause cause;
    bool permission;
  };
  const std::vector<Case> cases = {
      {"SQLite's access refused (PERM)", sqlite_code(3), ErrorCause::permission_denied, true},
      {"SQLite's authorization denied (AUTH)", sqlite_code(23), ErrorCause::permission_denied, true},
      {"a readonly database (READONLY)", sqlite_code(8), ErrorCause::database_readonly, true},
      {"a database moved while open (READONLY_DBMOVED)", sqlite_code(8 | (4 << 8)),
       ErrorCause::database_readonly, true},
      {"a busy database (BUSY)", sqlite_code(5), ErrorCause::database_locked, true},
      {"a locked table (LOCKED)", sqlite_code(6), ErrorCause::database_locked, true},
      {"a file SQLite cannot open (CANTOPEN)", sqlite_code(14), ErrorCause::database_unopened, false},
      {"a constraint (CONSTRAINT)", sqlite_code(19), ErrorCause::none, false},
      {"a readonly database in a step's words",
       fail_over(sqlite_code(8), "Failed to remove records: {}").value(), ErrorCause::database_readonly,
       true},
      {"EACCES", platform::fail_errno(EACCES, "Could not write the swap journal {}: {}", "/j").value(),
       ErrorCause::permission_denied, true},
      {"EPERM", platform::fail_errno(EPERM, "Could not create the swap journal {}: {}", "/j").value(),
       ErrorCause::permission_denied, true},
      {"EROFS", platform::fail_errno(EROFS, "Could not write the swap journal {}: {}", "/j").value(),
       ErrorCause::none, false},
      {"ENOSPC", platform::fail_errno(ENOSPC, "Could not write the swap journal {}: {}", "/j").value(),
       ErrorCause::none, false},
      {"a text that only names access", Error{"no such table in /SFX/Permission Denied/Access Denied.sqlite"},
       ErrorCause::none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.cause, c.cause) << c.what << ": " << c.error.message;
    EXPECT_EQ(is_permission_error(c.error), c.permission) << c.what << ": " << c.error.message;
  }
  EXPECT_EQ(platform::fail_errno(EACCES, "Could not write {}: {}", "/j").value().message,
            std::string("Could not write /j: ") + std::strerror(EACCES));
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

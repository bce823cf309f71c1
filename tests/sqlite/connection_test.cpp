// Connections and statements: opening rules, the two wordings of SQLite's failures, typed
// binds and columns, refusing what is not a regular file, and limits on long statements.
#include "sqlite/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "sqlite/error.h"
#include "sqlite/work_limit.h"
#include "support/temp_dir.h"

namespace velmara::sqlite {
namespace {

using test_support::TempDir;

// Each test opens its own SQLite file in a temporary directory, runs statements through
// Connection, and compares the error's message, kind and cause with what is expected. The message
// follows the wording chosen in OpenOptions, while kind and cause are checked as separate fields.
// Statements go through prepare, bind, run or step, and need a reset before they are bound again.
// WorkLimit is tested on the same connections: it stops a running query, and its explain turns the
// resulting error into the text a user sees.
OpenOptions with(bool read_only, bool create, ErrorWording wording) {
  OpenOptions options;
  options.read_only = read_only;
  options.create = create;
  options.wording = wording;
  return options;
}

// Creates the file if it is missing and uses the plain wording. An ASSERT_ macro can't be used
// here because it returns void. The move is needed because *db names an object inside the local
// result, which a plain return would try to copy.
Connection open_new(const std::filesystem::path& file) {
  auto db = Connection::open(file, with(false, true, ErrorWording::message));
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

TEST(ConnectionTest, OpensWithoutCreatingUnlessAsked) {
  TempDir dir;
  const auto file = dir.path() / "missing.sqlite";
  struct Case {
    OpenOptions options;
    std::string error;
  };
  // Neither mode may create the file, so both fail alike. Code 14 is SQLite's SQLITE_CANTOPEN, and
  // only the coded wording shows it.
  const std::vector<Case> cases = {
      {with(false, false, ErrorWording::message), "unable to open database file"},
      {with(true, false, ErrorWording::message), "unable to open database file"},
      {with(false, false, ErrorWording::coded),
       "error returned from database: (code: 14) unable to open database file"},
  };
  for (const auto& c : cases) {
    auto db = Connection::open(file, c.options);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, c.error);
    EXPECT_EQ(db.error().cause, ErrorCause::database_unopened);
    // A failed open must leave no file behind, or the next case would find one and succeed.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // The same path opens once create is set, so the failures above came from the option and not
  // from the directory.
  EXPECT_TRUE(Connection::open(file, with(false, true, ErrorWording::message)));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ConnectionTest, FailuresAreWordedAsAsked) {
  TempDir dir;
  const auto file = dir.path() / "words.sqlite";
  ASSERT_TRUE(open_new(file).exec("CREATE TABLE t (x INTEGER NOT NULL)"));
  std::ofstream(dir.path() / "not-a-database.sqlite")
      << "this is not SQLite, just text long enough to be read";
  struct Case {
    ErrorWording wording;
    std::string prepare, step, not_a_database;
  };
  // 1299 is an extended result code: SQLITE_CONSTRAINT is 19, and the NOT NULL variant adds 5 *
  // 256, so 19 + 1280 = 1299. The basic code alone would read 19.
  const std::vector<Case> cases = {
      {ErrorWording::message, "no such table: missing", "NOT NULL constraint failed: t.x",
       "file is not a database"},
      {ErrorWording::coded, "error returned from database: (code: 1) no such table: missing",
       "error returned from database: (code: 1299) NOT NULL constraint failed: t.x",
       "error returned from database: (code: 26) file is not a database"},
  };
  for (const auto& c : cases) {
    auto db = Connection::open(file, with(false, false, c.wording));
    ASSERT_TRUE(db);
    // SQLite looks up table names while compiling, so this fails in prepare, before any step.
    EXPECT_EQ(db->prepare("SELECT * FROM missing").error().message, c.prepare);
    EXPECT_EQ(db->prepare("SELECT * FROM missing").error().cause, ErrorCause::none);
    EXPECT_EQ(db->exec("SELECT * FROM missing").error().message, c.prepare);
    // This compiles without error because the constraint is checked only when the row is written,
    // so the failure comes from run.
    auto insert = db->prepare("INSERT INTO t (x) VALUES (NULL)");
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->run().error().message, c.step);
    auto other = Connection::open(dir.path() / "not-a-database.sqlite", with(false, false, c.wording));
    ASSERT_TRUE(other);  // SQLite reads the file only at the first statement
    EXPECT_EQ(other->exec("SELECT 1 FROM sqlite_schema").error().message, c.not_a_database);
    EXPECT_EQ(other->exec("SELECT 1 FROM sqlite_schema").error().cause, ErrorCause::not_a_database);
  }
}

// A busy or locked database is told by SQLite's result code, in the user's words, and stays told
// through the words put around it on the way up.
TEST(ConnectionTest, ABusyDatabaseIsToldByItsCode) {
  TempDir dir;
  const auto file = dir.path() / "busy.sqlite";
  Connection holder = open_new(file);
  // In SQLite's default rollback-journal mode an exclusive transaction shuts out readers too, so
  // the plain SELECT below meets the lock. The holder keeps it until the COMMIT at the end.
  ASSERT_TRUE(holder.exec("CREATE TABLE t (x INTEGER); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
  for (ErrorWording wording : {ErrorWording::message, ErrorWording::coded}) {
    auto reader = Connection::open(file, with(false, false, wording));
    ASSERT_TRUE(reader);
    // With no busy timeout SQLite reports the lock at once instead of retrying.
    reader->set_busy_timeout(0);
    auto read = reader->query_int("SELECT COUNT(*) FROM t");
    ASSERT_FALSE(read);
    // Both wordings must give this same error, so the coded prefix doesn't appear on a lock.
    EXPECT_EQ(read.error(), locked_error());
    EXPECT_EQ(read.error().kind, ErrorKind::unreadable);
    EXPECT_TRUE(is_locked(read.error()));
    Result<void> wrapped = fail_over(read.error(), "Update failed: {}");
    EXPECT_EQ(wrapped.error().message, fmt::format("Update failed: {}", kLockedText));
    EXPECT_TRUE(is_locked(wrapped.error()));
    // The words alone say nothing: a text that reads like the lock is not one.
    EXPECT_FALSE(is_locked(Error{std::string(kLockedText)}));
  }
  ASSERT_TRUE(holder.exec("COMMIT"));
}

TEST(ConnectionTest, BindsAndReadsEveryType) {
  TempDir dir;
  auto db = open_new(dir.path() / "types.sqlite");
  // A column without a declared type converts nothing, so each value keeps the type it was bound
  // with. A TEXT column, for instance, would store -7 as text.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  // The length is spelled out because a plain literal would end at the NUL: 3 letters, 2 bytes for
  // the accented one, the NUL and 4 more letters make 10.
  const std::string text("caf\xC3\xA9\0tail", 10);  // an inner NUL is kept
  ASSERT_TRUE(insert->bind(1, std::int64_t{-7}));
  ASSERT_TRUE(insert->run());
  // SQLite refuses new binds on a statement that has been stepped and not reset.
  insert->reset();
  ASSERT_TRUE(insert->bind_double(1, 2.5));
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->bind(1, text));
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->bind_blob(1, bytes));
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->bind_blob(1, {}));  // an empty blob, not NULL
  ASSERT_TRUE(insert->run());
  insert->reset();
  ASSERT_TRUE(insert->run());  // reset unbinds: NULL
  // The count covers only the latest insert, while the rowid shows that all six rows went in.
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 6);

  // typeof gives SQLite's own name for the stored type, a check that doesn't depend on
  // column_type. Rowid order is insert order, which the expected rows follow.
  auto select = db.prepare("SELECT v AS value, typeof(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->column_count(), 2);
  EXPECT_EQ(select->column_name(0), "value");
  struct Row {
    ColumnType type;
    std::string sql_type;
  };
  const std::vector<Row> rows = {{ColumnType::integer, "integer"}, {ColumnType::real, "real"},
                                 {ColumnType::text, "text"},       {ColumnType::blob, "blob"},
                                 {ColumnType::blob, "blob"},       {ColumnType::null, "null"}};
  std::vector<ColumnValue> values;
  for (const Row& row : rows) {
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_type(0), row.type);
    EXPECT_EQ(select->column_text(1), row.sql_type);
    values.push_back(select->column_value(0));
    EXPECT_EQ(values.back().type, row.type);
    switch (row.type) {
      case ColumnType::integer:
        EXPECT_EQ(select->column_int(0), -7);
        EXPECT_EQ(values.back().integer, -7);
        break;
      case ColumnType::real:
        EXPECT_EQ(select->column_double(0), 2.5);
        EXPECT_EQ(values.back().real, 2.5);
        break;
      case ColumnType::text:
        EXPECT_EQ(select->column_text(0), text);
        EXPECT_EQ(values.back().text, text);
        break;
      case ColumnType::blob:
        // Two rows are blobs. The value was pushed just above, so the size is 4 at the row holding
        // the bytes and 5 at the empty one.
        EXPECT_EQ(select->column_blob(0), values.size() == 4 ? bytes : std::vector<std::uint8_t>{});
        break;
      case ColumnType::null:
        EXPECT_TRUE(select->is_null(0));
        // NULL reads as empty text, so only is_null or the type tells it from a stored empty
        // string.
        EXPECT_EQ(select->column_text(0), "");
        break;
    }
  }
  EXPECT_FALSE(*select->step());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM t").value(), 6);
  // A NULL result and, below, no row at all both come back as an empty optional, not as 0 or an
  // error.
  EXPECT_EQ(db.query_int("SELECT NULL").value(), std::nullopt);
  EXPECT_EQ(db.query_int("SELECT 1 WHERE 0").value(), std::nullopt);
}

TEST(ConnectionTest, AStatementOfOnlyCommentsHasNoRows) {
  TempDir dir;
  auto db = open_new(dir.path() / "empty.sqlite");
  // SQLite compiles text that holds only comments to no statement and reports no error, so the
  // wrapper has to cope with having nothing to step.
  auto stmt = db.prepare("  -- nothing to run\n");
  ASSERT_TRUE(stmt) << stmt.error().message;
  EXPECT_EQ(stmt->column_count(), 0);
  EXPECT_FALSE(*stmt->step());
}

TEST(ConnectionTest, TransactionState) {
  TempDir dir;
  auto db = open_new(dir.path() / "state.sqlite");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.is_usable());
  ASSERT_TRUE(db.exec("BEGIN"));
  EXPECT_TRUE(db.in_transaction());
  // An open transaction alone makes the connection unusable, though it still runs statements such
  // as the ROLLBACK below.
  EXPECT_FALSE(db.is_usable());
  ASSERT_TRUE(db.exec("ROLLBACK"));
}

// An endless statement stops for the cancel flag or the time limit, each worded as such; the
// same connection answers again once the limit is gone.
TEST(WorkLimitTest, StopsEndlessWorkForTheCancelOrTheTime) {
  TempDir dir;
  auto db = open_new(dir.path() / "limit.sqlite");
  // The recursion has no end condition and count(*) yields no row before its input ends, so the
  // query can't return control between rows and must be interrupted from within.
  constexpr std::string_view kEndless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  std::atomic<bool> stop{false};
  {
    // The flag stays false in this block, so only the time can end the query. The limit of 50 ms
    // is worded in seconds, 50 / 1000 = 0.05.
    WorkLimit limit(db, {.cancel = &stop, .time_limit = std::chrono::milliseconds(50)});
    EXPECT_EQ(db.query_int("SELECT 2").value(), 2);
    auto timed_out = limit.explain(db.query_int(kEndless).error());
    EXPECT_EQ(timed_out.message, "The database didn't answer within 0.05 s");
    EXPECT_EQ(timed_out.kind, ErrorKind::unreadable);
  }
  {
    // Without a time limit only the flag can stop the query. The thread may set it before or
    // during the query, and the result is the same.
    WorkLimit limit(db, {.cancel = &stop});
    std::thread canceller([&] { stop = true; });
    auto cancelled = limit.explain(db.query_int(kEndless).error());
    canceller.join();
    EXPECT_EQ(cancelled.message, "Aborted");
    EXPECT_TRUE(is_aborted(cancelled));
  }
  EXPECT_EQ(db.query_int("SELECT 3").value(), 3);
  // A limit that stopped nothing must pass an unrelated error through unchanged.
  WorkLimit idle(db, {});
  EXPECT_EQ(idle.explain(Error{"disk I/O error"}).message, "disk I/O error");
}

// Names that are not regular files are refused before SQLite opens them: a FIFO would block the
// open for ever, a link to nothing would be created through.
TEST(ConnectionTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.sqlite").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "nowhere.sqlite", dir.path() / "dangling.sqlite");
  struct Case {
    std::filesystem::path path;
    OpenOptions options;
    std::string message;
  };
  const OpenOptions coded{.wording = ErrorWording::coded};
  // The coded wording puts code 14 before the refusal as well, though SQLite was never called. The
  // last path is 7 + 1 + 7 = 15 characters long with its NUL, and read as a C string it would end
  // at "library".
  for (const Case& c : {
           Case{dir.path() / "fifo.sqlite", {}, "Not a regular file"},
           Case{dir.path() / "fifo.sqlite", coded,
                "error returned from database: (code: 14) Not a regular file"},
           Case{dir.path() / "fifo.sqlite", {.read_only = true}, "Not a regular file"},
           Case{"/dev/zero", {}, "Not a regular file"},
           Case{dir.path() / "dangling.sqlite", {.create = true}, "Broken symbolic link"},
           Case{std::string("library\0.sqlite", 15), {}, "The path holds a NUL character"},
       }) {
    auto opened = Connection::open(c.path, c.options);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().message, c.message) << c.path;
    // The kind sets a refusal apart from a missing file, which fails with the cause
    // database_unopened.
    EXPECT_EQ(opened.error().kind, ErrorKind::refused);
    EXPECT_EQ(opened.error().cause, ErrorCause::none) << "refused before SQLite opened it";
  }
  // The dangling link was tried with create set, so this shows that its target wasn't made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere.sqlite"));
}

}  // namespace
}  // namespace velmara::sqlite

// Connections over sqlite3_open_v2 with extended result codes, and the wording of failures.
#include "sqlite/connection.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "platform/file_open.h"
#include "sqlite/error.h"

namespace velmara::sqlite {

// Opens, uses and closes one SQLite handle per Connection, and turns result codes into error
// values. open checks the path, then gives the new handle to a Connection, which owns it until it
// is moved away or closed; prepare lends that handle to a Statement. exec, prepare, query_int and
// backup_into word SQLite's failures through failure_of, which reads the latest error kept on a
// handle, so it must run before another call on that handle replaces it. The wording chosen at
// open travels with the connection and on to its statements.
Error failure_of(sqlite3* db, int code, ErrorWording wording) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // Another connection holds the file (or a table of it): said in the user's words. Nothing was
  // read, so nothing may be taken as empty.
  const int primary = extended & 0xff;
  // The low byte is the primary code, so extended forms are caught too: 261 & 0xff is 5,
  // SQLITE_BUSY. The locked text is given whichever wording was asked for.
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return locked_error();
  const ErrorCause cause = primary == SQLITE_CANTOPEN                         ? ErrorCause::database_unopened
                           : primary == SQLITE_NOTADB                         ? ErrorCause::not_a_database
                           : primary == SQLITE_PERM || primary == SQLITE_AUTH ? ErrorCause::permission_denied
                           : primary == SQLITE_READONLY                       ? ErrorCause::database_readonly
                                                                              : ErrorCause::none;
  if (wording == ErrorWording::message) return Error{message, ErrorKind::internal, cause};
  return Error{fmt::format("error returned from database: (code: {}) {}", extended, message),
               ErrorKind::internal, cause};
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), wording_(other.wording_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Moving a connection onto itself would otherwise close the handle it is meant to keep.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    wording_ = other.wording_;
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // The member is nulled before the call, so a second close, or the destructor after a close, does
  // nothing. sqlite3_close_v2 puts off the real shutdown until statements still open on the handle
  // are finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::filesystem::path& file, OpenOptions options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // This turns off SQLite's own mutex on the connection, so two threads must not use one
  // connection at the same time.
  flags |= SQLITE_OPEN_NOMUTEX;
  // A relative name that starts with "file:" would be read as a URI where SQLite was built with
  // URI names on; "./" keeps it the same file.
  std::string name = file.native();
  if (!options.uri && name.starts_with("file:")) name.insert(0, "./");
  if (!options.uri && !name.empty() && name != ":memory:") {
    // Opened here first with O_NONBLOCK: a FIFO, a device, a NUL in the name or a link to nothing
    // is refused before SQLite opens (or creates through) it. Other failures are SQLite's to word.
    auto checked = platform::open_for_reading(file);
    // Only an error without a system error number is refused here; one that carries a number falls
    // through to sqlite3_open_v2.
    if (!checked && checked.error().os_error == 0) {
      const std::string& reason = checked.error().error.message;
      if (options.wording == ErrorWording::message) return fail_text(reason, ErrorKind::refused);
      return fail_as(ErrorKind::refused, "error returned from database: (code: {}) {}", SQLITE_CANTOPEN,
                     reason);
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, and that handle holds the message, so the error is
    // built before the handle is closed.
    Error error = failure_of(db, rc, options.wording);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, options.wording);
}

Result<void> Connection::backup_into(Connection& destination, int busy_milliseconds) {
  if (db_ == nullptr || destination.db_ == nullptr) return fail_text("connection is closed");
  sqlite3_backup* backup = sqlite3_backup_init(destination.db_, "main", db_, "main");
  if (backup == nullptr)
    return tl::unexpected(failure_of(destination.db_, sqlite3_errcode(destination.db_), wording_));
  int rc = SQLITE_OK;
  int waited = 0;
  while (true) {
    // -1 copies all remaining pages in one step. Only the sleeps count as waiting: with a limit of
    // 25 the step is tried at 0, 10, 20 and 30 ms waited and then given up; with 0 it is tried
    // once.
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= busy_milliseconds) break;
    sqlite3_sleep(10);
    waited += 10;
  }
  // Called after a failed step too, because it frees the backup. The step's error is reported
  // ahead of the one from here.
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return tl::unexpected(failure_of(nullptr, rc, wording_));
  if (finished != SQLITE_OK) return tl::unexpected(failure_of(destination.db_, finished, wording_));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(failure_of(db_, rc, wording_));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating NUL. Only the first statement in it is
  // compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(failure_of(db_, rc, wording_));
  }
  return Statement(db_, stmt, wording_);
}

Result<std::optional<std::int64_t>> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  // No row and a NULL value both give an empty optional, which is a success and not an error.
  if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int(0));
}

void Connection::set_busy_timeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

// SQLite keeps one commit hook per connection, so a second call replaces the earlier counter.
void Connection::count_commits(std::atomic<std::uint64_t>* counter) {
  if (db_ == nullptr) return;
  ::sqlite3_commit_hook(
      db_,
      [](void* count) {
        static_cast<std::atomic<std::uint64_t>*>(count)->fetch_add(1);
        return 0;  // the commit goes ahead
      },
      counter);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const {
  // Autocommit is off from BEGIN until the COMMIT or ROLLBACK that ends the transaction.
  return sqlite3_get_autocommit(db_) == 0;
}

bool Connection::is_usable() {
  return !in_transaction() && sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace velmara::sqlite

// RAII connection and statement over the SQLite C API; errors carry sqlite3_errmsg.
#include "velmara_db/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

namespace velmara::velmara_db {

// Wraps SQLite handles so that each has one owner and failures become error values. A connection
// opens the database and compiles SQL into statements; a statement is bound, stepped and read
// column by column, then reset before its next use. The statement owns its compiled handle but
// only borrows the database handle, which it needs for error text. That text belongs to the latest
// call on the connection, so it is copied before another call can replace it.
Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error{"out of memory"};
  return Error{sqlite3_errmsg(db)};
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement already held is finalized first, since overwriting its pointer would leak it.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return tl::unexpected(sqlite_error(db_));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before the statement runs.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must stay a blob (empty = "could not decode"), never NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, which is itself a call on the same connection. The
  // reset then ends the failed run, so the statement doesn't stay active.
  Error error = sqlite_error(db_);
  sqlite3_reset(stmt_);
  return tl::unexpected(std::move(error));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
  // again is then NULL instead of the previous row's value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count. Using the size also keeps any embedded zero bytes.
  int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come out
  // empty here; is_null tells them apart.
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (db_ != nullptr) {
    // With sqlite3_close_v2, a statement still alive keeps the database handle going until it is
    // finalized. Clearing the pointer makes a second close do nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenFlags flags) {
  int mode = flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // read_only wins over create, which defaults to true: setting only read_only opens an existing
  // file and never makes one.
  if (!flags.read_only && flags.create) mode |= SQLITE_OPEN_CREATE;
  if (flags.uri) mode |= SQLITE_OPEN_URI;
  // SQLite takes no lock of its own on this connection, so two threads must not use it at the same
  // time.
  mode |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, mode, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // It is null only when SQLite could not allocate it.
    Error error = db != nullptr ? sqlite_error(db) : Error{sqlite3_errstr(rc)};
    if (db != nullptr) sqlite3_close_v2(db);
    return tl::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, which a string_view doesn't promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return tl::unexpected(Error{std::move(error)});
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement in the text is
  // compiled, and text holding just blanks or a comment gives a null statement without an error.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_));
  if (stmt == nullptr) return tl::unexpected(Error{"empty statement"});
  return Statement(db_, stmt);
}

Result<std::optional<std::int64_t>> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  // NULL is tested first because column_int would turn it into 0.
  if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int(0));
}

void Connection::set_busy_timeout(int milliseconds) {
  sqlite3_busy_timeout(db_, milliseconds);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including rollbacks
  // it makes itself after some errors.
  return sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::error_text() const {
  return sqlite3_errmsg(db_);
}

}  // namespace velmara::velmara_db

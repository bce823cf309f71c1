// Prepared statements over sqlite3_stmt; binds copy their values (SQLITE_TRANSIENT).
#include "sqlite/statement.h"

#include <sqlite3.h>

#include <utility>

#include "sqlite/error.h"

namespace velmara::sqlite {

// Wraps one sqlite3_stmt so that binds, steps and column reads work on typed values and failures
// come back as Result errors. A caller binds, then calls step() and reads columns while it returns
// true, or calls run() to go straight to the end; reset() comes before binding values for another
// run. Failed binds and steps become errors through failure_of, from the connection, the code and
// the wording. The assertions here let column_type() cast SQLite's type codes straight to
// ColumnType.
static_assert(static_cast<int>(ColumnType::integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(ColumnType::real) == SQLITE_FLOAT);
static_assert(static_cast<int>(ColumnType::text) == SQLITE_TEXT);
static_assert(static_cast<int>(ColumnType::blob) == SQLITE_BLOB);
static_assert(static_cast<int>(ColumnType::null) == SQLITE_NULL);

// The source is left with null pointers, so its destructor finalises nothing and its step()
// reports no rows.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      wording_(other.wording_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // The old statement is finalised before the new one is taken over; without this test a
  // self-assignment would destroy the statement it should keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    wording_ = other.wording_;
  }
  return *this;
}

Statement::~Statement() {
  // sqlite3_finalize does nothing on null, so default-built and moved-from statements need no
  // test.
  sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return tl::unexpected(failure_of(db_, rc, wording_));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, for which sqlite3_bind_blob64 would bind NULL; a
  // zeroblob of length 0 keeps the value a blob.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, because later calls on the connection may replace its
  // last message. The reset then ends the failed run, so the statement holds no locks; its bound
  // values stay.
  Error error = failure_of(db_, rc, wording_);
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

// Both calls are needed: sqlite3_reset keeps the bound values, and SQLite refuses new binds on a
// statement that has been stepped but not reset.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string() : std::string(name);
}

ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}

ColumnValue Statement::column_value(int column) const {
  ColumnValue value;
  value.type = static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
  switch (value.type) {
    case ColumnType::integer:
      value.integer = sqlite3_column_int64(stmt_, column);
      break;
    case ColumnType::real:
      value.real = sqlite3_column_double(stmt_, column);
      break;
    case ColumnType::text:
      value.text = column_text_view(column);
      break;
    default:
      break;
  }
  return value;
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  return std::string(column_text_view(column));
}

std::string_view Statement::column_text_view(int column) const {
  // The text is asked for before its size, so that any conversion to UTF-8 has happened when
  // sqlite3_column_bytes counts. Taking the length from SQLite also keeps text with a zero byte
  // inside whole.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto bytes = column_blob_view(column);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> Statement::column_blob_view(int column) const {
  // SQLite gives a null pointer for an empty blob as well as for NULL, so callers who must tell
  // them apart use is_null().
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace velmara::sqlite

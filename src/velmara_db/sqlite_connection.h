// A thin RAII layer over the SQLite C API for the saved-audio-data store: one connection,
// prepared statements with typed binds and columns, and every failure as an error value
// carrying SQLite's own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmara::velmara_db {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL ("?1").
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_null(int index);

  // True when a row is ready, false once the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();
  void reset();

  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  Result<void> check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenFlags {
  bool read_only = false;
  bool create = true;
  bool uri = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& path, OpenFlags flags);

  // Runs one or more statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // First column of the first row; none when there is no row or the value is NULL.
  Result<std::optional<std::int64_t>> query_int(std::string_view sql);
  void set_busy_timeout(int milliseconds);
  std::int64_t changes() const;
  bool in_transaction() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The error of the last call on `db`, as SQLite words it.
Error sqlite_error(sqlite3* db);

}  // namespace velmara::velmara_db

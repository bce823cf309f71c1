// The SQL access layer for SQLite files: a small pool of connections and a statement wrapper.
// Files open by their literal path (never as URIs) and are never created; the layer sets no
// journal mode, page size or other persistent setting, so a Soundminer file keeps its own.
// Every error text is the layer's: "error returned from database: (code: N) ..." for SQLite's
// failures, "error with configuration: ..." for a bad request made by the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmara::database {

// "error with configuration: {message}"
Error config_error(std::string_view message);
// SQLite's reason for the last failure on the connection, as the layer words it.
Error sqlite_error(sqlite3* db, int code);

struct PoolOptions {
  std::size_t max_connections = 10;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds slow_acquire_warning{2000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

class SqlitePool;

// A connection on loan from its pool; goes back (or closes, when too old) on destruction.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  sqlite3* get() const { return db_; }

 private:
  friend class SqlitePool;
  PooledConnection(std::shared_ptr<SqlitePool> pool, sqlite3* db, std::chrono::steady_clock::time_point born);
  std::shared_ptr<SqlitePool> pool_;
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point born_;
};

// Shared by reference count: the pool closes when its last holder lets it go. Waiters for a
// connection are served in arrival order.
class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // Opens the first connection at once, so a missing or unreadable file fails here.
  static Result<std::shared_ptr<SqlitePool>> open(std::string path, PoolOptions options = {});
  ~SqlitePool();

  Result<PooledConnection> acquire();
  const std::string& path() const { return path_; }
  const PoolOptions& options() const { return options_; }

  // Closes the idle connections now; a loaned connection closes when it comes back.
  void close();

 private:
  friend class PooledConnection;
  struct Idle {
    sqlite3* db;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  SqlitePool(std::string path, PoolOptions options);
  Result<sqlite3*> open_connection() const;
  void give_back(sqlite3* db, std::chrono::steady_clock::time_point born);

  std::string path_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Idle> idle_;
  std::size_t open_count_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiters_;
  bool closed_ = false;
};

using DbPool = std::shared_ptr<SqlitePool>;

// One prepared statement; finalised on destruction.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int64(int index, std::int64_t value);
  // true while a row is ready; false once the statement is done.
  Result<bool> step();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement prepared on a connection on loan; the statement is finalised before the
// connection goes back.
struct PooledStatement {
  PooledConnection connection;
  Statement statement;
};

// "error with configuration: No database connection available" without a pool.
Result<PooledStatement> prepare_on_pool(const DbPool& pool, std::string_view sql);

// Runs one statement without result rows.
Result<void> execute_statement(const DbPool& pool, std::string_view sql);

}  // namespace velmara::database

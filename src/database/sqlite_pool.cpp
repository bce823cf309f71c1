// The SQLite connection pool and statement wrapper. Connections open with sqlite3_open_v2 on
// the literal path, read-write (or read-only) and never created.
#include "database/sqlite_pool.h"

#include <sqlite3.h>

#include <algorithm>

#include "database/database_log.h"

namespace velmara::database {

Error config_error(std::string_view message) {
  return Error{fmt::format("error with configuration: {}", message)};
}

// With a handle, text and extended code describe that connection's latest failed call, so call
// this before another SQLite call or a close on it; `code` counts only when db is null.
Error sqlite_error(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  return Error{fmt::format("error returned from database: (code: {}) {}", extended, message)};
}

// --- pooled connection ---------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<SqlitePool> pool, sqlite3* db,
                                   std::chrono::steady_clock::time_point born)
    : pool_(std::move(pool)), db_(db), born_(born) {}

// Nulling other.db_ makes the source's destructor skip give_back, so one loan returns once.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), db_(std::exchange(other.db_, nullptr)), born_(other.born_) {}

PooledConnection::~PooledConnection() {
  if (db_ != nullptr && pool_) pool_->give_back(db_, born_);
}

// --- pool ----------------------------------------------------------------------------------

SqlitePool::SqlitePool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

SqlitePool::~SqlitePool() {
  // Only idle handles can remain here: each loan holds a shared pointer to the pool, which delays
  // this destructor until the loan is returned.
  for (const Idle& idle : idle_) sqlite3_close_v2(idle.db);
}

Result<sqlite3*> SqlitePool::open_connection() const {
  // A relative name that starts with "file:" would be read as a URI where SQLite was built
  // with URI names on; "./" keeps it the same file.
  std::string name = path_.rfind("file:", 0) == 0 ? "./" + path_ : path_;
  // Without the create flag a missing file is an error. NOMUTEX drops SQLite's per-connection
  // lock, so a handle must serve one thread at a time.
  int flags = (options_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Opening can fail and still leave a handle, so the error text is read first and the handle
    // then closed.
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout.count()));
  return db;
}

Result<std::shared_ptr<SqlitePool>> SqlitePool::open(std::string path, PoolOptions options) {
  std::shared_ptr<SqlitePool> pool(new SqlitePool(std::move(path), options));
  auto first = pool->open_connection();
  if (!first) return tl::unexpected(first.error());
  // The file must really be a database: reading the schema fails on anything else.
  if (int rc = sqlite3_exec(*first, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    // This handle is not in idle_ yet, so the pool's destructor would not close it.
    Error error = sqlite_error(*first, rc);
    sqlite3_close_v2(*first);
    return tl::unexpected(std::move(error));
  }
  auto now = std::chrono::steady_clock::now();
  pool->idle_.push_back(Idle{*first, now, now});
  pool->open_count_ = 1;
  return pool;
}

Result<PooledConnection> SqlitePool::acquire() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  if (closed_) return tl::unexpected(Error{"attempted to acquire a connection on a closed pool"});
  // Tickets rise by one per caller, and only the front ticket may take a connection, so a late
  // caller cannot overtake one already waiting.
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto leave_queue = [&] {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    available_.notify_all();
  };
  bool warned = false;
  for (;;) {
    if (waiters_.front() == ticket) {
      const auto now = Clock::now();
      // Drop idle connections that are past their idle time or lifetime.
      std::erase_if(idle_, [&](const Idle& idle) {
        // With the defaults, a connection idle for 10 s but born 1800 s ago goes, as does one idle
        // for 600 s; both bounds are inclusive.
        bool expired =
            now - idle.idle_since >= options_.idle_timeout || now - idle.born >= options_.max_lifetime;
        if (expired) {
          sqlite3_close_v2(idle.db);
          --open_count_;
        }
        return expired;
      });
      // Test before handing out: a connection left inside a transaction is not reused.
      while (!idle_.empty()) {
        // give_back appends, so the most recently used connection is taken first and the others
        // age towards their idle timeout.
        Idle idle = idle_.back();
        idle_.pop_back();
        // Zero means a BEGIN is still open; closing the handle rolls it back, and the loop tries
        // the next one.
        if (sqlite3_get_autocommit(idle.db) != 0) {
          leave_queue();
          return PooledConnection(shared_from_this(), idle.db, idle.born);
        }
        sqlite3_close_v2(idle.db);
        --open_count_;
      }
      if (open_count_ < options_.max_connections) {
        // The slot is claimed before the lock is released: at 9 of 10 open, this makes it 10, and
        // the next caller must wait instead of opening an eleventh meanwhile.
        ++open_count_;
        leave_queue();
        lock.unlock();
        auto db = open_connection();
        if (!db) {
          lock.lock();
          --open_count_;
          available_.notify_all();
          return tl::unexpected(db.error());
        }
        return PooledConnection(shared_from_this(), *db, Clock::now());
      }
    }
    // With the defaults the first sleep ends at 2 s for the warning and later ones at 30 s; both
    // count from the start, so wake-ups do not extend the wait.
    auto wake = std::min(deadline, warned ? deadline : started + options_.slow_acquire_warning);
    if (available_.wait_until(lock, wake) == std::cv_status::timeout) {
      if (Clock::now() >= deadline) {
        // A ticket left behind would reach the front and block each caller after it.
        leave_queue();
        return tl::unexpected(Error{"pool timed out while waiting for an open connection"});
      }
      if (!warned) {
        warned = true;
        database_log().warn("waited more than {} ms for a connection to {}",
                            options_.slow_acquire_warning.count(), path_);
      }
    }
  }
}

void SqlitePool::give_back(sqlite3* db, std::chrono::steady_clock::time_point born) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Lifetime runs from the opening and is carried through loans as `born`, while the idle time
  // starts afresh at each return.
  if (closed_ || now - born >= options_.max_lifetime) {
    sqlite3_close_v2(db);
    --open_count_;
  } else {
    idle_.push_back(Idle{db, born, now});
  }
  available_.notify_all();
}

void SqlitePool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const Idle& idle : idle_) sqlite3_close_v2(idle.db);
  // Loaned connections stay counted: with 5 open and 3 idle, 2 remain until give_back closes them.
  open_count_ -= idle_.size();
  idle_.clear();
  available_.notify_all();
}

// --- statement -----------------------------------------------------------------------------

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating zero. Only its first statement is compiled;
  // text after it is ignored, as no tail pointer is taken.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(sqlite_error(db, rc));
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away before
  // step.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return false;  // an empty statement (only comments or spaces)
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(sqlite_error(db_, rc));
}

Result<PooledStatement> prepare_on_pool(const DbPool& pool, std::string_view sql) {
  if (!pool) return tl::unexpected(config_error("No database connection available"));
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  auto statement = Statement::prepare(connection->get(), sql);
  // On failure the local connection's destructor hands it back to the pool.
  if (!statement) return tl::unexpected(statement.error());
  return PooledStatement{std::move(*connection), std::move(*statement)};
}

Result<void> execute_statement(const DbPool& pool, std::string_view sql) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  // Rows, if the statement yields them, are discarded; stepping continues until it is done, since
  // stopping early could leave its work incomplete.
  for (;;) {
    auto row = prepared->statement.step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

}  // namespace velmara::database

// The one SQLite layer: the only code that includes <sqlite3.h>. A connection opens its file by
// the literal name (a "file:" URI only when asked), creates it only when asked, refuses a name
// that is not a regular file (a FIFO would block SQLite's open or read for ever), and sets no
// journal mode, page size or other persistent setting of its own: a Soundminer file keeps its
// own. Every failure is an error value carrying SQLite's reason, worded as the caller chose.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "sqlite/statement.h"

struct sqlite3;

namespace velmara::sqlite {

// How the layer words SQLite's failures.
enum class ErrorWording {
  message,  // SQLite's message alone: "database is locked"
  coded,    // "error returned from database: (code: 5) database is locked"
};

struct OpenOptions {
  bool read_only = false;
  bool create = false;  // never with read_only
  bool uri = false;     // the name is a "file:" URI with its query parameters
  ErrorWording wording = ErrorWording::message;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& file, OpenOptions options = {});

  // Runs one or more statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // First column of the first row; none when there is no row or the value is NULL.
  Result<std::optional<std::int64_t>> query_int(std::string_view sql);

  void set_busy_timeout(int milliseconds);

  // Copies this connection's main database, as it stands committed (pages still in the WAL
  // included), into `destination`'s main database with SQLite's online backup, retrying while
  // either side is busy or locked, up to the busy wait given.
  Result<void> backup_into(Connection& destination, int busy_milliseconds = 5000);

  // Adds 1 to `*counter` at every commit of a write transaction on this connection, until it
  // closes; the counter must outlive the connection.
  void count_commits(std::atomic<std::uint64_t>* counter);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Answers a trivial query, outside any transaction.
  bool is_usable();
  bool is_open() const { return db_ != nullptr; }
  void close();

 private:
  friend class WorkLimit;
  Connection(sqlite3* db, ErrorWording wording) : db_(db), wording_(wording) {}
  sqlite3* db_ = nullptr;
  ErrorWording wording_ = ErrorWording::message;
};

}  // namespace velmara::sqlite

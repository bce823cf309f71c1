// A source's SQL access: the pool on a Soundminer SQLite file and the statements run on it.
// Files open by their literal path, read-write (or read-only) and are never created; nothing
// here sets a journal mode, page size or other persistent setting, so a Soundminer file keeps
// its own. SQLite's failures read "error returned from database: (code: N) ..."; a bad request
// made by the caller reads "error with configuration: ...".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sqlite/pool.h"

namespace velmara::sources {

using DbPool = sqlite::PoolHandle;

// "error with configuration: {message}"
Error config_error(std::string_view message);

// A pool on `file` that fails at once when the file is missing or is not a database.
Result<DbPool> open_source_pool(std::string file, bool read_only = false, std::size_t max_connections = 10);

// A statement prepared on a connection on loan; the statement is finalised before the
// connection goes back.
struct PooledStatement {
  sqlite::PooledConnection connection;
  sqlite::Statement statement;
};

// "error with configuration: No database connection available" without a pool.
Result<PooledStatement> prepare_on_pool(const DbPool& pool, std::string_view sql);

// Runs one statement without result rows.
Result<void> execute_statement(const DbPool& pool, std::string_view sql);

}  // namespace velmara::sources

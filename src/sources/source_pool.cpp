// The source pool's settings over the SQLite layer, and statements on a connection on loan.
#include "sources/source_pool.h"

#include "sources/database_log.h"

namespace velmara::sources {

Error config_error(std::string_view message) {
  return Error{fmt::format("error with configuration: {}", message)};
}

Result<DbPool> open_source_pool(std::string file, bool read_only, std::size_t max_connections) {
  sqlite::PoolOptions options;
  options.path = file;
  options.open.read_only = read_only;
  options.open.wording = sqlite::ErrorWording::coded;
  // The file must really be a database: reading the schema fails on anything else.
  options.setup = {"SELECT 1 FROM sqlite_schema LIMIT 1"};
  options.max_connections = max_connections;
  options.on_slow_acquire = [file, slow = options.slow_acquire] {
    database_log().warn("waited more than {} ms for a connection to {}", slow.count(), file);
  };
  return sqlite::Pool::open(std::move(options));
}

Result<PooledStatement> prepare_on_pool(const DbPool& pool, std::string_view sql) {
  if (!pool) return tl::unexpected(config_error("No database connection available"));
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  auto statement = (*connection)->prepare(sql);
  if (!statement) return tl::unexpected(statement.error());
  return PooledStatement{std::move(*connection), std::move(*statement)};
}

Result<void> execute_statement(const DbPool& pool, std::string_view sql) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  return prepared->statement.run();
}

}  // namespace velmara::sources

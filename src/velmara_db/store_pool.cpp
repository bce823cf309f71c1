// The store's pool settings.
#include "velmara_db/store_pool.h"

namespace velmara::velmara_db {

sqlite::PoolOptions store_pool_options(const std::filesystem::path& store_file) {
  sqlite::PoolOptions options;
  options.path = store_file;
  options.open.create = true;
  // auto_vacuum comes first because SQLite can only turn it on while the database is still empty,
  // and the switch to WAL already writes the file. In WAL mode, NORMAL syncs at checkpoints
  // instead of at each commit.
  options.setup = {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                   "PRAGMA synchronous = NORMAL"};
  return options;
}

sqlite::PoolOptions inspect_pool_options(const std::filesystem::path& file) {
  sqlite::PoolOptions options;
  options.path = file;
  options.open.read_only = true;
  options.max_connections = 1;
  return options;
}

}  // namespace velmara::velmara_db

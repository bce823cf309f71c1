// The store's pool settings.
#include "store/store_pool.h"

namespace velmara::store {

sqlite::PoolOptions store_pool_options(const std::filesystem::path& store_file) {
  sqlite::PoolOptions options;
  options.path = store_file;
  options.open.create = true;
  // A search's lookups walk the lookup index and the levels table of all its files: with
  // SQLite's default 2 MiB page cache a library of tens of thousands of files is read from the
  // file again on every search. The cache grows only as pages are read.
  options.setup = {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                   "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -65536"};
  return options;
}

sqlite::PoolOptions inspect_pool_options(const std::filesystem::path& file) {
  sqlite::PoolOptions options;
  options.path = file;
  options.open.read_only = true;
  options.max_connections = 1;
  return options;
}

}  // namespace velmara::store

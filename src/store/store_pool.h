// The store's pool settings over the SQLite layer: the store file itself, and a read-only look
// at a file that is not the store in use.
#pragma once

#include <filesystem>

#include "sqlite/pool.h"

namespace velmara::store {

using PoolHandle = sqlite::PoolHandle;

// The store's settings: WAL, synchronous NORMAL, incremental auto-vacuum, a page cache of up to
// 64 MiB per connection, 4 connections, the file created when missing.
sqlite::PoolOptions store_pool_options(const std::filesystem::path& store_file);
// A read-only look: one connection, never creates.
sqlite::PoolOptions inspect_pool_options(const std::filesystem::path& file);

}  // namespace velmara::store

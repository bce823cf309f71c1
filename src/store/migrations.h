// The schema of velmara.sqlite: the twelve forward-only migrations with their SHA-384
// checksums, and the runner that applies the missing ones and refuses a file whose applied
// migrations were changed or left half done.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/crypto_library.h"
#include "store/store_pool.h"

namespace velmara::store {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

inline constexpr std::int64_t kLatestSchemaVersion = 12;

const std::array<Migration, 12>& migrations();

// SHA-384 of the migration's exact SQL bytes (48 bytes).
std::string migration_checksum(const platform::Crypto& crypto, const Migration& migration);

// Applies every missing migration in version order on one connection of the pool.
Result<void> run_migrations(sqlite::Pool& pool);

// "SELECT MAX(version) FROM _sqlx_migrations WHERE success = 1"; NULL reads as 0.
Result<std::int64_t> schema_version(sqlite::Connection& connection);

}  // namespace velmara::store

// Shared reads and writes of saved rows: placeholder lists for IN clauses, level outlines by
// file identity, the lookup index test, and saving dual-mono verdicts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"
#include "velmara_db/store_pool.h"

namespace velmara::velmara_db {

inline constexpr std::size_t kPathsPerStatement = 500;
inline constexpr const char* kLookupIndexName = "files_saved";

struct FileIdentity {
  std::string path;  // absolute, NFC
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct DualMonoRow {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t dual_mono = 0;  // 0 no, 1 yes, 2 unable to check
};

// n texts "?", for joining with ", " inside "IN (" and ")".
std::vector<std::string> sql_placeholders(std::size_t n);
// The same, already joined: "?, ?, ?".
std::string joined_placeholders(std::size_t n);

// path -> outline bytes, for the identities whose stored size and mtime still match.
Result<std::map<std::string, std::vector<std::uint8_t>>> load_level_outlines(
    const PoolHandle& pool, const std::vector<FileIdentity>& identities);

bool index_exists(const PoolHandle& pool);
// "files INDEXED BY files_saved" when the index exists, else "files".
std::string files_table_expr(const PoolHandle& pool);

// One transaction; a changed file loses its fingerprint, version and audio hash.
Result<void> save_dual_mono_results(const PoolHandle& pool, const std::vector<DualMonoRow>& rows);

}  // namespace velmara::velmara_db

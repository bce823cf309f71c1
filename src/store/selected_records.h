// Forgetting the fingerprints, audio hashes and level outlines of the files behind records
// selected in the results, so that the next audio search reads those files again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "sources/source_pool.h"
#include "store/store_pool.h"

namespace velmara::store {

// Store paths (Mac volume paths mapped to the mounted volume, NFC) of the records, 500 ids a query.
Result<std::vector<std::string>> record_store_paths(const sources::DbPool& pool,
                                                    const std::vector<std::uint64_t>& ids);

// In one transaction: fingerprint, version and audio hash emptied where a fingerprint is set,
// levels rows deleted. Returns the number of files whose fingerprint was cleared.
Result<std::uint64_t> clear_saved_fingerprints(const PoolHandle& pool, const std::vector<std::string>& paths);

}  // namespace velmara::store

// Forgetting saved data: the walk that forgets files that are not found (never those on a
// volume that is not connected, nor those that could not be checked), forgetting whole drive roots,
// forgetting given paths, and compacting the file afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/store_context.h"

namespace velmara::store {

struct OfflineDrive {
  std::string root;
  std::string name;
  std::uint64_t count = 0;
};

struct ForgetScan {
  std::uint64_t removed = 0;
  std::vector<OfflineDrive> offline;
};
void to_json(Json& json, const ForgetScan& scan);

Result<ForgetScan> forget_missing_files(const StoreContext& context, const PoolHandle& pool);
Result<std::uint64_t> forget_drive_roots(const PoolHandle& pool, const std::vector<std::string>& roots);
// Deletes the paths' rows from files, levels and details in one transaction; counts files rows.
Result<std::uint64_t> forget_saved_data(const PoolHandle& pool, const std::vector<std::string>& paths);

// VACUUM and a WAL checkpoint; skipped (false) while a search or transfer runs or when the
// folder has less free space than about twice the file.
Result<bool> compact_saved_data(const StoreContext& context, const PoolHandle& pool);

}  // namespace velmara::store

// The operations that take the store file out of use for a while: moving it to another
// folder, exporting a copy, importing another file into it, and resetting it to empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "store/store_context.h"
#include "store/store_info.h"

namespace velmara::store {

struct MoveRequest {
  std::optional<std::filesystem::path> folder;  // none: the application data folder
  bool use_existing = false;
  bool replace = false;
};
Result<SavedDataInfo> move_saved_data(const StoreContext& context, const MoveRequest& request);

// Writes a copy of the store to `destination`; replies the size written.
Result<std::uint64_t> export_saved_data(const StoreContext& context,
                                        const std::filesystem::path& destination);

struct ImportResult {
  std::uint64_t files = 0;
  double seconds = 0;
};
void to_json(Json& json, const ImportResult& result);
Result<ImportResult> import_saved_data(const StoreContext& context, const std::filesystem::path& chosen);

// Moves the store to the Trash and opens an empty one at the same path.
Result<void> reset_saved_data(const StoreContext& context);

}  // namespace velmara::store

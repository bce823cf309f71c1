// Where velmara.sqlite lives and how it is opened: the location file, the folder checks, the
// "-migrate" lock that keeps two running copies from migrating at once, the pool, the
// migrations, and keeping the open store in the slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/store_context.h"

namespace velmara::store {

// The folder named by the location file, else the application data folder. Never fails.
std::filesystem::path read_location_file(const StoreContext& context);

// None when the folder is usable, else the text saying why not.
std::optional<std::string> folder_problem(const StoreContext& context, const std::filesystem::path& folder);

// Opens the store file under its lock file and brings its schema up to date.
Result<OpenStore> open_pool_and_migrate(const std::filesystem::path& store_file);

// Opens the store of the location file (creating the default folder when it is the one).
Result<OpenStore> open_saved_data_in(const StoreContext& context);

// Makes sure the slot holds an open store; the error is the text for the page.
Result<void> open_saved_data(const StoreContext& context);

struct StartupStore {
  OpenStore store;
  std::int64_t schema_version = 0;
};
// The start-up open, run to completion on the calling thread.
Result<StartupStore> open_saved_data_at_startup(const StoreContext& context);

// Closes a pool taken out of the slot and waits for all its connections.
void close_and_wait(const PoolHandle& pool);

}  // namespace velmara::store

/*
 * Ties the fake volumes, flags and event sink into one store context, and opens and closes the
 * store kept in its state slot.
 */
#include "support/store_world.h"

#include "store/store_open.h"

namespace velmara::test_support {

StoreWorld::StoreWorld()
    : drives(volumes.environment()),
      context{state,   volumes.root() / "appdata", search_running, transfer_running, transfer_cancelled,
              &events, drives,                     {}} {
  volumes.mount(library());
}

StoreWorld::~StoreWorld() {
  // Emptying the slot hands back what it held; when no store was opened, there is nothing to
  // close.
  if (auto store = state.replace(std::nullopt)) store::close_and_wait(store->pool);
}

Result<void> StoreWorld::open_store() {
  std::filesystem::create_directories(store_file().parent_path());
  auto opened = store::open_pool_and_migrate(store_file());
  if (!opened) return tl::unexpected(opened.error());
  state.replace(std::move(*opened));
  return {};
}

}  // namespace velmara::test_support

// Resetting the store: the open file and its journal files go to the Trash and an empty store
// with the full schema is created at the same path.
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/store_open.h"
#include "store/store_transfers.h"
#include "store/transfer.h"

namespace velmara::store {

Result<void> reset_saved_data(const StoreContext& context) {
  if (context.search_running.load()) {
    return fail_text("A search is using saved audio data: wait for it, or cancel it first");
  }
  if (context.transfer_running.load()) {
    return fail_text("An import or export is using saved audio data: wait for it, or cancel it first");
  }
  auto path = context.state.path();
  if (!path) return fail_text("Saved audio data isn't open");
  take_store_out(context);
  if (auto trashed = trash_saved_data_files(context, *path); !trashed) {
    put_store_back(context, *path);
    return trashed;
  }
  store_log().info("Saved audio data cleared: {} moved to the Trash", path->string());
  auto opened = open_pool_and_migrate(*path);
  if (!opened) return tl::unexpected(opened.error());
  context.state.replace(std::move(*opened));
  return {};
}

}  // namespace velmara::store

// The store's services over the real system: the application data folder, the process flags,
// the system drive layer and the freedesktop Trash.
#include "store/store_context.h"

#include "core/flags.h"
#include "platform/folders.h"
#include "platform/trash.h"

namespace velmara::store {

StoreContext system_store_context(VelmaraState& state, core::EventSink* events) {
  StoreContext context{state,
                       platform::app_data_dir(),
                       core::search_running,
                       core::transfer_running,
                       core::transfer_cancelled,
                       events,
                       platform::system_drives(),
                       {}};
  context.trash = [](const std::vector<std::filesystem::path>& files) -> Result<void> {
    for (const auto& file : files) {
      if (auto trashed = platform::move_to_trash(file); !trashed) return trashed;
    }
    return {};
  };
  return context;
}

}  // namespace velmara::store

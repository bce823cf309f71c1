// The memory's one slot under its lock; taking the rows empties it.
#include "search/folder_details.h"

namespace velmara::search {

DetailsMap FolderDetailsMemory::take(const sqlite::PoolHandle& store) {
  std::lock_guard lock(mutex_);
  KnownDetails known = std::move(known_);
  known_ = {};
  if (!sqlite::still_stands_for(known.store, known.commits, store)) return {};
  return std::move(known.by_path);
}

void FolderDetailsMemory::keep(const sqlite::PoolHandle& store, std::uint64_t commits, DetailsMap rows) {
  if (store == nullptr) return;
  KnownDetails kept{store, commits, std::move(rows)};
  std::lock_guard lock(mutex_);
  known_ = std::move(kept);
}

}  // namespace velmara::search

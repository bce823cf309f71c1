// The store slot shared by every user of saved audio data: empty, or the open velmara.sqlite
// (its path and a shared handle to its pool), behind a read-write lock held only for a copy or
// an exchange.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "store/store_pool.h"

namespace velmara::store {

struct OpenStore {
  std::filesystem::path path;
  PoolHandle pool;
};

class VelmaraState {
 public:
  VelmaraState() = default;
  explicit VelmaraState(std::optional<OpenStore> store) : slot_(std::move(store)) {}

  // saved_data_pool: a shared handle, or null when no store is open.
  PoolHandle pool() const {
    std::shared_lock lock(mutex_);
    return slot_ ? slot_->pool : nullptr;
  }
  // saved_data_path: the open store's file, or none.
  std::optional<std::filesystem::path> path() const {
    std::shared_lock lock(mutex_);
    if (!slot_) return std::nullopt;
    return slot_->path;
  }
  std::optional<OpenStore> snapshot() const {
    std::shared_lock lock(mutex_);
    return slot_;
  }
  // replace_saved_data: puts `store` (possibly nothing) in the slot and returns what was there.
  std::optional<OpenStore> replace(std::optional<OpenStore> store) {
    std::unique_lock lock(mutex_);
    std::swap(slot_, store);
    return store;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<OpenStore> slot_;
};

}  // namespace velmara::store

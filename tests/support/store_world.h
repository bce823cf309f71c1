// The saved-data store as a search or an upkeep meets it: fake volumes with the library's volume
// connected, the store slot, the process flags, a recording event sink and the store context over
// them. The store is opened when a test asks and closed, its connections awaited, at the end.
#pragma once

#include <atomic>
#include <filesystem>

#include "core/result.h"
#include "platform/drives.h"
#include "support/fake_volumes.h"
#include "support/recording_event_sink.h"
#include "store/store_context.h"

namespace velmara::test_support {

class StoreWorld {
 public:
  StoreWorld();
  StoreWorld(const StoreWorld&) = delete;
  StoreWorld& operator=(const StoreWorld&) = delete;
  ~StoreWorld();

  // The library folder on the connected volume.
  std::filesystem::path library() const { return volumes.media() / "user" / "Library"; }
  std::filesystem::path store_file() const { return volumes.root() / "store" / "velmara.sqlite"; }
  // Opens and migrates the store at store_file() into the slot.
  Result<void> open_store();

  FakeVolumes volumes;
  platform::DriveLayer drives;
  store::VelmaraState state;
  std::atomic<bool> search_running{false};
  std::atomic<bool> transfer_running{false};
  std::atomic<bool> transfer_cancelled{false};
  RecordingEventSink events;
  store::StoreContext context;
};

}  // namespace velmara::test_support

// What the store's operations use of the rest of the program, handed in by the caller: the
// store slot, the application data folder, the process-wide flags, the event channel to the
// page, the drive probes and the Trash.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "platform/drives.h"
#include "platform/file_writer.h"
#include "store/velmara_state.h"

namespace velmara::store {

struct StoreContext {
  VelmaraState& state;
  std::filesystem::path app_data_dir;
  std::atomic<bool>& search_running;
  std::atomic<bool>& transfer_running;
  std::atomic<bool>& transfer_cancelled;
  // Progress events to every window; may be null.
  core::EventSink* events = nullptr;
  // Drive roots, offline volumes and file presence.
  platform::DriveLayer& drives;
  // Moves the files to the Trash in one request; the error is the Trash layer's text.
  std::function<Result<void>(const std::vector<std::filesystem::path>&)> trash;
  // Tests only: makes the file writer fail its Nth write, fsync or rename in exports and moves.
  platform::FaultPlan* write_faults = nullptr;
};

}  // namespace velmara::store

namespace velmara::store {

// The context over the process flags, the system drives, the app data folder and the Trash.
StoreContext system_store_context(VelmaraState& state, core::EventSink* events);

}  // namespace velmara::store

// What the steps of a remove-records run reach besides their arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

#include "core/event_sink.h"
#include "process/swap_journal.h"
#include "store/store_pool.h"

namespace velmara::process {

struct RunContext {
  core::EventSink& sink;
  store::PoolHandle store;  // the saved-audio-data store; null when it is not open
  std::filesystem::path journals = default_journal_folder();  // where the swaps are journalled
};

}  // namespace velmara::process

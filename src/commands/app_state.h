// The state the page's commands and the assistant tools share between calls: the one open
// source and what the last completed search left. One value behind one fair asynchronous
// mutex; a command holds it only for the field operations it needs, never across long work.
#pragma once

#include <memory>

#include "runtime/async_mutex.h"
#include "sources/database.h"

namespace velmara::commands {

// Defined by the search command: its groups and the facts re-ranking and the tools read.
struct LastSearch;

struct AppState {
  // Opening a source, also a Compare source, replaces it; the default is the empty source.
  sources::Database database;
  // Set by a successful search; cleared when a search starts, a source opens or closes, a
  // metadata search runs or records are processed. Holders of a handle keep it valid.
  std::shared_ptr<const LastSearch> last_search;
};

using SharedAppState = runtime::AsyncLocked<AppState>;

}  // namespace velmara::commands

// The search command group: search (one at a time, behind the search gate, with its cancel
// watch), cancel_search, rerank_results, open_db, close_db, get_db_size and find_metadata. The
// search itself runs on the blocking pool over a copy of the open source; AppState is locked
// only briefly. find_metadata holds AppState from its query until its records are stored (so
// metadata searches typed one after another store their results in order) and waits for it
// again to build the reply.
//
//   search: read args -> flag old search, install fresh flag -> wait for the gate
//     -> [flag set] "Aborted" | copy source -> task on the blocking pool
//     -> task result | cancel seen (wait up to 10 s for the task) -> "Aborted"
#pragma once

#include <optional>
#include <set>
#include <string>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "preferences/settings.h"
#include "search/run.h"

namespace velmara::commands {

// What a successful search leaves for re-ranking and the assistant tools.
struct LastSearch {
  preferences::Preferences preferences;
  search::SearchOutcome outcome;
  // The extra columns the search read; absent for a folder search.
  std::optional<std::set<std::string>> columns;
  bool from_database = true;
};

// The stored groups, in stored order, each marked again as the search marks a group but under
// `rules` as the Keep Order, spread over the data-parallel pool; `Offline` taken off every copy
// after a database search. No groups for a result without any. `last` is not changed.
sources::RecordGroups rerank_groups(const LastSearch& last,
                                     const std::vector<preferences::PreservationLogic>& rules);

}  // namespace velmara::commands

// Compare: marks the records of the searched source that are also in another Soundminer
// database or set of folders (or, with `compare_missing`, those that are not). A record is in the other side
// when a record there has the same match key and, when "Duration" is a match column, a duration within one
// millisecond. Marked records gain `Compare` and lose `Keep`. The step never fails the search: when the other
// side cannot be opened or read it says so and marks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "preferences/settings.h"
#include "sources/database.h"
#include "sqlite/pool.h"

namespace velmara::search {

// The match key without its duration part, a file's name and path in either Unicode form.
std::string compare_key(const sources::FileRecord& record, const std::vector<std::string>& match_criteria);

// Refuses a Compare whose other side is the searched database itself (every record would match).
Result<void> check_compare_target(const sources::Database& source, const preferences::Enabled& enabled);

// The whole step: fill the other side, index it, mark the source's records in parallel and
// leave them one record per group. Ends early, records untouched, when the other side cannot
// be read, is empty, or the search was cancelled.
// Folders on the other side are read by the folder search, with the saved-data pool `store`.
void compare_step(sources::Database& source, const preferences::Enabled& enabled,
                  const preferences::Preferences& prefs, core::EventSink& events,
                  const sqlite::PoolHandle& store = nullptr);

}  // namespace velmara::search

// Deleting the removed records from the open database: one transaction for all chunks, so a
// failure or a crash leaves every record or none. Inside it, after the deletes, the remaining
// records' paths are read once; after it, the audio files that one of them still reaches are
// found, so their files are never touched.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "database/source_pool.h"

namespace velmara::process {

inline constexpr std::size_t kRemovalChunk = 12'321;

// Deletes `records` in chunks of kRemovalChunk with a status line before each chunk, and answers
// the paths of `candidates` still named by a record that stays (see KeptFileCheck).
Result<std::set<std::string>> remove_records_from_database(const database::DbPool& pool,
                                                           const std::vector<std::uint64_t>& records,
                                                           const std::vector<std::string>& candidates,
                                                           core::EventSink& sink);

}  // namespace velmara::process

// Deleting the removed records from the open database: one transaction for all chunks, so a
// failure or a crash leaves every record or none. The staying records' paths are read once just
// before it, and while it runs the file system is asked which audio files one of them still
// reaches, so those files are never touched.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "process/kept_file_check.h"
#include "sources/source_pool.h"

namespace velmara::process {

inline constexpr std::size_t kRemovalChunk = 12'321;

// Reads every staying record of the open database into `check`, in recid ranges at the same time.
Result<void> read_staying_records(const sources::DbPool& pool, KeptFileCheck& check);

struct Removal {
  std::uint64_t deleted = 0;               // rows the deletes removed
  std::map<std::string, KeptReason> kept;  // expanded paths a record that stays reaches, or may
};

// Deletes `records` in chunks of kRemovalChunk with a status line before each chunk, and answers
// how many rows went and the expanded paths of `files` that a record that stays still reaches
// (see KeptFileCheck).
Result<Removal> remove_records_from_database(const sources::DbPool& pool,
                                             const std::vector<std::uint64_t>& records,
                                             const RemovedFiles& files, core::EventSink& sink);

}  // namespace velmara::process

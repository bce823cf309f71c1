// The three rewriting steps of a run: dual-mono conversion, trimming and downsampling. Each runs
// its jobs in batches of 200 on the data-parallel pool with one job context for the whole step,
// swaps each batch's staged files in, forgets Soundminer's pictures of the changed files and
// updates their records in one transaction (also setting _Dirty where the table has it). Two
// entries naming one file make one job; their ids are reported together. A job opens the file the
// disk holds, under whichever Unicode spelling of the record's path; the record keeps its text.
#pragma once

#include <vector>

#include "core/result.h"
#include "process/arguments.h"
#include "process/run_context.h"
#include "process/swap_journal.h"
#include "sources/database.h"

namespace velmara::process {

inline constexpr std::size_t kConversionBatch = 200;
inline constexpr std::size_t kChannelUpdateChunk = 1000;

// The entries of the rewriting steps, each path as the disk spells it (the stored text when no
// other spelling is found); the dual-mono entries only when the run strips them.
struct StepEntries {
  std::vector<DualMono> dual_mono;
  std::vector<DualMono> trims;
  std::vector<DownsampleJob> downsamples;
};
StepEntries entries_on_disk(const RemoveRecordsArgs& args);

// `entries` are the step's entries of `entries_on_disk`. A failure is the database error of the record
// update; the files stay rewritten, and their journal entries stay unfinished so that settling brings the
// records in line.
Result<void> convert_dual_mono(const RemoveRecordsArgs& args, const std::vector<DualMono>& entries,
                               sources::Database& open, RunContext& context, SwapJournal& journal,
                               RemoveRecordsResult& result);
Result<void> trim_files(const RemoveRecordsArgs& args, const std::vector<DualMono>& entries,
                        sources::Database& open, RunContext& context, SwapJournal& journal,
                        RemoveRecordsResult& result);
Result<void> downsample_files(const RemoveRecordsArgs& args, const std::vector<DownsampleJob>& entries,
                              sources::Database& open, RunContext& context, SwapJournal& journal,
                              RemoveRecordsResult& result);

}  // namespace velmara::process

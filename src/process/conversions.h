// The three rewriting steps of a run: dual-mono conversion, trimming and downsampling. Each runs
// its jobs in batches of 200 on the data-parallel pool with one job context for the whole step,
// swaps each batch's staged files in, forgets Soundminer's pictures of the changed files and
// updates their records in one transaction (also setting _Dirty where the table has it). Two
// entries naming one file make one job; their ids are reported together.
#pragma once

#include "core/result.h"
#include "sources/database.h"
#include "process/arguments.h"
#include "process/run_context.h"
#include "process/swap_journal.h"

namespace velmara::process {

inline constexpr std::size_t kConversionBatch = 200;
inline constexpr std::size_t kChannelUpdateChunk = 1000;

// A failure is the database error of the record update; the files stay rewritten, and their
// journal entries stay unfinished so that settling brings the records in line.
Result<void> convert_dual_mono(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                               SwapJournal& journal, RemoveRecordsResult& result);
Result<void> trim_files(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                        SwapJournal& journal, RemoveRecordsResult& result);
Result<void> downsample_files(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                              SwapJournal& journal, RemoveRecordsResult& result);

}  // namespace velmara::process

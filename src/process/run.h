// The remove-records run: safety copy, dual-mono conversion, trimming, downsampling, record
// removal, the removed records' audio files and their saved audio data, in that order, with the
// status lines at the seams. The caller holds the application state for the whole run and hands
// in its open source, which the safety copy replaces. A failing step ends the run with its text
// ("PERMISSION_ERROR: " first for access-rights failures); what earlier steps did stays done.
// Before anything else it settles the swaps that earlier runs left unfinished and removes the
// leftover staging files in the folders it converts in; its own swaps go to a journal of its own.
#pragma once

#include "core/result.h"
#include "process/arguments.h"
#include "process/run_context.h"
#include "sources/database.h"

namespace velmara::process {

Result<RemoveRecordsResult> run_remove_records(sources::Database& open, const RemoveRecordsArgs& args,
                                               RunContext& context);

}  // namespace velmara::process

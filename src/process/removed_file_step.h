// The file step of a removal: what the run does with the removed records' files that no staying
// record reaches (trash, delete, archive or keep), with the detail lines of "Removing Files", and
// the forgetting of saved data of the files gone since. Only audio files are ever acted on (a
// regular file that a decoder recognises, never the open database, the store or anything in the
// application data folder), and a link is acted on as a link: never its target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "process/arguments.h"
#include "process/removed_files.h"
#include "store/store_pool.h"

namespace velmara::process {

// Files the file step never acts on: the open database with its journal and WAL files, the store
// with its own, and everything inside the application data folder.
struct ProtectedFiles {
  std::vector<std::filesystem::path> databases;  // each with "-journal", "-wal" and "-shm" beside it
  std::filesystem::path app_data;
};

// What the file step did: the files it acted on, and those it left in place with their reasons.
struct FileStepOutcome {
  std::size_t acted = 0;
  std::vector<KeptFile> kept;
};

// Deals with the expanded files by the action, with the detail lines of "Removing Files". A path
// that is not an audio file (links followed), or is protected, is left as it is with
// "{name} is not an audio file; it was left as it is" (unless the action is Keep); a missing one
// only with its warning. Only a failing trash ends the step, with the first failure's text (every
// path is tried and each failure logged). With Keep nothing is acted on and nothing reported.
Result<FileStepOutcome> manage_removed_files(const RemovedFiles& files, const FileAction& action,
                                             const ProtectedFiles& protect, core::EventSink& sink);

// Forgets the saved audio data of the forget list's files that are gone now; only logs.
void forget_removed_files(const store::PoolHandle& store, const std::vector<std::string>& forget);

}  // namespace velmara::process

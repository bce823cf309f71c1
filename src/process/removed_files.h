// The audio files of removed records: the list of `files` with the partners of split-mono sets
// added, each file once (by path text and by device and inode); which of them a staying record
// still names; and what the run does with the rest.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "database/source_pool.h"
#include "process/arguments.h"
#include "velmara_db/store_pool.h"

namespace velmara::process {

struct RemovedFiles {
  std::vector<std::string> expanded;  // files and split partners, each once
  std::size_t added_partners = 0;
  std::vector<std::string> forget;  // the files themselves, each once; empty for Keep
};

RemovedFiles expand_removed_files(const std::vector<std::string>& files, const FileAction& action);

// The paths of `candidates` that a remaining record of the metadata table still names: the same
// FilePath text, or a record of the same file name whose file is the same device and inode. A
// split set goes as a whole: one named member keeps every member. Runs on `connection` (inside
// the removal's transaction), reading the table once.
Result<std::set<std::string>> files_still_named(sqlite::Connection& connection,
                                                const std::vector<std::string>& candidates);

// Drops the kept paths from both lists, logging each.
void leave_out_kept_files(RemovedFiles& files, const std::set<std::string>& kept);

// Deals with the expanded files by the action, with the detail lines of "Removing Files". Only a
// failing trash ends the step, with the first failure's text (every path is tried and each failure
// logged).
Result<void> manage_removed_files(const RemovedFiles& files, const FileAction& action, core::EventSink& sink);

// Forgets the saved audio data of the forget list's files that are gone now; only logs.
void forget_removed_files(const velmara_db::PoolHandle& store, const std::vector<std::string>& forget);

}  // namespace velmara::process

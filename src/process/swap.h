// Putting the staged new versions of rewritten files in place. The originals go where the step's
// FileAction says, and at no moment is an original's path empty for more than one file: Archive
// gives the original a second name under the archive folder (a hard link, or a copy across
// volumes) before the new version is renamed over it; Trash moves each original to the trash
// just before its own new version goes in; Delete and Keep rename the new version over it.
//
// Every swap is journalled (swap_journal.h) before its first rename, and each step as it
// completes. Settling takes the journals of runs that ended early and brings each unfinished
// entry to an end: the original's path holds the complete new version (when the staged file is
// still the complete one the job wrote) or the original, brought back from where it went; the
// entry's records are set to the file that stands; the staged file is gone. A file whose state
// cannot be known (an offline volume, an I/O error) is left with its entry for a later settle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "audio/rewrite/multimono_job.h"
#include "core/result.h"
#include "process/swap_journal.h"

namespace velmara::process {

// A record whose files are all in place, or the text of what failed and where the files are.
using RecordOutcome = std::variant<std::uint64_t, std::string>;

// Appends one outcome per job result, in the order: job failures and records without staged
// files (input order), records whose files were all placed (by their last placed file), failures
// of dealing with the originals, failures of placing the new versions.
// Nothing is renamed before the batch's intents are in the journal; when they cannot be written,
// every original is left as it was and its staged file removed.
void swap_staged_files(std::vector<Result<rewrite::RewriteOutcome>> results,
                       const rewrite::FileAction& action, std::vector<RecordOutcome>& outcomes,
                       SwapJournal& journal);

// Settles the journals in `journal_folder` that no live run holds (those it cannot settle stay),
// then, in each of `run_folders` and of the folders those journals name, removes the staging files
// that no unfinished entry names and the hidden partial safety copies (with their journals), those
// that a process no longer running made (or this process, before it started).
void settle_swaps(const std::filesystem::path& journal_folder,
                  const std::set<std::filesystem::path>& run_folders);

// Removes the staging files and partial safety copies in `folder` that are left over as
// settle_swaps says and not in `named`; how many went.
std::size_t remove_stale_staging_files(const std::filesystem::path& folder,
                                       const std::set<std::filesystem::path>& named);

// `wanted` when nothing stands there, else the first free "{stem} (n){ext}" from n = 2.
std::filesystem::path free_archive_name(const std::filesystem::path& wanted);

// Gives `original` a second name under `folder` (its path below the drive kept) without moving
// it: a hard link, or across volumes a synced copy with its mode and times. Never replaces; a
// taken name becomes "{stem} (2){ext}". The archived path on success.
Result<std::filesystem::path> archive_copy(const std::filesystem::path& folder, const std::string& original);

// Moves `original` under `folder` the same way, never replacing: a no-replace rename, across
// volumes a synced copy and then the removal of the original. The archived path on success.
Result<std::filesystem::path> archive_move(const std::filesystem::path& folder, const std::string& original);

}  // namespace velmara::process

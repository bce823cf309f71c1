// Putting the staged new versions of rewritten files in place. The originals go where the step's
// FileAction says, and at no moment is an original's path empty for more than one file: Archive
// gives the original a second name under the archive folder (a hard link, or a copy across
// volumes) before the new version is renamed over it; Trash moves each original to the trash
// just before its own new version goes in; Delete and Keep rename the new version over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "audio/codex/multimono_job.h"
#include "core/result.h"

namespace velmara::process {

// A record whose files are all in place, or the text of what failed and where the files are.
using RecordOutcome = std::variant<std::uint64_t, std::string>;

// Appends one outcome per job result, in the order: job failures and records without staged
// files (input order), records whose files were all placed (by their last placed file), failures
// of dealing with the originals, failures of placing the new versions.
void swap_staged_files(std::vector<Result<codex::RewriteOutcome>> results, const codex::FileAction& action,
                       std::vector<RecordOutcome>& outcomes);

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

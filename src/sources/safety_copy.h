// The safety copy of the open Soundminer database: the file is copied beside itself under a
// tagged name and the copy becomes the open source, so the file the user opened stays as it was.
// The copy is SQLite's online backup of the committed database (pages still in the WAL included)
// into a hidden file created exclusively in the target folder, synced and renamed to the target
// without replacing anything; a taken target name is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sources/database.h"

namespace velmara::sources {

// The hidden file a copy is written into is ".{target name}.{pid}-{n}.copy" (with SQLite's
// "-journal" beside it while it is written).
// The process that made a hidden copy file or its journal, by the file's name; none for others.
std::optional<pid_t> partial_copy_pid(std::string_view name);

// Every ".sqlite" of the source path followed by "_{tag}" before it.
std::string safety_copy_path(std::string_view source_path, std::string_view tag);

// Copies the open source and reopens `open` on the copy; on a failure `open` is unchanged (a
// copy already renamed into place stays there). A failure's cause is `permission_denied` when the
// system refused access, and always when the target folder can't be written.
Result<void> make_safety_copy(Database& open, std::string_view tag);

}  // namespace velmara::sources

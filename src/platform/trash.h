// The recycle bin: the freedesktop trash through GIO. A file that cannot be trashed is reported
// with GIO's reason and left where it is; nothing here ever deletes. A path holding a NUL is
// refused: GIO would trash the file named by the part before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace velmara::platform {

Result<void> move_to_trash(const std::filesystem::path& path);

struct TrashFailure {
  std::filesystem::path path;
  Error error;
};

// Tries every path in order, whatever failed before; the failures in that order.
std::vector<TrashFailure> move_to_trash(const std::vector<std::filesystem::path>& paths);

// Puts back the file that was trashed from `original`: the entry of a trash that can hold it (the
// home trash, the volume's .Trash/$uid and .Trash-$uid) with this device and inode, renamed back
// without replacing anything, its .trashinfo removed. False when no trash holds it.
Result<bool> restore_from_trash(const std::filesystem::path& original, std::uint64_t device,
                                std::uint64_t inode);

}  // namespace velmara::platform

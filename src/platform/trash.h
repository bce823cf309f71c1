// The recycle bin: the freedesktop trash through GIO. A file that cannot be trashed is reported
// with GIO's reason and left where it is; nothing here ever deletes.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace velmara::platform {

Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace velmara::platform

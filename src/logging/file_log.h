// Starting the desktop application's log: the rotating file in the log folder becomes the one
// destination of every target. The command-line modes never call this and so log nothing.
#pragma once

#include <filesystem>

#include "platform/folders.h"

namespace velmara::logging {

void start_file_log(const std::filesystem::path& folder = platform::log_dir());

}  // namespace velmara::logging

// Starting other programs: always an argument vector through posix_spawn, never a shell string,
// so no file name can change what runs. The child's standard input and output go to /dev/null
// (standard output may carry the page URL line); it is reaped in the background. An argument
// holding a NUL is refused: the program would see it cut short.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmara::platform {

// Starts argv[0] (looked up on PATH) with the arguments and returns without waiting for it.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Opens a file, folder or URL with the desktop's default application (xdg-open).
Result<void> open_with_desktop(std::string_view target);

}  // namespace velmara::platform

// Browser mode's hand-over of the launch URL. The URL carries the launch token, so it never goes
// on a command line (other users can read every process's argv): it is written into a page of its
// own, mode 0600 in a folder of mode 0700, and the browser is pointed at that file instead.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace velmara::desktop {

// Writes `folder`/launch-<port>.html, a page that moves on to `launch_url`, and returns its path.
Result<std::filesystem::path> write_launch_page(const std::filesystem::path& folder, std::uint16_t port,
                                                std::string_view launch_url);

}  // namespace velmara::desktop

// This process's own resources, set at start-up: the open-descriptor limit raised as far as the
// system allows (a desktop session's soft limit of 1,024 is far below what a page, an assistant
// link and a search need under load), and standard output let go once the start-up line is
// written, so that nothing written later can block on a pipe that nobody reads.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace velmara::platform {

// Raises the soft limit on open descriptors to the hard limit; the soft limit in force after.
std::uint64_t raise_open_file_limit();

// Points standard output at the null device. Standard error stays as it is.
Result<void> release_stdout();

}  // namespace velmara::platform

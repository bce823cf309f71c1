/*
 * Blocks the caller until a shell command ends.
 */
#include "shell.h"

#include <cstdio>
#include <cstdlib>

namespace velmara::bench {

void run_shell(const std::string& command) {
  // Nonzero covers a failed launch (-1) as well as the command's own failure.
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

}  // namespace velmara::bench

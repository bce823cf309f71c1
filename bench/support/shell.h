// Commands run through the shell beside the measured work: a reference's run, reading a file into
// the page cache, a sync.
#pragma once

#include <string>

namespace velmara::bench {

// Runs `command` through /bin/sh; a failure is said on standard error and the run goes on.
void run_shell(const std::string& command);

}  // namespace velmara::bench

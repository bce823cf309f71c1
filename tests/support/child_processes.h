// The processes this process started that have not been reaped, read from /proc: what the tests
// and benchmarks of the decoder helpers look at to see which helpers live and which are busy.
#pragma once

#include <sys/types.h>

#include <vector>

namespace velmara::test_support {

struct ChildProcess {
  pid_t pid = 0;
  char state = 0;  // as /proc/<pid>/stat has it: R running, S sleeping, Z gone but not reaped...
};

std::vector<ChildProcess> child_processes();

}  // namespace velmara::test_support

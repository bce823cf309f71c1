/*
 * Walks /proc and keeps the processes whose parent is this one.
 */
#include "support/child_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmara::test_support {

std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // atoi gives 0 for names that are not numbers, which drops the other entries.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in brackets and may hold spaces or brackets itself, so parsing
    // starts behind the last one.
    const size_t close = line.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
      continue;
    if (parent == ::getpid()) found.push_back({pid, state});
  }
  ::closedir(proc);
  return found;
}

}  // namespace velmara::test_support

// Which programs are running, read from /proc: each process's comm, command line, owner, parent
// and executable. Used to see whether Soundminer or Claude Desktop runs and to find Soundminer's
// server program. Processes that vanish while being read are skipped; a field the kernel does not
// show (another user's executable) is left empty.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::platform {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;                        // parent's id from /proc/<pid>/stat; 0 when unreadable
  uid_t uid = static_cast<uid_t>(-1);  // owner of /proc/<pid>
  std::string comm;                    // kernel's short name, at most 15 bytes
  std::vector<std::string> argv;       // empty for kernel threads
  std::filesystem::path exe;           // target of /proc/<pid>/exe; empty when not readable
};

std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc = "/proc");

// True when a process's program name (comm, or the file name of argv[0] with or without ".exe")
// equals one of `names`, ignoring ASCII case.
bool process_running(std::span<const std::string_view> names, const std::filesystem::path& proc = "/proc");

}  // namespace velmara::platform

// Which programs are running, read from /proc (each process's comm and command line). Used to
// see whether Soundminer or Claude Desktop runs. Processes that vanish while being read are skipped.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::platform {

struct ProcessInfo {
  int pid = 0;
  std::string comm;               // kernel's short name, at most 15 bytes
  std::vector<std::string> argv;  // empty for kernel threads
};

std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc = "/proc");

// True when a process's program name (comm, or the file name of argv[0] with or without ".exe")
// equals one of `names`, ignoring ASCII case.
bool process_running(std::span<const std::string_view> names, const std::filesystem::path& proc = "/proc");

}  // namespace velmara::platform

#include "platform/processes.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "text/lower_case.h"

namespace velmara::platform {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool program_named(const ProcessInfo& process, std::string_view name) {
  if (text::equals_ignoring_ascii_case(process.comm, name.substr(0, 15))) return true;
  if (process.argv.empty()) return false;
  std::string program = std::filesystem::path(process.argv.front()).filename().string();
  if (text::equals_ignoring_ascii_case(program, name)) return true;
  return program.size() > 4 && text::equals_ignoring_ascii_case(program.substr(program.size() - 4), ".exe") &&
         text::equals_ignoring_ascii_case(program.substr(0, program.size() - 4), name);
}

}  // namespace

std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ProcessInfo process;
    process.pid = std::stoi(name);
    process.comm = read_all(entry.path() / "comm");
    if (process.comm.empty()) continue;  // gone, or not readable
    if (process.comm.back() == '\n') process.comm.pop_back();
    std::string cmdline = read_all(entry.path() / "cmdline");
    for (std::size_t start = 0; start < cmdline.size();) {
      std::size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      process.argv.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

bool process_running(std::span<const std::string_view> names, const std::filesystem::path& proc) {
  for (const ProcessInfo& process : list_processes(proc)) {
    for (std::string_view name : names) {
      if (program_named(process, name)) return true;
    }
  }
  return false;
}

}  // namespace velmara::platform

/*
 * Takes a snapshot of the running processes by walking the numeric folders of a proc tree and
 * reading each one's files through a descriptor of that folder. The name check builds a fresh
 * snapshot at each call and matches the wanted names against it, so its answer describes that
 * moment only. Processes that have exited but are not yet reaped are left out, so they never match
 * a name.
 */
#include "platform/processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "text/lower_case.h"

namespace velmara::platform {
namespace {

// /proc files report a size of 0: read until the end. Empty when the file cannot be opened.
std::string read_proc_file(int folder, const char* name) {
  std::string text;
  int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 4096> buffer;
  for (;;) {
    // A read error ends the loop just as the end of the file does, and what was read so far is
    // returned.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parent id: the fourth field of stat, read after the last ")" since comm may hold spaces
// and parentheses.
int parent_id(std::string_view stat) {
  // In "42 (a b) S 7 1" the last ")" is at 7 and the state at 9; the space found from there is at
  // 10, so the digits start at 11 and give 7.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return 0;
  std::size_t at = stat.find(' ', close + 2);  // past " S"
  if (at == std::string_view::npos) return 0;
  int ppid = 0;
  for (++at; at < stat.size() && stat[at] >= '0' && stat[at] <= '9'; ++at)
    ppid = ppid * 10 + (stat[at] - '0');
  return ppid;
}

// Whether stat's state (the field after the last ")") says the process has exited and only waits
// to be reaped: a zombie or a dead process runs nothing.
bool exited(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

std::filesystem::path executable(int folder) {
  std::array<char, 4096> target;
  ssize_t n = ::readlinkat(folder, "exe", target.data(), target.size());
  // readlinkat adds no terminator and cuts a long target silently, so a completely filled buffer
  // is treated as unreadable rather than as a path that may be cut.
  if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return {};
  return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(n)));
}

bool program_named(const ProcessInfo& process, std::string_view name) {
  // The kernel's short name holds at most 15 bytes, so a longer wanted name is cut likewise before
  // comparing. Names that share their first 15 bytes therefore match here.
  if (text::equals_ignoring_ascii_case(process.comm, name.substr(0, 15))) return true;
  if (process.argv.empty()) return false;
  std::string program = std::filesystem::path(process.argv.front()).filename().string();
  if (text::equals_ignoring_ascii_case(program, name)) return true;
  // Needing more than four characters keeps a bare ".exe" from counting as a program with an empty
  // name; "Player.exe" matches "player".
  return program.size() > 4 && text::equals_ignoring_ascii_case(program.substr(program.size() - 4), ".exe") &&
         text::equals_ignoring_ascii_case(program.substr(0, program.size() - 4), name);
}

}  // namespace

std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
    std::string name = entry.path().filename().string();
    // Only process folders have all-digit names. Nine digits at most, up to 999999999, keeps the
    // stoi below within the range of int.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // All later reads go through this descriptor, so a process id reused in the meantime cannot
    // mix two processes in one entry.
    int folder = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;  // gone
    ProcessInfo process;
    process.pid = std::stoi(name);
    process.comm = read_proc_file(folder, "comm");
    if (process.comm.empty()) {  // gone, or not readable
      ::close(folder);
      continue;
    }
    // The kernel ends comm with a newline, which would defeat every name comparison.
    if (process.comm.back() == '\n') process.comm.pop_back();
    struct stat facts {};
    if (::fstat(folder, &facts) == 0) process.uid = facts.st_uid;
    const std::string stat = read_proc_file(folder, "stat");
    if (exited(stat)) {
      ::close(folder);
      continue;
    }
    process.ppid = parent_id(stat);
    process.exe = executable(folder);
    std::string cmdline = read_proc_file(folder, "cmdline");
    ::close(folder);
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", an empty argument and "b". An empty
    // cmdline leaves `argv` empty.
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

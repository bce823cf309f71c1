// What the folder benchmarks set beside a folder search: `find <folder> -printf '%s %T@\n'` timed
// as a child of its own, and the opens of files in watched folders, by any process, counted with
// inotify.
#pragma once

#include <filesystem>
#include <vector>

namespace velmara::bench {

// Wall seconds of `find <folder> -printf '%s %T@\n'` with its output to /dev/null; exits when find
// cannot start.
double find_printf_seconds(const std::filesystem::path& folder);

// Counts the opens of files (not folders) in the watched folders from its construction on.
class FileOpenCounter {
 public:
  explicit FileOpenCounter(const std::vector<std::filesystem::path>& folders);
  ~FileOpenCounter();
  FileOpenCounter(const FileOpenCounter&) = delete;
  FileOpenCounter& operator=(const FileOpenCounter&) = delete;

  // The opens seen since the last call.
  std::size_t drain();

 private:
  int fd_;
};

}  // namespace velmara::bench

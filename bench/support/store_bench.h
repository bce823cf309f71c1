// Shared pieces of the store benchmarks: a scratch folder, a store context over it, timing and
// the sqlite3 shell as the reference.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/store_context.h"

namespace velmara::bench {

struct Scratch {
  std::filesystem::path root;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmara-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(root); }
};

struct BenchWorld {
  store::VelmaraState state;
  std::atomic<bool> search_running{false}, transfer_running{false}, transfer_cancelled{false};
  platform::DriveLayer drives;
  store::StoreContext context;
  explicit BenchWorld(const std::filesystem::path& app_dir)
      : context{state, app_dir, search_running, transfer_running, transfer_cancelled, nullptr, drives, {}} {}
};

// Median seconds of `runs` runs of `work`, each after `prepare`.
inline double median_seconds(int runs, const std::function<void()>& prepare,
                             const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto started = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs the sqlite3 shell on `database` with the SQL script `script`; false when it fails.
inline bool sqlite3_shell(const std::filesystem::path& database, const std::filesystem::path& script) {
  std::string command = "sqlite3 '" + database.string() + "' < '" + script.string() + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace velmara::bench

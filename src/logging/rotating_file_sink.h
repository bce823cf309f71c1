// The log file: "<name>.log" in the log folder, at most 5 MiB, with five rotated files kept beside
// it as "<name>_YYYY-MM-DD_HH-MM-SS.log". An entry is never split across files: the live file is
// rotated before an entry that would take it past the limit. Entries read
// "[2025-03-01][14:05:09][INFO][velmara_lib::logging] message", in local time.
//
// Rotation: close the live file; delete the oldest rotated files (by the text between "_" and
// ".log") until four remain; rename the live file to its time-stamped name (an existing file of
// that name is first renamed with ".bak" added); open a new, empty live file.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace velmara::logging {

inline constexpr std::uint64_t kLogFileLimit = 5'242'880;

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Creates the folder; an existing live file at or above the limit is rotated at once. When the
  // file cannot be opened, entries are dropped.
  RotatingFileSink(
      std::filesystem::path folder, std::string name = "Velmara", std::uint64_t limit = kLogFileLimit,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  ~RotatingFileSink() override;

  std::filesystem::path live_path() const { return folder_ / (name_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open_live();
  void close_live();
  void rotate();

  std::filesystem::path folder_;
  std::string name_;
  std::uint64_t limit_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// One entry line as the log file holds it, without the final line feed.
std::string format_entry(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                         std::string_view target, std::string_view message);

}  // namespace velmara::logging

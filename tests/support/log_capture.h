// Captures log entries for the life of the object (it replaces the log's sinks and empties them
// again when destroyed), for tests that check what was logged.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmara::test_support {

struct LogEntry {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogEntry> entries() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmara::test_support

/*
 * Puts an in-memory sink in place of the log's sinks while a LogCapture lives.
 */
#include "support/log_capture.h"

#include "logging/log.h"

namespace velmara::test_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogEntry> entries() {
    // base_sink takes this mutex around sink_it_, so a copy made here cannot meet a half-added
    // entry.
    std::lock_guard lock(mutex_);
    return entries_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and payload, so both are copied.
    entries_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogEntry> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logging::set_sinks({sink_});
}

LogCapture::~LogCapture() {
  logging::set_sinks({});
}

std::vector<LogEntry> LogCapture::entries() const {
  return sink_->entries();
}

}  // namespace velmara::test_support

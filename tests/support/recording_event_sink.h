// An event sink that keeps every event it is given, for tests that check what reached the page.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/event_sink.h"

namespace velmara::test_support {

struct RecordedEvent {
  std::string event;
  Json payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<RecordedEvent> events() const;
  // Only the events with this name, in order.
  std::vector<Json> payloads(std::string_view event) const;
  // The status lines among them: "{stage} {progress} {message}" each.
  std::vector<std::string> status_lines(std::string_view event) const;
  void clear();
  // Called after each event is recorded, outside the sink's own lock.
  std::function<void(const RecordedEvent&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velmara::test_support

/*
 * Records emitted events under a mutex, so that one thread can emit while another reads, and hands
 * out copies.
 */
#include "support/recording_event_sink.h"

namespace velmara::test_support {

void RecordingEventSink::emit(std::string_view event, const Json& payload) {
  RecordedEvent recorded{std::string(event), payload};
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
  }
  // Runs after the lock is released, so the callback may call events() or clear() without a
  // deadlock.
  if (on_emit) on_emit(recorded);
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> RecordingEventSink::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> found;
  for (const auto& recorded : events_) {
    if (recorded.event == event) found.push_back(recorded.payload);
  }
  return found;
}

std::vector<std::string> RecordingEventSink::status_lines(std::string_view event) const {
  std::vector<std::string> lines;
  // payloads() takes the mutex itself, so it must not be held here. Each payload needs a text
  // stage, a numeric progress and a text message.
  for (const Json& payload : payloads(event))
    lines.push_back(payload["stage"].get<std::string>() + " " + std::to_string(payload["progress"].get<int>()) +
                    " " + payload["message"].get<std::string>());
  return lines;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace velmara::test_support

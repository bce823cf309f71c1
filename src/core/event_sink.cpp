/*
 * Funnels a batch through the single form, which parses each payload; malformed text throws,
 * leaving later events unsent.
 */
#include "core/event_sink.h"

#include <nlohmann/json.hpp>

namespace velmara::core {

void EventSink::emit_written(std::string_view event, std::string_view payload) {
  emit(event, Json::parse(payload));
}

void EventSink::emit_written_all(std::span<const WrittenEvent> events) {
  for (const WrittenEvent& e : events) emit_written(e.event, e.payload);
}

}  // namespace velmara::core

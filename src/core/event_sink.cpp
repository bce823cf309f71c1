#include "core/event_sink.h"

#include <nlohmann/json.hpp>

namespace velmara::core {

void EventSink::emit_written(std::string_view event, std::string_view payload) {
  emit(event, Json::parse(payload));
}

}  // namespace velmara::core

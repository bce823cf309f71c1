// Where back-end events go. The shell plugs in the page's WebSocket channel; tests plug in a
// recording sink. A sink never reports failure: an event that cannot be delivered is dropped.
#pragma once

#include <string_view>

#include "core/json.h"

namespace velmara::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` (for example "search-status") with `payload` to every page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace velmara::core

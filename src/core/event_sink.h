// Where back-end events go. The shell plugs in the page's WebSocket channel; tests plug in a
// recording sink. A sink never reports failure: an event that cannot be delivered is dropped.
#pragma once

#include <span>
#include <string_view>

#include "core/json.h"

namespace velmara::core {

// An event whose payload is already written as JSON text.
struct WrittenEvent {
  std::string_view event;
  std::string_view payload;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` (for example "search-status") with `payload` to every page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same with the payload already written as JSON text, byte for byte as the page would
  // receive the value: loops that send an event per item build no tree per event. A sink that
  // keeps values rather than text reads the text back (what this default does).
  virtual void emit_written(std::string_view event, std::string_view payload);
  // Several written events, in order, as one call: a sink that passes them on in one piece (the
  // page's socket) saves the cost of a call per event. The default sends each through emit_written.
  virtual void emit_written_all(std::span<const WrittenEvent> events);
};

}  // namespace velmara::core

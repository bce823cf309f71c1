// An event sink that drops every event, for the runs whose progress nobody reads.
#pragma once

#include <string_view>

#include "core/event_sink.h"

namespace velmara::bench {

class NullSink final : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace velmara::bench

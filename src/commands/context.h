// What a command body reaches besides its arguments: the event emitter to every page, the
// runtime and the blocking pool. Built once at start-up; lives as long as the router.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include "app/json.h"

namespace velmara::commands {

// Sends one event to every page; a failure to send is not reported.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;

struct CommandContext {
  EmitEvent emit;
  boost::asio::any_io_executor runtime;
  // File copies, zipping, waits on outside programs: work that must not hold a runtime thread.
  boost::asio::any_io_executor blocking;
};

}  // namespace velmara::commands

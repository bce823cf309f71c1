// What the assistant server reaches of the running application (its "application handle"): the
// runtime its tasks run on, the blocking pool, the shared application state, the events to every
// window, the event to one window by its label, the main window and the exit, and the tool layer. Built once
// by the desktop start-up; tests and benchmarks plug in their own tool layer. Shared read-only by every task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/app_state.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp/message.h"

namespace velmara::mcp {

struct McpApp {
  boost::asio::any_io_executor runtime;
  // Database reads and re-rankings of the library tools; they never hold a runtime thread.
  boost::asio::any_io_executor blocking;
  // The open source and the stored LastSearch; null where no application runs behind the server.
  std::shared_ptr<commands::SharedAppState> state;
  // Every window; null sends nothing.
  core::EventSink* events = nullptr;
  // One window by label; fails with the shell's text when no such window is connected.
  std::function<Result<void>(std::string_view window, std::string_view event, const Json& payload)> emit_to;
  // Un-minimizes, shows and focuses the main window; null where there is none (no WebKitGTK
  // window). Returns at once: the window toolkit carries it out in its own time.
  std::function<void()> present_main_window;
  // The shell's exit: ends the process with the code. Null where no application runs.
  std::function<void(int code)> exit;
  // call_tool unless replaced.
  std::function<boost::asio::awaitable<ToolOutcome>(const McpApp&, std::string name, McpJson arguments)>
      tools;
};

}  // namespace velmara::mcp

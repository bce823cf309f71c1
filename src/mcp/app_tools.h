// The app-control tools' seam: their definitions for tools/list and `call_app_tool`, which
// answers a call of one of its own tools or says the name is not its own. Most tools are carried
// out by the page through one window round trip; `open_database` is checked here first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/gui_request.h"
#include "mcp/message.h"

namespace velmara::mcp {

struct McpApp;

// The twenty-two app-control definitions, in their order; built anew on every call.
McpJson app_tool_definitions();

// None when `name` is not an app-control tool (names compare byte for byte).
boost::asio::awaitable<std::optional<ToolOutcome>> call_app_tool(const McpApp& app, const std::string& name,
                                                                 const McpJson& arguments);

// The page request of a tool the page carries out: its kind, the arguments as received or {},
// and its time-out. None for a tool done in the back end and for every other name.
std::optional<McpGuiRequest> page_request(const McpApp& app, std::string_view name, const McpJson& arguments);

// The page's outcome as the tool's: the four long-running tools answer "still running" instead
// of the time-out text; every other outcome passes unchanged.
ToolOutcome page_outcome(std::string_view name, GuiReply outcome);

}  // namespace velmara::mcp

// The app-control tools' seam: their definitions for tools/list and `call_app_tool`, which
// answers a call of one of its own tools or says the name is not its own. The app-control tool
// set is not part of this build yet: the list is empty and no name is its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "mcp/message.h"

namespace velmara::mcp {

struct McpApp;

McpJson app_tool_definitions();

// None when `name` is not an app-control tool.
boost::asio::awaitable<std::optional<ToolOutcome>> call_app_tool(const McpApp& app, const std::string& name,
                                                                 const McpJson& arguments);

}  // namespace velmara::mcp

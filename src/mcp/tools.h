// The library tools' seam: their definitions for tools/list and `call_tool`, the one entry
// through which every tools/call reaches a tool in the application. The app-control tools are
// offered each call first. The library tool set itself is not part of this build yet: the list
// is empty and every name other than an app-control tool's is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "mcp/message.h"

namespace velmara::mcp {

struct McpApp;

// The library tool definitions, in their order.
McpJson library_tool_definitions();

// The app-control tools first; then a library tool of that exact name; else "No tool named {}".
boost::asio::awaitable<ToolOutcome> call_tool(const McpApp& app, std::string name, McpJson arguments);

}  // namespace velmara::mcp

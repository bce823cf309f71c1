// The library tools' seam: their definitions for tools/list and `call_tool`, the one entry
// through which every tools/call reaches a tool in the application. The app-control tools are
// offered each call first; a name neither set knows is refused with "No tool named {}".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "mcp/library_tool_definitions.h"
#include "mcp/message.h"

namespace velmara::mcp {

struct McpApp;

// The app-control tools first; then a library tool of that exact name; else "No tool named {}".
boost::asio::awaitable<ToolOutcome> call_tool(const McpApp& app, std::string name, McpJson arguments);

// get_settings: the page's settings with the open database's columns and the last search.
boost::asio::awaitable<ToolOutcome> get_settings(const McpApp& app);

}  // namespace velmara::mcp

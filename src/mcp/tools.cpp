// call_tool: app-control tools, then library tools, then the refusal.
#include "mcp/tools.h"

#include <fmt/format.h>

#include "mcp/app_tools.h"

namespace velmara::mcp {

McpJson library_tool_definitions() {
  return McpJson::array();
}

boost::asio::awaitable<ToolOutcome> call_tool(const McpApp& app, std::string name, McpJson arguments) {
  std::optional<ToolOutcome> answered = co_await call_app_tool(app, name, arguments);
  if (answered) co_return std::move(*answered);
  co_return tl::unexpected(fmt::format("No tool named {}", name));
}

}  // namespace velmara::mcp

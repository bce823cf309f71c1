// call_app_tool over the (still empty) app-control tool set.
#include "mcp/app_tools.h"

namespace velmara::mcp {

McpJson app_tool_definitions() {
  return McpJson::array();
}

boost::asio::awaitable<std::optional<ToolOutcome>> call_app_tool(const McpApp&, const std::string&,
                                                                 const McpJson&) {
  co_return std::nullopt;
}

}  // namespace velmara::mcp

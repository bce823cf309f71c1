// Parse, tell requests from notifications, the fixed methods, then the tool layer.
#include "mcp/line_handler.h"

#include "logging/log.h"
#include "mcp/tools.h"

namespace velmara::mcp {

boost::asio::awaitable<void> handle_mcp_line(std::shared_ptr<const McpApp> app, std::string line,
                                             ReplySender reply) {
  auto parsed = parse_mcp_line(line);
  if (!parsed) {
    reply->send(parse_error_message(parsed.error()));
    co_return;
  }
  auto request = read_request(*parsed);
  if (!request) co_return;
  if (auto answer = dispatch_mcp_method(request->id, request->method, request->params)) {
    reply->send(*answer);
    co_return;
  }
  if (request->method != "tools/call") {
    reply->send(method_not_found_message(request->id, request->method));
    co_return;
  }
  std::string name = tool_call_name(request->params);
  McpJson arguments = tool_call_arguments(request->params);
  logging::logger("velmara_lib::mcp").info("MCP: {}", name);
  // One co_await per statement: GCC 12 mis-destroys the temporaries of a co_await inside ?:.
  ToolOutcome outcome;
  if (app->tools)
    outcome = co_await app->tools(*app, std::move(name), std::move(arguments));
  else
    outcome = co_await call_tool(*app, std::move(name), std::move(arguments));
  reply->send(tool_result_message(request->id, outcome));
}

}  // namespace velmara::mcp

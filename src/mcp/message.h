// The JSON-RPC message layer of the assistant server: reading one received line, the six fixed
// methods, and the result, error and tool-result answers. MCP messages are sorted maps (nlohmann's
// `json`, members in byte order of their keys), unlike the ordered `Json` of commands and pages;
// tool and page answers are converted once, here. Plain functions without shared state, used by
// the link server in the application and by the stdio bridge alike. Nothing here logs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velmara::mcp {

using McpJson = nlohmann::json;

// What a tool (or the page, for a window request) gives back: a value, or an error text.
using ToolOutcome = tl::expected<McpJson, std::string>;

// Bounds on received bytes: the token line of the link, every other line of the link, the
// bridge's standard input and its link, and the nesting of one message (copying and writing a
// value recurse).
inline constexpr std::size_t kMaxTokenLineBytes = 128;
inline constexpr std::size_t kMaxLineBytes = 64ull * 1024 * 1024;
inline constexpr int kMaxNesting = 256;

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The line as one JSON text (white space around it allowed); the error is the reader's
// description, which follows "Parse error: ".
tl::expected<McpJson, std::string> parse_mcp_line(std::string_view line);

// Deepest nesting of arrays and objects in JSON text, counted without parsing (strings skipped).
int json_nesting_depth(std::string_view text);

// Compact JSON; text that is not valid UTF-8 is written with U+FFFD in its place.
std::string dump_compact(const McpJson& value);

// A request as the message layer reads it; none for a notification, a batch or a bare value.
struct McpRequest {
  McpJson id;
  std::string method;  // empty when absent or not text
  McpJson params;      // an empty object when absent
};
std::optional<McpRequest> read_request(const McpJson& message);

// `params.name` when it is text, else empty; `params.arguments`, else an empty object.
std::string tool_call_name(const McpJson& params);
McpJson tool_call_arguments(const McpJson& params);

McpJson jsonrpc_result(const McpJson& id, McpJson result);
McpJson jsonrpc_error(const McpJson& id, int code, std::string_view message);
McpJson parse_error_message(std::string_view description);
McpJson method_not_found_message(const McpJson& id, std::string_view method);
// A success as pretty JSON text with isError false; a failure's text with isError true.
McpJson tool_result_message(const McpJson& id, const ToolOutcome& outcome);

// The answer to ping, initialize, tools/list, prompts/list, prompts/get or resources/list;
// none for any other method ("tools/call" included).
std::optional<McpJson> dispatch_mcp_method(const McpJson& id, std::string_view method, const McpJson& params);

std::string_view server_instructions();
std::string_view build_keep_order_prompt_text();

}  // namespace velmara::mcp

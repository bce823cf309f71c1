// The link server: the application's end of the assistant link. A TCP listener on 127.0.0.1 whose
// port and a token made new at every start are published in the endpoint file; a client sends the
// token as its first line and then one JSON-RPC message per line, each handled by a task of its
// own (handle_mcp_line) and answered through the connection's one writer. The server keeps the
// count of authenticated connections and announces it to every window as "mcp-connections".
//
// Server:     binding -> listening (endpoint written, "MCP: listening on ...") -> ended (a failure
//             of its start or of the listening socket; open connections go on).
// Connection: waiting for the token -> refused ("wrong secret"; "no secret in time" past the token
//             deadline; "too many connections wait for their secret" when it was the oldest of a
//             full waiting group and a new one came), or -> counted -> draining (end of input: the
//             writer finishes every answer) -> closed; or counted -> failed (read error, invalid
//             UTF-8). The count goes down exactly once for every connection that went up.
// Waiting and authenticated connections are capped apart, so no local process without the token
// can use up the descriptors or keep an assistant out.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "mcp/mcp_app.h"

namespace velmara::mcp {

// Connections that sent the right token and have not ended.
inline std::atomic<std::uint64_t> mcp_connection_count{0};

struct McpServerOptions {
  std::filesystem::path endpoint_path;  // mcp_endpoint_path() in the application
  std::size_t line_limit = kMaxLineBytes;
  // Called once the endpoint file is written, with the port.
  std::function<void(std::uint16_t port)> listening{};
  // A connection sends its token line within this time or is closed.
  std::chrono::milliseconds token_deadline{5000};
  // Connections waiting for their token line; when full, the oldest is closed for a new one.
  std::size_t max_waiting = 64;
  // Authenticated connections; one past them is refused ("too many assistant connections").
  std::size_t max_authenticated = 64;
};

// Runs on `app->runtime` for the life of the process, or until it fails (logged).
boost::asio::awaitable<void> run_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options);

// Starts run_mcp_server as a task nobody awaits.
void start_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options);

// "mcp-connections" with the count as a bare number, to every window.
void emit_mcp_connections(const McpApp& app, std::uint64_t count);

}  // namespace velmara::mcp

// The link server: the application's end of the assistant link. A TCP listener on 127.0.0.1 whose
// port and a token made new at every start are published in the endpoint file; a client sends the
// token as its first line and then one JSON-RPC message per line, each handled by a task of its
// own (handle_mcp_line) and answered through the connection's one writer. The server keeps the
// count of authenticated connections and announces it to every window as "mcp-connections".
//
// Server:     binding -> listening (endpoint written, "MCP: listening on ...") -> ended (a failure
//             of its start or of the listening socket; open connections go on).
// Connection: waiting for the token -> refused ("wrong secret"), or -> counted -> draining (end of
//             input: the writer finishes every answer) -> closed; or counted -> failed (read error,
//             invalid UTF-8). The count goes down exactly once for every connection that went up.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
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
};

// Runs on `app->runtime` for the life of the process, or until it fails (logged).
boost::asio::awaitable<void> run_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options);

// Starts run_mcp_server as a task nobody awaits.
void start_mcp_server(std::shared_ptr<const McpApp> app, McpServerOptions options);

// "mcp-connections" with the count as a bare number, to every window.
void emit_mcp_connections(const McpApp& app, std::uint64_t count);

}  // namespace velmara::mcp

// The tools that act on the running application itself: cancel_search stops the running search
// and a running 1.x clean-up, open_app brings the main window forward, quit_app ends the process
// once the page agrees. None reads its arguments. quit_app refuses on its own, before asking the
// page, while a search, Process Records, Replace Metadata or a saved-data transfer runs, so a page
// reloaded mid-run cannot let the application quit under it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::mcp {

inline constexpr std::string_view kQuitRefused =
    "A search or processing is running: wait for it to finish (or cancel the search) before quitting";

// How long the quit task waits before it asks the shell to exit, so the answer leaves first.
inline constexpr std::chrono::milliseconds kQuitDelay{300};

// Sets the 1.x clean-up's cancel flag at once, then, under AppState, the open source's flag.
boost::asio::awaitable<ToolOutcome> cancel_search(const McpApp& app);

// Un-minimizes, shows and focuses the main window when there is one.
McpJson open_app(const McpApp& app);

// The page first; once it agrees, exit code 0 after kQuitDelay, in a task nobody waits for.
boost::asio::awaitable<ToolOutcome> quit_app(const McpApp& app);

}  // namespace velmara::mcp

// The window round trip: a tool asks the main page through the event "mcp-request" {id, kind,
// payload} and waits for the page's `mcp_reply`. Requests wait for the page to report that it
// listens (`mcp_window_ready`, the process-wide window_ready flag), take ids from 1, and keep a
// reply slot in the process-wide pending table from just before the event is sent until the
// request ends. A reply for an id nobody waits for is dropped. No failure is logged here.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::commands {
class CommandTable;
}

namespace velmara::mcp {

inline constexpr std::string_view kWindowNotReady =
    "Velmara's window isn't ready yet. Try again in a moment.";
inline constexpr std::string_view kWindowDidNotAnswer = "Velmara's window didn't answer";
inline constexpr std::string_view kWindowAnswerLate = "Velmara's window didn't answer in time";

// The label of the window the requests go to.
inline constexpr std::string_view kMainWindow = "main";

struct McpGuiRequest {
  std::string kind;
  McpJson payload;
  std::chrono::nanoseconds timeout;  // counted from the moment the event is sent
  const McpApp* app = nullptr;
};

// The page's value or error text; or one of the three texts above, or the shell's text when the
// event could not be sent. A request whose time ran out says so by `late`, never by its text: the
// page may answer with any words.
struct GuiReply : ToolOutcome {
  using ToolOutcome::ToolOutcome;
  GuiReply(ToolOutcome outcome) : ToolOutcome(std::move(outcome)) {}
  bool late = false;
};

// What a request whose time ran out gives: kWindowAnswerLate, marked late.
GuiReply late_gui_reply();

boost::asio::awaitable<GuiReply> mcp_gui_request(McpGuiRequest request);

// The delivery step of mcp_reply: true when a request was waiting for `id`.
bool deliver_gui_reply(std::uint64_t id, GuiReply reply);

// The id the next request takes.
std::uint64_t next_gui_request_id();

// mcp_reply {id, result, error}. It runs beside the serial queue of synchronous commands, so a
// slow synchronous command never holds an answer past its request's time-out.
void register_window_round_trip_commands(commands::CommandTable& table);

}  // namespace velmara::mcp

// handle_mcp_line: one received line of a link connection to at most one answer, sent through the
// connection's reply sender. Runs as a task of its own per line; a tools/call lasts as long as
// its tool, and its answer is dropped when the connection has gone meanwhile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::mcp {

// The sending end of one connection's unbounded channel of messages. Copies share the channel,
// which closes once the last copy is gone; sending on a closed channel drops the message.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void send(const McpJson& message) = 0;
};
using ReplySender = std::shared_ptr<MessageSink>;

boost::asio::awaitable<void> handle_mcp_line(std::shared_ptr<const McpApp> app, std::string line,
                                             ReplySender reply);

}  // namespace velmara::mcp

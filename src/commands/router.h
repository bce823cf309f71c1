// The command router: one table of named commands, looked up by exact name. Synchronous
// commands run one at a time, in arrival order, on the serial executor (one that waits for an
// answer from elsewhere hands that wait to the blocking pool); asynchronous ones run as
// coroutines on the runtime and reply when they finish. Every invocation gets exactly one reply.
// The router knows no transport: the shell hands it a name, a payload and a reply slot. A reply
// is a value or JSON text the body has written; text passes through unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "commands/context.h"
#include "core/json.h"
#include "core/reply.h"
#include "core/result.h"

namespace velmara::commands {

class Args;

using SyncBody = std::function<Result<Json>(const Args&, CommandContext&)>;
// A synchronous command whose answer comes from elsewhere: the body runs in order on the serial
// executor and hands back the wait for its answer, which runs on the blocking pool, so the
// commands after it do not wait behind it.
using AnswerWait = std::function<Result<Json>()>;
using QueuedBody = std::function<Result<AnswerWait>(const Args&, CommandContext&)>;
using AsyncBody = std::function<boost::asio::awaitable<Result<Json>>(const Args&, CommandContext&)>;
// A body that may answer with text it has written (core::Reply::written).
using AsyncReplyBody =
    std::function<boost::asio::awaitable<Result<core::Reply>>(const Args&, CommandContext&)>;

enum class CommandKind { Sync, Async };

struct Command {
  std::string name;
  CommandKind kind;
  SyncBody sync_body;
  QueuedBody queued_body;  // set instead of sync_body
  AsyncBody async_body;
  AsyncReplyBody async_reply_body;  // set instead of async_body
};

// Built once at start-up by the command groups; fixed afterwards.
class CommandTable {
 public:
  // A name registered twice is a programming error and aborts.
  void add_sync(std::string name, SyncBody body);
  void add_sync(std::string name, QueuedBody body);
  void add_async(std::string name, AsyncBody body);
  void add_async(std::string name, AsyncReplyBody body);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  void add(Command command);
  std::unordered_map<std::string, Command> commands_;
};

// A payload is JSON, or nullopt for a raw-bytes payload.
struct Invocation {
  std::string name;
  std::optional<Json> payload;
};

using ReplySlot = std::function<void(Result<core::Reply>)>;

class Router {
 public:
  Router(std::shared_ptr<const CommandTable> table, std::shared_ptr<CommandContext> context,
         boost::asio::any_io_executor serial, boost::asio::any_io_executor runtime);

  // False, having done nothing else, when the name is not in the table (the caller rejects the
  // call with not_found_text). Otherwise the reply comes later, on the serial executor's thread
  // for a synchronous command or on a runtime thread for an asynchronous one.
  bool invoke(Invocation invocation, ReplySlot reply) const;

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<CommandContext> context_;
  boost::asio::any_io_executor serial_;
  boost::asio::any_io_executor runtime_;
};

std::string not_found_text(std::string_view name);

}  // namespace velmara::commands

// Dispatch: exact-name lookup, then the body on the serial executor or as a runtime coroutine.
// Arguments of asynchronous commands are read inside their task, off the caller's thread.
#include "commands/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands/args.h"

namespace velmara::commands {

namespace asio = boost::asio;

void CommandTable::add(Command command) {
  // Copied first because `command` is moved into the map below, while the key and the abort
  // message still need the name.
  std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
}

void CommandTable::add_sync(std::string name, SyncBody body) {
  add(Command{std::move(name), CommandKind::Sync, std::move(body), nullptr, nullptr, nullptr});
}

// With `sync_body` left null, `queued_body` is the slot that tells invoke to expect a wait instead
// of an answer.
void CommandTable::add_sync(std::string name, QueuedBody body) {
  add(Command{std::move(name), CommandKind::Sync, nullptr, std::move(body), nullptr, nullptr});
}

void CommandTable::add_async(std::string name, AsyncBody body) {
  add(Command{std::move(name), CommandKind::Async, nullptr, nullptr, std::move(body), nullptr});
}

// Fills just `async_reply_body`, which run_async tests before it falls back to `async_body`.
void CommandTable::add_async(std::string name, AsyncReplyBody body) {
  add(Command{std::move(name), CommandKind::Async, nullptr, nullptr, nullptr, std::move(body)});
}

// Map entries keep their address when the table grows, so the pointer holds for as long as the
// table does; invoke's tasks carry it.
const Command* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(std::string(name));
  return found == commands_.end() ? nullptr : &found->second;
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Router::Router(std::shared_ptr<const CommandTable> table, std::shared_ptr<CommandContext> context,
               asio::any_io_executor serial, asio::any_io_executor runtime)
    : table_(std::move(table)),
      context_(std::move(context)),
      serial_(std::move(serial)),
      runtime_(std::move(runtime)) {}

namespace {

// Empties `invocation`, so call it once and take the name from `args.command()` afterwards.
Args make_args(Invocation& invocation) {
  if (!invocation.payload) return Args::bytes_payload(std::move(invocation.name));
  return Args(std::move(invocation.name), std::move(*invocation.payload));
}

// A body that throws is our bug; the page still gets one reply instead of a hung call.
tl::unexpected<Error> internal_error(std::string_view command, const char* what) {
  return fail("command {} failed: {}", command, what);
}

// Lifts a plain JSON result into the reply type, so each kind of body ends in the same reply call.
Result<core::Reply> as_reply(Result<Json> result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return core::Reply(std::move(*result));
}

// Parameters by value: they live in the coroutine frame until the reply is sent.
asio::awaitable<void> run_async(const Command* command, std::shared_ptr<CommandContext> context,
                                Invocation invocation, ReplySlot reply) {
  // Bodies take this by reference and may suspend, so it has to live in the coroutine frame.
  Args args = make_args(invocation);
  Result<core::Reply> result;
  try {
    if (command->async_reply_body) {
      result = co_await command->async_reply_body(args, *context);
    } else {
      result = as_reply(co_await command->async_body(args, *context));
    }
  } catch (const std::exception& error) {
    result = internal_error(args.command(), error.what());
  }
  // Outside the try, so an exception thrown by the reply slot itself is not turned into a second
  // reply.
  reply(std::move(result));
}

}  // namespace

bool Router::invoke(Invocation invocation, ReplySlot reply) const {
  const Command* command = table_->find(invocation.name);
  if (command == nullptr) return false;
  if (command->kind == CommandKind::Sync) {
    // The task captures the command pointer and its own copies of the context and runtime
    // executor, not `this`. It is mutable because the invocation and reply are moved out of it.
    asio::post(serial_, [command, context = context_, runtime = runtime_, invocation = std::move(invocation),
                         reply = std::move(reply)]() mutable {
      Args args = make_args(invocation);
      Result<core::Reply> result;
      try {
        // Exactly one of the two synchronous slots is set, so an empty `queued_body` means
        // `sync_body` is callable.
        if (!command->queued_body) {
          result = as_reply(command->sync_body(args, *context));
        } else if (auto wait = command->queued_body(args, *context)) {
          // The wait leaves the serial executor; without a blocking pool (a bare router) it
          // takes a runtime thread.
          const asio::any_io_executor& waiter = context->blocking ? context->blocking : runtime;
          // `args` dies when the serial task returns, so the name is copied here and a wait must
          // own whatever it needs from the arguments.
          asio::post(waiter, [name = args.command(), wait = std::move(*wait), reply = std::move(reply)] {
            Result<core::Reply> answer;
            try {
              answer = as_reply(wait());
            } catch (const std::exception& error) {
              answer = internal_error(name, error.what());
            }
            // Sent from the waiter's thread, so commands queued later may reply before this one.
            reply(std::move(answer));
          });
          // `reply` has been moved into the wait; falling through would call the moved-from slot
          // below.
          return;
        } else {
          // The body failed before there was anything to wait for, so its error is answered
          // directly from the serial executor.
          result = tl::unexpected(std::move(wait.error()));
        }
      } catch (const std::exception& error) {
        result = internal_error(args.command(), error.what());
      }
      reply(std::move(result));
    });
    return true;
  }
  // Detached because nothing awaits the coroutine: its outcome leaves through the reply slot, and
  // true means only that the command was found and started.
  asio::co_spawn(runtime_, run_async(command, context_, std::move(invocation), std::move(reply)),
                 asio::detached);
  return true;
}

}  // namespace velmara::commands

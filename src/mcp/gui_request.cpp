// The pending table maps an id to the waiting request's slot: a strand, a timer on it that
// expires at the deadline, and the reply. The wait runs on the slot's strand; delivery takes the
// entry out of the table and posts the reply to that strand, where it is stored and the timer
// cancelled, so the reply and the timer are only ever touched on the strand.
#include "mcp/gui_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/args.h"
#include "commands/router.h"
#include "core/flags.h"

namespace velmara::mcp {

namespace asio = boost::asio;

namespace {

// 150 looks of 200 ms each: a request waits about 30 s for the page to report that it listens.
constexpr auto kReadyLook = std::chrono::milliseconds(200);
constexpr int kReadyLooks = 150;

// Shared by the table, the waiter and the posted delivery, so a late delivery still has a live
// slot to write to. `strand` must stay declared before `deadline`, which is built from it.
struct GuiSlot {
  explicit GuiSlot(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), deadline(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer deadline;
  std::optional<GuiReply> reply;
};

// On the slot's strand.
asio::awaitable<GuiReply> wait_for_reply(std::shared_ptr<GuiSlot> slot, std::chrono::nanoseconds timeout) {
  boost::system::error_code waited;
  // The reply may have been stored before this coroutine first ran. Its cancel then found no wait
  // to end, so waiting now would last the whole time-out.
  if (!slot->reply) {
    slot->deadline.expires_after(timeout);
    co_await slot->deadline.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
  // Looked at before the wait's own result, so a reply stored just as the timer ran out still
  // wins.
  if (slot->reply) co_return std::move(*slot->reply);
  if (waited == asio::error::operation_aborted) co_return tl::unexpected(std::string(kWindowDidNotAnswer));
  co_return late_gui_reply();
}

// The mutex guards the map only; what is inside a slot belongs to that slot's strand.
struct PendingGuiRequests {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<GuiSlot>> slots;
};

PendingGuiRequests& pending_gui_requests() {
  static PendingGuiRequests pending;
  return pending;
}

std::atomic<std::uint64_t> gui_request_counter{1};

}  // namespace

GuiReply late_gui_reply() {
  GuiReply reply{tl::unexpected(std::string(kWindowAnswerLate))};
  reply.late = true;
  return reply;
}

// Only a look: a request running at the same time may take this id first.
std::uint64_t next_gui_request_id() {
  return gui_request_counter.load();
}

asio::awaitable<GuiReply> mcp_gui_request(McpGuiRequest request) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer look(executor);
  for (int looks = 0; !core::window_ready.load() && looks < kReadyLooks; ++looks) {
    look.expires_after(kReadyLook);
    boost::system::error_code ignored;
    co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The loop ends on the flag or after its last look, so the flag is read again to tell which. A
  // request that gives up here has taken no id.
  if (!core::window_ready.load()) co_return tl::unexpected(std::string(kWindowNotReady));

  std::uint64_t id = gui_request_counter.fetch_add(1);
  auto slot = std::make_shared<GuiSlot>(executor);
  auto& pending = pending_gui_requests();
  {
    // The slot must be in the table before the event goes out, or a quick reply would find no
    // entry and be dropped.
    std::lock_guard lock(pending.mutex);
    pending.slots.emplace(id, slot);
  }
  Json event{{"id", id}, {"kind", request.kind}, {"payload", Json(request.payload)}};
  Result<void> sent = request.app != nullptr && request.app->emit_to
                          ? request.app->emit_to(kMainWindow, "mcp-request", event)
                          : fail("No {} window is connected", kMainWindow);
  if (!sent) {
    std::lock_guard lock(pending.mutex);
    pending.slots.erase(id);
    co_return tl::unexpected(sent.error().message);
  }
  GuiReply reply =
      co_await asio::co_spawn(slot->strand, wait_for_reply(slot, request.timeout), asio::use_awaitable);
  {
    std::lock_guard lock(pending.mutex);
    // After a delivery the entry is already gone and this does nothing; after a time-out it makes
    // a later reply find nobody waiting.
    pending.slots.erase(id);
  }
  co_return reply;
}

bool deliver_gui_reply(std::uint64_t id, GuiReply reply) {
  auto& pending = pending_gui_requests();
  std::lock_guard lock(pending.mutex);
  auto found = pending.slots.find(id);
  // Also the answer to a second reply for the same id, since the first takes the entry out. True
  // means only that the entry was there: the time may still run out before the posted step runs.
  if (found == pending.slots.end()) return false;
  std::shared_ptr<GuiSlot> slot = std::move(found->second);
  pending.slots.erase(found);
  // post never runs the handler inside this call, so the table's lock is not held while the slot
  // is written.
  asio::post(slot->strand, [slot, reply = std::move(reply)]() mutable {
    slot->reply = std::move(reply);
    slot->deadline.cancel();
  });
  return true;
}

void register_window_round_trip_commands(commands::CommandTable& table) {
  table.add_async("mcp_reply",
                  [](const commands::Args& args, commands::CommandContext&) -> asio::awaitable<Result<Json>> {
                    auto id = args.required<std::uint64_t>("id");
                    if (!id) co_return tl::unexpected(id.error());
                    auto error = args.optional<std::string>("error");
                    if (!error) co_return tl::unexpected(error.error());
                    auto result = args.optional<Json>("result");
                    if (!result) co_return tl::unexpected(result.error());
                    // An error text wins over a result, and with neither the waiter gets a JSON
                    // null. The page gets the same empty answer whether or not a request was
                    // waiting.
                    if (*error)
                      deliver_gui_reply(*id, tl::unexpected(std::move(**error)));
                    else
                      deliver_gui_reply(*id, *result ? McpJson(**result) : McpJson());
                    co_return Json();
                  });
}

}  // namespace velmara::mcp

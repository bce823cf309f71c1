// The maintenance loop: a pass of incremental_vacuum steps with short pauses, then a checkpoint.
#include "store/maintenance.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "store/store_log.h"

namespace velmara::store {

namespace asio = boost::asio;

namespace {

// Gives unused database pages back in small steps from a coroutine. The loop waits, then awaits
// one pass; the pass repeats vacuum_step until it returns none, pausing between steps so that
// other work on the executor and the database gets its turn. A step looks up the running flags and
// the pool afresh, so a search, a transfer or a closed store ends the pass at the next step.
constexpr auto kPassPause = std::chrono::seconds(20);
constexpr auto kStepPause = std::chrono::milliseconds(20);
constexpr std::int64_t kPagesPerStep = 1024;

// A failed acquire, a failed query and a missing value all read as none, which makes vacuum_step
// end the pass.
std::optional<std::int64_t> read_int(const PoolHandle& pool, const char* sql) {
  auto connection = pool->acquire();
  if (!connection) return std::nullopt;
  auto value = (*connection)->query_int(sql);
  if (!value || !value->has_value()) return std::nullopt;
  return **value;
}

bool execute(const PoolHandle& pool, const std::string& sql) {
  auto connection = pool->acquire();
  if (!connection) return false;
  auto stmt = (*connection)->prepare(sql);
  // incremental_vacuum frees its pages as it is stepped, so the statement has to run to its end.
  return stmt && stmt->run();
}

// One vacuum step; the number of pages it counted, or none to end the pass.
std::optional<std::int64_t> vacuum_step(const StoreContext& context) {
  if (context.search_running.load() || context.transfer_running.load()) return std::nullopt;
  PoolHandle pool = context.state.pool();
  if (!pool) return std::nullopt;
  auto mode = read_int(pool, "PRAGMA auto_vacuum");
  // Mode 2 is incremental. In other modes incremental_vacuum frees nothing, so the free list would
  // never empty and the pass would not end.
  if (!mode || *mode != 2) return std::nullopt;
  auto free_pages = read_int(pool, "PRAGMA freelist_count");
  if (!free_pages || *free_pages == 0) return std::nullopt;
  if (!execute(pool, fmt::format("PRAGMA incremental_vacuum({})", kPagesPerStep))) return std::nullopt;
  // The count comes from the free list before the step: 2500 free pages count as 1024, 1024 and
  // 452 if nothing else changes them, and the fourth step finds 0 and ends the pass.
  return std::min(*free_pages, kPagesPerStep);
}

asio::awaitable<void> maintenance_loop(const StoreContext& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait starts after the previous pass has finished, so passes of this loop never overlap.
    timer.expires_after(kPassPause);
    co_await timer.async_wait(asio::use_awaitable);
    co_await saved_data_maintenance_pass(context);
  }
}

}  // namespace

asio::awaitable<std::int64_t> saved_data_maintenance_pass(const StoreContext& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t total = 0;
  while (auto pages = vacuum_step(context)) {
    total += *pages;
    timer.expires_after(kStepPause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (total > 0) {
    // The pool is asked for again because the store may have closed during a pause; the checkpoint
    // is then left out.
    if (PoolHandle pool = context.state.pool()) execute(pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    store_log().info("Saved audio data: gave back {} unused pages", total);
  }
  co_return total;
}

void start_saved_data_maintenance(const asio::any_io_executor& executor, const StoreContext& context) {
  asio::co_spawn(executor, maintenance_loop(context), asio::detached);
}

}  // namespace velmara::store

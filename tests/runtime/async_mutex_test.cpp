/*
 * Coroutines and the test's own thread compete for one lock, to check that it is granted in
 * arrival order, that a suspended waiter leaves its runtime thread free, and that no two holders
 * overlap. A lock is held as long as the returned guard lives, so a coroutine releases it when its
 * body ends. The shared state is captured by reference, so each test drains its runtime before
 * reading the results.
 */
#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace velmara::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context runtime;
  AsyncLocked<std::vector<int>> order;
  auto first = order.lock_blocking();  // everyone below queues behind this holder
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        runtime,
        [&, i]() -> asio::awaitable<void> {
          auto held = co_await order.lock();
          held->push_back(i);
        },
        asio::detached);
  }
  runtime.poll();  // each coroutine starts in spawn order and parks in the queue
  EXPECT_FALSE(order.try_lock().has_value()) << "try_lock must not overtake queued waiters";
  { auto released = std::move(first); }
  // The holder is gone by now, so the lock passes down the queue: a coroutine appends its index,
  // its guard dies as it finishes, and the next one in line resumes.
  runtime.run();
  EXPECT_EQ(*order.lock_blocking(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, WaitingDoesNotOccupyRuntimeThreads) {
  // One runtime thread: if a waiting coroutine blocked it, the holder could never release.
  asio::io_context runtime;
  AsyncMutex mutex;
  std::vector<std::string> log;
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        log.push_back("holder in");
        // The lock stays held across this suspension, which gives the second coroutine the only
        // thread and makes it ask for a lock that is taken.
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        log.push_back("holder out");
      },
      asio::detached);
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        log.push_back("waiter in");
      },
      asio::detached);
  runtime.run();
  EXPECT_EQ(log, (std::vector<std::string>{"holder in", "holder out", "waiter in"}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ManyContendersKeepMutualExclusion) {
  asio::thread_pool runtime(4);
  AsyncLocked<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          auto held = co_await counter.lock();
          // fetch_add returns the count before the addition, so anything but 0 means another
          // holder has not yet reached fetch_sub.
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++*held;
          inside.fetch_sub(1);
        },
        asio::detached);
  }
  // The test's thread contends through the blocking call while the pool works: 200 + 50 gives the
  // 250 below.
  for (int i = 0; i < 50; ++i) ++*counter.lock_blocking();
  runtime.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(*counter.lock_blocking(), 250);
}

}  // namespace
}  // namespace velmara::runtime

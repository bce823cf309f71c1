// The cancel watcher's queue: results in send order, the close after the last one, and a cancel
// seen while nothing arrives.
#include "runtime/cancel_watcher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmara::runtime {
namespace {

using Queue = WatchedQueue<int>;

TEST(CancelWatcherTest, ResultsInSendOrderThenTheClose) {
  Queue queue;
  std::atomic<bool> cancelled{false};
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) queue.send(i);
    queue.close();
  });
  std::vector<int> got;
  std::optional<int> item;
  while (queue.next(cancelled, item) == Queue::Event::Item) got.push_back(*item);
  sender.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(queue.next(cancelled, item), Queue::Event::Closed);
}

TEST(CancelWatcherTest, QueuedResultsComeBeforeTheCancelAndAWaitEndsOnTheFlag) {
  Queue queue;
  std::atomic<bool> cancelled{true};
  queue.send(7);
  std::optional<int> item;
  ASSERT_EQ(queue.next(cancelled, item), Queue::Event::Item);
  EXPECT_EQ(*item, 7);
  EXPECT_EQ(queue.next(cancelled, item), Queue::Event::Cancelled);

  // Nothing arrives and nothing closes: only the flag ends the wait.
  Queue silent;
  cancelled = false;
  std::thread canceller([&] { cancelled = true; });
  EXPECT_EQ(silent.next(cancelled, item), Queue::Event::Cancelled);
  canceller.join();
}

}  // namespace
}  // namespace velmara::runtime

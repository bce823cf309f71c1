// The cancel watcher: the one way a long wait of a search notices a cancel request. Results
// travel from worker threads to one consumer through an unbounded queue in the order they were
// sent; the consumer's wait tests the cancel flag at once and then every 100 ms, so a cancel is
// seen within about 100 ms even while no result arrives. A result already queued is handed out
// before a cancel is reported, so nothing that was finished is lost to the race.
//
//   waiting -> Item (a result)   -> waiting
//           -> Cancelled (flag)  -> the consumer stops; senders find the flag and stop too
//           -> Closed (last sender done, queue empty)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velmara::runtime {

inline constexpr std::chrono::milliseconds kCancelPollPeriod{100};

template <class T>
class WatchedQueue {
 public:
  enum class Event { Item, Closed, Cancelled };

  // From any thread; never blocks for long.
  void send(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    arrived_.notify_one();
  }

  // Once every sender is done.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    arrived_.notify_all();
  }

  // Waits for the next result (stored in `item`), the close, or the flag.
  Event next(const std::atomic<bool>& cancelled, std::optional<T>& item) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
        return Event::Item;
      }
      if (cancelled.load()) return Event::Cancelled;
      if (closed_) return Event::Closed;
      arrived_.wait_for(lock, kCancelPollPeriod);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velmara::runtime

// Ownership passes from the holder to the oldest waiter inside unlock(), under the small state
// mutex, so the queue order is the order of acquisition. Waking a coroutine posts its
// continuation to its executor; the state mutex is never held while anyone is woken.
#include "runtime/async_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

namespace velmara::runtime {

namespace asio = boost::asio;

// Gives up the mutex this guard holds before taking over the other's, so assigning never leaves a
// lock held with no guard to release it. The self check matters because a self-move would
// otherwise release the lock and leave the guard empty.
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Clearing the pointer first makes a second call do nothing, so the destructor may run after an
  // explicit unlock without releasing a lock that by then belongs to someone else.
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard state(state_mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::enqueue(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard state(state_mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  // Reached only when the mutex was free, for example when its holder released it between a
  // caller's failed try_lock() and this call. The waiter has not been moved from on this path.
  waiter->wake();
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard state(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // locked_ stays true during the handover, so neither try_lock() nor enqueue() can slip in
    // before the woken waiter runs.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto held = try_lock()) co_return std::move(*held);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        using Handler = decltype(handler);
        struct CoroutineWaiter final : Waiter {
          explicit CoroutineWaiter(Handler h) : handler(std::move(h)) {}
          void wake() override {
            // The executor is read in a statement of its own because the next one moves the
            // handler away.
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
          }
          Handler handler;
        };
        enqueue(std::make_unique<CoroutineWaiter>(std::move(handler)));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  struct ThreadWaiter final : Waiter {
    void wake() override { granted.set_value(); }
    std::promise<void> granted;
  };
  auto waiter = std::make_unique<ThreadWaiter>();
  // The future has to be taken before enqueue() takes the waiter, since the thread that wakes the
  // waiter also destroys it.
  std::future<void> granted = waiter->granted.get_future();
  enqueue(std::move(waiter));
  granted.wait();
  return Guard(this);
}

}  // namespace velmara::runtime

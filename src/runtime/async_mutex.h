// A fair (first come, first served) mutex for the Boost.Asio runtime. A coroutine that waits for
// it suspends instead of blocking its thread; the holder's unlock hands the mutex straight to the
// oldest waiter, so nobody can overtake a queued waiter. Non-async code may take it blocking,
// but never from a runtime thread. `AsyncLocked<T>` keeps a value that is only reachable through
// a held guard (the shared application state is one).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmara::runtime {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlocked; movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in arrival order; resumes on the awaiting coroutine's executor.
  boost::asio::awaitable<Guard> lock();
  // Blocks the calling thread in the same queue.
  Guard lock_blocking();
  // Takes the mutex only when it is free (then nobody is queued either).
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;  // the mutex now belongs to this waiter
  };
  void enqueue(std::unique_ptr<Waiter> waiter);
  void unlock();

  std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    AsyncMutex::Guard held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }
  Guard lock_blocking() { return Guard(mutex_.lock_blocking(), &value_); }
  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace velmara::runtime

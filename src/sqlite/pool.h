// A fair pool of SQLite connections to one file: a bounded number of connections handed out in
// arrival order, each set up by the same statements, with idle and lifetime limits and a test
// before hand-out. A connection never goes back with a transaction open. Closing stops the
// hand-outs; close_and_wait also waits for every loaned connection to come back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "sqlite/connection.h"

namespace velmara::sqlite {

struct PoolOptions {
  std::filesystem::path path;
  OpenOptions open;
  // Run in order on every new connection before it is handed out; a failure is the opening's.
  std::vector<std::string> setup;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  // Called once by an acquire that has waited `slow_acquire` and goes on waiting.
  std::chrono::milliseconds slow_acquire{2000};
  std::function<void()> on_slow_acquire;
};

class Pool;

// A connection on loan from its pool; goes back (or closes) when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() { return connection_; }
  Connection* operator->() { return &connection_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, Connection connection,
                   std::chrono::steady_clock::time_point born);
  std::shared_ptr<Pool> pool_;
  Connection connection_;
  std::chrono::steady_clock::time_point born_;
};

// Shared by reference count; a loaned connection keeps its pool alive.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once, so a missing or unreadable file fails here.
  static Result<std::shared_ptr<Pool>> open(PoolOptions options);
  ~Pool();

  // "pool timed out while waiting for an open connection" after the acquire time-out;
  // "attempted to acquire a connection on a closed pool" once closed.
  Result<PooledConnection> acquire();
  // No more hand-outs; idle connections close now, loaned ones when they come back.
  void close();
  // close(), then waits until every loaned connection is back and closed.
  void close_and_wait();
  bool is_closed() const;
  const std::filesystem::path& path() const { return options_.path; }
  // Write transactions committed through this pool's connections since it opened: equal counts
  // mean this process changed nothing in the file in between.
  std::uint64_t commit_count() const { return commits_.load(); }

 private:
  friend class PooledConnection;
  struct Idle {
    Connection connection;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  Result<Connection> connect() const;
  void give_back(Connection connection, std::chrono::steady_clock::time_point born);

  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;  // the most recently returned last
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::size_t open_count_ = 0;  // idle or loaned
  bool closed_ = false;
  mutable std::atomic<std::uint64_t> commits_{0};
};

using PoolHandle = std::shared_ptr<Pool>;

// Whether what was kept from the pool `kept` at its commit count `commits` still stands for
// `store`: the very same pool (not another opened since, even at the same address) with no
// commit through it since.
bool still_stands_for(const std::weak_ptr<Pool>& kept, std::uint64_t commits, const PoolHandle& store);

}  // namespace velmara::sqlite

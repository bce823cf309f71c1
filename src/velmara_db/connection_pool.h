// A small fair connection pool for the saved-audio-data store: a bounded number of SQLite
// connections handed out in arrival order, each set up by the same pragmas, with idle and
// lifetime limits, a liveness test before hand-out, and closing that waits for every
// connection to come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "velmara_db/sqlite_connection.h"

namespace velmara::velmara_db {

struct PoolOptions {
  std::filesystem::path path;
  OpenFlags flags;
  // Run in order on every new connection before it is handed out.
  std::vector<std::string> pragmas;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  bool test_before_acquire = true;
};

// The store's settings: WAL, synchronous NORMAL, incremental auto-vacuum, 4 connections.
PoolOptions store_pool_options(const std::filesystem::path& store_file);
// A read-only look at a file that is not the store in use: one connection, never creates.
PoolOptions inspect_pool_options(const std::filesystem::path& file);

class Pool;

// A connection borrowed from a pool; goes back when destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, Connection connection,
                   std::chrono::steady_clock::time_point created);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() { return connection_; }
  Connection* operator->() { return &connection_; }

 private:
  std::shared_ptr<Pool> pool_;
  Connection connection_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once, so a bad file fails here.
  static Result<std::shared_ptr<Pool>> open(PoolOptions options);

  Result<PooledConnection> acquire();
  // No more hand-outs; waits until every borrowed connection is back, and closes them all.
  void close();
  bool is_closed() const;
  const std::filesystem::path& path() const { return options_.path; }

  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  ~Pool();

 private:
  friend class PooledConnection;
  struct Idle {
    Connection connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };
  Result<Connection> connect() const;
  void give_back(Connection connection, std::chrono::steady_clock::time_point created);

  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::size_t total_ = 0;  // open connections, idle or borrowed
  bool closed_ = false;
};

using PoolHandle = std::shared_ptr<Pool>;

}  // namespace velmara::velmara_db

// Fair pool: waiters queue by ticket and only the head may take a connection, so acquirers
// are served in arrival order.
#include "velmara_db/connection_pool.h"

#include <sqlite3.h>

#include <algorithm>

namespace velmara::velmara_db {

namespace {
// Lends SQLite connections from a bounded set. A connection is opened by connect(), lent by
// acquire() inside a PooledConnection, and returned by that object's destructor through
// give_back(), which keeps it in idle_ or closes it. total_ counts idle and lent connections and
// those being opened, and mutex_ guards it together with the queue and the closed flag. Waiters
// and close() sleep on the same condition variable, so changes are announced to all of them.
const char* kClosedText = "attempted to acquire a connection on a closed pool";
}

PoolOptions store_pool_options(const std::filesystem::path& store_file) {
  PoolOptions options;
  options.path = store_file;
  // connect() runs these in order on each new connection. auto_vacuum comes first because SQLite
  // can't simply turn it on once the database has tables.
  options.pragmas = {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                     "PRAGMA synchronous = NORMAL"};
  return options;
}

PoolOptions inspect_pool_options(const std::filesystem::path& file) {
  PoolOptions options;
  options.path = file;
  options.flags.read_only = true;
  options.flags.create = false;
  options.max_connections = 1;
  return options;
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, Connection connection,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}

PooledConnection::~PooledConnection() {
  if (pool_ && connection_.is_open()) pool_->give_back(std::move(connection_), created_);
}

Result<std::shared_ptr<Pool>> Pool::open(PoolOptions options) {
  auto pool = std::make_shared<Pool>(std::move(options));
  auto first = pool->connect();
  if (!first) return tl::unexpected(first.error());
  auto now = std::chrono::steady_clock::now();
  pool->idle_.push_back(Idle{std::move(*first), now, now});
  pool->total_ = 1;
  return pool;
}

Pool::~Pool() {
  // Borrowed connections hold the pool alive, so only idle ones remain here.
  idle_.clear();
}

// Reads only options_, which lets acquire() call it without holding the lock.
Result<Connection> Pool::connect() const {
  auto connection = Connection::open(options_.path, options_.flags);
  if (!connection) return tl::unexpected(connection.error());
  connection->set_busy_timeout(static_cast<int>(options_.busy_timeout.count()));
  for (const auto& pragma : options_.pragmas) {
    // journal_mode answers with a row; run it as a query so the row is consumed.
    auto stmt = connection->prepare(pragma);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
  }
  return connection;
}

Result<PooledConnection> Pool::acquire() {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  if (closed_) return fail_text(kClosedText);
  std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  // Must be called with the lock held. It wakes everyone because the next ticket is now at the
  // head and may find a connection waiting.
  auto leave_queue = [&] {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave_queue();
      return fail_text(kClosedText);
    }
    bool my_turn = waiting_.front() == ticket;
    if (my_turn) {
      auto now = Clock::now();
      while (!idle_.empty()) {
        Idle entry = std::move(idle_.front());
        idle_.pop_front();
        bool expired =
            now - entry.created >= options_.max_lifetime || now - entry.returned >= options_.idle_timeout;
        if (expired) {
          // Gives up the slot, so if no idle connection is usable, the code below may open a new
          // one in its place.
          --total_;
          continue;  // closed by its destructor
        }
        if (options_.test_before_acquire) {
          bool alive =
              sqlite3_exec(entry.connection.handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
          if (!alive) {
            --total_;
            continue;
          }
        }
        leave_queue();
        // The original opening time travels with the connection, so max_lifetime counts from its
        // opening, however often it is lent.
        return PooledConnection(shared_from_this(), std::move(entry.connection), entry.created);
      }
      if (total_ < options_.max_connections) {
        // The slot is reserved before unlocking, so the limit holds while the file is being
        // opened. The ticket stays at the head meanwhile, which keeps later callers from
        // overtaking.
        ++total_;
        lock.unlock();
        auto connection = connect();
        lock.lock();
        if (!connection) {
          // Frees the reserved slot; the wake-up in leave_queue() also reaches a close() that
          // waits for total_ to drop to 0.
          --total_;
          leave_queue();
          return tl::unexpected(connection.error());
        }
        leave_queue();
        return PooledConnection(shared_from_this(), std::move(*connection), Clock::now());
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave_queue();
      return fail_text("pool timed out while waiting for an open connection");
    }
  }
}

void Pool::give_back(Connection connection, std::chrono::steady_clock::time_point created) {
  // A connection never goes back with a transaction left open.
  if (connection.in_transaction()) sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // Checked under the lock, so a connection returned after close() began is closed and not put
  // back in idle_.
  if (closed_ || now - created >= options_.max_lifetime) {
    --total_;
    lock.unlock();
    connection.close();
    lock.lock();
  } else {
    idle_.push_back(Idle{std::move(connection), created, now});
  }
  // Waking just one thread could pick a waiter that isn't at the head, which would go back to
  // sleep while the head stays unaware.
  changed_.notify_all();
}

// Refuses new callers, closes the idle connections, then waits without a time limit for the lent
// ones. A thread that still holds a PooledConnection must not call this, or it waits for itself.
void Pool::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Moved to a local so that the closing happens outside the lock.
  std::deque<Idle> idle = std::move(idle_);
  idle_.clear();
  total_ -= idle.size();
  changed_.notify_all();
  lock.unlock();
  idle.clear();  // closes them
  lock.lock();
  changed_.wait(lock, [&] { return total_ == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace velmara::velmara_db

// Fair pool: waiters queue by ticket and only the head may take or open a connection, so
// acquirers are served in arrival order.
#include "sqlite/pool.h"

#include <algorithm>

namespace velmara::sqlite {
namespace {
// Lends out SQLite connections, at most max_connections open at once, and takes them back for
// reuse. acquire queues a ticket, then hands over an idle connection or opens a new one; the
// PooledConnection returns it through give_back when destroyed. mutex_ guards the queue, the idle
// list, the closed flag and open_count_, which covers idle, loaned and still opening connections.
// Changes that may let a waiter go on are announced through changed_. After close, acquire fails
// and returned connections are shut.
constexpr std::string_view kClosedText = "attempted to acquire a connection on a closed pool";
constexpr std::string_view kTimedOutText = "pool timed out while waiting for an open connection";
}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, Connection connection,
                                   std::chrono::steady_clock::time_point born)
    : pool_(std::move(pool)), connection_(std::move(connection)), born_(born) {}

PooledConnection::~PooledConnection() {
  // A moved-from or already closed connection is not given back here.
  if (pool_ && connection_.is_open()) pool_->give_back(std::move(connection_), born_);
}

Result<std::shared_ptr<Pool>> Pool::open(PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  // One connection is opened at once, so a bad path or a failing setup statement is reported here
  // and not at the first acquire. No lock is taken, since no other thread has the pool yet.
  auto first = pool->connect();
  if (!first) return tl::unexpected(first.error());
  const auto now = std::chrono::steady_clock::now();
  pool->idle_.push_back(Idle{std::move(*first), now, now});
  pool->open_count_ = 1;
  return pool;
}

Pool::~Pool() = default;  // loaned connections hold the pool alive, so only idle ones remain

Result<Connection> Pool::connect() const {
  auto connection = Connection::open(options_.path, options_.open);
  if (!connection) return tl::unexpected(connection.error());
  connection->set_busy_timeout(static_cast<int>(options_.busy_timeout.count()));
  for (const auto& sql : options_.setup) {
    // Run as a query so that a statement answering with a row (journal_mode) is consumed.
    auto stmt = connection->prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
  }
  connection->count_commits(&commits_);  // the setup's own statements change no rows
  return connection;
}

Result<PooledConnection> Pool::acquire() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + options_.acquire_timeout;
  const auto slow = started + options_.slow_acquire;
  std::unique_lock lock(mutex_);
  if (closed_) return fail_text(std::string(kClosedText));
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  auto leave_queue = [&] {
    // A waiter that gives up leaves from wherever it stands in the queue. All are woken, because
    // only the thread holding the new front ticket can go on and a single wake-up might reach
    // another.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
  };
  // Without a callback the warning counts as already given, so the wait below runs straight to the
  // deadline.
  bool warned = !options_.on_slow_acquire;
  for (;;) {
    if (closed_) {
      leave_queue();
      return fail_text(std::string(kClosedText));
    }
    if (waiting_.front() == ticket) {
      const auto now = Clock::now();
      while (!idle_.empty()) {
        // The connection returned last is tried first. Expired or unusable ones are closed and
        // counted out until a good one turns up or the list is empty, which may free a slot for a
        // new one below.
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        const bool expired =
            now - entry.idle_since >= options_.idle_timeout || now - entry.born >= options_.max_lifetime;
        if (expired || !entry.connection.is_usable()) {
          entry.connection.close();
          --open_count_;
          continue;
        }
        leave_queue();
        // The original birth time goes along, so max_lifetime runs from the opening and does not
        // restart with each loan.
        return PooledConnection(shared_from_this(), std::move(entry.connection), entry.born);
      }
      if (open_count_ < options_.max_connections) {
        // The slot is taken before the lock is released, so other threads cannot go past
        // max_connections while this one connects. A failed connect gives the slot back and wakes
        // the waiters.
        ++open_count_;
        leave_queue();
        lock.unlock();
        auto connection = connect();
        if (!connection) {
          lock.lock();
          --open_count_;
          changed_.notify_all();
          return tl::unexpected(connection.error());
        }
        return PooledConnection(shared_from_this(), std::move(*connection), Clock::now());
      }
    }
    // With slow_acquire at 2 s and acquire_timeout at 30 s, the thread wakes at 2 s to warn once,
    // then waits until 30 s. Any earlier wake-up just repeats the checks.
    const auto wake = warned ? deadline : std::min(deadline, slow);
    if (changed_.wait_until(lock, wake) == std::cv_status::timeout) {
      const auto now = Clock::now();
      if (now >= deadline) {
        leave_queue();
        return fail_text(std::string(kTimedOutText));
      }
      if (!warned && now >= slow) {
        warned = true;
        options_.on_slow_acquire();
      }
    }
  }
}

void Pool::give_back(Connection connection, std::chrono::steady_clock::time_point born) {
  // Rolled back before the lock is taken, so other threads are not held up. If the transaction is
  // still open afterwards, the connection is closed below and not reused.
  if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Closed before it is counted out, so that close_and_wait returns with every connection shut.
  if (closed_ || now - born >= options_.max_lifetime || connection.in_transaction()) {
    connection.close();
    --open_count_;
  } else {
    idle_.push_back(Idle{std::move(connection), born, now});
  }
  changed_.notify_all();
}

void Pool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Loaned connections stay counted: with 5 open and 3 idle, 2 remain until give_back closes them.
  open_count_ -= idle_.size();
  idle_.clear();  // closes them
  changed_.notify_all();
}

// A thread that still holds a connection from this pool must not call this, as the count would
// never reach 0.
void Pool::close_and_wait() {
  close();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return open_count_ == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool still_stands_for(const std::weak_ptr<Pool>& kept, std::uint64_t commits, const PoolHandle& store) {
  // Neither pointer ordering before the other means both share one owner, so a new pool at a
  // reused address does not match. An equal count then means no commit through this pool since the
  // count was kept; writes by other programs are not counted.
  const bool same_pool =
      store != nullptr && !kept.expired() && !kept.owner_before(store) && !store.owner_before(kept);
  return same_pool && commits == store->commit_count();
}

}  // namespace velmara::sqlite

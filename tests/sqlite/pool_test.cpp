// The pool: hand-out and reuse, the time-out and closed texts, a connection never going back
// inside a transaction, setup statements, and close_and_wait returning with every connection shut.
#include "sqlite/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace velmara::sqlite {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

class PoolTest : public ::testing::Test {
 protected:
  // A pool on a new file, with `adjust` applied to the default options.
  PoolHandle open(const std::function<void(PoolOptions&)>& adjust = {}) {
    PoolOptions options;
    if (adjust) adjust(options);
    // Path and create are set after adjust has run, so a test can't override them there.
    options.path = file();
    options.open.create = true;
    auto pool = Pool::open(std::move(options));
    EXPECT_TRUE(pool) << pool.error().message;
    // The failed check above doesn't end the test, so a failed open gives the caller a null
    // handle.
    return pool ? *pool : nullptr;
  }
  std::filesystem::path file() const { return dir_.path() / "pool.sqlite"; }
  TempDir dir_;
};

TEST_F(PoolTest, OpeningFailsAtOnceAndSetupRunsOnEveryConnection) {
  PoolOptions missing;
  missing.path = file();
  // The error comes from Pool::open itself, with no acquire, so a bad path shows up at once.
  EXPECT_EQ(Pool::open(missing).error().message, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(file()));
  PoolOptions failing_setup = missing;
  failing_setup.open.create = true;
  // The table doesn't exist, so the setup statement fails and the open fails with it, although the
  // file may be created.
  failing_setup.setup = {"SELECT x FROM nowhere"};
  EXPECT_EQ(Pool::open(failing_setup).error().message, "no such table: nowhere");

  auto pool = open([](PoolOptions& options) {
    options.setup = {"PRAGMA journal_mode = WAL", "PRAGMA cache_size = 1234"};
    options.max_connections = 2;
  });
  auto first = pool->acquire();
  auto second = pool->acquire();  // a new connection: the first is on loan
  ASSERT_TRUE(first && second);
  for (auto* connection : {&*first, &*second}) {
    // A setting of the connection, not of the file: each connection ran the setup itself.
    EXPECT_EQ((*connection)->query_int("PRAGMA cache_size").value(), 1234);
    auto mode = (*connection)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
  }
}

TEST_F(PoolTest, IdleConnectionsAreReusedUntilTheyExpire) {
  // A temporary table lives on its connection only: seeing it again means the same connection.
  auto same_connection_again = [](PoolHandle pool) {
    {
      // The inner scope returns this loan before the second acquire, so the pool has an idle
      // connection to offer.
      auto connection = pool->acquire();
      EXPECT_TRUE((*connection)->exec("CREATE TEMP TABLE mark (x)"));
    }
    auto connection = pool->acquire();
    return (*connection)->query_int("SELECT count(*) FROM temp.sqlite_schema WHERE name = 'mark'").value() ==
           1;
  };
  EXPECT_TRUE(same_connection_again(open()));
  // With a zero time-out any idle time is too long, so the second acquire gets a fresh connection
  // without the mark. A zero lifetime below does the same by age.
  EXPECT_FALSE(same_connection_again(open([](PoolOptions& options) { options.idle_timeout = 0s; })));
  EXPECT_FALSE(same_connection_again(open([](PoolOptions& options) { options.max_lifetime = 0s; })));
}

TEST_F(PoolTest, AConnectionNeverGoesBackInsideATransaction) {
  auto pool = open([](PoolOptions& options) { options.max_connections = 1; });
  {
    auto connection = pool->acquire();
    // The table is created before BEGIN and so is committed by itself. Only the insert is left
    // open when the loan ends.
    ASSERT_TRUE((*connection)->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)"));
    ASSERT_TRUE((*connection)->in_transaction());
  }
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  EXPECT_FALSE((*connection)->in_transaction());
  // The table is still there but its row is gone: the open insert was rolled back, not committed.
  EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM t").value(), 0);
}

TEST_F(PoolTest, WaitingEndsWithTheTimeOutTextAndOneSlowWarning) {
  // Declared before the pool because the callback holds a reference to it.
  int warnings = 0;
  auto pool = open([&](PoolOptions& options) {
    options.max_connections = 1;
    options.acquire_timeout = 50ms;
    // The threshold of 1 ms passes long before the 50 ms time-out, so a single wait crosses both,
    // and the warning must still come only once.
    options.slow_acquire = 1ms;
    options.on_slow_acquire = [&] { ++warnings; };
  });
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  auto waited = pool->acquire();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(warnings, 1);
}

TEST_F(PoolTest, AClosedPoolRefusesEveryAcquireIncludingAWaitingOne) {
  auto pool = open([](PoolOptions& options) { options.max_connections = 1; });
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::optional<Result<PooledConnection>> waiting;
  // The thread may reach acquire before or after the close. Both must end in the same error, so
  // the test needs no exact timing.
  std::thread waiter([&] { waiting.emplace(pool->acquire()); });
  pool->close();
  waiter.join();
  EXPECT_TRUE(pool->is_closed());
  ASSERT_FALSE(*waiting);
  EXPECT_EQ(waiting->error().message, "attempted to acquire a connection on a closed pool");
  EXPECT_EQ(pool->acquire().error().message, "attempted to acquire a connection on a closed pool");
}

TEST_F(PoolTest, CloseAndWaitReturnsOnceEveryLoanedConnectionIsShut) {
  auto pool = open([](PoolOptions& options) { options.setup = {"PRAGMA journal_mode = WAL"}; });
  // The optional lets the test end the loan at a chosen moment, with reset, instead of at the end
  // of the scope.
  auto held = std::make_optional(pool->acquire());
  ASSERT_TRUE(*held);
  ASSERT_TRUE((**held)->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  const auto wal = std::filesystem::path(file().string() + "-wal");
  ASSERT_TRUE(std::filesystem::exists(wal));

  std::atomic<bool> released{false};
  // A plain bool is enough: the closer writes it and the test reads it only after the join.
  bool released_before_return = false;
  std::thread closer([&] {
    pool->close_and_wait();
    released_before_return = released.load();
  });
  while (!pool->is_closed()) std::this_thread::yield();
  // Set before the loan ends. If close_and_wait returns only after the connection is back, the
  // closer must see true; in the opposite order it could see false even when the wait was right.
  released = true;
  held.reset();
  closer.join();
  EXPECT_TRUE(released_before_return);
  // The last connection to close checkpoints and removes the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(wal));
}

}  // namespace
}  // namespace velmara::sqlite

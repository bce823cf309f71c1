// Bounds on long statements. While a WorkLimit lives, every statement of its connection stops
// with SQLite's "interrupted" soon after the cancel flag turns true or the time limit has passed
// (SQLite's progress handler, called every thousand virtual-machine steps). One limit per
// connection at a time; it ends before its connection is closed or goes back to its pool.
#pragma once

#include <atomic>
#include <chrono>

#include "core/result.h"
#include "sqlite/connection.h"

struct sqlite3;

namespace velmara::sqlite {

struct WorkBounds {
  const std::atomic<bool>* cancel = nullptr;  // none: no cancel
  std::chrono::milliseconds time_limit{0};    // 0: no time limit
};

class WorkLimit {
 public:
  WorkLimit(Connection& connection, WorkBounds bounds);
  WorkLimit(const WorkLimit&) = delete;
  WorkLimit& operator=(const WorkLimit&) = delete;
  ~WorkLimit();

  // The error a statement failed with, told by why the work stopped: "Aborted" (kind aborted)
  // after the cancel, "The database didn't answer within {} s" (kind unreadable) after the time
  // limit; any other error unchanged.
  Error explain(Error error) const;

 private:
  enum class Stop { none, cancelled, timed_out };
  static int check(void* limit);

  sqlite3* db_;
  WorkBounds bounds_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<Stop> stopped_{Stop::none};
};

}  // namespace velmara::sqlite

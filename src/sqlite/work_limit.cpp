// The progress handler of a WorkLimit: a flag load and a clock read per call.
#include "sqlite/work_limit.h"

#include <sqlite3.h>

namespace velmara::sqlite {

namespace {
// Stops long statements of one connection through SQLite's progress handler. The constructor
// installs check(), which SQLite calls while a statement runs; a return of 1 interrupts the
// statement, and stopped_ keeps the reason by which explain() words the error.
constexpr int kStepsPerCheck = 1000;
}

WorkLimit::WorkLimit(Connection& connection, WorkBounds bounds)
    : db_(connection.db_), bounds_(bounds), deadline_(std::chrono::steady_clock::now() + bounds.time_limit) {
  // SQLite keeps the raw `this`, so the object must stay in place until its destructor removes the
  // handler.
  sqlite3_progress_handler(db_, kStepsPerCheck, &WorkLimit::check, this);
}

WorkLimit::~WorkLimit() {
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int WorkLimit::check(void* self) {
  auto& limit = *static_cast<WorkLimit*>(self);
  // Tested before the clock, so a cancel wins when the time is up as well.
  if (limit.bounds_.cancel != nullptr && limit.bounds_.cancel->load()) {
    limit.stopped_.store(Stop::cancelled);
    return 1;
  }
  if (limit.bounds_.time_limit.count() > 0 && std::chrono::steady_clock::now() >= limit.deadline_) {
    limit.stopped_.store(Stop::timed_out);
    return 1;
  }
  return 0;
}

Error WorkLimit::explain(Error error) const {
  switch (stopped_.load()) {
    case Stop::cancelled:
      return Error{std::string(kAbortedText), ErrorKind::aborted};
    case Stop::timed_out:
      // A limit of 2500 ms is worded as "2.5 s".
      return Error{fmt::format("The database didn't answer within {:g} s",
                               std::chrono::duration<double>(bounds_.time_limit).count()),
                   ErrorKind::unreadable};
    case Stop::none:
      break;
  }
  return error;
}

}  // namespace velmara::sqlite

// Prepared threads and the TBB workers of their parallel work all have a signal stack, so a stack
// overflow on any of them is reported (checked in forked children).
#include "runtime/worker_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "logging/crash_report.h"
#include "support/stack_overflow.h"

namespace velmara::runtime {
namespace {

// The race detector's build runs TBB's work on the thread that asks for it
// (tests/support/serial_tbb.cpp), so no worker joins there and there is nothing here to check.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_WITHOUT_TBB_WORKERS() GTEST_SKIP() << "no TBB workers in the race detector's build"
#endif
#endif
#ifndef SKIP_WITHOUT_TBB_WORKERS
#define SKIP_WITHOUT_TBB_WORKERS() (void)0
#endif

bool has_signal_stack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

TEST(WorkerThread, ItAndTheWorkersOfItsParallelWorkHaveSignalStacks) {
  SKIP_WITHOUT_TBB_WORKERS();
  std::atomic<int> without{0};
  std::atomic<int> on_workers{0};
  start_worker_thread([&] {
    const auto self = std::this_thread::get_id();
    // The prepared thread's share is slow, so that the workers take some.
    tbb::parallel_for(
        tbb::blocked_range<int>(0, 200, 1),
        [&](const tbb::blocked_range<int>&) {
          if (!has_signal_stack()) without++;
          if (std::this_thread::get_id() == self)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          else
            on_workers++;
        },
        tbb::simple_partitioner());
  }).join();
  EXPECT_EQ(without, 0);
  EXPECT_GT(on_workers, 0) << "no worker joined; the check saw only the prepared thread";
}

TEST(WorkerThread, AStackOverflowOnAWorkerOfItsParallelWorkIsReported) {
  SKIP_WITHOUT_TBB_WORKERS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a forked child would have no TBB workers
  EXPECT_DEATH(
      {
        logging::install_crash_report();  // the report goes to standard error
        start_worker_thread([] {
          const auto self = std::this_thread::get_id();
          tbb::parallel_for(
              tbb::blocked_range<int>(0, 1000, 1),
              [&](const tbb::blocked_range<int>&) {
                if (std::this_thread::get_id() != self) test_support::overflow_stack(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              },
              tbb::simple_partitioner());
        }).join();
      },
      "PANIC on thread '[^']*': panicked at signal SIGSEGV");
}

}  // namespace
}  // namespace velmara::runtime

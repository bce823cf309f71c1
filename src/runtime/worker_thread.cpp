// A thread_local observer per prepared thread: TBB calls it on each worker entering that thread's
// arena, and the worker takes a signal stack unless it has one.
#include "runtime/worker_thread.h"

#include <tbb/task_scheduler_observer.h>

#include "platform/signal_stack.h"

namespace velmara::runtime {
namespace {

class SignalStackObserver : public tbb::task_scheduler_observer {
 public:
  SignalStackObserver() { observe(true); }
  ~SignalStackObserver() override { observe(false); }
  void on_scheduler_entry(bool) override { platform::give_thread_signal_stack(); }
};

}  // namespace

void prepare_worker_thread() {
  platform::give_thread_signal_stack();
  thread_local SignalStackObserver observer;
}

std::thread start_worker_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    prepare_worker_thread();
    body();
  });
}

}  // namespace velmara::runtime

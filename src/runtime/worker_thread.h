// The threads of the runtime, the serial executor and the blocking pool. Each takes an alternate
// signal stack first (platform/signal_stack.h) and passes one on to every TBB worker that joins
// its parallel work, since each thread's parallel work runs in an arena of its own.
#pragma once

#include <functional>
#include <thread>

namespace velmara::runtime {

// Gives the calling thread its signal stack and watches its TBB arena for the life of the thread.
void prepare_worker_thread();

// A thread that is prepared before it runs `body`.
std::thread start_worker_thread(std::function<void()> body);

}  // namespace velmara::runtime

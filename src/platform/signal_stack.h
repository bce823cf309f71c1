// Alternate signal stacks. A fatal signal raised by a stack overflow can be handled only on a
// stack of its own, and each thread needs its own: every thread the app starts takes one first,
// so the crash report is written whichever thread crashes.
#pragma once

#include <functional>
#include <thread>

namespace velmara::platform {

// Gives the calling thread an alternate signal stack, released when the thread ends. A thread
// that has one already (the main thread's, a sanitizer's) keeps it.
void give_thread_signal_stack();

// A thread that takes its signal stack before it runs `body`.
std::thread start_thread(std::function<void()> body);

}  // namespace velmara::platform

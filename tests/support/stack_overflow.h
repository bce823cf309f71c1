// Running a thread out of stack on purpose, for the tests of the crash report and of the threads
// that take a signal stack of their own.
#pragma once

namespace velmara::test_support {

// Recurses until the stack runs out.
[[gnu::noinline]] inline int overflow_stack(int depth) {
  static volatile int never = -1;
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

}  // namespace velmara::test_support

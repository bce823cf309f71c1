// The race detector's build runs TBB's parallel work on the thread that asks for it: linked into
// every suite of that build only. Debian's oneTBB is not built with ThreadSanitizer, so the
// hand-off of a task (its range and body) from the thread that spawns it to the worker that
// steals it, and back at the join, goes through atomics inside libtbb.so that the detector cannot
// see. With workers, every write a task makes looks unordered with the spawning thread: the
// detector stops at each one (minutes per encoded file), and a race between that work and our
// own threads could only be told apart from a hand-off by a suppression that hid both. On one
// thread there is no hand-off to miss: each body runs in program order on its caller, and what
// the detector reports between it and the program's other threads is a real race.
#include <tbb/global_control.h>

namespace {

// Constructed before main, before any suite's first parallel work; held until the process ends.
const tbb::global_control serial_parallel_work(tbb::global_control::max_allowed_parallelism, 1);

}  // namespace

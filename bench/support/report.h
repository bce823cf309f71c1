// What a benchmark's report lines are made of: wall seconds of a piece of work, the median of
// several runs, the load average printed beside each ratio, and peak memory.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmara::bench {

// Wall seconds of one call of `work`.
double seconds_of(const std::function<void()>& work);

// The middle one of `values` (the upper middle one of an even count).
double median(std::vector<double> values);

// The median wall seconds of `runs` calls of `work`.
double median_seconds(int runs, const std::function<void()>& work);

// The median wall seconds of `runs` calls of `work`, after one call that warms the caches.
double warm_median_seconds(int runs, const std::function<void()>& work);

// "load average 1.52 1.20 0.98", the figures of /proc/loadavg, printed beside each ratio.
std::string load_average();

// What the machine gives from 1 to `threads` threads right now: the wall-time ratio of the same
// plain arithmetic (32 equal pieces) on 1 and on `threads` threads, so that a loaded machine shows
// beside a scaling figure.
double machine_thread_ratio(int threads);

// The process's peak resident memory so far, in MiB.
double peak_resident_mib();

// The high-water mark of this process's own memory image (VmHWM), in KiB; 0 when unreadable.
long own_peak_kib();

// Runs this benchmark (`self`, its argv[0]) again as `self --child <arguments...>` and waits for it:
// the child's peak resident memory in KiB, as the child prints it on its last line of output
// (print_own_peak). The kernel's rusage peak of a spawned child would count this process's pages,
// which the child shares until it execs. Exits when the child cannot start, fails or prints none.
long child_peak_kib(const char* self, std::vector<std::string> arguments);

// The last line a `--child` run prints: own_peak_kib().
void print_own_peak();

// The largest resident set seen while it lives, sampled every 2 ms from /proc/self/statm (the
// process's own high-water mark cannot be reset between passes).
class PeakMemory {
 public:
  PeakMemory();
  double mib();

 private:
  void sample();
  std::atomic<long> peak_pages_{0};
  std::jthread sampler_;
};

}  // namespace velmara::bench

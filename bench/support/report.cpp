/*
 * Measures time, thread speed-up, system load and peak memory for the benchmarks. The timing
 * helpers build on one another, from a single run to a median to a median after an unrecorded
 * first run. For memory, child_peak_kib starts a program with --child and reads the last line it
 * prints, the form print_own_peak writes, while PeakMemory samples its own process from a
 * background thread.
 */
#include "report.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace velmara::bench {

double machine_thread_ratio(int threads) {
  const auto run = [](int count) {
    const auto start = std::chrono::steady_clock::now();
    tbb::task_arena arena(count);
    arena.execute([] {
      tbb::parallel_for(0, 32, [](int i) {
        // volatile forces each store to happen, so the compiler cannot drop the loop whose result
        // nobody reads.
        volatile double sink = 0;
        for (int k = 0; k < 10'000'000; ++k) sink = sink + std::sqrt(static_cast<double>(k + i));
      });
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The amount of work is the same in both runs, so this is a speed-up: 8 s on one thread and 2 s
  // on four gives 4.0.
  return run(1) / run(threads);
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // An even count takes the upper of the two middle values, index 2 of four. The list must not be
  // empty, so the callers below need at least one run.
  return values[values.size() / 2];
}

double median_seconds(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work));
  return median(std::move(times));
}

double warm_median_seconds(int runs, const std::function<void()>& work) {
  work();
  return median_seconds(runs, work);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "load average unknown";
  return fmt::format("load average {} {} {}", one, five, fifteen);
}

double peak_resident_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long own_peak_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  // Stays 0 if no VmHWM line is found.
  long kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

void print_own_peak() {
  std::printf("%ld\n", own_peak_kib());
  std::fflush(stdout);
}

long child_peak_kib(const char* self, std::vector<std::string> arguments) {
  std::string child_flag = "--child";
  std::vector<char*> argv{const_cast<char*>(self), child_flag.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int output[2];
  if (::pipe(output) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (spawned != 0) std::exit(1);
  std::string printed;
  char buffer[4096];
  // read returns 0 only when no write end is left open, which is why the parent closed its own
  // copy first. Reading to the end before waitpid also keeps a child with much output from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::exit(1);
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  // Only the last line counts, so a child may print other things before it: "ready\n20480\n" loses
  // its final newline, the search finds the one at index 5, and parsing starts at index 6 with
  // 20480.
  const std::size_t last = printed.rfind('\n');
  char* end = nullptr;
  const char* text = printed.c_str() + (last == std::string::npos ? 0 : last + 1);
  const long kib = std::strtol(text, &end, 10);
  // Rejects output with no number as well as a number followed by other text.
  if (end == text || *end != '\0') std::exit(1);
  return kib;
}

PeakMemory::PeakMemory()
    : sampler_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          sample();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

double PeakMemory::mib() {
  // One more reading here covers the time since the sampler thread last woke.
  sample();
  return static_cast<double>(peak_pages_.load()) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void PeakMemory::sample() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  long seen = peak_pages_.load();
  // The sampler thread and a caller of mib() may both be here. A failed exchange reloads seen, so
  // the loop compares again and a lower reading never replaces a higher one: with 500 stored, a
  // reading of 400 changes nothing.
  while (resident > seen && !peak_pages_.compare_exchange_weak(seen, resident)) {
  }
}

}  // namespace velmara::bench

#include "report.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace velmara::bench {

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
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
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long child_peak_kib(const char* self, std::vector<std::string> arguments) {
  std::string child_flag = "--child";
  std::vector<char*> argv{const_cast<char*>(self), child_flag.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return usage.ru_maxrss;
}

PeakMemory::PeakMemory()
    : sampler_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          sample();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

double PeakMemory::mib() {
  sample();
  return static_cast<double>(peak_pages_.load()) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void PeakMemory::sample() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  long seen = peak_pages_.load();
  while (resident > seen && !peak_pages_.compare_exchange_weak(seen, resident)) {
  }
}

}  // namespace velmara::bench

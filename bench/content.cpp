// The analysis pass (run_fingerprint_jobs, decoding included) over generated FLAC files, 48 kHz
// stereo 24-bit, 1 to 60 s each: times real time per core by CPU time on one thread, beside
// `flac -d` of the same files; the wall-time ratio from 1 to 8 threads with the load average and
// the same ratio of plain arithmetic; and how often each file was opened during the pass.
// VELMARA_BENCH_FILES sets the file count (default 400; the full figure is 2000, about 17 hours
// of audio and 10 GB of FLAC).
#include <sys/resource.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/flac_codec.h"
#include "audio/content/fingerprint_jobs.h"
#include "open_counter.h"
#include "support/report.h"
#include "support/signals.h"

namespace fs = std::filesystem;

namespace {

using velmara::bench::load_average;

using velmara::codecs::AudioBuffer;

constexpr uint32_t kRate = 48000;

int file_count() {
  const char* set = std::getenv("VELMARA_BENCH_FILES");
  const int count = set ? std::atoi(set) : 400;
  return std::max(count, 8);
}

// 1 to 60 s, spread evenly by a fixed sequence.
int seconds_of_file(int index) {
  return 1 + static_cast<int>((static_cast<uint64_t>(index) * 2654435761u) % 60);
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Pass {
  double wall = 0;
  double cpu = 0;
  std::size_t failed = 0;
};

Pass analysis_pass(const std::vector<fs::path>& files, int threads) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<velmara::content::FingerprintQueue>();
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  tbb::task_arena arena(threads);
  arena.execute([&] { velmara::content::run_fingerprint_jobs(files, cancel, queue); });
  Pass pass;
  pass.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  std::optional<velmara::content::FingerprintOutcome> outcome;
  const std::atomic<bool> never{false};
  while (queue->next(never, outcome) == velmara::content::FingerprintQueue::Event::Item)
    if (!std::holds_alternative<velmara::content::FileAnalysis>(outcome->result)) ++pass.failed;
  return pass;
}

// The machine's own 1 -> 8 thread ratio right now: the same pure arithmetic on 1 and on 8
// threads, so a loaded machine shows in the figures beside the analysis ratio.
double machine_ratio() {
  const auto run = [](int threads) {
    const auto start = std::chrono::steady_clock::now();
    tbb::task_arena arena(threads);
    arena.execute([] {
      tbb::parallel_for(0, 32, [](int i) {
        volatile double sink = 0;
        for (int k = 0; k < 10'000'000; ++k) sink = sink + std::sqrt(static_cast<double>(k + i));
      });
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  return run(1) / run(8);
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("bench-content-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const int count = file_count();
  std::vector<fs::path> files(static_cast<std::size_t>(count));
  double audio_seconds = 0;
  for (int i = 0; i < count; ++i) {
    files[static_cast<std::size_t>(i)] = folder / ("take" + std::to_string(i) + ".flac");
    audio_seconds += seconds_of_file(i);
  }
  std::printf("generating %d FLAC files, 48 kHz stereo 24-bit, 1-60 s, %.1f hours in all\n", count,
              audio_seconds / 3600);
  std::fflush(stdout);
  std::atomic<bool> generated{true};
  tbb::parallel_for(0, count, [&](int i) {
    const AudioBuffer buffer = velmara::bench::field_like_signal(
        kRate, std::size_t{kRate} * static_cast<std::size_t>(seconds_of_file(i)), static_cast<uint32_t>(i),
        10.0 * (i % 40));
    if (!velmara::codecs::flac_codec().encode_file(&buffer, files[static_cast<std::size_t>(i)]))
      generated = false;
  });
  if (!generated) {
    std::fprintf(stderr, "could not write the FLAC files\n");
    fs::remove_all(folder);
    return 1;
  }

  // Warm the page cache, then one thread with the opens counted.
  analysis_pass(files, 1);
  velmara::bench::start_counting_opens(folder.string());
  const Pass one = analysis_pass(files, 1);
  const std::map<std::string, int> opens = velmara::bench::stop_counting_opens();
  const std::string load_one = load_average();
  const Pass eight = analysis_pass(files, 8);
  const std::string load_eight = load_average();
  const double machine = machine_ratio();

  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& file : files) {
    const std::string command = "flac -d -s -f -c '" + file.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "flac -d failed on %s\n", file.c_str());
      fs::remove_all(folder);
      return 1;
    }
  }
  const double tool_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double tool_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;

  int most_opens = 0;
  long total_opens = 0;
  for (const auto& [path, times] : opens) {
    most_opens = std::max(most_opens, times);
    total_opens += times;
  }
  std::printf(
      "analysis, 1 thread : %7.2f s wall, %7.2f s CPU, %6.0fx real time per core (target >= 1000), %zu "
      "failed, %s\n",
      one.wall, one.cpu, audio_seconds / one.cpu, one.failed, load_one.c_str());
  std::printf(
      "analysis, 8 threads: %7.2f s wall, %7.2f s CPU, 1->8 threads %.2fx (target >= 5; plain arithmetic "
      "%.2fx), %s\n",
      eight.wall, eight.cpu, one.wall / eight.wall, machine, load_eight.c_str());
  std::printf(
      "flac -d            : %7.2f s wall, %7.2f s CPU, %6.0fx real time per core; analysis / flac -d CPU "
      "%.2f\n",
      tool_wall, tool_cpu, audio_seconds / tool_cpu, one.cpu / tool_cpu);
  std::printf("opens per file     : %d at most, %.2f on average over %zu files\n", most_opens,
              static_cast<double>(total_opens) / static_cast<double>(files.size()), opens.size());
  fs::remove_all(folder);
  return 0;
}

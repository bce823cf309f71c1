// The first analysis of a library's FLAC files as a user waits for it: a folder Similar search
// with the page's default settings (bench/page_search_defaults.json) sent to the application as
// `make run` builds it, the whole application pinned to one CPU, its CPU time over the request
// beside `flac -d` of the same files on the same CPU, in the same minutes (three pairs, the median
// ratio; goal <= 0.8), with the load average. The library is a mixed set of recording-like files:
// 1 to 9 s, every twentieth 30 to 120 s, 44.1 to 96 kHz, mono, stereo and 5.1, 16 and 24 bits.
// Then the analysis pass in process (run_fingerprint_jobs) on 1 and 8 threads, the wall-time
// ratio beside that of plain arithmetic, and how often each file was opened during the pass.
// VELMARA_BENCH_FILES sets the file count (default 200).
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
#include "audio/codecs/decoder_helper.h"
#include "audio/codecs/flac_codec.h"
#include "audio/content/fingerprint_jobs.h"
#include "open_counter.h"
#include "support/app_search.h"
#include "support/page_client.h"
#include "support/report.h"
#include "support/signals.h"

namespace fs = std::filesystem;

namespace {

using velmara::bench::load_average;

using velmara::codecs::AudioBuffer;

constexpr int kPairs = 3;

int file_count() {
  const char* set = std::getenv("VELMARA_BENCH_FILES");
  const int count = set ? std::atoi(set) : 200;
  return std::max(count, 8);
}

struct FileKind {
  uint32_t rate;
  uint16_t channels;
  velmara::codecs::SampleFormat format;
  int seconds;
};

// A fixed sequence over the mix: mostly seconds long, every twentieth minutes long.
FileKind kind_of_file(int index) {
  const uint64_t spread = static_cast<uint64_t>(index) * 2654435761u;
  static constexpr uint32_t kRates[] = {44100, 48000, 48000, 96000, 88200, 96000, 44100};
  static constexpr uint16_t kChannels[] = {1, 2, 2, 2, 6};
  FileKind kind;
  kind.rate = kRates[spread % 7];
  kind.channels = kChannels[(spread >> 8) % 5];
  kind.format =
      (spread >> 16) % 3 == 0 ? velmara::codecs::SampleFormat::Int16 : velmara::codecs::SampleFormat::Int24;
  kind.seconds =
      index % 20 == 19 ? 30 + static_cast<int>((spread >> 4) % 91) : 1 + static_cast<int>((spread >> 4) % 9);
  return kind;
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

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  const fs::path root = fs::temp_directory_path() / ("bench-content-" + std::to_string(::getpid()));
  const fs::path folder = root / "library";
  fs::create_directories(folder);
  const int count = file_count();
  std::vector<fs::path> files(static_cast<std::size_t>(count));
  double audio_seconds = 0;
  for (int i = 0; i < count; ++i) {
    files[static_cast<std::size_t>(i)] = folder / ("take" + std::to_string(i) + ".flac");
    audio_seconds += kind_of_file(i).seconds;
  }
  std::printf("generating %d FLAC files (1 s to 2 min, 44.1-96 kHz, mono to 5.1), %.0f s of audio\n", count,
              audio_seconds);
  std::fflush(stdout);
  std::atomic<bool> generated{true};
  tbb::parallel_for(0, count, [&](int i) {
    const FileKind kind = kind_of_file(i);
    const AudioBuffer buffer = velmara::bench::recording_like_signal(
        kind.rate, kind.channels, std::size_t{kind.rate} * static_cast<std::size_t>(kind.seconds),
        kind.format, static_cast<uint32_t>(i));
    if (!velmara::codecs::flac_codec().encode_file(&buffer, files[static_cast<std::size_t>(i)]))
      generated = false;
  });
  if (!generated) {
    std::fprintf(stderr, "could not write the FLAC files\n");
    fs::remove_all(root);
    return 1;
  }

  // The first analysis through the application and flac -d, both on one CPU, in pairs.
  const int cpu = velmara::bench::last_allowed_cpu();
  const velmara::Json defaults = velmara::bench::page_search_defaults();
  velmara::Json body = defaults["audio_similar"];
  body["folders"] = velmara::Json::array({folder.string()});
  const std::string request = body.dump();
  std::vector<double> ratios;
  double app_cpu = 0;
  double tool_cpu = 0;
  std::size_t records = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    double search_cpu = 0;
    {
      velmara::bench::RunningApp app(VELMARA_BINARY, root / ("home-" + std::to_string(pair)), cpu);
      const double before = app.cpu_seconds();
      const velmara::bench::Received received = app.invoke("search", request);
      search_cpu = app.cpu_seconds() - before;
      if (received.status != 200) {
        std::fprintf(stderr, "search: status %u\n", received.status);
        fs::remove_all(root);
        return 1;
      }
      records = received.records;
    }
    const double flac_cpu = velmara::bench::on_one_cpu(cpu, [&] {
      const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
      for (const fs::path& file : files) {
        const std::string command = "flac -d -s -f -c '" + file.string() + "' > /dev/null";
        if (std::system(command.c_str()) != 0) return -1.0;
      }
      return cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    });
    if (flac_cpu <= 0) {
      std::fprintf(stderr, "flac -d failed\n");
      fs::remove_all(root);
      return 1;
    }
    ratios.push_back(search_cpu / flac_cpu);
    app_cpu += search_cpu / kPairs;
    tool_cpu += flac_cpu / kPairs;
  }
  std::printf(
      "first analysis, folder Similar search, app on one CPU: %.2f s CPU (%.0fx real time), %zu records; "
      "flac -d on that CPU %.2f s CPU; analysis / flac -d CPU %.2f (median of %d pairs, goal <= 0.8), %s\n",
      app_cpu, audio_seconds / app_cpu, records, tool_cpu, velmara::bench::median(ratios), kPairs,
      load_average().c_str());
  std::fflush(stdout);

  // Warm the page cache, then one thread with the opens counted.
  analysis_pass(files, 1);
  velmara::bench::start_counting_opens(folder.string());
  const Pass one = analysis_pass(files, 1);
  const std::map<std::string, int> opens = velmara::bench::stop_counting_opens();
  const std::string load_one = load_average();
  const Pass eight = analysis_pass(files, 8);
  const std::string load_eight = load_average();
  const double machine = velmara::bench::machine_thread_ratio(8);

  int most_opens = 0;
  long total_opens = 0;
  for (const auto& [path, times] : opens) {
    most_opens = std::max(most_opens, times);
    total_opens += times;
  }
  std::printf("analysis in process, 1 thread : %7.2f s wall, %7.2f s CPU, %6.0fx real time, %zu failed, %s\n",
              one.wall, one.cpu, audio_seconds / one.cpu, one.failed, load_one.c_str());
  std::printf(
      "analysis in process, 8 threads: %7.2f s wall, %7.2f s CPU, 1->8 threads %.2fx (target >= 5; plain "
      "arithmetic %.2fx), %s\n",
      eight.wall, eight.cpu, one.wall / eight.wall, machine, load_eight.c_str());
  std::printf("opens per file     : %d at most, %.2f on average over %zu files\n", most_opens,
              static_cast<double>(total_opens) / static_cast<double>(files.size()), opens.size());
  fs::remove_all(root);
  return 0;
}

// Streamed decoding and the `--measure-dual-mono` mode against the reference tools, in one run on
// files generated here (dual-mono pink noise unless said otherwise, so the meter does not stop
// early and every sample is decoded):
//   a 10-minute 48 kHz 24-bit stereo FLAC and WavPack decoded on one CPU, through the codec's sample
//   source and through the measurement mode, vs `flac -d` / `wvunpack` (goal: ratio <= 1.15);
//   peak memory of the mode over 4 WAVs and 4 FLACs of 96 kHz 24-bit stereo on 8 threads, per
//   worker above the same mode over an empty folder (goal: <= 64 MiB; VELMARA_BENCH_MINUTES sets
//   their length, 20 by default, 60 for the hour-long case);
//   1 -> 8 threads of the mode over a mixed library (WAV of 16, 24 and 32-bit float samples, FLAC,
//   WavPack, AIFF; mono, stereo and 5.1; 44.1 to 96 kHz; 2 to 39 s; a third of the multichannel
//   files not dual mono; goal: >= 90 % of the 1 -> 8 ratio of plain arithmetic in the same
//   minutes), and the mode on 8 threads against an 8-way `cat` of the same
//   files (goal <= 2.5x); beside it the floor under that ratio: the sample sources alone decoding
//   every file to its end (as the mode reads them, stopped early or not) on 8 threads.
// The load average is printed beside each figure: the machine may be shared.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/dual_mono/multimono_measure.h"
#include "support/report.h"

namespace {

using velmara::bench::child_peak_kib;
using velmara::bench::load_average;
using velmara::bench::seconds_of;

namespace fs = std::filesystem;
using namespace velmara::codecs;
using namespace velmara::dual_mono;

constexpr int kRuns = 5;

// CPU seconds of this process and of its waited-for children: on a shared machine the time a
// single-threaded decode spends on its CPU, whatever else runs.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing median_timing(const std::function<void()>& work) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < kRuns; ++i) {
    const double cpu_start = cpu_seconds();
    walls.push_back(seconds_of(work));
    cpus.push_back(cpu_seconds() - cpu_start);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& path) {
  return fmt::format("'{}'", path.string());
}

// Dual-mono pink noise: both channels the same samples.
void make_wav(const fs::path& path, uint32_t rate, int bits, int channels, double seconds) {
  std::string remix = channels > 1 ? " remix" : "";
  for (int c = 0; c < channels && channels > 1; ++c) remix += " 1";
  shell(fmt::format("sox -D -n -r {} -b {} {} synth {} pinknoise vol 0.4{}", rate, bits, quoted(path),
                    seconds, remix));
}

void drain(const fs::path& path) {
  auto file = open_audio_file(path);
  auto source = file ? stream_audio(*file) : tl::unexpected(file.error());
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), source.error().message.c_str());
    std::exit(1);
  }
  std::vector<float> piece;
  while ((*source)->read(piece).value_or(false)) {
  }
}

void measure_folder(const fs::path& folder) {
  std::FILE* out = std::fopen("/dev/null", "w");
  if (run_measure_dual_mono(folder.string(), out) != 0) std::exit(1);
  std::fclose(out);
}

void report_ratio(const char* what, Timing ours, Timing tool, double target) {
  std::printf(
      "%-40s cpu ours %6.3f s tool %6.3f s ratio %.3f | wall ours %6.3f s tool %6.3f s ratio %.3f (target <= "
      "%.2f)  %s\n",
      what, ours.cpu, tool.cpu, ours.cpu / tool.cpu, ours.wall, tool.wall, ours.wall / tool.wall, target,
      load_average().c_str());
  std::fflush(stdout);
}

void decode_on_one_cpu(const fs::path& folder) {
  const fs::path wav = folder / "ten_minutes.wav";
  const fs::path flac = folder / "flac" / "ten_minutes.flac";
  const fs::path wv = folder / "wv" / "ten_minutes.wv";
  fs::create_directories(flac.parent_path());
  fs::create_directories(wv.parent_path());
  make_wav(wav, 48000, 24, 2, 600);
  shell(fmt::format("flac -s -f -5 --no-padding -o {} {} 2>/dev/null", quoted(flac), quoted(wav)));
  shell(fmt::format("wavpack -q -y {} -o {}", quoted(wav), quoted(wv)));
  fs::remove(wav);
  std::printf("10 minutes, stereo 24-bit 48 kHz, one CPU, median of %d runs (CPU time and wall time)\n",
              kRuns);

  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  drain(flac);  // warm the page cache
  const Timing flac_tool = median_timing([&] { shell("flac -d -c -f -s " + quoted(flac) + " > /dev/null"); });
  report_ratio("FLAC sample source vs flac -d", median_timing([&] { drain(flac); }), flac_tool, 1.15);
  report_ratio("FLAC --measure-dual-mono vs flac -d",
               median_timing([&] { measure_folder(flac.parent_path()); }), flac_tool, 1.15);
  drain(wv);
  const Timing wv_tool = median_timing([&] { shell("wvunpack -q -z0 " + quoted(wv) + " -o - > /dev/null"); });
  report_ratio("WavPack sample source vs wvunpack", median_timing([&] { drain(wv); }), wv_tool, 1.15);
  report_ratio("WavPack --measure-dual-mono vs wvunpack",
               median_timing([&] { measure_folder(wv.parent_path()); }), wv_tool, 1.15);
}

void peak_memory(const char* self, const fs::path& folder) {
  const char* minutes_text = std::getenv("VELMARA_BENCH_MINUTES");
  const double minutes = minutes_text ? std::atof(minutes_text) : 20.0;
  const fs::path files = folder / "long";
  const fs::path empty = folder / "empty";
  fs::create_directories(files);
  fs::create_directories(empty);
  for (int i = 0; i < 4; ++i) {
    make_wav(files / fmt::format("long_{}.wav", i), 96000, 24, 2, minutes * 60);
    const fs::path source = folder / "flac_source.wav";
    make_wav(source, 96000, 24, 2, minutes * 60);
    shell(fmt::format("flac -s -f -0 --no-padding -o {} {} 2>/dev/null",
                      quoted(files / fmt::format("long_{}.flac", i)), quoted(source)));
    fs::remove(source);
  }
  const long idle = child_peak_kib(self, {empty.string(), "8"});
  long busy = 0;
  const double busy_seconds = seconds_of([&] { busy = child_peak_kib(self, {files.string(), "8"}); });
  const double per_worker = static_cast<double>(busy - idle) / 1024.0 / 8;
  std::printf("%-40s idle %6.1f MiB busy %6.1f MiB (%.1f s) per worker %.1f MiB (target <= 64)  %s\n",
              fmt::format("peak, 4 WAV + 4 FLAC of {} min 96 kHz, 8 thr", minutes).c_str(), idle / 1024.0,
              busy / 1024.0, busy_seconds, per_worker, load_average().c_str());
  std::fflush(stdout);
  fs::remove_all(files);
}

void thread_scaling(const fs::path& folder) {
  const fs::path library = folder / "library";
  fs::create_directories(library);
  // The files the meter never stops on: every implementation decodes these to their end.
  std::vector<fs::path> every_file;
  const uint32_t rates[] = {44100, 48000, 96000};
  const int channels[] = {2, 2, 1, 6, 2};
  for (int i = 0; i < 96; ++i) {
    const double seconds = 2 + (i * 7) % 38;
    const fs::path wav = library / fmt::format("take_{:03}.wav", i);
    const bool floats = i % 6 == 5;  // WAV or WavPack: the formats here that store floats
    const int bits = floats ? 32 : i % 2 ? 24 : 16;
    const int count = channels[i % 5];
    if (i % 3 == 0) {  // not dual mono: the meter stops at the first loud block
      // One generator per channel: a single one gives every channel the same noise.
      std::string generators;
      for (int c = 0; c < count; ++c) generators += " pinknoise";
      shell(fmt::format("sox -D -n -r {} -b {} -c {} {} synth {}{} vol 0.4", rates[i % 3], bits, count,
                        quoted(wav), seconds, generators));
    } else if (floats) {
      std::string remix = count > 1 ? " remix" : "";
      for (int c = 0; c < count && count > 1; ++c) remix += " 1";
      shell(fmt::format("sox -D -n -r {} -b 32 -e floating-point {} synth {} pinknoise vol 0.4{}",
                        rates[i % 3], quoted(wav), seconds, remix));
    } else {
      make_wav(wav, rates[i % 3], bits, count, seconds);
    }
    fs::path file = wav;
    switch (floats && i % 4 != 2 ? 0 : i % 4) {
      case 1:
        file = library / fmt::format("take_{:03}.flac", i);
        shell(fmt::format("flac -s -f --no-padding -o {} {} 2>/dev/null", quoted(file), quoted(wav)));
        fs::remove(wav);
        break;
      case 2:
        file = library / fmt::format("take_{:03}.wv", i);
        shell(fmt::format("wavpack -q -y {} -o {}", quoted(wav), quoted(file)));
        fs::remove(wav);
        break;
      case 3:
        file = library / fmt::format("take_{:03}.aif", i);
        shell(fmt::format("sox {} {}", quoted(wav), quoted(file)));
        fs::remove(wav);
        break;
      default:
        break;
    }
    every_file.push_back(file);
  }
  // Longest first, as the mode starts them.
  std::stable_sort(every_file.begin(), every_file.end(),
                   [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  measure_folder(library);  // warm the page cache
  const double cores_before = velmara::bench::machine_thread_ratio(8);
  Timing one;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = median_timing([&] { measure_folder(library); });
  }
  Timing eight;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    eight = median_timing([&] { measure_folder(library); });
  }
  // CPU time that stays level from one to eight threads means the work divides without overhead;
  // the wall-time speed-up then depends on how many of the CPUs are free, which plain arithmetic
  // on 1 and 8 threads measures just before and just after.
  // The better of the machine's ratios just before and just after: the figure to meet.
  const double cores = std::max(cores_before, velmara::bench::machine_thread_ratio(8));
  const double speed_up = one.wall / eight.wall;
  std::printf(
      "%-40s wall 1 thr %6.3f s 8 thr %6.3f s speed-up %.2fx, plain arithmetic %.2fx: %.0f %% of what the "
      "cores give (target >= 90 %%) | cpu 1 thr %6.3f s 8 thr %6.3f s  %s\n",
      "mixed library of 96 files, 1 -> 8 thr", one.wall, eight.wall, speed_up, cores, 100 * speed_up / cores,
      one.cpu, eight.cpu, load_average().c_str());
  const Timing cat = median_timing(
      [&] { shell("find " + quoted(library) + " -type f -print0 | xargs -0 -P 8 -n 4 cat > /dev/null"); });
  std::printf("%-40s wall 8 thr %6.3f s cat %6.3f s ratio %.2f (target <= 2.50)  %s\n",
              "mixed library, 8 thr vs 8-way cat", eight.wall, cat.wall, eight.wall / cat.wall,
              load_average().c_str());
  // The floor under that ratio: decoding alone, without the meter, of every file to its end, and
  // the mode's CPU time above that decoding.
  auto decode_whole = [&] {
    tbb::parallel_for_each(every_file.begin(), every_file.end(), [](const fs::path& path) { drain(path); });
  };
  Timing decode_one;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    decode_one = median_timing(decode_whole);
  }
  Timing decode_eight;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    decode_eight = median_timing(decode_whole);
  }
  std::printf("%-40s wall 8 thr %6.3f s cat %6.3f s ratio %.2f | cpu 1 thr decode %6.3f s mode %6.3f s  %s\n",
              fmt::format("decode only of the {} files", every_file.size()).c_str(), decode_eight.wall,
              cat.wall, decode_eight.wall / cat.wall, decode_one.cpu, one.cpu, load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "--child") {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(std::atoi(argv[3])));
    std::freopen("/dev/null", "w", stderr);
    measure_folder(argv[2]);
    velmara::bench::print_own_peak();
    return 0;
  }
  const fs::path folder = fs::temp_directory_path() / ("bench-measure-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // "scaling" runs the thread scaling alone.
  const bool scaling_only = argc == 2 && std::string(argv[1]) == "scaling";
  if (!scaling_only) {
    decode_on_one_cpu(folder);
    peak_memory("/proc/self/exe", folder);
  }
  thread_scaling(folder);
  fs::remove_all(folder);
  return 0;
}

// Rewriting throughput: the dual-mono meter over 16-bit stereo in times real time on one core;
// byte-level mono conversion of a WAV (read, measure, staged write) against `cp` of the same
// file in the same run; and the --measure-dual-mono walk over 2,000 files in files/s with its
// scaling from 1 to 8 threads.
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audio/codex/multimono.h"
#include "audio/codex/multimono_measure.h"
#include "audio/codex/multimono_meter.h"

namespace fs = std::filesystem;
using namespace velmara::codex;

namespace {

void time_once(std::vector<double>& times, const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double median_seconds(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) time_once(times, work);
  return median(std::move(times));
}

std::vector<int16_t> dual_mono_pcm(size_t frames) {
  std::vector<int16_t> samples(2 * frames);
  uint64_t state = 88172645463325252ull;
  for (size_t i = 0; i < frames; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    auto value = static_cast<int16_t>(12000 * std::sin(0.01 * i) + static_cast<int>(state % 2001) - 1000);
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  return samples;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> stereo_wav(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  put32(out, 36 + data_bytes);
  for (char c : std::string("WAVEfmt ")) out.push_back(static_cast<uint8_t>(c));
  put32(out, 16);
  out.insert(out.end(), {1, 0, 2, 0});
  put32(out, rate);
  put32(out, rate * 4);
  out.insert(out.end(), {4, 0, 16, 0, 'd', 'a', 't', 'a'});
  put32(out, data_bytes);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  out.insert(out.end(), bytes, bytes + data_bytes);
  return out;
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void bench_meter() {
  const uint32_t rate = 48000;
  const size_t frames = rate * 120;
  std::vector<int16_t> pcm = dual_mono_pcm(frames);
  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  double seconds = median_seconds(5, [&] {
    DualMonoMeter meter(2, rate);
    for (size_t at = 0; at < samples.size(); at += 2 * 4096)
      meter.feed(
          std::span<const float>(samples).subspan(at, std::min<size_t>(2 * 4096, samples.size() - at)));
    volatile double sink = std::move(meter).finish().worst_residual_db;
    (void)sink;
  });
  std::printf("meter: 120 s of 16-bit stereo in %.4f s = %.0fx real time on one core (goal >= 300x)\n",
              seconds, 120.0 / seconds);
  // The same samples as stored 16-bit bytes, the way the byte-level conversion feeds them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t size = pcm.size() * 2;
  double stored_seconds = median_seconds(5, [&] {
    DualMonoMeter meter(2, rate);
    for (size_t at = 0; at < size; at += 4 * 4096)
      meter.feed_pcm16(std::span<const uint8_t>(bytes + at, std::min<size_t>(4 * 4096, size - at)), false);
    volatile double sink = std::move(meter).finish().worst_residual_db;
    (void)sink;
  });
  std::printf("meter fed stored 16-bit samples: %.4f s = %.0fx real time on one core\n", stored_seconds,
              120.0 / stored_seconds);
}

void bench_mono(const fs::path& dir) {
  const size_t frames = 48000 * 300;  // 5 minutes, about 55 MB
  fs::path source = dir / "long.wav";
  write(source, stereo_wav(dual_mono_pcm(frames), 48000));
  const double mb = static_cast<double>(fs::file_size(source)) / 1e6;
  fs::path copy = dir / "copy.wav";
  fs::path mono = dir / "mono.wav";
  std::string cp = "cp '" + source.string() + "' '" + copy.string() + "'";
  // The two alternate, so a change in the machine's load between them weighs on both alike. The
  // machine is synced before each timed run, untimed, so neither waits for the other's writing
  // (cp leaves its copy for the kernel to write back; the conversion syncs its own). Each either
  // writes a new file (its previous output removed beforehand) or replaces its previous output,
  // which frees that file's blocks.
  for (bool replacing : {false, true}) {
    std::vector<double> cp_times;
    std::vector<double> mono_times;
    auto prepare = [replacing](const fs::path& output) {
      if (!replacing) fs::remove(output);
      ::sync();
    };
    for (int run = 0; run < 9; ++run) {
      prepare(copy);
      time_once(cp_times, [&] {
        if (std::system(cp.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
      });
      prepare(mono);
      time_once(mono_times, [&] {
        if (!write_mono_to_path(source, false, mono)) std::fprintf(stderr, "conversion failed\n");
      });
    }
    const double cp_seconds = median(cp_times);
    const double mono_seconds = median(mono_times);
    std::printf("mono conversion of a %.0f MB WAV %s: %.4f s; cp of the same file: %.4f s; ratio %.2f%s\n",
                mb, replacing ? "replacing the previous output" : "to a new file", mono_seconds, cp_seconds,
                mono_seconds / cp_seconds, replacing ? "" : " (goal <= 1.5)");
  }
}

void bench_measure(const fs::path& dir) {
  fs::path folder = dir / "library";
  fs::create_directories(folder);
  std::vector<uint8_t> file = stereo_wav(dual_mono_pcm(48000 * 2), 48000);
  for (int i = 0; i < 2000; ++i) write(fs::path(folder / "f").concat(std::to_string(i) + ".wav"), file);
  std::FILE* null = std::fopen("/dev/null", "w");
  // Scaling needs idle cores; the machine's load says how many there were.
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average before the scaling runs: %.2f\n", load[0]);
  double one = 0;
  for (int threads : {1, 2, 4, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    double seconds = median_seconds(3, [&] { run_measure_dual_mono(folder.string(), null); });
    if (threads == 1) one = seconds;
    std::printf(
        "measure mode, 2000 files of 2 s stereo, %d thread(s): %.3f s = %.0f files/s, %.2fx of 1 thread\n",
        threads, seconds, 2000 / seconds, one / seconds);
  }
  std::fclose(null);
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("velmara-bench-rewrite-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench_meter();
  bench_mono(dir);
  std::fflush(stdout);
  bench_measure(dir);
  fs::remove_all(dir);
  return 0;
}

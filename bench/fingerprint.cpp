// Signal analysis throughput and memory: resample + levels + hash + fingerprint over decoded
// 48 kHz (and 96 kHz, with high bands) stereo in times real time per core, against `fpcalc`
// on the same audio as WAV files in the same run; scaling over 8 threads on 2,000 files; and
// the memory a decoded fingerprint frame costs in the bulk decoder.
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/analysis_sweep.h"
#include "fingerprint/fingerprint_blob.h"
#include "support/report.h"

namespace fs = std::filesystem;
using namespace velmara::fingerprint;

namespace {

using velmara::bench::median;

// A frame is one sample for each channel, so a full stereo packet is 8192 floats. A 10 s clip at
// 48 kHz has 480,000 frames and is fed as 117 full packets and a last one of 768 frames.
constexpr std::size_t kPacketFrames = 4096;
constexpr int kRuns = 5;

struct Clip {
  uint32_t rate;
  std::vector<float> interleaved;  // stereo
  double seconds() const { return static_cast<double>(interleaved.size() / 2) / rate; }
};

// Stereo tones that change every 100 ms over noise, different per seed.
Clip make_clip(uint32_t rate, double seconds, uint64_t seed) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  Clip clip{rate, std::vector<float>(2 * frames)};
  // The multiplier spreads neighbouring seeds far apart, and the unsigned overflow here and in
  // next simply wraps. The same seed gives the same clip in every run.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits divided by 2^53 give a value in [0, 1), and a double holds each of them
    // exactly.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  double hz = 440;
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // A new pitch in [150, 4150) Hz is drawn every rate / 10 frames, 4800 at 48 kHz. Frame 0
    // already draws one, so the 440 above is never heard. The rate must be at least 10, or the
    // modulo would divide by zero.
    if (i % (rate / 10) == 0) hz = 150 + next() * 4000;
    // The phase is accumulated rather than computed from i, so the wave runs on without a jump
    // when the pitch changes.
    phase += 2 * std::numbers::pi * hz / rate;
    const double tone = 0.4 * std::sin(phase);
    // Each channel draws its own noise, so left and right differ by more than level. The left
    // peaks at 0.45 and the right at 0.37, well inside the range write_wav clamps to.
    clip.interleaved[2 * i] = static_cast<float>(tone + 0.05 * (next() * 2 - 1));
    clip.interleaved[2 * i + 1] = static_cast<float>(0.8 * tone + 0.05 * (next() * 2 - 1));
  }
  return clip;
}

// The work of one file: the sweep fed packet by packet, then the fingerprint.
std::size_t analyse(const Clip& clip) {
  AnalysisSweep sweep(clip.rate, 5512);
  sweep.reserve(clip.interleaved.size() / 2);
  const std::span<const float> all(clip.interleaved);
  // The step counts floats, not frames, and is even, so every packet starts on a left sample. The
  // last packet is cut to what remains.
  for (std::size_t at = 0; at < all.size(); at += 2 * kPacketFrames)
    sweep.push_interleaved(2, all.subspan(at, std::min(2 * kPacketFrames, all.size() - at)));
  // Finishing consumes the sweep, so nothing may be pushed to it after this.
  SweepResult result = std::move(sweep).finish();
  const Fingerprint fp = compute_fingerprint(result.mono, FingerprintParams{});
  // The sum depends on both results, so a caller that uses it keeps the compiler from dropping the
  // work.
  return fp.frames.size() + result.outline.blocks.size();
}

// Wall-clock and CPU seconds of one piece of work. On a shared machine the CPU time is the
// fairer per-core figure; both are printed.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpu_now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The default clock counts only the calling thread. Work that spreads over other threads must pass
// the process clock, or their CPU time is missed.
Timing time_of(const std::function<void()>& work, clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID) {
  const double cpu_start = cpu_now(cpu_clock);
  const auto start = std::chrono::steady_clock::now();
  work();
  // A braced list is evaluated left to right, so the wall time is taken before the CPU clock is
  // read.
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpu_now(cpu_clock) - cpu_start};
}

// The two medians are taken separately, so the wall and CPU figures may come from different runs.
Timing median_of(const std::function<Timing()>& run, int runs = kRuns) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const Timing t = run();
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  return {median(wall), median(cpu)};
}

double total_seconds(const std::vector<Clip>& clips) {
  double total = 0;
  for (const Clip& clip : clips) total += clip.seconds();
  return total;
}

// The numbers are written in the machine's own byte order, so this relies on a little-endian
// machine, as WAV requires.
void write_wav(const fs::path& path, const Clip& clip) {
  std::ofstream out(path, std::ios::binary);
  const auto frames = static_cast<uint32_t>(clip.interleaved.size() / 2);
  const uint32_t data_bytes = frames * 4;
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the 44-byte header, hence 36 plus the data.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(clip.rate);
  u32(clip.rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (float x : clip.interleaved) {
    // The clamp comes before the scaling because a larger value would not fit in 16 bits. 1.0
    // becomes 32767 and -1.0 becomes -32767.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    u16(static_cast<uint16_t>(s));
  }
}

// Runs fpcalc over every file in one process, output discarded, and times it (CPU time of
// the child); none when it cannot run.
std::optional<Timing> run_fpcalc(const std::vector<std::string>& files) {
  std::vector<char*> argv;
  std::string program = "fpcalc";
  std::string raw = "-raw";
  argv.push_back(program.data());
  argv.push_back(raw.data());
  // execvp wants writable char pointers, so the names are copied. The copies must be complete
  // before their pointers are taken and must stay unchanged until the exec.
  std::vector<std::string> copies = files;
  for (auto& file : copies) argv.push_back(file.data());
  argv.push_back(nullptr);
  // Text still buffered here would be inherited by the child and printed a second time when its
  // freopen flushes the stream.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    // This returns only on failure. The child then leaves through _exit, which skips the exit
    // handlers and stream buffers inherited from the parent, and 127 tells the parent that fpcalc
    // did not run.
    execvp("fpcalc", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, while getrusage would add up all children waited
  // for so far.
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // fpcalc 1.5 reports the end of a WAV file as a decode error and exits with 3.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return Timing{wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The second field of statm is the resident size in pages. An unreadable file gives 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// The 48 kHz clips of part 1 feed the later parts too: written as WAV files, cut to 5 s, and
// encoded into blobs.
int main() {
  // 1. Per-core throughput on decoded stereo.
  std::vector<Clip> clips48;
  std::vector<Clip> clips96;
  for (uint64_t i = 0; i < 16; ++i) clips48.push_back(make_clip(48000, 10, i));
  for (uint64_t i = 0; i < 4; ++i) clips96.push_back(make_clip(96000, 10, 100 + i));
  std::size_t sink = 0;
  for (const Clip& clip : clips48) sink += analyse(clip);  // warm-up: tables and plans
  for (const Clip& clip : clips96) sink += analyse(clip);
  const Timing t48 = median_of([&] {
    return time_of([&] {
      for (const Clip& clip : clips48) sink += analyse(clip);
    });
  });
  const Timing t96 = median_of([&] {
    return time_of([&] {
      for (const Clip& clip : clips96) sink += analyse(clip);
    });
  });
  // The 16 clips make 160 s of audio, so a median of 0.1 s would print as 1600x.
  const double audio48 = total_seconds(clips48);
  const double audio96 = total_seconds(clips96);
  std::printf(
      "analysis 48 kHz stereo: %.0f s of audio, median %.3f s wall / %.3f s CPU: %.0fx real time per core "
      "(wall), %.0fx (CPU)\n",
      audio48, t48.wall, t48.cpu, audio48 / t48.wall, audio48 / t48.cpu);
  std::printf(
      "analysis 96 kHz stereo with high bands: %.0f s of audio, median %.3f s wall / %.3f s CPU: %.0fx "
      "(wall), "
      "%.0fx (CPU)\n",
      audio96, t96.wall, t96.cpu, audio96 / t96.wall, audio96 / t96.cpu);

  // 2. fpcalc on the same 48 kHz audio as 16-bit WAV files (decode included on its side).
  const fs::path folder = fs::temp_directory_path() / ("velmara-bench-fp-" + std::to_string(getpid()));
  // The process id in the name keeps runs at the same time out of each other's files.
  fs::create_directories(folder);
  std::vector<std::string> wavs;
  for (std::size_t i = 0; i < clips48.size(); ++i) {
    wavs.push_back((folder / ("clip" + std::to_string(i) + ".wav")).string());
    write_wav(wavs.back(), clips48[i]);
  }
  // This first run only shows whether fpcalc works, and its timing is dropped.
  if (run_fpcalc(wavs)) {
    const Timing tf = median_of([&] { return run_fpcalc(wavs).value_or(Timing{}); });
    // The last two ratios divide fpcalc's time by ours, so above 1 means our analysis is faster.
    std::printf(
        "fpcalc 48 kHz stereo WAV: median %.3f s wall / %.3f s CPU: %.0fx (wall), %.0fx (CPU); "
        "velmara/fpcalc = "
        "%.2fx (wall), %.2fx (CPU)\n",
        tf.wall, tf.cpu, audio48 / tf.wall, audio48 / tf.cpu, tf.wall / t48.wall, tf.cpu / t48.cpu);
  } else {
    std::printf("fpcalc not available: no reference measured\n");
  }
  fs::remove_all(folder);

  // 3. Scaling over 8 threads on 2,000 files of 5 s.
  std::vector<Clip> files;
  for (const Clip& clip : clips48) {
    Clip part{clip.rate,
              std::vector<float>(clip.interleaved.begin(), clip.interleaved.begin() + 2 * 48000 * 5)};
    files.push_back(std::move(part));
  }
  // The 16 cut clips are reused in turn, 125 times each, and the threads only read them.
  const std::size_t file_count = 2000;
  auto run_files = [&](int threads) {
    // The arena caps how many threads work at once, the calling one included.
    tbb::task_arena arena(threads);
    return time_of(
        [&] {
          arena.execute([&] {
            tbb::parallel_for(std::size_t{0}, file_count,
                              [&](std::size_t i) { analyse(files[i % files.size()]); });
          });
        },
        CLOCK_PROCESS_CPUTIME_ID);
  };
  const Timing one = run_files(1);
  const Timing eight = run_files(8);
  std::printf(
      "2000 files x 5 s: 1 thread %.2f s, 8 threads %.2f s wall (%.1f CPUs busy): scaling %.2fx; CPU per "
      "file "
      "%.2f ms with 1 thread, %.2f ms with 8\n",
      one.wall, eight.wall, eight.cpu / eight.wall, one.wall / eight.wall, one.cpu / file_count * 1e3,
      eight.cpu / file_count * 1e3);

  // 4. Memory per decoded fingerprint frame.
  std::vector<std::vector<uint8_t>> blobs;
  for (const Clip& clip : clips48) {
    AnalysisSweep sweep(clip.rate, 5512);
    sweep.push_interleaved(2, clip.interleaved);
    const Fingerprint fp = compute_fingerprint(std::move(sweep).finish().mono, FingerprintParams{});
    blobs.push_back(encode_fingerprint(fp));
  }
  // The 16 blobs are repeated, 1250 times each, under distinct paths.
  const std::size_t stored = 20000;
  std::vector<std::string> paths;
  SavedBlobs saved;
  std::vector<std::size_t> requested;
  for (std::size_t i = 0; i < stored; ++i) {
    paths.push_back("/library/sounds/file" + std::to_string(i) + ".wav");
    saved[paths.back()] = blobs[i % blobs.size()];
    requested.push_back(i);
  }
  for (std::size_t weak : {8u, 3u}) {
    const std::size_t before = resident_bytes();
    const auto decoded = decode_fingerprints(paths, requested, saved, weak);
    // The decoded set is still alive here and is freed at the end of each turn, so the two sets
    // are never held together.
    const std::size_t after = resident_bytes();
    std::size_t decoded_frames = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i)
      if (decoded.state(i) == SavedFingerprint::decoded) decoded_frames += decoded.view(i).frames.size();
    // The ideal is 4 bytes for the 32-bit frame, its weak bits, and one more bit (0.125 byte).
    // Resident memory can also shrink, and the unsigned difference would wrap, so a fall counts as
    // 0.
    std::printf(
        "decoded %zu fingerprints, %zu frames, weak bits %zu: %.3f bytes per frame held (ideal %.3f), "
        "resident growth %.3f bytes per frame\n",
        decoded.size(), decoded_frames, weak, static_cast<double>(decoded.memory_bytes()) / decoded_frames,
        4.0 + weak_bytes_per_frame(weak) + 0.125,
        static_cast<double>(after > before ? after - before : 0) / decoded_frames);
  }
  // Printing the sum makes the timed results part of the program's output.
  std::printf("(checksum %zu)\n", sink);
  return 0;
}

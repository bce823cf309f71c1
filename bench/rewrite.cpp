// Rewriting throughput: the dual-mono meter over 16-bit stereo in times real time on one core;
// byte-level mono conversion of a WAV (read, measure, staged write) against `cp` of the same
// file in the same run; the --measure-dual-mono walk over 2,000 files in files/s with its
// scaling from 1 to 8 threads; a downsample of a 10-minute 96 kHz stereo WAV to 48 kHz against
// sox and a sync of its file (`--downsample` runs it alone); and the peak memory of a downsample, a trim and
// a mono conversion (the jobs the processing run calls) of a 1-hour 96 kHz stereo WAV, of an 8-channel FLAC
// and of a WAV of 32,767 channels, each run in a fresh process of this program so that its peak is the
// conversion's alone, against the 64 MiB it may take (`--memory` runs these alone).
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/staging.h"
#include "audio/dual_mono/multimono_measure.h"
#include "audio/dual_mono/multimono_meter.h"
#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono.h"
#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/trim_job.h"
#include "core/event_sink.h"
#include "support/report.h"

namespace fs = std::filesystem;
using namespace velmara::codecs;
using namespace velmara::rewrite;
using namespace velmara::dual_mono;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;
using velmara::bench::median_seconds;
using velmara::bench::seconds_of;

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
      cp_times.push_back(seconds_of([&] {
        if (std::system(cp.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
      }));
      prepare(mono);
      mono_times.push_back(seconds_of([&] {
        if (!write_mono_to_path(source, false, mono)) std::fprintf(stderr, "conversion failed\n");
      }));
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
  for (int i = 0; i < 2000; ++i) write(folder / fmt::format("f{}.wav", i), file);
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

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

struct QuietSink final : velmara::core::EventSink {
  void emit(std::string_view, const velmara::Json&) override {}
};

// One conversion as the processing run calls it: "downsample" (to 48 kHz), "trim" (-60 dB, 0.5 s
// pads, gaps cut) or "mono"; gives the staged files.
velmara::Result<std::vector<fs::path>> convert(const std::string& job, const std::string& path) {
  QuietSink sink;
  auto staged_of = [](velmara::Result<RewriteOutcome> outcome) -> velmara::Result<std::vector<fs::path>> {
    if (!outcome) return tl::unexpected(outcome.error());
    std::vector<fs::path> staged;
    for (const StagedFile& file : outcome->staged) staged.push_back(file.staged);
    return staged;
  };
  if (job == "downsample") {
    DownsampleContext context{sink, 1};
    return staged_of(downsample_file_job(context, {1, path, 48000}, 1));
  }
  if (job == "trim") {
    TrimContext context{sink, 1};
    auto outcome = trim_record(context, {1, path}, {-60, 0.5, true});
    if (!outcome) return velmara::fail_text("nothing to cut");
    return staged_of(std::move(*outcome));
  }
  MultimonoContext context{sink, 1};
  return staged_of(strip_multimono_job(context, {1, path}));
}

// The child's side: one conversion of `path`, then its time and its memory (idle and peak, KiB).
int run_conversion_child(const std::string& job, const char* path) {
  const uint64_t idle = status_kib("VmRSS");
  auto start = std::chrono::steady_clock::now();
  auto staged = convert(job, path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!staged) {
    std::fprintf(stderr, "%s failed: %s\n", job.c_str(), staged.error().message.c_str());
    return 1;
  }
  for (const fs::path& file : *staged) fs::remove(file);
  const uint64_t peak = status_kib("VmHWM");
  std::printf("%.4f %llu %llu\n", seconds, static_cast<unsigned long long>(idle),
              static_cast<unsigned long long>(peak));
  return 0;
}

struct Conversion {
  double seconds = 0;
  unsigned long long idle_kib = 0, peak_kib = 0;
};

// One conversion of `path` in a fresh process of this program: its time and memory, or none when
// it failed.
std::optional<Conversion> run_conversion(const char* self, const char* job, const fs::path& path) {
  const std::string command = std::string("'") + self + "' --convert " + job + " '" + path.string() + "'";
  std::FILE* child = ::popen(command.c_str(), "r");
  Conversion c;
  const bool read = child && std::fscanf(child, "%lf %llu %llu", &c.seconds, &c.idle_kib, &c.peak_kib) == 3;
  if (child) ::pclose(child);
  if (!read) return std::nullopt;
  return c;
}

// The seconds of one conversion; exits when it fails.
double conversion_seconds(const char* self, const char* job, const fs::path& path) {
  const auto conversion = run_conversion(self, job, path);
  if (!conversion) {
    std::fprintf(stderr, "%s of %s failed\n", job, path.c_str());
    std::exit(1);
  }
  return conversion->seconds;
}

// Runs this program again for one conversion of one file and prints what it took.
void measure_conversion(const char* self, const char* job, const fs::path& path, const char* what) {
  const auto conversion = run_conversion(self, job, path);
  if (!conversion) {
    std::printf("%s of %s: failed\n", job, what);
    return;
  }
  const auto [seconds, idle, peak] = *conversion;
  const double above = static_cast<double>(peak - std::min<unsigned long long>(idle, peak)) / 1024.0;
  std::printf(
      "%s of %s (%.0f KB): %.1f s, peak %.1f MiB above the idle process's %.1f MiB (goal <= 64); "
      "%s\n",
      job, what, static_cast<double>(fs::file_size(path)) / 1e3, seconds, above, idle / 1024.0,
      load_average().c_str());
  std::fflush(stdout);
}

// A WAV of `seconds` of 16-bit stereo at 96 kHz, the two channels alike, its first and last 10 s
// silent; written in pieces.
void write_long_wav(const fs::path& path, uint32_t seconds) {
  const uint32_t rate = 96000;
  const uint64_t frames = uint64_t{rate} * seconds;
  const std::vector<int16_t> piece = dual_mono_pcm(rate);
  const std::vector<int16_t> silence(piece.size(), 0);
  std::vector<uint8_t> header = stereo_wav({}, rate);
  const auto data_bytes = static_cast<uint32_t>(frames * 4);
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>((36 + data_bytes) >> (8 * i));
    header[40 + i] = static_cast<uint8_t>(data_bytes >> (8 * i));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  for (uint32_t s = 0; s < seconds; ++s) {
    const auto& second = s < 10 || s + 10 >= seconds ? silence : piece;
    out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
  }
}

// An 8-channel 24-bit 96 kHz FLAC of `seconds`, all channels alike: silence but for a tone in
// seconds 60 to 65, so tens of kilobytes on disk and gigabytes of samples when decoded whole.
void write_eight_channel_flac(const fs::path& path, uint32_t seconds) {
  const uint32_t rate = 96000;
  const uint64_t frames = uint64_t{rate} * seconds;
  const uint64_t piece_frames = rate / 10;
  auto written = write_pieces_to_path(path, [&](PieceSink& sink) -> velmara::Result<void> {
    auto writer = FlacStreamWriter::begin(sink, {rate, 8, SampleFormat::Int24, frames}, {}, false);
    if (!writer) return tl::unexpected(writer.error());
    const std::vector<float> silence(8 * piece_frames, 0.0f);
    std::vector<float> tone(8 * piece_frames);
    for (uint64_t f = 0; f < piece_frames; ++f)
      std::fill_n(tone.begin() + static_cast<std::ptrdiff_t>(8 * f), 8,
                  static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(f))));
    for (uint64_t done = 0; done < frames; done += piece_frames) {
      const bool loud = done >= 60 * uint64_t{rate} && done < 65 * uint64_t{rate};
      if (auto put = (*writer)->write(loud ? tone : silence); !put) return put;
    }
    return (*writer)->finish();
  });
  if (!written) std::fprintf(stderr, "writing the FLAC failed: %s\n", written.error().message.c_str());
}

// A 16-bit 96 kHz WAV of 32,767 channels (the most a 16-bit block align holds), all alike, of
// 3,000 frames: 196 MB whose frames are 64 KB each.
void write_widest_wav(const fs::path& path) {
  const uint16_t channels = 32767;
  const uint32_t frames = 3000;
  std::vector<uint8_t> header = stereo_wav({}, 96000);
  const uint32_t data_bytes = uint32_t{channels} * 2 * frames;
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>((36 + data_bytes) >> (8 * i));
    header[24 + i] = static_cast<uint8_t>(96000 >> (8 * i));
    header[28 + i] = static_cast<uint8_t>((96000u * channels * 2) >> (8 * i));
    header[40 + i] = static_cast<uint8_t>(data_bytes >> (8 * i));
  }
  header[22] = static_cast<uint8_t>(channels & 0xFF);
  header[23] = static_cast<uint8_t>(channels >> 8);
  header[32] = static_cast<uint8_t>((channels * 2) & 0xFF);
  header[33] = static_cast<uint8_t>((channels * 2) >> 8);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::vector<int16_t> frame(channels);
  for (uint32_t f = 0; f < frames; ++f) {
    std::fill(frame.begin(), frame.end(), static_cast<int16_t>(9000 * std::sin(0.05 * f)));
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size() * 2));
  }
}

// Downsampling a 10-minute 96 kHz stereo WAV to 48 kHz, as the processing run's job writes it
// (staged, synced), against sox writing the same rate and syncing its file, of 24-bit samples
// and of 16-bit ones (dithered).
void bench_downsample_speed(const char* self, const fs::path& dir) {
  for (const int bits : {24, 16}) {
    const fs::path wav = dir / fmt::format("ten-minutes-{}.wav", bits);
    const fs::path out = dir / "sox-out.wav";
    const std::string make = fmt::format(
        "sox -D -n -r 96000 -b {} -c 2 '{}' synth 600 pinknoise pinknoise vol 0.4", bits, wav.string());
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "sox failed\n");
      return;
    }
    const std::string sox =
        fmt::format("sox '{}' -r 48000 '{}' && sync '{}'", wav.string(), out.string(), out.string());
    std::vector<double> ours, reference;
    conversion_seconds(self, "downsample", wav);  // warm the page cache
    for (int run = 0; run < 3; ++run) {
      ours.push_back(conversion_seconds(self, "downsample", wav));
      reference.push_back(seconds_of([&] {
        if (std::system(sox.c_str()) != 0) std::fprintf(stderr, "sox failed\n");
      }));
      fs::remove(out);
    }
    const double m = median(ours), r = median(reference);
    std::printf(
        "downsample of a 10-minute 96 kHz %d-bit stereo WAV to 48 kHz: median %.3f s; sox + sync %.3f s; "
        "ratio "
        "%.2fx (goal <= 1.5x), %s\n",
        bits, m, r, m / r, load_average().c_str());
    std::fflush(stdout);
    fs::remove(wav);
  }
}

void bench_conversion_memory(const char* self, const fs::path& dir) {
  const fs::path wav = dir / "hour.wav";
  write_long_wav(wav, 3600);
  for (const char* job : {"downsample", "trim", "mono"})
    measure_conversion(self, job, wav, "a 1-hour 96 kHz 16-bit stereo WAV");
  fs::remove(wav);
  const fs::path flac = dir / "eight.flac";
  write_eight_channel_flac(flac, 600);
  for (const char* job : {"downsample", "trim", "mono"})
    measure_conversion(self, job, flac, "a 10-minute 96 kHz 24-bit 8-channel FLAC, 5 s of it a tone");
  fs::remove(flac);
  const fs::path wide = dir / "wide.wav";
  write_widest_wav(wide);
  for (const char* job : {"downsample", "mono"})
    measure_conversion(self, job, wide, "a 32,767-channel 96 kHz 16-bit WAV of 3,000 frames");
  fs::remove(wide);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) return run_conversion_child(argv[2], argv[3]);
  const bool memory_only = argc == 2 && std::strcmp(argv[1], "--memory") == 0;
  fs::path dir = fs::temp_directory_path() / ("velmara-bench-rewrite-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (argc == 2 && std::strcmp(argv[1], "--downsample") == 0) {
    bench_downsample_speed(argv[0], dir);
    fs::remove_all(dir);
    return 0;
  }
  if (memory_only) {
    bench_conversion_memory(argv[0], dir);
    fs::remove_all(dir);
    return 0;
  }
  bench_meter();
  bench_mono(dir);
  std::fflush(stdout);
  bench_measure(dir);
  std::fflush(stdout);
  bench_downsample_speed(argv[0], dir);
  bench_conversion_memory(argv[0], dir);
  fs::remove_all(dir);
  return 0;
}

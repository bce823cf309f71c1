// The wall around FFmpeg, measured in one run:
//   for each file of tests/support/hostile_files.h (and a plain MP3), on the waveform, playback
//   and analysis roads, each in a child process of its own: the child's peak memory above an idle
//   child (the application's side, goal <= 64 MiB), the peak of its decoder helpers (goal <= their
//   limit), and the time to the waveform, the playing sound or the analysis, or to the error
//   (goal <= 10 s);
//   the wall's cost on ordinary files against FFmpeg decoding in process, the same work done with
//   the samples either way (goal <= 1.15x): 2,000 MP3, M4A and Ogg files decoded side by side on the
//   data-parallel pool into the analysis sweep, as a Deep folder search reads them (and the full
//   per-file analysis job over them, walled, for scale); a waveform; the start of playback (the
//   open and the first samples).
// The load average is printed beside each figure: the machine may be shared.
// Usage: bench_decode_wall [number of ordinary files, default 2000]
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/codecs/decode_any.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/codecs/decoder_process.h"
#include "audio/codecs/ffmpeg_stream.h"
#include "audio/content/file_analysis.h"
#include "audio/playback/playback_thread.h"
#include "audio/waveform/build_waveform.h"
#include "audio/waveform/waveform_builder.h"
#include "core/flags.h"
#include "fingerprint/analysis_sweep.h"
#include "support/child_processes.h"
#include "support/hostile_files.h"
#include "support/report.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmara;
using velmara::bench::load_average;
using velmara::bench::median_seconds;

constexpr int kRuns = 5;
const char* const kRoads[] = {"waveform", "playback", "analysis"};

// The VmHWM of process `pid` in KiB; 0 once it is gone.
long peak_kib_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The largest peak of this process's decoder helpers: those alive are read and ended, then every
// helper is reaped, and the kernel's peak of the reaped ones counts too.
long helpers_peak_kib() {
  long peak = 0;
  for (const auto& child : test_support::child_processes()) {
    peak = std::max(peak, peak_kib_of(child.pid));
    ::kill(child.pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  return std::max(peak, children.ru_maxrss);
}

std::string road_answer(const std::string& road, const fs::path& path) {
  if (road == "waveform") {
    auto built = waveform::build_waveform(path, std::nullopt, core::waveform_generation.load());
    return built ? "waveform" : built.error().message;
  }
  if (road == "playback") {
    playback::PlaybackThread player(&playback::AudioOutput::open, playback::PlaybackThread::Limits{});
    auto text = playback::reply_text(player.send(playback::Play{path.string(), 0}));
    return text ? "playing" : text.error().message;
  }
  std::atomic<bool> cancel{false};
  auto analysed = content::fingerprint_file(cancel, path, fingerprint::FingerprintParams{});
  return analysed ? "analysed" : analysed.error().text;
}

// In the child: one road over one file; its last line: own peak KiB, helpers' peak KiB, seconds,
// the answer.
int run_child(const std::string& road, const fs::path& path) {
  double seconds = 0;
  std::string answer = "idle";
  if (road != "idle") {
    const auto start = std::chrono::steady_clock::now();
    answer = road_answer(road, path);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const long own = bench::own_peak_kib();
  const long helpers = helpers_peak_kib();
  std::replace(answer.begin(), answer.end(), '\n', ' ');
  std::printf("%ld %ld %.3f %s\n", own, helpers, seconds, answer.substr(0, 90).c_str());
  return 0;
}

struct ChildRun {
  long own_kib = 0;
  long helpers_kib = 0;
  double seconds = 0;
  std::string answer;
};

ChildRun child(const char* self, const std::string& road, const fs::path& path) {
  const std::string line = fmt::format("'{}' --child {} '{}' 2>/dev/null", self, road, path.string());
  std::FILE* out = ::popen(line.c_str(), "r");
  ChildRun run;
  char text[512] = {};
  std::string last;
  while (out && std::fgets(text, sizeof text, out)) last = text;
  if (out) ::pclose(out);
  char answer[256] = {};
  if (std::sscanf(last.c_str(), "%ld %ld %lf %255[^\n]", &run.own_kib, &run.helpers_kib, &run.seconds,
                  answer) < 3) {
    std::fprintf(stderr, "child gave no figures: %s\n", line.c_str());
    std::exit(1);
  }
  run.answer = answer;
  return run;
}

void hostile_files(const char* self, const fs::path& folder) {
  fs::create_directories(folder);
  const test_support::HostileFiles files = test_support::make_hostile_files(folder);
  std::printf(
      "hostile files: application MiB above an idle child (goal <= 64) / decoder helpers' peak MiB "
      "(limit %llu) / seconds to the answer (goal <= 10)\n",
      static_cast<unsigned long long>(codecs::kDecoderMemoryLimit >> 20));
  for (const auto& file : files.all()) {
    for (const char* road : kRoads) {
      const ChildRun idle = child(self, "idle", file.path);
      const ChildRun busy = child(self, road, file.path);
      std::printf("  %-42s %-8s app %7.1f  helpers %7.1f  %7.3f s  %-40s  %s\n", file.what.c_str(), road,
                  static_cast<double>(busy.own_kib - idle.own_kib) / 1024.0,
                  static_cast<double>(busy.helpers_kib) / 1024.0, busy.seconds,
                  busy.answer.substr(0, 40).c_str(), load_average().c_str());
      std::fflush(stdout);
    }
  }
}

void run_tool(const std::string& line) {
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
}

// Every block of `stream` to its end into an analysis sweep.
template <class Stream>
void sweep(Stream&& stream) {
  fingerprint::AnalysisSweep sweep(stream.sample_rate(), 11025);
  codecs::DecodedBlock block;
  while (true) {
    auto more = stream.read(block);
    if (!more || !*more) break;
    sweep.push_interleaved(block.channels, block.samples);
    sweep.clear_output();
  }
  (void)std::move(sweep).finish();
}

// FFmpeg in this process, as before the wall.
std::optional<codecs::FfmpegStream> in_process(const fs::path& path) {
  auto file = codecs::open_regular_file(path);
  if (!file) std::exit(1);
  auto stream = codecs::FfmpegStream::open(std::move(*file), path.filename());
  if (!stream) std::exit(1);
  return std::move(*stream);
}

std::optional<codecs::AudioStream> walled(const fs::path& path) {
  auto stream = codecs::AudioStream::open(path);
  if (!stream) std::exit(1);
  return std::move(*stream);
}

void sweep_in_process(const fs::path& path) {
  sweep(*in_process(path));
}

void sweep_walled(const fs::path& path) {
  sweep(*walled(path));
}

void waveform_in_process(const fs::path& path) {
  auto stream = in_process(path);
  waveform::WaveformBuilder builder(stream->channels(), stream->frame_count());
  codecs::DecodedBlock block;
  while (true) {
    auto more = stream->read(block);
    if (!more || !*more) break;
    builder.push(block.samples);
  }
  (void)std::move(builder).finish(stream->sample_rate());
}

void start_in_process(const fs::path& path) {
  codecs::DecodedBlock block;
  if (!in_process(path)->read(block)) std::exit(1);
}

void start_walled(const fs::path& path) {
  codecs::DecodedBlock block;
  if (!walled(path)->read(block)) std::exit(1);
}

void ordinary_files(const fs::path& folder, int count) {
  const fs::path sources = folder / "sources";
  const fs::path library = folder / "library";
  fs::create_directories(sources);
  fs::create_directories(library);
  run_tool(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=8' -f lavfi -i "
      "'anoisesrc=d=8:c=pink:r=44100:a=0.1' -filter_complex amix=inputs=2 -ac 2 '{}/s.wav'",
      sources.string()));
  const char* const kinds[] = {"mp3", "m4a", "ogg"};
  for (const char* kind : kinds) {
    const char* codec = std::strcmp(kind, "mp3") == 0   ? "libmp3lame"
                        : std::strcmp(kind, "m4a") == 0 ? "aac"
                                                        : "libvorbis";
    run_tool(fmt::format("ffmpeg -nostdin -v error -y -i '{0}/s.wav' -c:a {1} '{0}/s.{2}'", sources.string(),
                         codec, kind));
  }
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const char* kind = kinds[i % 3];
    const fs::path file = library / fmt::format("file{:04}.{}", i, kind);
    fs::copy_file(sources / fmt::format("s.{}", kind), file);
    files.push_back(file);
  }
  auto over_all = [&files](void (*work)(const fs::path&)) {
    tbb::parallel_for_each(files.begin(), files.end(), [work](const fs::path& path) { work(path); });
  };
  over_all(&sweep_walled);  // warms the page cache and the pool alike
  // The two alternate, so that a change of the machine's load falls on both.
  std::vector<double> in_process_runs, walled_runs;
  for (int run = 0; run < kRuns; ++run) {
    in_process_runs.push_back(bench::seconds_of([&] { over_all(&sweep_in_process); }));
    walled_runs.push_back(bench::seconds_of([&] { over_all(&sweep_walled); }));
  }
  const double in_process = bench::median(in_process_runs);
  const double walled = bench::median(walled_runs);
  std::printf(
      "%d MP3/M4A/Ogg files of 8 s decoded into the analysis sweep side by side: walled %.3f s, in "
      "process %.3f s, ratio %.3f (goal <= 1.15)  %s\n",
      count, walled, in_process, walled / in_process, load_average().c_str());
  std::fflush(stdout);
  const double analysis = median_seconds(1, [&] {
    std::atomic<bool> cancel{false};
    tbb::parallel_for_each(files.begin(), files.end(), [&cancel](const fs::path& path) {
      (void)content::fingerprint_file(cancel, path, fingerprint::FingerprintParams{});
    });
  });
  std::printf("the same %d files through the per-file analysis job (walled): %.3f s  %s\n", count, analysis,
              load_average().c_str());
  run_tool(
      fmt::format("ffmpeg -nostdin -v error -y -stream_loop 14 -i '{0}/s.wav' -c:a libmp3lame '{0}/long.mp3'",
                  sources.string()));
  std::vector<fs::path> singles;
  for (const char* kind : kinds) singles.push_back(sources / fmt::format("s.{}", kind));
  singles.push_back(sources / "long.mp3");
  for (const fs::path& one : singles) {
    std::vector<double> wave_in, wave_walled, start_in, start_wall;
    for (int run = 0; run < 3 * kRuns; ++run) {
      wave_in.push_back(bench::seconds_of([&] { waveform_in_process(one); }));
      wave_walled.push_back(bench::seconds_of(
          [&] { (void)waveform::build_waveform(one, std::nullopt, core::waveform_generation.load()); }));
      start_in.push_back(bench::seconds_of([&] { start_in_process(one); }));
      start_wall.push_back(bench::seconds_of([&] { start_walled(one); }));
    }
    playback::PlaybackThread player(&playback::AudioOutput::open, playback::PlaybackThread::Limits{});
    const double play = median_seconds(3 * kRuns, [&] {
      if (!playback::reply_text(player.send(playback::Play{one.string(), 0}))) std::exit(1);
    });
    const double wi = bench::median(wave_in), ww = bench::median(wave_walled);
    const double si = bench::median(start_in), sw = bench::median(start_wall);
    std::printf(
        "%s (%s): waveform walled %.4f s, in process %.4f s, ratio %.3f; playback start (open and first "
        "samples) walled %.4f s, in process %.4f s, ratio %.3f, of a Play command of %.4f s (walled), "
        "ratio of the command %.3f (goal <= 1.15)  %s\n",
        one.filename().c_str(), one.filename() == "long.mp3" ? "2 min" : "8 s", ww, wi, ww / wi, sw, si,
        sw / si, play, play / (play - (sw - si)), load_average().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3]);
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  test_support::TempDir dir;
  hostile_files(argv[0], dir.path() / "hostile");
  ordinary_files(dir.path(), count);
  return 0;
}

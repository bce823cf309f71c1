// Waveform and playback figures, measured in one run on files made here with sox, flac and
// wavpack (96 kHz stereo):
//   get_waveform's job with the trim preview on a 10-minute WAV and FLAC against
//   `ffmpeg -filter_complex showwavespic=s=2048x240` on the same file (goal: ratio >= 1);
//   peak memory of the waveform job and of playback (start, a seek near the end, the end) on
//   10-minute and one-hour WAV, FLAC and WavPack, each in a child process of its own (goal: no
//   growth with length); a long file is removed once measured;
//   median playback start and seek latency, `Play` / `Seek` to the first frames the device took.
// Usage: bench_waveform [folder for the generated files] [minutes of the long files, default 60]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "audio/playback/playback_thread.h"
#include "audio/waveform/build_waveform.h"
#include "core/flags.h"
#include "support/report.h"

namespace fs = std::filesystem;
using namespace velmara;
using Clock = std::chrono::steady_clock;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", line);
    std::exit(1);
  }
}

double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory in MiB of `body` run in a child process.
double child_peak_mib(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// `minutes` of 96 kHz stereo 24-bit, tone bursts over faint noise, written by sox as WAV or
// piped into flac or wavpack (a one-hour WAV alone takes 2 GB).
std::string synth(int minutes, const std::string& output) {
  return fmt::format("sox -n -r 96000 -c 2 -b 24 {} synth {} sine 440 sine 660 tremolo 0.5 90 vol 0.5",
                     output, minutes * 60);
}

fs::path make_file(const fs::path& folder, const std::string& name, const std::string& extension,
                   int minutes) {
  const fs::path file = folder / (name + "." + extension);
  if (fs::exists(file)) return file;
  // sox cannot seek back into a pipe to write the length, so the encoders read to the end.
  const std::string pipe = fmt::format("{} 2>/dev/null", synth(minutes, "-t wav -"));
  if (extension == "wav") run(synth(minutes, "'" + file.string() + "'"));
  if (extension == "flac")
    run(fmt::format("{} | flac -s -0 --ignore-chunk-sizes -o '{}' - 2>/dev/null", pipe, file.string()));
  if (extension == "wv") run(fmt::format("{} | wavpack -q -f -y -i - -o '{}'", pipe, file.string()));
  return file;
}

// Free bytes where `folder` lies.
std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs facts {};
  if (::statvfs(folder.c_str(), &facts) != 0) return 0;
  return static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
}

const waveform::TrimRequest kTrim{-60, 0.5, true};

void waveform_job(const fs::path& file) {
  const uint64_t generation = core::waveform_generation.fetch_add(1) + 1;
  auto built = waveform::build_waveform(file, kTrim, generation);
  if (!built) {
    fmt::print(stderr, "{}: {}\n", file.string(), built.error().message);
    std::exit(1);
  }
}

// Playback through a thread on SDL's dummy driver: start, a seek near the end, then the end.
void play_through(const fs::path& file, double seconds) {
  playback::PlaybackThread thread(&playback::AudioOutput::open, {});
  auto position = [&] {
    return std::get<std::optional<playback::PlaybackPosition>>(*thread.send(playback::Position{}));
  };
  if (!thread.send(playback::Play{file.string(), 0})) std::exit(1);
  if (!thread.send(playback::Seek{seconds - 1.0})) std::exit(1);
  while (auto at = position()) {
    if (!at->playing) break;
    ::usleep(20'000);
  }
}

// Time from a command to the first frames the device took after it.
std::pair<double, double> latencies(const fs::path& file, double seconds) {
  playback::PlaybackThread thread(&playback::AudioOutput::open, {});
  auto position = [&] {
    return std::get<std::optional<playback::PlaybackPosition>>(*thread.send(playback::Position{}));
  };
  std::vector<double> starts, seeks;
  for (int i = 0; i < 15; ++i) {
    const double at = 10.0 + i;
    const auto start = Clock::now();
    if (!thread.send(playback::Play{file.string(), at})) std::exit(1);
    while (position()->seconds <= at) std::this_thread::yield();
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const double target = seconds / 2 + i;
    const auto moved = Clock::now();
    if (!thread.send(playback::Seek{target})) std::exit(1);
    while (position()->seconds <= target) std::this_thread::yield();
    seeks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - moved).count());
  }
  return {median(starts), median(seeks)};
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmara-bench-waveform";
  const int long_minutes = argc > 2 ? std::atoi(argv[2]) : 60;
  fs::create_directories(folder);
  const std::vector<std::string> formats = {"wav", "flac", "wv"};
  std::vector<fs::path> short_files;
  for (const auto& extension : formats)
    short_files.push_back(make_file(folder, "ten-minutes", extension, 10));
  const fs::path picture = folder / "showwavespic.png";

  fmt::print("get_waveform (cold, trim preview on) vs ffmpeg showwavespic, 10 minutes of 96 kHz stereo\n");
  for (const fs::path& file : {short_files[0], short_files[1]}) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < 3; ++i) {
      ours.push_back(seconds_of([&] { waveform_job(file); }));
      theirs.push_back(seconds_of([&] {
        run(fmt::format(
            "ffmpeg -loglevel error -y -i '{}' -filter_complex showwavespic=s=2048x240 -frames:v 1 '{}'",
            file.string(), picture.string()));
      }));
    }
    const double a = median(ours), b = median(theirs);
    fmt::print("  {:<5} waveform {:.2f} s, ffmpeg {:.2f} s, ratio {:.2f} (goal >= 1)  [{}]\n",
               file.extension().string().substr(1), a, b, b / a, load_average());
  }

  // Each long file is made, measured and removed before the next, to bound the disk they take.
  fmt::print("peak memory (MiB, child process each), 10 minutes vs {} minutes\n", long_minutes);
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const double short_job = child_peak_mib([&] { waveform_job(short_files[i]); });
    const double short_play = child_peak_mib([&] { play_through(short_files[i], 600); });
    const std::uint64_t wav_bytes = static_cast<std::uint64_t>(long_minutes) * 60 * 96000 * 2 * 3;
    if (free_bytes(folder) < wav_bytes + (std::uint64_t{2} << 30)) {
      fmt::print(
          "  {:<5} waveform {:.1f}, playback {:.1f}; the {}-minute file skipped: too little free disk\n",
          formats[i], short_job, short_play, long_minutes);
      continue;
    }
    const fs::path long_file =
        make_file(folder, fmt::format("{}-minutes", long_minutes), formats[i], long_minutes);
    const double long_job = child_peak_mib([&] { waveform_job(long_file); });
    const double long_play = child_peak_mib([&] { play_through(long_file, long_minutes * 60.0); });
    fs::remove(long_file);
    fmt::print("  {:<5} waveform {:.1f} / {:.1f}, playback {:.1f} / {:.1f}  [{}]\n", formats[i], short_job,
               long_job, short_play, long_play, load_average());
  }

  fmt::print("playback latency (median of 15, dummy driver)\n");
  for (const fs::path& file : short_files) {
    auto [start, seek] = latencies(file, 600);
    fmt::print("  {:<5} start {:.1f} ms, seek {:.1f} ms  [{}]\n", file.extension().string().substr(1), start,
               seek, load_average());
  }
  return 0;
}

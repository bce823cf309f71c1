// Peak memory of one analysis job on long files: a 1-hour 96 kHz 8-channel 24-bit WavPack file
// and a 1-hour split-mono set of 6 files (96 kHz 24-bit FLAC), both generated with sox. Each job
// runs in a child process; the figure is the child's peak resident size during the job beyond
// its resident size before it, less the fingerprint itself (target: under 64 MiB). Generating the files
// takes a few minutes and some GB in the temporary folder; VELMARA_BENCH_MINUTES shortens them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "audio/content/file_analysis.h"
#include "audio/split/split_mono.h"
#include "support/report.h"

namespace fs = std::filesystem;

namespace {

using velmara::bench::load_average;

double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Runs one job in a child and prints its peak memory beyond what the child held before the job.
void measure(const char* what, const fs::path& path, const fs::path& warm_up, double audio_seconds) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::atomic<bool> cancel{false};
    const velmara::fingerprint::FingerprintParams params;
    // Libraries, FFT plans and resampler tables are loaded before the baseline is taken.
    (void)velmara::content::fingerprint_file(cancel, warm_up, params);
    const double before = resident_mib();
    const auto start = std::chrono::steady_clock::now();
    const auto analysis = velmara::content::fingerprint_file(cancel, path, params);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double after = peak_mib();
    if (!analysis) {
      std::printf("%-34s failed: %s\n", what, analysis.error().text.c_str());
      std::fflush(stdout);
      ::_exit(1);
    }
    const auto& fp = analysis->fingerprint;
    const double fingerprint_mib =
        static_cast<double>(fp.frames.capacity() * 4 + fp.weak.capacity() + fp.loud_words.capacity() * 8 +
                            analysis->outline.blocks.capacity()) /
        (1024.0 * 1024.0);
    const double beyond = after - before - fingerprint_mib;
    std::printf(
        "%-22s peak grew %5.1f MiB, fingerprint %4.1f MiB, beyond it %5.1f MiB (target < 64); %.1f s for "
        "%.0f s "
        "of audio, %s\n",
        what, after - before, fingerprint_mib, beyond, seconds, audio_seconds, load_average().c_str());
    std::fflush(stdout);
    ::_exit(beyond < 64 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  const char* minutes_set = std::getenv("VELMARA_BENCH_MINUTES");
  const int minutes = minutes_set ? std::max(1, std::atoi(minutes_set)) : 60;
  const int seconds = minutes * 60;
  const fs::path folder = fs::temp_directory_path() / ("bench-content-memory-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf(
      "generating %d minutes of 96 kHz 24-bit audio: one 8-channel WavPack file, one 6-file split set\n",
      minutes);
  std::fflush(stdout);

  const fs::path warm_up = folder / "warm.wv";
  shell(
      "sox -n -r 96000 -b 24 -c 8 -t s24 - synth 2 sine 200 | wavpack -q -f --raw-pcm=96000,24s,8,le - -o '" +
      warm_up.string() + "'");
  const fs::path wavpack = folder / "long.wv";
  shell("sox -n -r 96000 -b 24 -c 8 -t s24 - synth " + std::to_string(seconds) +
        " sine 100 sine 150 sine 220 sine 330 sine 440 sine 550 sine 660 sine 880 | wavpack -q -f "
        "--raw-pcm=96000,24s,8,le - -o '" +
        wavpack.string() + "'");

  const std::vector<std::string> suffixes = {"L", "R", "C", "LFE", "Ls", "Rs"};
  std::vector<fs::path> members;
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    members.push_back(folder / ("Take." + suffixes[i] + ".flac"));
    shell("sox -n -r 96000 -b 24 -c 1 '" + members.back().string() + "' synth " + std::to_string(seconds) +
          " sine " + std::to_string(100 + 110 * i));
  }
  velmara::split::split_mono_set_add(members[0].string());

  measure("WavPack, 8 channels", wavpack, warm_up, seconds);
  measure("split set, 6 files", members[0], warm_up, seconds);
  fs::remove_all(folder);
  return 0;
}

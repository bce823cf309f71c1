// FLAC and WavPack throughput against the reference command-line tools, measured in one run on
// the same generated files: FLAC decode vs `flac -d`, FLAC encode vs `flac -8`, WavPack decode vs
// `wvunpack`. Prints the median wall time of each side and the ratio (ours / tool; lower is better).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/wav.h"
#include "audio/codecs/wavpack_codec.h"
#include "support/report.h"
#include "support/signals.h"

namespace {

using velmara::bench::warm_median_seconds;
using velmara::codecs::AudioBuffer;
namespace fs = std::filesystem;

// One timed pass covers all the files, 180 s of audio.
constexpr int kFiles = 6;
constexpr int kSeconds = 30;
constexpr int kRuns = 5;

// The command goes through the shell, which handles the quotes and redirections. Any status but 0
// ends the benchmark, so a failed tool never yields a timing.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A ratio below 1 means our side is faster. The target is only printed and does not change the
// exit status.
void report(const char* what, double ours, double tool, double target) {
  std::printf("%-36s ours %8.3f s  tool %8.3f s  ratio %.3f (target <= %.2f)\n", what, ours, tool,
              ours / tool, target);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  const fs::path folder = fs::temp_directory_path() / ("bench-flac-wavpack-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::vector<AudioBuffer> buffers;
  std::vector<fs::path> wavs, flacs, wvs;
  for (int i = 0; i < kFiles; ++i) {
    // Each file has 1,440,000 frames, and the last two arguments change with i.
    buffers.push_back(velmara::bench::field_like_signal(
        48000, std::size_t{48000} * static_cast<std::size_t>(kSeconds), static_cast<uint32_t>(i), 10.0 * i));
    wavs.push_back(folder / ("in" + std::to_string(i) + ".wav"));
    flacs.push_back(folder / ("in" + std::to_string(i) + ".flac"));
    wvs.push_back(folder / ("in" + std::to_string(i) + ".wv"));
    if (!velmara::codecs::wav_codec().encode_file(&buffers.back(), wavs.back())) return 1;
    // The reference tools make both compressed sets from the same WAV files, so the decode timings
    // do not depend on our own encoders. The single quotes keep a folder name with spaces in one
    // piece.
    shell("flac -s -f -8 -o '" + flacs.back().string() + "' '" + wavs.back().string() + "' 2>/dev/null");
    shell("wavpack -q -y '" + wavs.back().string() + "' -o '" + wvs.back().string() + "'");
  }
  std::printf("%d files of %d s, stereo 24-bit 48 kHz, median of %d runs\n", kFiles, kSeconds, kRuns);
  // The heading is flushed so that it comes out before anything the tools print.
  std::fflush(stdout);

  const auto& flac = velmara::codecs::flac_codec();
  const double flac_decode = warm_median_seconds(kRuns, [&] {
    for (const auto& path : flacs)
      if (!flac.decode_file(path)) std::exit(1);
  });
  // The tool's time includes starting a shell and a process for each file. Its decoded audio is
  // discarded, so no disk write is counted.
  const double flac_decode_tool = warm_median_seconds(kRuns, [&] {
    for (const auto& path : flacs) shell("flac -d -c -f -s '" + path.string() + "' > /dev/null");
  });
  report("FLAC decode vs flac -d", flac_decode, flac_decode_tool, 1.15);

  // Ours encodes to memory; flac writes to the page cache. Neither side waits for the disk.
  const fs::path out = folder / "out.flac";
  // Our side starts from samples already in memory, while the tool also has to read and parse the
  // WAV file.
  const double flac_encode = warm_median_seconds(kRuns, [&] {
    for (const auto& buffer : buffers)
      if (!flac.encode(&buffer)) std::exit(1);
  });
  // Every file goes to the same output path, so -f is needed to overwrite the one before.
  const double flac_encode_tool = warm_median_seconds(kRuns, [&] {
    for (const auto& path : wavs)
      shell("flac -s -f -8 -o '" + out.string() + "' '" + path.string() + "' 2>/dev/null");
  });
  report("FLAC encode vs flac -8", flac_encode, flac_encode_tool, 1.3);

  const auto& wavpack = velmara::codecs::wavpack_codec();
  const double wv_decode = warm_median_seconds(kRuns, [&] {
    for (const auto& path : wvs)
      if (!wavpack.decode_file(path)) std::exit(1);
  });
  // As with FLAC, the output goes to stdout and is discarded.
  const double wv_decode_tool = warm_median_seconds(kRuns, [&] {
    for (const auto& path : wvs) shell("wvunpack -q -z0 '" + path.string() + "' -o - > /dev/null");
  });
  report("WavPack decode vs wvunpack", wv_decode, wv_decode_tool, 1.15);

  // The timed loops read their inputs from this folder, so it can go only after the last of them.
  fs::remove_all(folder);
  return 0;
}

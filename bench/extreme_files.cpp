// Extreme files on every road that reads audio, and the chunk walk past a wrapped data size:
//   peak memory above an idle process of the measurement row, the analysis job, the waveform job
//   and playback (open and the first half second ahead) for each file of
//   tests/support/extreme_files.h, each road in a child of its own (goal: <= 64 MiB), with the
//   folder search's header read of each and the Deep analysis of the four metadata bombs side by
//   side on the data-parallel pool, as a Deep folder search reads them; the header read of a
//   WavPack file of 100,000 APEv2 items against cat of it; a mono conversion, a trim and a
//   downsampling of a FLAC with 100 PICTURE blocks of 16 MiB (1.6 GB of metadata copied into the
//   staged file, goal: <= 64 MiB);
//   `--measure-dual-mono` over a 5 GiB mono WAV whose data size is 0xFFFFFFFF and whose tail is
//   zeros (a sparse file), against `cat` of the same file, page cache warm (goal: <= 1.5x); the
//   same for a stereo file, whose 4 GiB of samples the meter reads whole.
// The load average is printed beside each figure: the machine may be shared.
#include "support/extreme_files.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/content/file_analysis.h"
#include "audio/dual_mono/multimono_measure.h"
#include "audio/playback/playback_thread.h"
#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/trim.h"
#include "audio/waveform/build_waveform.h"
#include "core/flags.h"
#include "support/null_sink.h"
#include "support/report.h"
#include "support/temp_dir.h"

namespace {

using velmara::bench::child_peak_kib;
using velmara::bench::load_average;
using velmara::bench::median_seconds;

namespace fs = std::filesystem;
using namespace velmara;

constexpr int kRuns = 3;
const char* const kRoads[] = {"measure", "analysis", "waveform", "playback", "header"};

std::string analyse(const fs::path& path) {
  std::atomic<bool> cancel{false};
  auto analysed = content::fingerprint_file(cancel, path, fingerprint::FingerprintParams{});
  return analysed ? "analysed" : analysed.error().text;
}

std::string read_header(const fs::path& path) {
  auto codec = codecs::codec_for_path(path);
  if (!codec) return "no codec";
  auto info = (*codec)->info(path);
  return info ? "details" : info.error().message;
}

// A rewrite of the file into a staged sibling, which is removed again.
std::string convert(const std::string& road, const fs::path& path) {
  bench::NullSink sink;
  Result<fs::path> staged = fail_text("no rewrite");
  if (road == "trim") {
    auto trimmed = rewrite::trim_file(path, {-60, 0.1, false}, std::nullopt);
    if (!trimmed) return trimmed.error().message;
    if (!std::holds_alternative<rewrite::Trimmed>(*trimmed)) return "nothing to cut";
    staged = std::get<rewrite::Trimmed>(*trimmed).staged;
  } else {
    Result<rewrite::RewriteOutcome> outcome = fail_text("no rewrite");
    if (road == "mono") {
      rewrite::MultimonoContext context{sink, 1};
      outcome = rewrite::strip_multimono_job(context, {1, path.string()});
    } else {
      rewrite::DownsampleContext context{sink, 1};
      outcome = rewrite::downsample_file_job(context, {1, path.string(), 16000}, 1);
    }
    if (!outcome) return outcome.error().message;
    staged = outcome->staged.at(0).staged;
  }
  const uint64_t size = fs::file_size(*staged);
  fs::remove(*staged);
  return fmt::format("{} bytes staged", size);
}

// One road over one file, in the child; what it answered goes to standard error.
int run_road(const std::string& road, const fs::path& path) {
  std::string answer;
  if (road == "measure") {
    std::atomic<uint64_t> counter{0};
    answer = dual_mono::measure_dual_mono_row(path, counter, 1).value_or("no row");
  } else if (road == "analysis") {
    answer = analyse(path);
  } else if (road == "header") {
    answer = read_header(path);
  } else if (road == "deep") {
    // `path` is a folder: every file in it analysed side by side.
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(path)) paths.push_back(entry.path());
    tbb::parallel_for_each(paths.begin(), paths.end(), [](const fs::path& one) { (void)analyse(one); });
    answer = "deep";
  } else if (road == "waveform") {
    auto built = waveform::build_waveform(path, std::nullopt, core::waveform_generation.load());
    answer = built ? "waveform" : built.error().message;
  } else if (road == "mono" || road == "trim" || road == "downsample") {
    answer = convert(road, path);
  } else if (road == "playback") {
    playback::PlaybackThread player(&playback::AudioOutput::open, playback::PlaybackThread::Limits{});
    answer = playback::reply_text(player.send(playback::Play{path.string(), 0})).value_or("error");
  }
  std::fprintf(stderr, "%s\n", answer.substr(0, 100).c_str());
  return 0;
}

void cat_file(const fs::path& path) {
  const std::string line = "cat '" + path.string() + "' > /dev/null";
  if (std::system(line.c_str()) != 0) std::exit(1);
}

void peak_memory(const char* self, const fs::path& folder) {
  const test_support::ExtremeFiles files = test_support::make_extreme_files(folder);
  const fs::path test_support::ExtremeFiles::*kinds[] = {&test_support::ExtremeFiles::wav_1hz,
                                                         &test_support::ExtremeFiles::aiff_1hz,
                                                         &test_support::ExtremeFiles::flac_1hz,
                                                         &test_support::ExtremeFiles::wav_10mhz,
                                                         &test_support::ExtremeFiles::wav_65535_channels,
                                                         &test_support::ExtremeFiles::zero_tail_wav,
                                                         &test_support::ExtremeFiles::cut_flac,
                                                         &test_support::ExtremeFiles::truncated_wav,
                                                         &test_support::ExtremeFiles::bext_bomb_wav,
                                                         &test_support::ExtremeFiles::ixml_bomb_wav,
                                                         &test_support::ExtremeFiles::picture_bomb_flac,
                                                         &test_support::ExtremeFiles::apic_bomb_mp3,
                                                         &test_support::ExtremeFiles::ape_crowd_wv};
  std::printf("peak memory above an idle child, MiB (goal <= 64)\n");
  std::printf("%-22s", "file");
  for (const char* road : kRoads) std::printf(" %9s", road);
  std::printf("\n");
  for (const auto kind : kinds) {
    const fs::path& path = files.*kind;
    std::printf("%-22s", path.filename().c_str());
    for (const char* road : kRoads) {
      const long idle = child_peak_kib(self, {"idle", path.string()});
      const long busy = child_peak_kib(self, {road, path.string()});
      std::printf(" %9.1f", static_cast<double>(busy - idle) / 1024.0);
      std::fflush(stdout);
    }
    std::printf("  %s\n", load_average().c_str());
  }
  // The four bombs in one folder, analysed at once as a Deep folder search does.
  const fs::path bombs = folder / "bombs";
  fs::create_directories(bombs);
  for (const fs::path* bomb :
       {&files.bext_bomb_wav, &files.ixml_bomb_wav, &files.picture_bomb_flac, &files.apic_bomb_mp3})
    fs::rename(*bomb, bombs / bomb->filename());
  const long idle = child_peak_kib(self, {"idle", bombs.string()});
  const long deep = child_peak_kib(self, {"deep", bombs.string()});
  std::printf("four metadata bombs analysed side by side: %.1f MiB above an idle child (goal <= 64)  %s\n",
              static_cast<double>(deep - idle) / 1024.0, load_average().c_str());
  const fs::path& like = files.picture_bomb_like_channels_flac;
  for (const char* road : {"mono", "trim", "downsample"}) {
    const long quiet = child_peak_kib(self, {"idle", like.string()});
    const long busy = child_peak_kib(self, {road, like.string()});
    std::printf("FLAC of 100 PICTURE blocks of 16 MiB, %s: %.1f MiB above an idle child (goal <= 64)  %s\n",
                road, static_cast<double>(busy - quiet) / 1024.0, load_average().c_str());
    std::fflush(stdout);
  }
  const double cat = median_seconds(kRuns, [&] { cat_file(files.ape_crowd_wv); });
  const double header = median_seconds(kRuns, [&] { (void)read_header(files.ape_crowd_wv); });
  std::printf("header read of 100,000 APEv2 items: %.3f s, cat %.3f s, ratio %.1f  %s\n", header, cat,
              header / cat, load_average().c_str());
  std::fflush(stdout);
}

void measure_folder(const fs::path& folder) {
  std::FILE* out = std::fopen("/dev/null", "w");
  if (dual_mono::run_measure_dual_mono(folder.string(), out) != 0) std::exit(1);
  std::fclose(out);
}

void zero_tail_against_cat(const fs::path& folder) {
  constexpr uint64_t kSize = uint64_t{5} << 30;
  for (const uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
    const fs::path sub = folder / fmt::format("wrapped_{}", channels);
    fs::create_directories(sub);
    const fs::path wav = sub / "wrapped.wav";
    test_support::write_zero_tail_wav(wav, channels, 0xFFFFFFFF, kSize);
    cat_file(wav);  // warm the page cache
    const double cat = median_seconds(kRuns, [&] { cat_file(wav); });
    const double ours = median_seconds(kRuns, [&] { measure_folder(sub); });
    std::printf(
        "5 GiB WAV, data size 0xFFFFFFFF, zero tail, %u ch: --measure-dual-mono %6.3f s, cat %6.3f s, "
        "ratio %.2f (goal %s)  %s\n",
        channels, ours, cat, ours / cat, channels == 1 ? "<= 1.5" : "none: 4 GiB metered",
        load_average().c_str());
    std::fflush(stdout);
    fs::remove_all(sub);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[2], "idle") != 0) {
      if (const int failed = run_road(argv[2], argv[3]); failed != 0) return failed;
    }
    velmara::bench::print_own_peak();
    return 0;
  }
  test_support::TempDir dir;
  peak_memory(argv[0], dir.path());
  zero_tail_against_cat(dir.path());
  return 0;
}

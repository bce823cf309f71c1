// Outside check of every rewrite: `sox --i` and `ffprobe` read each staged file (WAV, AIFF, FLAC
// and WavPack; converted to mono, trimmed, downsampled) with the expected channels, rate and
// length. A tool that is not installed skips its half.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/codecs/codec.h"
#include "audio/codecs/flac_wavpack_fixtures.h"
#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/trim.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::rewrite {
namespace {

namespace fs = std::filesystem;
using codecs::testing::output_of;
using codecs::testing::quoted;

constexpr uint32_t kRate = 96000;
constexpr size_t kFrames = 115200;  // 1.2 s: 0.3 s of silence, 0.6 s of sound, 0.3 s of silence
constexpr size_t kSilence = 28800;
constexpr double kPad = 0.1;  // 9600 frames

struct Expected {
  std::string what;
  fs::path path;
  unsigned channels;
  unsigned rate;
  uint64_t frames;
};

// Dual-mono 24-bit stereo with silent ends whose first and last sound frames are loud.
codecs::AudioBuffer fixture_audio() {
  codecs::AudioBuffer audio = codecs::testing::grid_signal(1, kFrames, codecs::SampleFormat::Int24, kRate);
  std::vector<float>& samples = audio.data[0];
  std::fill_n(samples.begin(), kSilence, 0.0f);
  std::fill_n(samples.end() - kSilence, kSilence, 0.0f);
  samples[kSilence] = samples[kFrames - kSilence - 1] = 0.5f;
  audio.channels = 2;
  audio.data.push_back(samples);
  return audio;
}

// Writes the fixture in each format and rewrites it every way the format supports.
std::vector<Expected> rewrite_every_format(const fs::path& dir) {
  test_support::RecordingEventSink sink;
  const codecs::AudioBuffer audio = fixture_audio();
  std::vector<Expected> out;
  for (const char* extension : {".wav", ".aif", ".flac", ".wv"}) {
    SCOPED_TRACE(extension);
    const fs::path source = dir / (std::string("rain") + extension);
    auto codec = codecs::codec_for_path(source);
    EXPECT_TRUE(codec);
    if (!codec) continue;
    auto written = (*codec)->encode_file(&audio, source);
    EXPECT_TRUE(written) << written.error().message;

    MultimonoContext mono{sink, 1};
    auto stripped = strip_multimono_job(mono, {1, source.string()});
    EXPECT_TRUE(stripped) << stripped.error().message;
    if (stripped)
      out.push_back({std::string("mono ") + extension, stripped->staged.at(0).staged, 1, kRate, kFrames});
    if (std::string(extension) == ".wv") continue;  // trimming and downsampling take WAV, AIFF and FLAC

    auto trimmed = trim_file(source, {-60, kPad, false}, std::nullopt);
    EXPECT_TRUE(trimmed && std::holds_alternative<Trimmed>(*trimmed));
    if (trimmed && std::holds_alternative<Trimmed>(*trimmed))
      out.push_back({std::string("trimmed ") + extension, std::get<Trimmed>(*trimmed).staged, 2, kRate,
                     kFrames - 2 * kSilence + 2 * 9600});

    DownsampleContext lower{sink, 1};
    auto downsampled = downsample_file_job(lower, {2, source.string(), 48000}, 2);
    EXPECT_TRUE(downsampled) << downsampled.error().message;
    if (downsampled)
      out.push_back(
          {std::string("downsampled ") + extension, downsampled->staged.at(0).staged, 2, 48000, kFrames / 2});
  }
  return out;
}

struct Facts {
  unsigned channels = 0;
  unsigned rate = 0;
  uint64_t frames = 0;
};

Facts sox_facts(const fs::path& path) {
  Facts facts;
  std::istringstream(output_of("sox --i -c " + quoted(path))) >> facts.channels;
  std::istringstream(output_of("sox --i -r " + quoted(path))) >> facts.rate;
  std::istringstream(output_of("sox --i -s " + quoted(path))) >> facts.frames;
  return facts;
}

Facts ffprobe_facts(const fs::path& path) {
  // One "key=value" line per entry; the length is the stream's duration in 1/rate ticks.
  std::istringstream lines(
      output_of("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate,duration_ts "
                "-of default=noprint_wrappers=1 " +
                quoted(path)));
  Facts facts;
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::istringstream value(line.substr(equals + 1));
    if (key == "channels") value >> facts.channels;
    if (key == "sample_rate") value >> facts.rate;
    if (key == "duration_ts") value >> facts.frames;
  }
  return facts;
}

class RewriteOutsideCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(RewriteOutsideCheck, ReadsEveryRewrittenFileAsExpected) {
  const std::string tool = GetParam();
  if (codecs::testing::run("command -v " + tool) != 0) GTEST_SKIP() << tool << " is not installed";
  test_support::TempDir dir;
  const std::vector<Expected> files = rewrite_every_format(dir.path());
  ASSERT_EQ(files.size(), 10u);
  for (const Expected& file : files) {
    SCOPED_TRACE(file.what);
    const Facts facts = tool == "sox" ? sox_facts(file.path) : ffprobe_facts(file.path);
    EXPECT_EQ(facts.channels, file.channels);
    EXPECT_EQ(facts.rate, file.rate);
    EXPECT_EQ(facts.frames, file.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, RewriteOutsideCheck, ::testing::Values("sox", "ffprobe"));

}  // namespace
}  // namespace velmara::rewrite

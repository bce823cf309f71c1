// The waveform job over real files made with sox, flac, wavpack and ffmpeg: the same audio in
// every format gives the same lanes, the preview's cuts are trimming's own, and the job's failures
// and cancellation carry their texts.
#include "audio/waveform/build_waveform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/rewrite/trim.h"
#include "core/flags.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::waveform {
namespace {

namespace fs = std::filesystem;
using test_support::run_command;

class BuildWaveform : public ::testing::Test {
 protected:
  // Runs a shell line that must succeed; gives `name` in the folder.
  fs::path make(const std::string& name, const std::string& line) {
    fs::path path = dir.path() / name;
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return path;
  }
  std::string at(const std::string& name) const { return "'" + (dir.path() / name).string() + "'"; }
  static uint64_t current() { return core::waveform_generation.load(); }

  test_support::TempDir dir;
};

const TrimRequest kTrim{-60, 0.25, false};

TEST_F(BuildWaveform, EveryFormatOfTheSameAudioGivesTheSameLanes) {
  // 1 s of silence, 1 s of a tone, 1 s of silence, 48 kHz stereo 16-bit.
  fs::path wav =
      make("tone.wav", "sox -n -r 48000 -c 2 -b 16 " + at("tone.wav") + " synth 1 sine 440 vol 0.5 pad 1 1");
  make("tone.flac", "flac -s -o " + at("tone.flac") + " " + at("tone.wav"));
  make("tone.wv", "wavpack -q -y " + at("tone.wav") + " -o " + at("tone.wv"));
  make("tone.aiff", "sox " + at("tone.wav") + " " + at("tone.aiff"));
  make("tone.mp3", "ffmpeg -loglevel error -y -i " + at("tone.wav") + " " + at("tone.mp3"));
  fs::copy_file(wav, dir.path() / "TONE.WAV");

  auto reference = build_waveform(wav, kTrim, current());
  ASSERT_TRUE(reference) << reference.error().message;
  EXPECT_EQ(reference->channels, 2u);
  EXPECT_EQ(reference->sample_rate, 48000u);
  EXPECT_DOUBLE_EQ(reference->seconds, 3.0);
  ASSERT_EQ(reference->lanes.size(), 2u);
  EXPECT_EQ(reference->lanes[0].max.size(), 2029u);  // 71 frames per bucket
  ASSERT_TRUE(reference->trim && reference->trim->supported);
  ASSERT_EQ(reference->trim->cuts.size(), 2u);
  EXPECT_NEAR(reference->trim->cuts[0].second, 0.75, 1e-3);
  EXPECT_NEAR(reference->trim->seconds_after, 1.5, 1e-3);

  for (const char* name : {"tone.flac", "tone.wv", "tone.aiff", "TONE.WAV"}) {
    auto other = build_waveform(dir.path() / name, kTrim, current());
    ASSERT_TRUE(other) << name << ": " << other.error().message;
    EXPECT_EQ(other->lanes, reference->lanes) << name;
    EXPECT_DOUBLE_EQ(other->seconds, 3.0) << name;
    const bool trimmable = std::string(name) != "tone.wv";
    ASSERT_TRUE(other->trim) << name;
    EXPECT_EQ(other->trim->supported, trimmable) << name;
    if (trimmable) {
      EXPECT_EQ(other->trim, reference->trim) << name;
    }
  }
  for (const char* name : {"tone.wv", "tone.mp3"}) {
    auto untrimmable = build_waveform(dir.path() / name, kTrim, current());
    ASSERT_TRUE(untrimmable) << name;
    EXPECT_EQ(untrimmable->trim, (TrimPreview{{}, untrimmable->seconds, false})) << name;
  }
}

TEST_F(BuildWaveform, PreviewCutsAreWhatTrimmingCuts) {
  // 1 s lead, 0.5 s tone, a 3 s gap, 0.5 s tone, 2 s tail.
  for (const char* bits : {"16", "24"}) {
    for (const char* extension : {"wav", "aiff"}) {
      const std::string one = std::string("one-") + bits + "." + extension;
      const std::string two = std::string("two-") + bits + "." + extension;
      make(one, std::string("sox -n -r 48000 -c 2 -b ") + bits + " " + at(one) +
                    " synth 0.5 sine 440 vol 0.5 pad 1 2");
      fs::path file = make(two, "sox " + at(one) + " " + at(one) + " " + at(two));
      for (bool gaps : {false, true}) {
        const rewrite::TrimSettings settings{-50, 0.2, gaps};
        auto preview =
            build_waveform(file, TrimRequest{settings.threshold_db, settings.pad, gaps}, current());
        ASSERT_TRUE(preview) << two << ": " << preview.error().message;
        auto cut = rewrite::trim_file(file, settings, std::nullopt);
        ASSERT_TRUE(cut) << two << ": " << cut.error().message;
        const auto& trimmed = std::get<rewrite::Trimmed>(*cut);
        fs::remove(trimmed.staged);
        const auto& cuts = preview->trim->cuts;
        ASSERT_EQ(cuts.size(), gaps ? 3u : 2u) << two;
        EXPECT_DOUBLE_EQ(cuts.front().second, trimmed.stats.lead_seconds) << two << " gaps " << gaps;
        EXPECT_DOUBLE_EQ(cuts.back().second - cuts.back().first, trimmed.stats.tail_seconds) << two;
        EXPECT_DOUBLE_EQ(preview->trim->seconds_after, trimmed.stats.kept_seconds) << two << " gaps " << gaps;
      }
    }
  }
}

TEST_F(BuildWaveform, FailuresCarryTheJobsTexts) {
  test_support::write_file(dir.path() / "notes.wav", test_support::Bytes{'h', 'e', 'l', 'l', 'o'});
  test_support::write_file(dir.path() / "broken.wv", test_support::Bytes{'w', 'v', 'p', 'k'});
  struct Case {
    fs::path path;
    std::string starts_with;
  };
  for (const Case& c : {Case{dir.path() / "absent.flac", "could not open: "},
                        Case{dir.path() / "notes.wav", "unrecognized format: "},
                        Case{dir.path() / "broken.wv", "could not decode: "}}) {
    auto failed = build_waveform(c.path, std::nullopt, current());
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().message.rfind(c.starts_with, 0), 0u) << failed.error().message;
  }
}

TEST_F(BuildWaveform, APacketOfAnotherShapeEndsTheRead) {
  for (const test_support::Mp2ShapeChange& c : test_support::mp2_shape_changes()) {
    auto built =
        build_waveform(test_support::joined_mp2(dir.path(), c.name, c.parts), std::nullopt, current());
    ASSERT_TRUE(built) << c.name << ": " << built.error().message;
    EXPECT_EQ(built->channels, c.channels) << c.name;
    EXPECT_EQ(built->lanes.size(), c.channels) << c.name;
    EXPECT_EQ(built->sample_rate, 44100u) << c.name;
    // The first second only: the rest read as the first's layout would be 1.5 s or 2.09 s long.
    EXPECT_GT(built->seconds, 0.9) << c.name;
    EXPECT_LT(built->seconds, 1.1) << c.name;
  }
}

TEST_F(BuildWaveform, ADamagedPacketAfterAudioEndsTheReadButAFirstOneFails) {
  const auto [middle, first] = test_support::damaged_flacs(dir.path());

  auto partial = build_waveform(middle, kTrim, current());
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_GT(partial->seconds, 1.0);
  EXPECT_LT(partial->seconds, 3.0);

  auto failed = build_waveform(first, kTrim, current());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("damaged audio: ", 0), 0u) << failed.error().message;
}

TEST_F(BuildWaveform, OggAndTheDefaultTrackOfATwoTrackMatroska) {
  // 1 s of silence, 1 s of a tone, 1 s of silence at 48 kHz stereo; the Matroska's second track
  // is 5 s of a louder 22.05 kHz mono tone that must stay out of the lanes.
  const auto [wav, ogg, mkv] = test_support::tone_ogg_and_two_track_matroska(dir.path());
  auto reference = build_waveform(wav, std::nullopt, current());
  ASSERT_TRUE(reference) << reference.error().message;

  // The Matroska states no length, so its buckets are laid differently; its loudest sample, its
  // silent ends and its length are the first track's alone.
  auto matroska = build_waveform(mkv, std::nullopt, current());
  ASSERT_TRUE(matroska) << matroska.error().message;
  EXPECT_EQ(matroska->sample_rate, 48000u);
  EXPECT_EQ(matroska->channels, 2u);
  EXPECT_DOUBLE_EQ(matroska->seconds, 3.0);
  ASSERT_EQ(matroska->lanes.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& lane = matroska->lanes[c].max;
    EXPECT_EQ(*std::max_element(lane.begin(), lane.end()),
              *std::max_element(reference->lanes[c].max.begin(), reference->lanes[c].max.end()));
    EXPECT_LE(lane.front(), 1);  // sox's dither in the silence
    EXPECT_LE(lane.back(), 1);
  }

  auto vorbis = build_waveform(ogg, std::nullopt, current());
  ASSERT_TRUE(vorbis) << vorbis.error().message;
  EXPECT_EQ(vorbis->sample_rate, 48000u);
  EXPECT_DOUBLE_EQ(vorbis->seconds, 3.0);  // the encoder's priming and padding are not audio
  ASSERT_EQ(vorbis->lanes.size(), 2u);
  ASSERT_EQ(vorbis->lanes[0].max.size(), reference->lanes[0].max.size());
  for (std::size_t i = 0; i < vorbis->lanes[0].max.size(); ++i)
    EXPECT_NEAR(vorbis->lanes[0].max[i], reference->lanes[0].max[i], 800) << "bucket " << i;
}

TEST_F(BuildWaveform, AJobBehindTheGenerationStopsCancelled) {
  fs::path wav = make("a.wav", "sox -n -r 8000 -c 1 -b 16 " + at("a.wav") + " synth 1 sine 440");
  make("a.wv", "wavpack -q -y " + at("a.wav") + " -o " + at("a.wv"));
  const uint64_t stale = core::waveform_generation.fetch_add(1);
  for (const char* name : {"a.wav", "a.wv"}) {
    auto cancelled = build_waveform(dir.path() / name, std::nullopt, stale);
    ASSERT_FALSE(cancelled) << name;
    EXPECT_EQ(cancelled.error().message, "cancelled");
  }
}

}  // namespace
}  // namespace velmara::waveform

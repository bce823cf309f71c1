// A sound's samples as playback reads them from files made with sox, flac and ffmpeg: a packet
// of another shape ends the sound, a damaged packet is skipped, the default track of a two-track
// Matroska plays exactly what its WAV source holds, an Ogg file starts at the frame asked for, and
// a file cut while it plays ends the sound.
#include "audio/playback/playback_source.h"

#include <gtest/gtest.h>

#include "support/audio_files.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::playback {
namespace {

namespace fs = std::filesystem;

struct Played {
  std::vector<float> samples;
  uint16_t channels = 0;
  uint32_t rate = 0;
  double start_offset = 0;
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

Played play_all(const fs::path& path, double start = 0) {
  auto source = PlaybackSource::open(path, start);
  EXPECT_TRUE(source) << path << ": " << source.error().message;
  if (!source) return {};
  Played played{{}, source->channels(), source->sample_rate(), source->start_offset()};
  std::vector<float> block;
  while (source->next(block)) played.samples.insert(played.samples.end(), block.begin(), block.end());
  return played;
}

class PlaybackSourceFiles : public ::testing::Test {
 protected:
  fs::path make(const std::string& name, const std::string& line) {
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return dir.path() / name;
  }
  std::string at(const std::string& name) const { return "'" + (dir.path() / name).string() + "'"; }

  test_support::TempDir dir;
};

TEST_F(PlaybackSourceFiles, APacketOfAnotherShapeEndsTheSound) {
  for (const test_support::Mp2ShapeChange& c : test_support::mp2_shape_changes()) {
    const Played played = play_all(test_support::joined_mp2(dir.path(), c.name, c.parts));
    EXPECT_EQ(played.channels, c.channels) << c.name;
    EXPECT_EQ(played.rate, 44100u) << c.name;
    EXPECT_GT(played.frames(), 44100u * 9 / 10) << c.name;
    EXPECT_LT(played.frames(), 44100u * 11 / 10) << c.name;
  }
}

TEST_F(PlaybackSourceFiles, ADamagedPacketIsSkippedWhereverItLies) {
  const auto [middle, first] = test_support::damaged_flacs(dir.path());
  for (const fs::path& path : {middle, first}) {
    const Played played = play_all(path);
    EXPECT_EQ(played.channels, 2u) << path;
    // What lies past the damage plays on: at most a few frames of 4,096 are lost.
    EXPECT_GT(played.frames(), 48000u * 7 / 2) << path;
    EXPECT_LT(played.frames(), 48000u * 4) << path;
  }
}

TEST_F(PlaybackSourceFiles, TheDefaultTrackOfATwoTrackMatroskaAndAnOggFromASecondInside) {
  // 1 s of silence, 1 s of a tone, 1 s of silence at 48 kHz stereo; the Matroska's second track
  // is 5 s of a louder 22.05 kHz mono tone that must never be heard.
  const auto [wav, ogg, mkv] = test_support::tone_ogg_and_two_track_matroska(dir.path());
  const Played reference = play_all(wav);
  ASSERT_EQ(reference.frames(), 144000u);

  const Played matroska = play_all(mkv);
  EXPECT_EQ(matroska.channels, 2u);
  EXPECT_EQ(matroska.rate, 48000u);
  EXPECT_EQ(matroska.samples, reference.samples);

  // A start inside a packet gives the frames from that one on, exactly as a read from the start.
  const Played vorbis = play_all(ogg);
  const Played late = play_all(ogg, 1.5);
  EXPECT_EQ(vorbis.frames(), 144000u);  // the encoder's priming and padding are not sound
  ASSERT_EQ(late.frames(), 72000u);
  EXPECT_DOUBLE_EQ(late.start_offset, 1.5);
  for (std::size_t i = 0; i < 9600; ++i)
    ASSERT_NEAR(late.samples[i], vorbis.samples[144000 + i], 1e-5) << "sample " << i;
}

// Another program cuts the file while it plays, or just after it was opened: the sound ends
// after what was read before the cut, or the file fails to open with the read's text.
TEST_F(PlaybackSourceFiles, AFileThatShrinksWhilePlayingEndsTheSound) {
  make("a.wav", "sox -n -r 48000 -c 2 -b 16 " + at("a.wav") + " synth 6 whitenoise vol 0.3");
  make("a.flac", "flac -s -o " + at("a.flac") + " " + at("a.wav"));
  make("a.wv", "wavpack -q " + at("a.wav") + " -o " + at("a.wv"));
  using test_support::Cut;
  struct Case {
    const char* name;
    Cut cut;
    std::string open_error;  // empty: opens and ends early
    bool plays_some = true;  // false: the open's own read of the file's end met the cut
  };
  const std::vector<Case> cases = {
      {"a.wav", Cut::to_nothing, "Failed to decode audio: failed to fill whole buffer"},
      {"a.wav", Cut::into_the_header, "Failed to decode audio: failed to fill whole buffer"},
      {"a.wav", Cut::midway, ""},
      {"a.flac", Cut::to_nothing, "Failed to decode audio: failed to fill whole buffer"},
      {"a.flac", Cut::midway, ""},
      {"a.wv", Cut::to_nothing,
       "Failed to decode audio: Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", Cut::into_the_header,
       "Failed to decode audio: Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", Cut::midway, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cut {}", c.name, static_cast<int>(c.cut)));
    const fs::path path = dir.path() / c.name;
    const test_support::Bytes whole = test_support::read_file(path);
    test_support::ShrinkWhileRead shrink(path, c.cut);
    auto source = PlaybackSource::open(path, 0);
    if (!c.open_error.empty()) {
      EXPECT_TRUE(shrink.happened());
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().message, c.open_error);
    } else {
      ASSERT_TRUE(source) << source.error().message;
      std::size_t frames = 0;
      std::vector<float> block;
      while (source->next(block)) frames += block.size() / source->channels();
      EXPECT_TRUE(shrink.happened());
      EXPECT_EQ(frames > 0, c.plays_some);
      EXPECT_LT(frames, 48000u * 6 * 3 / 4);
    }
    test_support::write_file(path, whole);
  }
}

}  // namespace
}  // namespace velmara::playback

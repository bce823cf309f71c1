// The bucket builder: bucket sizes from the declared length, folding without one, lanes for many
// channels, 16-bit scaling and the trim preview's cuts.
#include "audio/waveform/waveform_builder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmara::waveform {
namespace {

Waveform build(uint64_t channels, std::optional<uint64_t> declared, const std::vector<float>& samples,
               uint32_t rate = 48000, std::optional<TrimRequest> trim = std::nullopt) {
  WaveformBuilder builder(channels, declared);
  builder.with_trim(rate, trim);
  builder.push(samples);
  return std::move(builder).finish(rate);
}

TEST(WaveformBuilder, BucketsFollowTheDeclaredLength) {
  struct Case {
    uint64_t frames;
    uint64_t per_bucket;
    std::size_t buckets;
  };
  for (const Case& c : {Case{20'000, 16, 1'250}, Case{32'768, 16, 2'048}, Case{32'769, 17, 1'928},
                        Case{1'000'000, 489, 2'045}}) {
    WaveformBuilder builder(1, c.frames);
    EXPECT_EQ(builder.frames_per_bucket(), c.per_bucket) << c.frames;
    builder.push(std::vector<float>(c.frames, 0.25f));
    Waveform out = std::move(builder).finish(48000);
    EXPECT_EQ(out.lanes.at(0).min.size(), c.buckets) << c.frames;
    EXPECT_EQ(out.lanes[0].max.size(), c.buckets);
  }
}

TEST(WaveformBuilder, UndeclaredLengthFoldsInPairs) {
  // 65,536 frames of a ramp: 4,096 buckets of 16 fold into 2,048 of 32 with the last frame.
  std::vector<float> ramp(65'536);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 65'536.0f;
  WaveformBuilder builder(1, std::nullopt);
  builder.push(ramp);
  EXPECT_EQ(builder.frames_per_bucket(), 32u);
  Waveform out = std::move(builder).finish(48000);
  ASSERT_EQ(out.lanes[0].max.size(), 2'048u);
  // Bucket 1 covers frames 32..63 after the fold: its min is frame 32, its max frame 63.
  EXPECT_EQ(out.lanes[0].min[1], static_cast<int16_t>(std::lround(32.0 / 65'536 * 32'767)));
  EXPECT_EQ(out.lanes[0].max[1], static_cast<int16_t>(std::lround(63.0 / 65'536 * 32'767)));
  EXPECT_DOUBLE_EQ(out.seconds, 65'536.0 / 48000);
}

TEST(WaveformBuilder, EightChannelsKeepTheirLanesNineFoldIntoOne) {
  for (uint64_t channels : {8u, 9u}) {
    std::vector<float> samples(channels * 32, 0.0f);
    for (std::size_t f = 0; f < 32; ++f) samples[f * channels + (channels - 1)] = f % 2 ? 0.5f : -1.0f;
    Waveform out = build(channels, 32, samples);
    EXPECT_EQ(out.channels, channels);
    ASSERT_EQ(out.lanes.size(), channels == 8 ? 8u : 1u);
    const WaveformLane& loud = out.lanes.back();
    EXPECT_EQ(loud.min, (std::vector<int16_t>{-32767, -32767}));
    EXPECT_EQ(loud.max, (std::vector<int16_t>{16384, 16384}));
    if (channels == 8) {  // a silent lane holds 0
      EXPECT_EQ(out.lanes[0].max, (std::vector<int16_t>{0, 0}));
    }
  }
}

TEST(WaveformBuilder, ScalingRoundsHalvesAwayAndClamps) {
  const std::vector<Bucket> lane = {{1.0f, 1.0f}, {-1.0f, -1.0f}, {0.5f, 0.5f}, {1.7f, -1.7f}, {NAN, NAN}};
  EXPECT_EQ(scale_lane_maxes(lane), (std::vector<int16_t>{32767, -32767, 16384, -32767, 0}));
  EXPECT_EQ(scale_lane_mins(lane), (std::vector<int16_t>{32767, -32767, 16384, 32767, 0}));
  // A trailing partial frame is dropped; a rate of 0 counts the length in frames.
  Waveform odd = build(2, std::nullopt, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f}, 0);
  EXPECT_DOUBLE_EQ(odd.seconds, 2.0);
  EXPECT_EQ(odd.sample_rate, 0u);
}

TEST(WaveformBuilder, TrimPreviewCuts) {
  const uint32_t rate = 48000;
  // Sound from 2 s to 3 s of a 5 s file; pad 0.5 s.
  std::vector<float> frames(5 * rate, 0.0f);
  for (uint32_t i = 2 * rate; i < 3 * rate; ++i) frames[i] = 0.5f;
  Waveform out = build(1, frames.size(), frames, rate, TrimRequest{-60, 0.5, false});
  ASSERT_TRUE(out.trim);
  ASSERT_EQ(out.trim->cuts.size(), 2u);
  EXPECT_DOUBLE_EQ(out.trim->cuts[0].first, 0.0);
  EXPECT_DOUBLE_EQ(out.trim->cuts[0].second, 1.5);
  EXPECT_NEAR(out.trim->cuts[1].first, 3.5, 1e-4);
  EXPECT_DOUBLE_EQ(out.trim->cuts[1].second, 5.0);
  EXPECT_NEAR(out.trim->seconds_after, 2.0, 1e-4);
  EXPECT_TRUE(out.trim->supported);

  struct Case {
    const char* what;
    std::vector<float> samples;
    double threshold_db;
  };
  std::vector<float> nearly_full(rate, 0.5f);
  nearly_full.back() = 0.0f;  // less than 50 ms to remove
  for (const Case& c : {Case{"no loud sample", std::vector<float>(rate, 0.0f), -60},
                        Case{"less than 50 ms of silence", nearly_full, -60}}) {
    Waveform none = build(1, c.samples.size(), c.samples, rate, TrimRequest{c.threshold_db, 0.0, true});
    ASSERT_TRUE(none.trim) << c.what;
    EXPECT_TRUE(none.trim->cuts.empty()) << c.what;
    EXPECT_DOUBLE_EQ(none.trim->seconds_after, none.seconds) << c.what;
  }
  // At -150 dB or below only exact zeros are silent: half a second of them, then a faint hiss.
  std::vector<float> hiss(rate, 0.0f);
  std::fill(hiss.begin() + rate / 2, hiss.end(), 1e-9f);
  Waveform faint = build(1, hiss.size(), hiss, rate, TrimRequest{-150, 0.0, false});
  ASSERT_EQ(faint.trim->cuts.size(), 1u);
  EXPECT_DOUBLE_EQ(faint.trim->cuts[0].second, 0.5);
  EXPECT_TRUE(build(1, hiss.size(), hiss, rate, TrimRequest{-60, 0.0, false}).trim->cuts.empty());

  EXPECT_FALSE(build(1, 10, std::vector<float>(10, 0.0f)).trim);
}

}  // namespace
}  // namespace velmara::waveform

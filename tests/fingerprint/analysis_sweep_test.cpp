// The one-pass sweep: interleaved and per-channel feeds agree with each other and with the
// stages run by hand, whatever the block sizes.
#include "fingerprint/analysis_sweep.h"

#include <gtest/gtest.h>

#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

// Feeds the same two-channel audio to AnalysisSweep as whole channels and as interleaved packets,
// then runs the hash, level and resampling stages by hand and expects equal results throughout.
// Pushes come first, and finish() on the moved sweep then gives the hash, the outline and the
// resampled mono signal.
TEST(AnalysisSweep, InterleavedAndPerChannelFeedsGiveTheSameResult) {
  const uint32_t rate = 48000;
  const auto left = testing::melody(rate, 70'000 + 13, 1);
  const auto right = testing::noise(70'000, 2, 0.3);  // shorter: frames past it are not used
  const std::size_t frames = right.size();
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < frames; ++i) interleaved.insert(interleaved.end(), {left[i], right[i]});

  AnalysisSweep planar(rate, 5512);
  const std::span<const float> channels[] = {left, right};
  planar.push_channels(channels);
  const SweepResult a = std::move(planar).finish();

  AnalysisSweep packets(rate, 5512);
  // Packets of 1111 frames, so no frame is split; the last one holds the remaining 7.
  for (std::size_t at = 0; at < interleaved.size(); at += 2 * 1111) {
    const std::size_t count = std::min<std::size_t>(2 * 1111, interleaved.size() - at);
    packets.push_interleaved(2, std::span(interleaved).subspan(at, count));
  }
  const SweepResult b = std::move(packets).finish();

  EXPECT_EQ(a.audio_hash, b.audio_hash);
  EXPECT_EQ(a.outline, b.outline);
  EXPECT_EQ(a.mono, b.mono);

  // By hand: the same hash, outline and resampled mean.
  AudioHash hash;
  hash.update(rate, 2, interleaved);
  LevelAnalyser levels(rate);
  levels.push(2, interleaved);
  std::vector<float> mono(frames);
  // The comparison below is exact, so the mean must come out bit for bit as it does in the sweep.
  for (std::size_t i = 0; i < frames; ++i) mono[i] = (left[i] + right[i]) / 2.0f;
  AnalysisResampler resampler(rate, 5512);
  std::vector<float> resampled;
  resampler.push(mono, resampled);
  resampler.drain(resampled, true);
  EXPECT_EQ(a.audio_hash, hash.digest());
  EXPECT_EQ(a.outline, std::move(levels).finish());
  EXPECT_EQ(a.mono, resampled);
}

TEST(AnalysisSweep, TrailingPartialFrameAndNoChannelsAreDropped) {
  AnalysisSweep sweep(8000, 5512);
  const std::vector<float> samples = {0.5f, 0.5f, 0.5f, 0.5f, 0.9f};
  // Two whole frames fit and the 0.9 is left over: it would lengthen the outline beyond 2 / 8000 s
  // or pull the mean away from 0.5.
  sweep.push_interleaved(2, samples);
  sweep.push_interleaved(0, samples);
  const SweepResult result = std::move(sweep).finish();
  EXPECT_EQ(result.outline.duration_s, 2.0 / 8000.0);
  ASSERT_FALSE(result.mono.empty());
  for (float x : result.mono) EXPECT_NEAR(x, 0.5f, 1e-6f);
}

}  // namespace
}  // namespace velmara::fingerprint

// The dual-mono meter: copies, scaled and inverted copies, silent sides, the early stop, quiet
// blocks, piece-size independence and the verdict byte.
#include "audio/dual_mono/multimono_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/audio_files.h"

namespace velmara::dual_mono {
namespace {

using test_support::Bytes;

// Ratios in dB reach infinity at zero: a residual of nothing is -kInf, and sound measured against
// a silent first channel is +kInf. EXPECT_EQ compares infinities exactly, which EXPECT_NEAR could
// not.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sine is computed in double and rounded to float once per sample, so equal arguments give
// equal samples. Sample 0 is zero and one cycle takes about 628 frames.
std::vector<float> tone(size_t frames, float amplitude = 0.5f) {
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = amplitude * static_cast<float>(std::sin(0.01 * i));
  return samples;
}

// Gains of 0.5 and -1 are exact in float here, while 0.7 rounds each sample and so leaves a small
// residual against the source.
std::vector<float> scaled(const std::vector<float>& samples, float gain) {
  std::vector<float> out(samples);
  for (float& s : out) s *= gain;
  return out;
}

// Pushes everything as one planar block. The rate matters only through the block length, a tenth
// of a second: 4800 frames at 48000 Hz, 100 at 1000 Hz. finish() is called on an rvalue, so a
// meter is finished once and not fed again.
DualMonoMeasure measure(const std::vector<std::vector<float>>& planar, uint32_t rate = 48000) {
  DualMonoMeter meter(planar.size(), rate);
  meter.push_block(planar);
  return std::move(meter).finish();
}

TEST(DualMonoMeterTest, CopiesScaledCopiesAndInvertedCopies) {
  auto left = tone(48000);
  auto same = measure({left, left});
  EXPECT_TRUE(same.bit_identical);
  EXPECT_EQ(same.max_abs_diff, 0);
  EXPECT_EQ(same.level_diff_db, 0);
  EXPECT_EQ(same.worst_residual_db, -kInf);
  EXPECT_EQ(same.mean_residual_db, -kInf);
  EXPECT_TRUE(passes_dual_mono_rule(same));

  // The level is that of the second channel against the first: 20·log10(0.5) = -6.0206 dB. The
  // gain is fitted out before the residual is taken, so a scaled copy passes; the limit of -200 dB
  // instead of -kInf leaves room for rounding in the sums.
  auto half = measure({left, scaled(left, 0.5f)});
  EXPECT_FALSE(half.bit_identical);
  EXPECT_FALSE(half.inverted);
  EXPECT_NEAR(half.level_diff_db, -6.0206, 1e-3);
  EXPECT_LT(half.worst_residual_db, -200);
  EXPECT_FALSE(half.stopped_early);
  EXPECT_TRUE(passes_dual_mono_rule(half));

  // A negative gain fits perfectly, so the residual alone would accept this pair. The rule must
  // refuse it because of the inversion.
  auto flipped = measure({left, scaled(left, -1.0f)});
  EXPECT_TRUE(flipped.inverted);
  EXPECT_FLOAT_EQ(flipped.max_abs_diff, 1.0);  // twice the largest sample
  EXPECT_EQ(flipped.worst_residual_db, -kInf);
  EXPECT_FALSE(passes_dual_mono_rule(flipped));

  // Inversion is tolerated when it is this faint: the samples differ by at most 0.00008 and the
  // mean power is about 8e-10.
  auto tiny = tone(4800, 0.00004f);
  EXPECT_TRUE(passes_dual_mono_rule(measure({tiny, scaled(tiny, -1.0f)})));
}

TEST(DualMonoMeterTest, SilentSides) {
  auto sound = tone(9600);
  std::vector<float> zeros(9600, 0.0f);
  // With one side silent there is no copy to compare, yet the pair passes, and keep_channel must
  // name the side that holds the sound.
  auto left_silent = measure({zeros, sound});
  EXPECT_TRUE(left_silent.one_side_silent);
  EXPECT_EQ(left_silent.keep_channel, 1u);
  EXPECT_EQ(left_silent.level_diff_db, kInf);
  EXPECT_TRUE(passes_dual_mono_rule(left_silent));

  auto right_silent = measure({sound, zeros});
  EXPECT_TRUE(right_silent.one_side_silent);
  EXPECT_EQ(right_silent.keep_channel, 0u);

  // Zero power on both sides would make the level ratio 0/0; the expected results are 0 dB and a
  // perfect match, not NaN.
  auto both = measure({zeros, zeros});
  EXPECT_TRUE(both.bit_identical);
  EXPECT_EQ(both.level_diff_db, 0);
  EXPECT_EQ(both.worst_residual_db, -kInf);
  EXPECT_TRUE(passes_dual_mono_rule(both));

  // The silent-side exception does not extend to three channels. The silent third channel holds
  // nothing of the sound, so its residual is at least 0 dB and the two matching channels cannot
  // save the verdict.
  auto three = measure({sound, sound, zeros});
  EXPECT_FALSE(three.bit_identical);
  EXPECT_FALSE(three.one_side_silent);
  EXPECT_GE(three.worst_residual_db, 0);
  EXPECT_GE(three.mean_residual_db, 0);
  EXPECT_FALSE(passes_dual_mono_rule(three));
}

TEST(DualMonoMeterTest, LoudDifferenceStopsAtTheEndOfItsBlock) {
  // Block length at 1000 Hz is 100 frames; the second block differs loudly.
  auto left = tone(1000);
  auto right = left;
  // The added 0.3 is not a multiple of the tone, so no single gain can turn this block back into
  // the left channel. Frames 0 to 99 stay identical; the stop comes at 200, leaving 800 frames
  // uncounted.
  for (size_t i = 100; i < 200; ++i) right[i] = -right[i] * 0.5f + 0.3f;
  auto m = measure({left, right}, 1000);
  EXPECT_TRUE(m.stopped_early);
  EXPECT_EQ(m.frames, 200u);
  EXPECT_FALSE(passes_dual_mono_rule(m));

  // The same difference in a quiet block (mean power below 0.00001) never stops the meter.
  auto quiet = tone(1000, 0.001f);
  auto quiet_right = quiet;
  // A constant 0.001 has a mean power of 1e-6 and the tone about 5e-7, both under the limit. The
  // block still counts towards the worst residual, which is why that rises above -50 dB.
  for (size_t i = 100; i < 200; ++i) quiet_right[i] = 0.001f;
  auto q = measure({quiet, quiet_right}, 1000);
  EXPECT_FALSE(q.stopped_early);
  EXPECT_EQ(q.frames, 1000u);
  EXPECT_GT(q.worst_residual_db, -50);
}

// Sums of samples that are not on a 16-bit grid round as they go, so this pins the order of
// every addition: interleaved pieces of any size (the vector path included) must give exactly the
// measure of the same samples pushed as one planar block.
TEST(DualMonoMeterTest, ResultDoesNotDependOnPieceSizes) {
  const float inf = std::numeric_limits<float>::infinity();
  auto left = tone(10007);
  auto right = scaled(left, 0.7f);
  // Nudging every 13th sample keeps the channel from being a plain scaled copy, so the residual is
  // a real number that depends on how the sums round.
  for (size_t i = 0; i < right.size(); i += 13) right[i] += 0.0001f;
  auto with_infinities = left;  // equal infinities are the same sample, not a NaN difference
  with_infinities[5000] = inf;
  auto other_infinities = scaled(left, 0.7f);
  other_infinities[5000] = inf;
  // Here only one side is infinite, so the difference is truly infinite, unlike at frame 5000.
  // Both frames lie in the second block, 4410 to 8819.
  other_infinities[7001] = -inf;
  const std::vector<std::vector<std::vector<float>>> cases = {
      {left, right}, {with_infinities, other_infinities}, {left, right, scaled(left, -0.5f)}};
  for (const auto& planar : cases) {
    std::vector<float> interleaved;
    for (size_t i = 0; i < left.size(); ++i)
      for (const auto& channel : planar) interleaved.push_back(channel[i]);
    const size_t count = planar.size();
    auto whole = measure(planar, 44100);
    for (size_t piece : {1u, 3u, 7u, 4096u}) {
      SCOPED_TRACE(testing::Message() << count << " channels, pieces of " << piece);
      DualMonoMeter meter(count, 44100);
      for (size_t at = 0; at < left.size(); at += piece) {
        // The last piece is usually short: with 4096 frames a piece, 10007 frames split into 4096,
        // 4096 and 1815. The second and third pieces also straddle the block ends at 4410 and
        // 8820.
        size_t frames = std::min(piece, left.size() - at);
        meter.feed(std::span<const float>(interleaved).subspan(count * at, count * frames));
      }
      auto m = std::move(meter).finish();
      // Exact equality is intended, since a tolerance would hide a changed order of additions. It
      // also rules out NaN, which never equals itself.
      EXPECT_EQ(m.frames, whole.frames);
      EXPECT_EQ(m.bit_identical, whole.bit_identical);
      EXPECT_EQ(m.max_abs_diff, whole.max_abs_diff);
      EXPECT_EQ(m.worst_residual_db, whole.worst_residual_db);
      EXPECT_EQ(m.mean_residual_db, whole.mean_residual_db);
      EXPECT_EQ(m.level_diff_db, whole.level_diff_db);
    }
  }
}

TEST(DualMonoMeterTest, PartialFramesNanAndVerdictBytes) {
  DualMonoMeter meter(2, 5);  // below 10 Hz: blocks of one frame
  // One whole stereo frame and half of another: the unpaired 0.25 must not be counted or compared.
  std::vector<float> piece = {0.5f, 0.5f, 0.25f};
  meter.feed(piece);
  auto m = std::move(meter).finish();
  EXPECT_EQ(m.frames, 1u);
  EXPECT_TRUE(m.bit_identical);

  float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are compared by value, not by bit pattern: NaN differs from itself even with the same
  // bits, while 0.0 and -0.0 match although their bits differ.
  EXPECT_FALSE(measure({{nan, 0.1f}, {nan, 0.1f}}).bit_identical);
  EXPECT_TRUE(measure({{0.0f}, {-0.0f}}).bit_identical);

  // The verdict byte is 2 when there is nothing to judge, either no meter or one that received no
  // frames, 1 when the rule passes and 0 when it fails.
  EXPECT_EQ(is_dual_mono(std::nullopt), 2);
  EXPECT_EQ(is_dual_mono(DualMonoMeter(2, 48000)), 2);
  DualMonoMeter copy(2, 48000);
  auto sound = tone(4800);
  copy.push_block({sound, sound});
  EXPECT_EQ(is_dual_mono(std::move(copy)), 1);
  std::vector<float> other(4800);
  for (size_t i = 0; i < other.size(); ++i) other[i] = 0.5f * static_cast<float>(std::cos(0.3 * i));
  DualMonoMeter unrelated(2, 48000);
  unrelated.push_block({sound, other});
  EXPECT_EQ(is_dual_mono(std::move(unrelated)), 0);

  // A single channel has nothing to differ from, so it counts as identical.
  auto mono = measure({sound});
  EXPECT_EQ(mono.channels, 1u);
  EXPECT_TRUE(mono.bit_identical);
}

// The 16-bit feed sums integers; its measure must equal, to the last bit, the one of the same
// samples fed as floats, whatever the byte order, channel count and piece sizes.
TEST(DualMonoMeterTest, SixteenBitFeedEqualsTheSameSamplesAsFloats) {
  const size_t frames = 10007;
  // Builds a channel from a function of the frame index; the cast drops the fraction towards zero.
  auto channel = [&](auto value) {
    std::vector<int16_t> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(value(static_cast<double>(i)));
    return out;
  };
  auto sine = channel([](double i) { return 12000 * std::sin(0.01 * i); });
  auto close = sine;
  for (size_t i = 0; i < frames; i += 13) close[i] = static_cast<int16_t>(close[i] + 3);
  // These two reach the limits of the integer sums: a difference can be 65535, too wide for 16
  // bits, and two squares of -32768 already add up to 2^31, too much for a signed 32-bit sum.
  auto extreme = channel([](double i) { return static_cast<int>(i) % 3 == 0 ? -32768 : 32767; });
  auto extreme_other = channel([](double i) { return static_cast<int>(i) % 5 == 0 ? 32767 : -32768; });
  auto late_difference = sine;
  // The change starts inside the second block, after 1590 matching frames of it, so the stop
  // cannot coincide with the first differing frame.
  for (size_t i = 6000; i < frames; ++i) late_difference[i] = static_cast<int16_t>(-late_difference[i] / 2);
  const std::vector<int16_t> silent(frames, 0);
  struct Case {
    const char* name;
    std::vector<std::vector<int16_t>> channels;
  };
  const std::vector<Case> cases = {
      {"identical", {sine, sine}},
      {"close copy", {sine, close}},
      {"left silent", {silent, sine}},
      {"full scale", {extreme, extreme_other}},
      {"full scale identical", {extreme, extreme}},
      {"stops early", {sine, late_difference}},
      {"three channels", {sine, close, silent}},
  };
  for (const Case& c : cases) {
    const size_t count = c.channels.size();
    std::vector<float> floats;
    std::vector<int16_t> interleaved;
    for (size_t f = 0; f < frames; ++f)
      for (const auto& samples : c.channels) {
        // Dividing by 32768, a power of two, is exact for every 16-bit value (-32768 becomes
        // -1.0), so both feeds measure the same numbers and may be compared without tolerance.
        floats.push_back(static_cast<float>(samples[f]) / 32768.0f);
        interleaved.push_back(samples[f]);
      }
    DualMonoMeter reference(count, 44100);
    reference.feed(floats);
    const DualMonoMeasure expected = std::move(reference).finish();
    for (bool big_endian : {false, true}) {
      const Bytes bytes = test_support::pcm16(interleaved, big_endian);
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4097}, frames}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (big_endian ? " big-endian" : "") << " pieces of " << piece);
        DualMonoMeter meter(count, 44100);
        // Two bytes per sample, so pieces end on whole frames: 3 frames of three channels are 18
        // bytes.
        const size_t piece_bytes = piece * count * 2;
        for (size_t at = 0; at < bytes.size(); at += piece_bytes)
          meter.feed_pcm16(
              std::span<const uint8_t>(bytes).subspan(at, std::min(piece_bytes, bytes.size() - at)),
              big_endian);
        const DualMonoMeasure m = std::move(meter).finish();
        EXPECT_EQ(m.frames, expected.frames);
        EXPECT_EQ(m.bit_identical, expected.bit_identical);
        EXPECT_EQ(m.max_abs_diff, expected.max_abs_diff);
        EXPECT_EQ(m.level_diff_db, expected.level_diff_db);
        EXPECT_EQ(m.inverted, expected.inverted);
        EXPECT_EQ(m.worst_residual_db, expected.worst_residual_db);
        EXPECT_EQ(m.mean_residual_db, expected.mean_residual_db);
        EXPECT_EQ(m.stopped_early, expected.stopped_early);
        EXPECT_EQ(m.one_side_silent, expected.one_side_silent);
        EXPECT_EQ(m.keep_channel, expected.keep_channel);
      }
    }
  }
  // Sanity of the table itself: the cases reach the paths they are named for.
  DualMonoMeter stops(2, 44100);
  std::vector<float> floats;
  for (size_t f = 0; f < frames; ++f) {
    floats.push_back(static_cast<float>(sine[f]) / 32768.0f);
    floats.push_back(static_cast<float>(late_difference[f]) / 32768.0f);
  }
  stops.feed(floats);
  EXPECT_EQ(std::move(stops).finish().frames, 8820u);  // the end of the block that differed
}

}  // namespace
}  // namespace velmara::dual_mono

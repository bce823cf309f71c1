// The dual-mono meter: copies, scaled and inverted copies, silent sides, the early stop, quiet
// blocks, piece-size independence and the verdict byte.
#include "audio/codex/multimono_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmara::codex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A sine that advances 0.01 radians per frame, about 628 frames to a cycle. It starts at zero and
// is the same on every run.
std::vector<float> tone(size_t frames, float amplitude = 0.5f) {
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = amplitude * static_cast<float>(std::sin(0.01 * i));
  return samples;
}

std::vector<float> scaled(const std::vector<float>& samples, float gain) {
  std::vector<float> out(samples);
  for (float& s : out) s *= gain;
  return out;
}

// Feeds all channels as one planar block. The call to finish needs std::move because it consumes
// the meter, so a meter cannot be fed again afterwards.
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

  // Half the amplitude is 20 * log10(0.5), about -6.02 dB, for the second channel relative to the
  // first. The residual is what remains after the gain is matched, so it is practically nothing
  // and a scaled copy passes.
  auto half = measure({left, scaled(left, 0.5f)});
  EXPECT_FALSE(half.bit_identical);
  EXPECT_FALSE(half.inverted);
  EXPECT_NEAR(half.level_diff_db, -6.0206, 1e-3);
  EXPECT_LT(half.worst_residual_db, -200);
  EXPECT_FALSE(half.stopped_early);
  EXPECT_TRUE(passes_dual_mono_rule(half));

  // An inverted copy also leaves no residual, because a negative gain fits it exactly. The rule
  // still rejects it, so the small residual alone is not enough to pass.
  auto flipped = measure({left, scaled(left, -1.0f)});
  EXPECT_TRUE(flipped.inverted);
  EXPECT_FLOAT_EQ(flipped.max_abs_diff, 1.0);  // twice the largest sample
  EXPECT_EQ(flipped.worst_residual_db, -kInf);
  EXPECT_FALSE(passes_dual_mono_rule(flipped));

  // With an amplitude of 0.00004 the two sides differ by at most 0.00008, and a difference that
  // small passes even though the sides are inverted.
  auto tiny = tone(4800, 0.00004f);
  EXPECT_TRUE(passes_dual_mono_rule(measure({tiny, scaled(tiny, -1.0f)})));
}

TEST(DualMonoMeterTest, SilentSides) {
  auto sound = tone(9600);
  std::vector<float> zeros(9600, 0.0f);
  auto left_silent = measure({zeros, sound});
  EXPECT_TRUE(left_silent.one_side_silent);
  // The channel to keep is counted from zero and is the one with sound. The level difference is
  // positive infinity here because the second side is compared with a first side of no power.
  EXPECT_EQ(left_silent.keep_channel, 1u);
  EXPECT_EQ(left_silent.level_diff_db, kInf);
  EXPECT_TRUE(passes_dual_mono_rule(left_silent));

  auto right_silent = measure({sound, zeros});
  EXPECT_TRUE(right_silent.one_side_silent);
  EXPECT_EQ(right_silent.keep_channel, 0u);

  // Two silent sides count as identical copies and not as one silent side, and the level
  // difference is 0 where the plain ratio would be zero over zero.
  auto both = measure({zeros, zeros});
  EXPECT_TRUE(both.bit_identical);
  EXPECT_EQ(both.level_diff_db, 0);
  EXPECT_EQ(both.worst_residual_db, -kInf);
  EXPECT_TRUE(passes_dual_mono_rule(both));

  // The first two channels are copies, but the result covers the third as well. The
  // one-silent-side case does not apply with three channels, and a silent channel leaves the whole
  // signal as residual, hence at least 0 dB.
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
  // In this block the left side is near its peak while the right is close to zero: at frame 100
  // they are about 0.42 and 0.09.
  for (size_t i = 100; i < 200; ++i) right[i] = -right[i] * 0.5f + 0.3f;
  auto m = measure({left, right}, 1000);
  EXPECT_TRUE(m.stopped_early);
  // The meter was handed 1000 frames but counts 200: it finishes the block in which the difference
  // occurs and ignores the rest.
  EXPECT_EQ(m.frames, 200u);
  EXPECT_FALSE(passes_dual_mono_rule(m));

  // The same difference in a quiet block (mean power below 0.00001) never stops the meter.
  auto quiet = tone(1000, 0.001f);
  // No sample exceeds 0.001, so the mean power is at most 0.000001, a tenth of the limit.
  auto quiet_right = quiet;
  for (size_t i = 100; i < 200; ++i) quiet_right[i] = 0.001f;
  auto q = measure({quiet, quiet_right}, 1000);
  EXPECT_FALSE(q.stopped_early);
  EXPECT_EQ(q.frames, 1000u);
  // The quiet block is still counted in the worst residual, which ends above -50 dB; it is only
  // kept from stopping the meter.
  EXPECT_GT(q.worst_residual_db, -50);
}

// The whole signal goes in once as a planar block, then again as interleaved pieces, so the two
// ways of feeding are compared along with the piece sizes. The length of 10007 frames leaves the
// last block incomplete.
TEST(DualMonoMeterTest, ResultDoesNotDependOnPieceSizes) {
  auto left = tone(10007);
  auto right = scaled(left, 0.7f);
  // The small bumps on every 13th frame give a real residual. A pure copy would show negative
  // infinity for any piece size and hide a fault in the sums.
  for (size_t i = 0; i < right.size(); i += 13) right[i] += 0.0001f;
  std::vector<float> interleaved;
  for (size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  auto whole = measure({left, right}, 44100);
  for (size_t piece : {1u, 7u, 4096u}) {
    DualMonoMeter meter(2, 44100);
    for (size_t at = 0; at < left.size(); at += piece) {
      // The last piece is shorter: with 4096 frames the third one holds only 1815. Offsets are
      // doubled below because each frame has two samples.
      size_t frames = std::min(piece, left.size() - at);
      meter.feed(std::span<const float>(interleaved).subspan(2 * at, 2 * frames));
    }
    auto m = std::move(meter).finish();
    EXPECT_EQ(m.frames, whole.frames) << piece;
    EXPECT_EQ(m.max_abs_diff, whole.max_abs_diff) << piece;
    EXPECT_DOUBLE_EQ(m.worst_residual_db, whole.worst_residual_db) << piece;
    EXPECT_DOUBLE_EQ(m.mean_residual_db, whole.mean_residual_db) << piece;
    EXPECT_DOUBLE_EQ(m.level_diff_db, whole.level_diff_db) << piece;
  }
}

TEST(DualMonoMeterTest, PartialFramesNanAndVerdictBytes) {
  DualMonoMeter meter(2, 5);  // below 10 Hz: blocks of one frame
  // Three samples make one stereo frame and a half. The odd sample waits for its partner and is
  // dropped at the end, which leaves one frame.
  std::vector<float> piece = {0.5f, 0.5f, 0.25f};
  meter.feed(piece);
  auto m = std::move(meter).finish();
  EXPECT_EQ(m.frames, 1u);
  EXPECT_TRUE(m.bit_identical);

  float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are compared as numbers, not as bytes: NaN differs even from itself, while 0.0 and
  // -0.0 are equal.
  EXPECT_FALSE(measure({{nan, 0.1f}, {nan, 0.1f}}).bit_identical);
  EXPECT_TRUE(measure({{0.0f}, {-0.0f}}).bit_identical);

  // The verdict byte is 2 when there is nothing to judge, either because there is no meter or
  // because it was given no frames. A pass gives 1 and a failure 0.
  EXPECT_EQ(is_dual_mono(std::nullopt), 2);
  EXPECT_EQ(is_dual_mono(DualMonoMeter(2, 48000)), 2);
  DualMonoMeter copy(2, 48000);
  auto sound = tone(4800);
  copy.push_block({sound, sound});
  EXPECT_EQ(is_dual_mono(std::move(copy)), 1);
  std::vector<float> other(4800);
  // A tone of another frequency cannot be matched by any gain, so the pair fails.
  for (size_t i = 0; i < other.size(); ++i) other[i] = 0.5f * static_cast<float>(std::cos(0.3 * i));
  DualMonoMeter unrelated(2, 48000);
  unrelated.push_block({sound, other});
  EXPECT_EQ(is_dual_mono(std::move(unrelated)), 0);

  auto mono = measure({sound});
  EXPECT_EQ(mono.channels, 1u);
  EXPECT_TRUE(mono.bit_identical);
}

}  // namespace
}  // namespace velmara::codex

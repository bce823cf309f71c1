// The analysis resampler: filter design, edge renormalisation, chunking independence, output
// length and pass-band gain.
#include "fingerprint/analysis_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

// Converts generated signals from many input rates to 5512 Hz and checks length, gain and
// bit-for-bit repeatability. resample_all pushes the input in pieces, which must be longer than
// zero, and then drains with the end flag set, since the last outputs would otherwise wait for
// input that does not come. The filter tables come from resampler_table, which shares them between
// callers within a memory budget.
std::vector<float> resample_all(uint32_t rate, std::span<const float> input, std::size_t piece) {
  AnalysisResampler resampler(rate, 5512);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += piece)
    resampler.push(input.subspan(at, std::min(piece, input.size() - at)), out);
  resampler.drain(out, true);
  return out;
}

TEST(AnalysisResampler, TableSizesAndUnitGainPhases) {
  struct Case {
    uint32_t rate;
    std::size_t half_width;
  };
  // The half width is 8 times the rate ratio, rounded up, and at least 8: 48000 / 5512 is 8.71,
  // giving 69.7 and so 70, while 4000 Hz stays at 8.
  for (const Case c : {Case{48000, 70}, Case{192000, 279}, Case{44100, 65}, Case{5512, 8}, Case{4000, 8}}) {
    const auto table = resampler_table(c.rate, 5512);
    EXPECT_EQ(table->half_width, c.half_width) << c.rate;
    EXPECT_EQ(table->taps_per_phase, 2 * c.half_width);
    ASSERT_EQ(table->taps.size(), kResamplerPhases * 2 * c.half_width);
    for (std::size_t p = 0; p < kResamplerPhases; ++p) {
      const float* row = table->taps.data() + p * table->taps_per_phase;
      // The initial 0.0 makes the sum run in double; an integer 0 would cut each partial sum to a
      // whole number.
      const double sum = std::accumulate(row, row + table->taps_per_phase, 0.0);
      EXPECT_NEAR(sum, 1.0, 1e-5) << c.rate << " phase " << p;
    }
  }
  EXPECT_EQ(resampler_table(48000, 5512).get(), resampler_table(48000, 5512).get()) << "tables are shared";
}

// Files of ever new rates cannot grow the kept tables past their budget: a table past it is its
// caller's own, while one kept earlier is still shared.
TEST(AnalysisResampler, KeptTablesStayWithinTheirBudget) {
  const auto kept = resampler_table(48000, 5512);
  std::vector<std::shared_ptr<const ResamplerTable>> held;  // 4.6 MB each
  // Eight rates from 1536000 down to 1535993, about 37 MB of tables together; 1535990 below is new
  // as well.
  for (uint32_t rate = 1'536'000; rate > 1'536'000 - 8; --rate) held.push_back(resampler_table(rate, 5512));
  // Both pointers live until the comparison ends, so one table cannot reuse the address of the
  // other.
  EXPECT_NE(resampler_table(1'535'990, 5512).get(), resampler_table(1'535'990, 5512).get());
  EXPECT_EQ(resampler_table(48000, 5512).get(), kept.get());
}

TEST(AnalysisResampler, ConstantInputStaysConstantToTheEdges) {
  for (uint32_t rate : {48000u, 44100u, 8000u, 5512u, 3000u}) {
    const std::vector<float> input(rate / 2 + 3, 0.25f);
    const auto out = resample_all(rate, input, input.size());
    ASSERT_FALSE(out.empty());
    // Near either end part of the filter has no samples under it; without rescaling by the weights
    // that remain, the output would sag towards zero there.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.25f, 1e-6f) << rate << " at " << i;
  }
}

TEST(AnalysisResampler, OutputDoesNotDependOnChunking) {
  const auto input = testing::melody(48000, 48000 + 1234, 3);
  const auto whole = resample_all(48000, input, input.size());
  for (std::size_t piece : {1u, 7u, 4096u}) {
    const auto pieces = resample_all(48000, input, piece);
    ASSERT_EQ(pieces.size(), whole.size()) << piece;
    // Compares bytes rather than values, so a difference in the last bit counts. The size check
    // before it keeps memcmp inside both buffers.
    EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float))) << piece;
  }
}

TEST(AnalysisResampler, OutputLengthIsCeilOfInputOverRatio) {
  struct Case {
    uint32_t rate;
    std::size_t samples;
  };
  for (const Case c : {Case{48000, 0}, Case{48000, 1}, Case{48000, 100}, Case{48000, 48000},
                       Case{44100, 44101}, Case{96000, 12345}, Case{5512, 777}, Case{2000, 999}}) {
    const std::vector<float> input(c.samples, 0.1f);
    const auto out = resample_all(c.rate, input, 1000);
    // Positions 0, ratio, 2 ratio, ... below N, by repeated addition as the resampler does.
    const double ratio = static_cast<double>(c.rate) / 5512.0;
    std::size_t expected = 0;
    for (double position = 0; position < static_cast<double>(c.samples); position += ratio) ++expected;
    EXPECT_EQ(out.size(), expected) << c.rate << " " << c.samples;
    // Repeated addition gathers rounding, so at a whole multiple, such as 48000 samples for 5512
    // outputs, the last step may land just below the end and add one.
    EXPECT_NEAR(static_cast<double>(out.size()), std::ceil(c.samples / ratio), 1.0);
  }
}

TEST(AnalysisResampler, PassBandSineKeepsItsAmplitude) {
  for (double hz : {200.0, 1000.0, 1900.0}) {
    const auto input = testing::sine(hz, 48000, 48000 * 2, 0.5);
    const auto out = resample_all(48000, input, 4096);
    float peak = 0;
    // Skips 1000 outputs at either end, where the tone starts and stops, so the peak is that of
    // the steady part.
    for (std::size_t i = 1000; i + 1000 < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
    EXPECT_NEAR(20 * std::log10(peak / 0.5), 0.0, 0.1) << hz;
  }
}

TEST(AnalysisResampler, StopBandToneIsRemoved) {
  // 4000 Hz is above half the output rate, 2756 Hz; left in, it would fold to 5512 - 4000 = 1512
  // Hz, inside the pass band.
  const auto input = testing::sine(4000, 48000, 48000, 0.5);
  const auto out = resample_all(48000, input, 4096);
  float peak = 0;
  for (std::size_t i = 500; i + 500 < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_LT(peak, 0.5f * 0.01f);
}

// A zero rate would never advance the read position and produce output forever.
TEST(AnalysisResampler, ZeroInputRateProducesNothing) {
  const std::vector<float> input(100, 0.5f);
  EXPECT_TRUE(resample_all(0, input, 10).empty());
}

}  // namespace
}  // namespace velmara::fingerprint

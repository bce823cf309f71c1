// The analysis resampler: a streaming polyphase windowed-sinc interpolator that brings any
// input rate to the fingerprint rate. Output depends only on the input samples, never on how
// they were split into pushes; the edges are renormalised over the taps that exist, never
// zero-padded. Filter tables are built once per (input rate, output rate) and shared, as many as
// fit a fixed budget; beyond it a table is built for its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmara::fingerprint {

inline constexpr std::size_t kResamplerPhases = 257;

// 257 phases x taps_per_phase 32-bit taps, phase-major; each phase sums to 1.
struct ResamplerTable {
  std::size_t half_width = 0;
  std::size_t taps_per_phase = 0;
  double ratio = 1.0;
  std::vector<float> taps;
};

// The immutable table for one rate pair: built on first use and shared while the kept tables fit
// their budget (16 MiB), else built for the caller alone.
std::shared_ptr<const ResamplerTable> resampler_table(uint32_t input_rate, uint32_t output_rate);

class AnalysisResampler {
 public:
  AnalysisResampler(uint32_t input_rate, uint32_t output_rate);

  // Appends the samples and produces every output whose taps are all buffered.
  void push(std::span<const float> samples, std::vector<float>& output);
  // Produces outputs; with flush on, also those whose taps run past the end of the input.
  void drain(std::vector<float>& output, bool flush);

  const ResamplerTable& table() const { return *table_; }

 private:
  float edge_output(int64_t first, int64_t end, const float* taps) const;

  std::shared_ptr<const ResamplerTable> table_;
  std::vector<float> input_;
  std::size_t base_ = 0;  // absolute index of input_[0]
  double position_ = 0.0;
};

}  // namespace velmara::fingerprint

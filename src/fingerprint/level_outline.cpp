// Block peaks, peak and RMS of the level outline. Levels are taken in 64-bit floats and
// narrowed to 32 bits; a NaN sample never raises a peak.
#include "fingerprint/level_outline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fingerprint/avx_clone.h"

namespace velmara::fingerprint {
namespace {

float level_db(double amplitude) {
  if (!(amplitude > 0)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(20.0 * std::log10(amplitude));
}

typedef float Quad __attribute__((vector_size(16)));
typedef int32_t QuadMask __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

void take_sample(float x, uint64_t index, float& peak, std::array<double, 4>& lanes) {
  const float magnitude = std::abs(x);
  peak = magnitude > peak ? magnitude : peak;
  lanes[index % 4] += double{x} * x;
}

// One pass over `count` samples, the first of absolute index `first`: `peak` is raised to the
// largest |x| (a NaN sample never wins; max is order-free, so lanes give the result of one), and
// each square goes to the lane of its absolute index mod 4, so the sums do not depend on how
// the stream was split into pushes.
WITH_AVX_CLONE float take_samples(const float* p, std::size_t count, uint64_t first, float peak,
                                  std::array<double, 4>& lanes) {
  std::size_t i = 0;
  for (; i < count && (first + i) % 4 != 0; ++i) take_sample(p[i], first + i, peak, lanes);
  Quad peaks = {peak, peak, peak, peak};
  Double4 sums = {lanes[0], lanes[1], lanes[2], lanes[3]};
  const QuadMask abs_mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (; i + 4 <= count; i += 4) {
    Quad x;
    __builtin_memcpy(&x, p + i, sizeof x);
    const Quad magnitude = reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(x) & abs_mask);
    peaks = magnitude > peaks ? magnitude : peaks;
    const Double4 wide = __builtin_convertvector(x, Double4);
    sums += wide * wide;
  }
  for (int lane = 0; lane < 4; ++lane) {
    peak = peaks[lane] > peak ? peaks[lane] : peak;
    lanes[static_cast<std::size_t>(lane)] = sums[lane];
  }
  for (; i < count; ++i) take_sample(p[i], first + i, peak, lanes);
  return peak;
}

}  // namespace

uint8_t block_byte(float db) {
  if (!std::isfinite(db)) return 0;
  const float value = std::round((db + 127.5f) * 2.0f);
  return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

LevelAnalyser::LevelAnalyser(uint32_t sample_rate)
    : sample_rate_(sample_rate),
      block_length_(std::max<std::size_t>(1, static_cast<std::size_t>(std::round(sample_rate * 0.1)))) {
  if (sample_rate >= kHighBandMinRate) high_bands_.emplace(sample_rate);
}

void LevelAnalyser::push(std::size_t channels, std::span<const float> samples) {
  channels = std::max<std::size_t>(channels, 1);
  if (high_bands_) high_bands_->push(channels, samples);
  const std::size_t frames = samples.size() / channels;
  const float* x = samples.data();
  std::size_t frame = 0;
  while (frame < frames) {
    const std::size_t run = std::min(frames - frame, block_length_ - block_frames_);
    const float* p = x + frame * channels;
    const std::size_t count = run * channels;
    block_peak_ = take_samples(p, count, samples_, block_peak_, square_lanes_);
    samples_ += count;
    frames_ += run;
    block_frames_ += run;
    frame += run;
    if (block_frames_ == block_length_) close_block();
  }
}

void LevelAnalyser::close_block() {
  if (block_peak_ > overall_peak_) overall_peak_ = block_peak_;
  blocks_.push_back(block_byte(level_db(block_peak_)));
  block_peak_ = 0.0f;
  block_frames_ = 0;
}

LevelOutline LevelAnalyser::finish() && {
  if (block_frames_ > 0) close_block();
  LevelOutline outline;
  outline.blocks = std::move(blocks_);
  outline.duration_s =
      static_cast<double>(frames_) / static_cast<double>(std::max<uint32_t>(sample_rate_, 1));
  outline.peak_db = level_db(overall_peak_);
  const double mean_square =
      samples_ == 0 ? 0.0
                    : ((square_lanes_[0] + square_lanes_[1]) + (square_lanes_[2] + square_lanes_[3])) /
                          static_cast<double>(samples_);
  outline.rms_db = level_db(std::sqrt(mean_square));
  if (high_bands_) outline.bands = high_bands_->finish();
  return outline;
}

}  // namespace velmara::fingerprint

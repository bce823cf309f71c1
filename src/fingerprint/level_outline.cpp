// Block peaks, peak and RMS of the level outline. Levels are taken in 64-bit floats and
// narrowed to 32 bits; a NaN sample never raises a peak.
#include "fingerprint/level_outline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmara::fingerprint {
namespace {

float level_db(double amplitude) {
  if (!(amplitude > 0)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(20.0 * std::log10(amplitude));
}

typedef float Quad __attribute__((vector_size(16)));
typedef int32_t QuadMask __attribute__((vector_size(16)));

// The largest |x| and `peak`; a NaN sample never wins. Max is order-free, so four lanes give
// the same result as one.
float raise_peak(float peak, const float* p, std::size_t count) {
  std::size_t i = 0;
  Quad lanes = {peak, peak, peak, peak};
  const QuadMask abs_mask = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (; i + 4 <= count; i += 4) {
    Quad x;
    __builtin_memcpy(&x, p + i, sizeof x);
    const Quad magnitude = reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(x) & abs_mask);
    lanes = magnitude > lanes ? magnitude : lanes;
  }
  for (int lane = 0; lane < 4; ++lane) peak = lanes[lane] > peak ? lanes[lane] : peak;
  for (; i < count; ++i) {
    const float magnitude = std::abs(p[i]);
    peak = magnitude > peak ? magnitude : peak;
  }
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
    block_peak_ = raise_peak(block_peak_, p, count);
    add_squares(p, count);
    samples_ += count;
    frames_ += run;
    block_frames_ += run;
    frame += run;
    if (block_frames_ == block_length_) close_block();
  }
}

// Squares go to four lanes chosen by the absolute sample index, so the sum does not depend on
// how the stream was split into pushes.
void LevelAnalyser::add_squares(const float* p, std::size_t count) {
  std::size_t i = 0;
  for (; i < count && (samples_ + i) % 4 != 0; ++i) square_lanes_[(samples_ + i) % 4] += double{p[i]} * p[i];
  double l0 = square_lanes_[0], l1 = square_lanes_[1], l2 = square_lanes_[2], l3 = square_lanes_[3];
  for (; i + 4 <= count; i += 4) {
    l0 += double{p[i]} * p[i];
    l1 += double{p[i + 1]} * p[i + 1];
    l2 += double{p[i + 2]} * p[i + 2];
    l3 += double{p[i + 3]} * p[i + 3];
  }
  square_lanes_ = {l0, l1, l2, l3};
  for (; i < count; ++i) square_lanes_[(samples_ + i) % 4] += double{p[i]} * p[i];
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

// High-band levels of files above 48.1 kHz: how loud each 1 kHz band from 16 kHz upward ever
// gets, and a low percentile of its windows, over half-overlapping Hann windows of all
// channels. At most 255 bands are kept (the highest are dropped) so the count fits one byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fingerprint/real_fft.h"

namespace velmara::fingerprint {

inline constexpr uint32_t kHighBandMinRate = 48101;
inline constexpr std::size_t kMaxBands = 255;

struct BandLevels {
  std::vector<uint8_t> max_bytes;    // byte b means b - 200 dB
  std::vector<uint8_t> floor_bytes;  // a low-percentile byte per band
  uint32_t sample_rate = 0;
  bool operator==(const BandLevels&) const = default;
};

// round(dB + 200) clamped to 0..255; a non-finite level gives 0.
uint8_t band_byte(float db);

class HighBandAnalyser {
 public:
  explicit HighBandAnalyser(uint32_t sample_rate);

  // Interleaved frames of `channels` samples; a trailing incomplete frame is ignored.
  void push(std::size_t channels, std::span<const float> samples);
  BandLevels finish();

  std::size_t fft_size() const { return fft_.size(); }
  std::size_t band_count() const { return band_bins_.size(); }

 private:
  void analyse_window();

  uint32_t sample_rate_;
  RealFft fft_;
  std::vector<float> window_;
  float power_scale_ = 0;
  std::vector<std::vector<float>> channel_buffers_;
  std::size_t buffered_start_ = 0;    // samples already consumed at the front of each buffer
  std::vector<float*> channel_ends_;  // where a push appends to each buffer
  std::vector<float> power_;
  std::vector<std::pair<std::size_t, std::size_t>> band_bins_;  // [lo, hi)
  std::size_t first_bin_ = 0;  // the bins of power_ that bands read: [first_bin_, end_bin_)
  std::size_t end_bin_ = 0;
  std::vector<float> band_max_db_;
  std::vector<std::array<uint32_t, 256>> histograms_;
  uint64_t windows_ = 0;
};

}  // namespace velmara::fingerprint

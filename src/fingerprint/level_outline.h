// The level outline of one file: the loudest sample of every 100 ms block as one byte, the
// overall peak, RMS and length, and for files above 48.1 kHz the high-band levels. The
// analyser takes interleaved frames in stream order and never fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint/high_bands.h"

namespace velmara::fingerprint {

struct LevelOutline {
  std::vector<uint8_t> blocks;  // byte b means b * 0.5 - 127.5 dB
  std::optional<BandLevels> bands;
  double duration_s = 0.0;
  float peak_db = 0.0f;
  float rms_db = 0.0f;
  bool operator==(const LevelOutline&) const = default;
};

// round((dB + 127.5) * 2) clamped to 0..255; a non-finite level gives 0.
uint8_t block_byte(float db);

class LevelAnalyser {
 public:
  explicit LevelAnalyser(uint32_t sample_rate);

  // One packet or chunk of interleaved (frame-major) samples.
  void push(std::size_t channels, std::span<const float> samples);
  LevelOutline finish() &&;

  std::size_t block_length() const { return block_length_; }

 private:
  void close_block();

  uint32_t sample_rate_;
  std::size_t block_length_;
  std::vector<uint8_t> blocks_;
  std::size_t block_frames_ = 0;
  float block_peak_ = 0.0f;
  float overall_peak_ = 0.0f;
  std::array<double, 4> square_lanes_{};
  uint64_t samples_ = 0;
  uint64_t frames_ = 0;
  std::optional<HighBandAnalyser> high_bands_;
};

}  // namespace velmara::fingerprint

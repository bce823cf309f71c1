// The exact-audio hash: streaming XXH3-128 (seed 0, default secret) over the sample rate and
// first channel count (u32 little-endian each, fed once) and then every interleaved f32
// sample's bit pattern. The value depends only on that byte stream, never on chunking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace velmara::fingerprint {

// The stored form: the high 64-bit half big-endian, then the low half big-endian.
using AudioHashValue = std::array<uint8_t, 16>;

class AudioHash {
 public:
  AudioHash();
  AudioHash(AudioHash&&) noexcept;
  AudioHash& operator=(AudioHash&&) noexcept;
  ~AudioHash();

  // The rate and channel count are fed on the first call only.
  void update(uint32_t sample_rate, uint32_t channels, std::span<const float> samples);
  AudioHashValue digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool header_fed_ = false;
};

}  // namespace velmara::fingerprint

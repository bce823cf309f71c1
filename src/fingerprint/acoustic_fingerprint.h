// The acoustic fingerprint of a 5512 Hz mono signal: one 32-bit sub-fingerprint per hop of
// 64 samples (band-energy differences between neighbouring bands and frames), the 8 bits of
// each frame closest to flipping, weakest first, and a loud bit per frame. Computing never
// fails; a fingerprint with fewer than 20 loud frames is unusable and stored as none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmara::fingerprint {

struct FingerprintParams {
  std::size_t frame_len = 2048;
  std::size_t hop = 64;
  double low_hz = 300.0;
  double high_hz = 2000.0;
  double min_energy_db = -90.0;
  uint32_t sample_rate = 5512;
};

inline constexpr std::size_t kBandEdgeCount = 34;
inline constexpr std::size_t kWeakBitsComputed = 8;
inline constexpr std::size_t kMinLoudFrames = 20;
// Frames per second of audio: 5512 Hz with a hop of 64 samples.
inline constexpr double kFramesPerSecond = 86.125;

// Bytes a frame's weak list takes when it holds `weak_per_frame` 5-bit indices.
constexpr std::size_t weak_bytes_per_frame(std::size_t weak_per_frame) {
  return (5 * weak_per_frame + 7) / 8;
}

struct WeakBits {
  std::array<uint8_t, 8> indices{};  // entries at and past `count` are 0
  std::size_t count = 0;
};

class FrameSpill;

// Where the frames and weak lists of a fingerprint lie when they were spilled out of memory.
struct SpilledFrames {
  const FrameSpill* spill = nullptr;
  uint64_t frames_at = 0;  // byte offsets in the spill
  uint64_t weak_at = 0;
  uint32_t frame_count = 0;
};

// A read-only look at a fingerprint's three arrays, wherever they are stored. A spilled one has
// its loud words here but no frames or weak lists: FrameBuffer::hold reads them in.
struct FingerprintView {
  std::span<const uint32_t> frames;
  std::span<const uint64_t> loud_words;  // bit i is bit (i mod 64) of word i / 64
  std::size_t loud_bits = 0;
  std::span<const uint8_t> weak;
  std::size_t weak_per_frame = 0;
  const SpilledFrames* spilled = nullptr;

  std::size_t frame_count() const { return spilled != nullptr ? spilled->frame_count : frames.size(); }
  bool loud(std::size_t frame) const {
    return frame < loud_bits && ((loud_words[frame / 64] >> (frame % 64)) & 1u) != 0;
  }
  std::size_t loud_count() const;
  bool usable() const { return loud_count() >= kMinLoudFrames; }
};

struct Fingerprint {
  std::vector<uint32_t> frames;
  std::vector<uint64_t> loud_words;
  std::size_t loud_bits = 0;
  std::vector<uint8_t> weak;
  std::size_t weak_per_frame = kWeakBitsComputed;

  FingerprintView view() const { return {frames, loud_words, loud_bits, weak, weak_per_frame}; }
  void push_loud(bool loud);
  bool operator==(const Fingerprint&) const = default;
};

// The 34 FFT bin indices bounding the 33 log-spaced bands from low_hz to high_hz.
std::array<std::size_t, kBandEdgeCount> band_edges(const FingerprintParams& params);

// The fingerprint of a signal that arrives in pieces: each frame is computed as soon as its
// window is complete, and only the last window's samples are kept, so a long file's 5512 Hz
// signal is never held whole. Any split of the signal gives the bits of compute_fingerprint.
class FingerprintBuilder {
 public:
  explicit FingerprintBuilder(const FingerprintParams& params);
  FingerprintBuilder(FingerprintBuilder&&) noexcept;
  FingerprintBuilder& operator=(FingerprintBuilder&&) noexcept;
  ~FingerprintBuilder();

  // Room for the frames of a signal of about `samples` samples (a hint, never required).
  void reserve(std::size_t samples);
  void push(std::span<const float> samples);
  Fingerprint finish() &&;

 private:
  struct Frames;
  std::unique_ptr<Frames> frames_;
};

Fingerprint compute_fingerprint(std::span<const float> samples, const FingerprintParams& params);

// Frame i's weak indices, weakest first, or none when its bytes are not all present.
std::optional<WeakBits> weak_bits_of_frame(const FingerprintView& fingerprint, std::size_t frame);

// Packs up to 8 indices (5 bits each, little-endian) into the first weak_bytes_per_frame(count) bytes.
inline void pack_weak_bits(std::span<const uint8_t> indices, std::size_t count, uint8_t* out) {
  uint64_t value = 0;
  for (std::size_t j = 0; j < count; ++j) value |= static_cast<uint64_t>(indices[j] % 32) << (5 * j);
  const std::size_t bytes = weak_bytes_per_frame(count);
  for (std::size_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
}

}  // namespace velmara::fingerprint

// Synthetic fingerprints for index and comparison tests: seeded random sub-fingerprints, all
// frames loud, distinct weak positions per frame; plus slicing, quiet frames and weak flips.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "fingerprint/acoustic_fingerprint.h"

namespace velmara::fingerprint::testing {

class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 32);
  }

 private:
  uint64_t state_;
};

inline Fingerprint synthetic_fingerprint(std::size_t frames, uint64_t seed, std::size_t weak_per_frame = 3) {
  Fingerprint fp;
  fp.weak_per_frame = weak_per_frame;
  Lcg random(seed);
  const std::size_t p = weak_bytes_per_frame(weak_per_frame);
  fp.weak.assign(frames * p, 0);
  for (std::size_t i = 0; i < frames; ++i) {
    fp.frames.push_back(random.next());
    fp.push_loud(true);
    std::array<uint8_t, 32> order{};
    std::iota(order.begin(), order.end(), uint8_t{0});
    for (std::size_t j = 0; j < weak_per_frame; ++j) std::swap(order[j], order[j + random.next() % (32 - j)]);
    pack_weak_bits(order, weak_per_frame, fp.weak.data() + i * p);
  }
  return fp;
}

// Frames start ... start+count-1 of `fp`, with their loud bits and weak lists.
inline Fingerprint slice(const Fingerprint& fp, std::size_t start, std::size_t count) {
  Fingerprint out;
  out.weak_per_frame = fp.weak_per_frame;
  const std::size_t p = weak_bytes_per_frame(fp.weak_per_frame);
  for (std::size_t i = start; i < start + count; ++i) {
    out.frames.push_back(fp.frames[i]);
    out.push_loud(fp.view().loud(i));
  }
  out.weak.assign(fp.weak.begin() + static_cast<std::ptrdiff_t>(start * p),
                  fp.weak.begin() + static_cast<std::ptrdiff_t>((start + count) * p));
  return out;
}

inline void set_quiet(Fingerprint& fp, std::size_t frame) {
  fp.loud_words[frame / 64] &= ~(uint64_t{1} << (frame % 64));
}

// A copy whose every frame has its weak positions first ... first+count-1 flipped.
inline Fingerprint flip_weak_bits(const Fingerprint& fp, std::size_t first, std::size_t count) {
  Fingerprint out = fp;
  for (std::size_t i = 0; i < fp.frames.size(); ++i) {
    const auto weak = weak_bits_of_frame(fp.view(), i);
    for (std::size_t j = first; j < first + count; ++j) out.frames[i] ^= 1u << weak->indices[j];
  }
  return out;
}

// Flips the bits of `mask` in every frame, weak or not; with `keep_indexed` frames at multiples
// of 4 stay as they are, so that an index still meets the copy.
inline Fingerprint flip_bits(const Fingerprint& fp, uint32_t mask, bool keep_indexed = false) {
  Fingerprint out = fp;
  for (std::size_t i = 0; i < out.frames.size(); ++i)
    if (!keep_indexed || i % 4 != 0) out.frames[i] ^= mask;
  return out;
}

}  // namespace velmara::fingerprint::testing

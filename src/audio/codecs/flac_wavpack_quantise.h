// Float samples to the integers the FLAC and WavPack encoders take: round half away from zero,
// clamp to the depth's range (bounds in single precision), saturate into 32 bits, NaN to 0.
// For 32 bits the upper bound rounds to 2^31, so +1.0 saturates to 2^31 - 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmara::codecs {

inline int32_t quantise_sample(float x, uint16_t bits) {
  if (std::isnan(x)) return 0;
  const float scale = std::ldexp(1.0f, bits - 1);
  const float v = std::clamp(std::round(x * scale), -scale, scale - 1.0f);
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace velmara::codecs

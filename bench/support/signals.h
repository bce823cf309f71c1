// Generated audio for the benchmarks that encode, decode or analyse files.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "audio/codecs/codec.h"

namespace velmara::bench {

// Stereo tones, a slow sweep and low-level noise on the 24-bit grid: compresses like field
// recordings. `tone_offset_hz` moves both channels' tones, so files of one seed set differ.
inline codecs::AudioBuffer field_like_signal(uint32_t rate, std::size_t frames, uint32_t seed,
                                             double tone_offset_hz) {
  codecs::AudioBuffer buffer{{}, rate, 2, codecs::SampleFormat::Int24};
  uint32_t noise = 2166136261u + seed;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> samples(frames);
    double phase = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      phase += 2 * M_PI * (100.0 + 2000.0 * i / frames + 50.0 * c + tone_offset_hz) / rate;
      const double v = 0.4 * std::sin(phase) + 0.05 * ((noise >> 8) / 16777216.0 - 0.5);
      samples[i] = static_cast<float>(std::round(v * 8388608.0) / 8388608.0);
    }
    buffer.data.push_back(std::move(samples));
  }
  return buffer;
}

}  // namespace velmara::bench

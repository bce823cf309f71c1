// Generated test signals with known content: sines, seeded noise, a music-like mix and struck
// sounds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velmara::fingerprint::testing {

inline std::vector<float> sine(double hz, double rate, std::size_t count, double amplitude = 1.0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// Uniform noise in [-amplitude, amplitude) from a fixed linear congruential sequence.
inline std::vector<float> noise(std::size_t count, uint64_t seed, double amplitude = 1.0) {
  std::vector<float> out(count);
  uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (auto& x : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(amplitude * (static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0));
  }
  return out;
}

// Tones that change every 0.1 s over soft noise: enough structure for distinct sub-fingerprints.
inline std::vector<float> melody(double rate, std::size_t count, uint64_t seed) {
  std::vector<float> out = noise(count, seed, 0.05);
  uint64_t state = seed + 17;
  double hz = 440.0;
  double phase = 0.0;
  const auto step = static_cast<std::size_t>(rate / 10);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % step == 0) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      hz = 300.0 + static_cast<double>(state >> 40) / 16777216.0 * 1700.0;
    }
    phase += 2.0 * std::numbers::pi * hz / rate;
    out[i] += static_cast<float>(0.5 * std::sin(phase));
  }
  return out;
}

// Struck sounds 0.3 to 0.6 s apart, each a burst of noise and a damped tone of its own pitch
// that dies away by 20 to 45 dB before the next: no stretch of it is quiet.
inline std::vector<float> impacts(double rate, std::size_t count, uint64_t seed) {
  const std::vector<float> grain = noise(count, seed);
  std::vector<float> out(count);
  uint64_t state = seed + 29;
  for (double start = 0; start < static_cast<double>(count);) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double hz = 300.0 + static_cast<double>(state >> 40) / 16777216.0 * 1200.0;
    const auto first = static_cast<std::size_t>(start);
    for (std::size_t i = first; i < count; ++i) {
      const double t = static_cast<double>(i - first) / rate;
      const double decay = std::exp(-t / 0.12);
      if (decay < 1e-4) break;
      out[i] +=
          static_cast<float>(0.4 * decay * (0.6 * grain[i] + std::sin(2.0 * std::numbers::pi * hz * t)));
    }
    start += (0.3 + static_cast<double>((state >> 20) & 0xFFFFF) / 1048576.0 * 0.3) * rate;
  }
  return out;
}

}  // namespace velmara::fingerprint::testing

// Generated audio for the benchmarks that encode, decode or analyse files.
#pragma once

#include <algorithm>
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

// A library recording of `channels` channels at `rate` on the grid of `format`: a breathing
// noise floor shared in part by every channel, and events one after another (decaying notes with
// harmonics at any pitch, filtered noise bursts with an attack, short silences), each panned over
// the channels; a sixth channel of six is the low-frequency one. Every value comes from `seed`.
inline codecs::AudioBuffer recording_like_signal(uint32_t rate, uint16_t channels, std::size_t frames,
                                                 codecs::SampleFormat format, uint32_t seed) {
  codecs::AudioBuffer buffer{{}, rate, channels, format};
  buffer.data.assign(channels, std::vector<float>(frames, 0.0f));
  uint32_t state = 2166136261u ^ (seed * 16777619u);
  auto random = [&state] {  // uniform in [0, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  // The floor: a slow random walk of level over low-passed noise, part common, part per channel.
  std::vector<double> lowpassed(channels + 1, 0.0);
  double floor_level = 0.003;
  for (std::size_t i = 0; i < frames; ++i) {
    if (i % 512 == 0) floor_level = std::clamp(floor_level * (0.9 + 0.2 * random()), 0.0005, 0.02);
    for (std::size_t c = 0; c <= channels; ++c) lowpassed[c] += 0.05 * ((random() - 0.5) - lowpassed[c]);
    for (std::size_t c = 0; c < channels; ++c)
      buffer.data[c][i] = static_cast<float>(floor_level * 8 * (lowpassed[channels] + 0.5 * lowpassed[c]));
  }
  // Events until the end: a note, a burst or a pause, each with its own pan.
  for (std::size_t at = 0; at < frames;) {
    const double kind = random();
    const std::size_t length = static_cast<std::size_t>((0.15 + 1.8 * random()) * rate);
    const double level = std::pow(10.0, (-24.0 + 21.0 * random()) / 20.0);
    std::vector<double> gains(channels);
    for (auto& gain : gains) gain = 0.2 + 0.8 * random();
    if (kind < 0.5) {
      const double pitch = 60.0 * std::pow(2.0, 6.0 * random());
      const double decay = 1.0 / ((0.1 + 1.5 * random()) * rate);
      for (std::size_t k = 0; k < length && at + k < frames; ++k) {
        const double t = static_cast<double>(k) / rate;
        const double v = level * std::exp(-static_cast<double>(k) * decay) *
                         (std::sin(2 * M_PI * pitch * t) + 0.4 * std::sin(4 * M_PI * pitch * t + 0.3) +
                          0.2 * std::sin(6.02 * M_PI * pitch * t + 1.1));
        for (std::size_t c = 0; c < channels; ++c) buffer.data[c][at + k] += static_cast<float>(v * gains[c]);
      }
    } else if (kind < 0.85) {
      const double smooth = 0.02 + 0.6 * random();
      const double attack = 1.0 / ((0.002 + 0.05 * random()) * rate);
      double filtered = 0;
      for (std::size_t k = 0; k < length && at + k < frames; ++k) {
        filtered += smooth * ((random() - 0.5) - filtered);
        const double envelope = std::min(1.0, static_cast<double>(k) * attack) *
                                (1.0 - static_cast<double>(k) / static_cast<double>(length));
        const double v = 2.0 * level * envelope * filtered;
        for (std::size_t c = 0; c < channels; ++c) buffer.data[c][at + k] += static_cast<float>(v * gains[c]);
      }
    }
    at += length;
  }
  const double steps = format == codecs::SampleFormat::Int16 ? 32768.0 : 8388608.0;
  for (std::size_t c = 0; c < channels; ++c) {
    double lfe = 0;
    for (float& sample : buffer.data[c]) {
      double v = sample;
      if (channels == 6 && c == 3) v = lfe += 0.01 * (v - lfe);
      sample = static_cast<float>(std::clamp(std::round(v * steps), -steps, steps - 1) / steps);
    }
  }
  return buffer;
}

}  // namespace velmara::bench

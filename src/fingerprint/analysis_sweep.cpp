// Downmix is the f32 mean of each frame's channels; planar blocks are interleaved 65536
// frames at a time so only one chunk is ever copied.
#include "fingerprint/analysis_sweep.h"

#include <algorithm>
#include <cmath>

namespace velmara::fingerprint {
namespace {

constexpr std::size_t kChunkFrames = 65536;
// A reservation hint never takes more than about 12 minutes of 5512 Hz output up front.
constexpr std::size_t kMaxReservedOutput = std::size_t{4} << 20;

}  // namespace

AnalysisSweep::AnalysisSweep(uint32_t sample_rate, uint32_t target_rate)
    : sample_rate_(sample_rate), levels_(sample_rate), resampler_(sample_rate, target_rate) {}

void AnalysisSweep::push_interleaved(std::size_t channels, std::span<const float> samples) {
  if (channels == 0) return;
  const std::size_t frames = samples.size() / channels;
  samples = samples.first(frames * channels);
  hash_.update(sample_rate_, static_cast<uint32_t>(channels), samples);
  levels_.push(channels, samples);
  mono_scratch_.resize(frames);
  const float divisor = static_cast<float>(channels);
  if (channels == 1) {
    std::copy(samples.begin(), samples.end(), mono_scratch_.begin());
  } else if (channels == 2) {
    // Halving is exact scaling, so the product is the quotient, without the divide's cost.
    for (std::size_t f = 0; f < frames; ++f) mono_scratch_[f] = (samples[2 * f] + samples[2 * f + 1]) * 0.5f;
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
      mono_scratch_[f] = sum / divisor;
    }
  }
  resampler_.push(mono_scratch_, resampled_);
}

void AnalysisSweep::push_channels(std::span<const std::span<const float>> channels) {
  if (channels.empty()) return;
  std::size_t frames = channels[0].size();
  for (const auto& channel : channels) frames = std::min(frames, channel.size());
  const std::size_t count = channels.size();
  for (std::size_t start = 0; start < frames; start += kChunkFrames) {
    const std::size_t chunk = std::min(kChunkFrames, frames - start);
    interleaved_scratch_.resize(chunk * count);
    for (std::size_t c = 0; c < count; ++c)
      for (std::size_t f = 0; f < chunk; ++f) interleaved_scratch_[f * count + c] = channels[c][start + f];
    push_interleaved(count, interleaved_scratch_);
  }
}

void AnalysisSweep::reserve(uint64_t frames) {
  const double outputs = std::ceil(static_cast<double>(frames) / resampler_.table().ratio) + 1.0;
  if (!(outputs > 0)) return;
  resampled_.reserve(static_cast<std::size_t>(std::min(outputs, static_cast<double>(kMaxReservedOutput))));
}

SweepResult AnalysisSweep::finish() && {
  resampler_.drain(resampled_, true);
  SweepResult result;
  result.mono = std::move(resampled_);
  result.audio_hash = hash_.digest();
  result.outline = std::move(levels_).finish();
  return result;
}

}  // namespace velmara::fingerprint

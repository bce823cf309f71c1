// Window size, band bins, the analysis window (summed power over channels) and the two
// per-band summaries. Window and power arithmetic are 32-bit floats throughout.
#include "fingerprint/high_bands.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmara::fingerprint {
namespace {

// The window grows with the rate so that it lasts about as long as 4096 samples at 96 kHz, rounded
// up to a power of two: 192000 gives 8192, while 88200 gives 3763 and so 4096.
std::size_t fft_size_for(uint32_t sample_rate) {
  const double wanted = std::round(4096.0 * sample_rate / 96000.0);
  return std::max<std::size_t>(4096, std::bit_ceil(static_cast<std::size_t>(wanted)));
}

// The first bin at or above the frequency. Rounding up at both edges lets neighbouring bands meet
// without a gap or a shared bin: at 96 kHz with 4096 points, 16 kHz falls on bin 683 and 17 kHz on
// 726, so the first band is [683, 726).
std::size_t bin_at_khz(double khz, double bin_width, std::size_t limit) {
  const double bin = std::ceil(khz * 1000.0 / bin_width);
  return bin >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(std::max(bin, 0.0));
}

}  // namespace

uint8_t band_byte(float db) {
  // This has to come first, since clamp would pass a NaN through and converting that to an integer
  // is undefined.
  if (!std::isfinite(db)) return 0;
  const float value = std::round(db + 200.0f);
  return static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

HighBandAnalyser::HighBandAnalyser(uint32_t sample_rate)
    : sample_rate_(sample_rate), fft_(fft_size_for(sample_rate)) {
  const std::size_t n = fft_.size();
  window_.resize(n);
  float energy = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                        static_cast<float>(n));
    energy += window_[i] * window_[i];
  }
  // With an unscaled transform, a sine of amplitude 1 that lies within one band sums to about n *
  // energy / 4 there, so this factor brings it to 1, which is 0 dB.
  power_scale_ = 4.0f / (static_cast<float>(n) * energy);
  power_.assign(n / 2 + 1, 0.0f);
  // One band for each whole kHz between 16 kHz and half the rate: 96000 gives 48 - 16 = 32. The
  // subtraction is unsigned, so the rate must be at least 32000.
  const std::size_t bands = std::min<std::size_t>(sample_rate / 2000 - 16, kMaxBands);
  const double bin_width = static_cast<double>(sample_rate) / static_cast<double>(n);
  for (std::size_t k = 0; k < bands; ++k) {
    const std::size_t lo = bin_at_khz(16.0 + k, bin_width, n / 2);
    const std::size_t hi = bin_at_khz(17.0 + k, bin_width, n / 2 + 1);
    band_bins_.emplace_back(lo, hi);
  }
  // Only the bins some band reads are summed.
  first_bin_ = power_.size();
  for (const auto& [lo, hi] : band_bins_) {
    first_bin_ = std::min(first_bin_, lo);
    end_bin_ = std::max(end_bin_, hi);
  }
  band_max_db_.assign(bands, -std::numeric_limits<float>::infinity());
  histograms_.assign(bands, {});
}

void HighBandAnalyser::push(std::size_t channels, std::span<const float> samples) {
  channels = std::max<std::size_t>(channels, 1);
  // A new channel count discards the samples still buffered, but the maxima and histograms
  // gathered so far are kept.
  if (channels != channel_buffers_.size()) {
    channel_buffers_.assign(channels, {});
    buffered_start_ = 0;
  }
  const std::size_t frames = samples.size() / channels;
  // Frame-major, so the block is read once, in order.
  const float* __restrict from = samples.data();
  if (channels == 1) {
    channel_buffers_[0].insert(channel_buffers_[0].end(), from, from + frames);
  } else if (channels == 2) {
    std::vector<float>& left = channel_buffers_[0];
    std::vector<float>& right = channel_buffers_[1];
    const std::size_t at = left.size();
    left.resize(at + frames);
    right.resize(at + frames);
    float* __restrict to_left = left.data() + at;
    float* __restrict to_right = right.data() + at;
    for (std::size_t f = 0; f < frames; ++f) {
      to_left[f] = from[2 * f];
      to_right[f] = from[2 * f + 1];
    }
  } else {
    channel_ends_.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      std::vector<float>& buffer = channel_buffers_[c];
      const std::size_t at = buffer.size();
      buffer.resize(at + frames);
      // Taken after the resize, which may move the buffer's storage; the pointers serve this push
      // only.
      channel_ends_[c] = buffer.data() + at;
    }
    float* const* to = channel_ends_.data();
    for (std::size_t f = 0; f < frames; ++f, from += channels)
      for (std::size_t c = 0; c < channels; ++c) to[c][f] = from[c];
  }
  const std::size_t n = fft_.size();
  // Each step advances by half a window. With n = 4096 and 10000 frames buffered, windows start at
  // 0, 2048 and 4096, and the 3856 frames from 6144 on wait for the next push.
  while (channel_buffers_[0].size() - buffered_start_ >= n) {
    analyse_window();
    buffered_start_ += n / 2;
  }
  // Drop consumed samples once they outweigh what is still needed.
  if (buffered_start_ >= n) {
    for (auto& buffer : channel_buffers_)
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffered_start_));
    buffered_start_ = 0;
  }
}

void HighBandAnalyser::analyse_window() {
  const std::size_t n = fft_.size();
  std::fill(power_.begin() + static_cast<std::ptrdiff_t>(first_bin_),
            power_.begin() + static_cast<std::ptrdiff_t>(end_bin_), 0.0f);
  std::span<float> input = fft_.input();
  for (const auto& buffer : channel_buffers_) {
    // Less than n only when finish() analyses a short file; the rest of the input is then filled
    // with zeros.
    const std::size_t available = std::min(buffer.size() - std::min(buffer.size(), buffered_start_), n);
    const float* x = buffer.data() + std::min(buffer.size(), buffered_start_);
    for (std::size_t j = 0; j < available; ++j) input[j] = x[j] * window_[j];
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(available), input.end(), 0.0f);
    fft_.execute();
    const auto spectrum = fft_.output();
    for (std::size_t k = first_bin_; k < end_bin_; ++k) {
      const float re = spectrum[k].real();
      const float im = spectrum[k].imag();
      // Power is added, not samples, so channels in opposite phase do not cancel out.
      power_[k] += re * re + im * im;
    }
  }
  for (std::size_t band = 0; band < band_bins_.size(); ++band) {
    float total = 0.0f;
    for (std::size_t k = band_bins_[band].first; k < band_bins_[band].second; ++k) total += power_[k];
    const float scaled = total * power_scale_;
    // A silent band becomes minus infinity, which never raises the maximum and is counted under
    // byte 0.
    const float level = scaled > 0 ? 10.0f * std::log10(scaled) : -std::numeric_limits<float>::infinity();
    if (level > band_max_db_[band]) band_max_db_[band] = level;
    ++histograms_[band][band_byte(level)];
  }
  ++windows_;
}

// A partial window is analysed only if no full one was, so that a very short file still gets
// levels; otherwise the samples left at the end are not used.
BandLevels HighBandAnalyser::finish() {
  if (windows_ == 0 && !channel_buffers_.empty() && channel_buffers_[0].size() > buffered_start_)
    analyse_window();
  BandLevels levels;
  levels.sample_rate = sample_rate_;
  for (std::size_t band = 0; band < band_bins_.size(); ++band) {
    levels.max_bytes.push_back(band_byte(band_max_db_[band]));
    const auto& histogram = histograms_[band];
    uint64_t counted = 0;
    // Bytes below 20, that is levels under about -180 dB, are left out so that digital silence
    // does not pull the floor down. A band with nothing else keeps a floor of 0.
    for (std::size_t v = 20; v < 256; ++v) counted += histogram[v];
    uint8_t floor = 0;
    if (counted != 0) {
      // The rank of the 20th percentile, counted from the quietest: 11 counted windows give
      // ceil(2.2) = 3, so the floor is the byte of the third quietest.
      const uint64_t wanted =
          std::max<uint64_t>(static_cast<uint64_t>(std::ceil(static_cast<double>(counted) * 0.2)), 1);
      uint64_t cumulative = 0;
      for (std::size_t v = 20; v < 256; ++v) {
        cumulative += histogram[v];
        if (cumulative >= wanted) {
          floor = static_cast<uint8_t>(v);
          break;
        }
      }
    }
    levels.floor_bytes.push_back(floor);
  }
  return levels;
}

}  // namespace velmara::fingerprint

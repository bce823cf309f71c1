// Sub-fingerprints, weak bits and loud bits of the acoustic fingerprint. Band energies are
// 32-bit terms summed in 64 bits; the weak-bit order is the total order of |d| with ties by
// ascending bit index, so the result is the same on every run and thread.
#include "fingerprint/acoustic_fingerprint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "fingerprint/avx_clone.h"
#include "fingerprint/real_fft.h"

namespace velmara::fingerprint {

namespace {

WITH_POPCNT_CLONE std::size_t count_loud(std::span<const uint64_t> loud_words, std::size_t loud_bits) {
  std::size_t count = 0;
  const std::size_t full_words = loud_bits / 64;
  for (std::size_t w = 0; w < full_words && w < loud_words.size(); ++w) count += std::popcount(loud_words[w]);
  if (const std::size_t rest = loud_bits % 64; rest != 0 && full_words < loud_words.size())
    count += std::popcount(loud_words[full_words] & ((uint64_t{1} << rest) - 1));
  return count;
}

}  // namespace

std::size_t FingerprintView::loud_count() const {
  return count_loud(loud_words, loud_bits);
}

void Fingerprint::push_loud(bool loud) {
  if (loud_bits % 64 == 0) loud_words.push_back(0);
  if (loud) loud_words.back() |= uint64_t{1} << (loud_bits % 64);
  ++loud_bits;
}

std::array<std::size_t, kBandEdgeCount> band_edges(const FingerprintParams& params) {
  const double bin_width = static_cast<double>(params.sample_rate) / static_cast<double>(params.frame_len);
  const double span = params.high_hz / params.low_hz;
  const std::size_t half = params.frame_len / 2;
  std::array<std::size_t, kBandEdgeCount> edges{};
  for (std::size_t k = 0; k < kBandEdgeCount; ++k) {
    const double factor = k + 1 < kBandEdgeCount ? std::pow(span, static_cast<double>(k) / 33.0) : span;
    const double value = std::round(factor * params.low_hz / bin_width);
    std::size_t edge = value > 0 ? static_cast<std::size_t>(std::min(value, 1.8e19)) : 0;
    if (edge == 0) edge = 1;
    edges[k] = std::min(edge, half);
  }
  return edges;
}

std::optional<WeakBits> weak_bits_of_frame(const FingerprintView& fingerprint, std::size_t frame) {
  const std::size_t k = fingerprint.weak_per_frame;
  const std::size_t p = weak_bytes_per_frame(k);
  if (k == 0 || p > 8) return std::nullopt;
  if (frame >= fingerprint.weak.size() / p) return std::nullopt;
  uint64_t value = 0;
  const uint8_t* bytes = fingerprint.weak.data() + frame * p;
  for (std::size_t b = 0; b < p; ++b) value |= static_cast<uint64_t>(bytes[b]) << (8 * b);
  WeakBits bits;
  bits.count = k;
  for (std::size_t j = 0; j < 8 && j < k; ++j)
    bits.indices[j] = static_cast<uint8_t>((value >> (5 * j)) % 32);
  return bits;
}

namespace {

// The 8 smallest |d_b|, smallest first. For non-negative doubles the bit pattern orders like
// the total order (NaN above +inf), so (pattern, b) is the sort key; b breaks ties upward.
void weakest_bits(const std::array<double, 32>& d, uint8_t* out) {
  std::array<uint64_t, 9> keys;
  std::array<uint8_t, 9> bits;
  std::size_t held = 0;
  for (uint8_t b = 0; b < 32; ++b) {
    const uint64_t key = std::bit_cast<uint64_t>(std::abs(d[b]));
    // Later b never beats an equal key, so only a strictly smaller key enters a full list.
    if (held == 8 && key >= keys[7]) continue;
    std::size_t at = held < 8 ? held++ : 7;
    while (at > 0 && keys[at - 1] > key) {
      keys[at] = keys[at - 1];
      bits[at] = bits[at - 1];
      --at;
    }
    keys[at] = key;
    bits[at] = b;
  }
  std::memcpy(out, bits.data(), 8);
}

// Element-wise products, built for AVX too: each product is one IEEE multiply either way, so
// the bits do not depend on the width taken.
WITH_AVX_CLONE void multiply(const float* __restrict in, const float* __restrict window,
                             float* __restrict out, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) out[j] = in[j] * window[j];
}

// |X[k]|^2 = re * re + im * im for k in [first, last), from interleaved (re, im) pairs.
WITH_AVX_CLONE void bin_powers(const float* __restrict spectrum, float* __restrict power, std::size_t first,
                               std::size_t last) {
  for (std::size_t k = first; k < last; ++k) {
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    power[k] = re * re + im * im;
  }
}

}  // namespace

// The window, band bounds and FFT of one fingerprint, the samples not yet consumed, and the
// previous frame's band levels.
struct FingerprintBuilder::Frames {
  explicit Frames(const FingerprintParams& p)
      : params(p), size(p.frame_len), fft(p.frame_len < 2 ? 2 : p.frame_len) {
    usable = size >= 2 && params.hop != 0;
    if (!usable) return;
    window.resize(size);
    double window_energy = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
      window[j] = static_cast<float>(
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size)));
      window_energy += static_cast<double>(window[j]) * static_cast<double>(window[j]);
    }
    norm = static_cast<double>(size) * window_energy;
    min_energy = std::pow(10.0, params.min_energy_db / 10.0);
    const auto edges = band_edges(params);
    const std::size_t bins = size / 2 + 1;
    for (std::size_t b = 0; b < 33; ++b) {
      band_lo[b] = edges[b];
      band_hi[b] = std::min(std::max(edges[b + 1], edges[b] + 1), bins);
    }
    first_bin = *std::min_element(band_lo.begin(), band_lo.end());
    last_bin = *std::max_element(band_hi.begin(), band_hi.end());
    power.assign(bins + 1, 0.0f);  // the last entry stays 0: the padding of the band lanes
    for (std::size_t group = 0; group < kBandGroups; ++group) {
      std::size_t longest = 0;
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const std::size_t b = group * kLanes + lane;
        if (b < 33) longest = std::max(longest, band_hi[b] - band_lo[b]);
      }
      group_start[group] = lane_bins.size() / kLanes;
      for (std::size_t t = 0; t < longest; ++t)
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          const std::size_t b = group * kLanes + lane;
          const bool inside = b < 33 && band_lo[b] + t < band_hi[b];
          lane_bins.push_back(static_cast<uint32_t>(inside ? band_lo[b] + t : bins));
        }
    }
    group_start[kBandGroups] = lane_bins.size() / kLanes;
  }

  // Each band's bin powers summed in bin order in 64 bits, four bands side by side so their
  // chains of additions overlap. A band shorter than its group's longest adds the zero entry
  // past the last bin: a sum of non-negative terms (or NaN or inf) plus +0 is itself, so every
  // band gets exactly its own in-order sum.
  void sum_bands(std::array<double, 33>& energies) const {
    const float* p = power.data();
    const uint32_t* bins = lane_bins.data();
    for (std::size_t group = 0; group < kBandGroups; ++group) {
      double sums[kLanes] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t t = group_start[group]; t < group_start[group + 1]; ++t)
        for (std::size_t lane = 0; lane < kLanes; ++lane)
          sums[lane] += static_cast<double>(p[bins[kLanes * t + lane]]);
      for (std::size_t lane = 0; lane < kLanes && group * kLanes + lane < 33; ++lane)
        energies[group * kLanes + lane] = sums[lane];
    }
  }

  // One window of `size` samples; every window after the first gives a frame.
  void window_at(const float* in) {
    multiply(in, window.data(), fft.input().data(), size);
    fft.execute();
    // Bin powers as 32-bit terms, then each band summed in order in 64 bits.
    bin_powers(reinterpret_cast<const float*>(fft.output().data()), power.data(), first_bin, last_bin);
    std::array<double, 33> energies;
    sum_bands(energies);
    double total = 0.0;
    std::array<double, 33> levels;
    for (std::size_t b = 0; b < 33; ++b) {
      levels[b] = std::log(energies[b] + 1e-12);
      total += energies[b];
    }
    if (windows > 0) {
      std::array<double, 32> diff;
      uint32_t bits = 0;
      for (std::size_t b = 0; b < 32; ++b) {
        diff[b] = (levels[b] - levels[b + 1]) - (previous[b] - previous[b + 1]);
        if (diff[b] > 0) bits |= uint32_t{1} << b;
      }
      result.frames.push_back(bits);
      std::array<uint8_t, 8> weak;
      weakest_bits(diff, weak.data());
      const std::size_t at = result.weak.size();
      result.weak.resize(at + 5);
      pack_weak_bits(weak, kWeakBitsComputed, result.weak.data() + at);
      result.push_loud(2.0 * total / norm > min_energy);
    }
    previous = levels;
    ++windows;
  }

  void push(std::span<const float> samples) {
    if (!usable) return;
    const std::size_t dropped = std::min(skip, samples.size());
    skip -= dropped;
    samples = samples.subspan(dropped);
    if (samples.empty()) return;
    if (pending.empty()) {
      take_windows(samples);  // in place: a one-piece signal is never copied
      return;
    }
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::vector<float> held = std::move(pending);
    pending.clear();
    take_windows(held);
  }

  // Every window that starts at a multiple of the hop from the first sample of `from`; what the
  // next window needs (or must skip) is kept.
  void take_windows(std::span<const float> from) {
    std::size_t at = 0;
    for (; at + size <= from.size(); at += params.hop) window_at(from.data() + at);
    if (at < from.size())
      pending.assign(from.begin() + static_cast<std::ptrdiff_t>(at), from.end());
    else
      skip = at - from.size();
  }

  FingerprintParams params;
  std::size_t size;
  bool usable = false;
  std::vector<float> window;
  double norm = 0.0;
  double min_energy = 0.0;
  std::array<std::size_t, 33> band_lo{};
  std::array<std::size_t, 33> band_hi{};
  std::size_t first_bin = 0;
  std::size_t last_bin = 0;
  std::vector<float> power;
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kBandGroups = (33 + kLanes - 1) / kLanes;
  std::vector<uint32_t> lane_bins;  // per group, per step: each lane's bin (or the zero entry)
  std::array<std::size_t, kBandGroups + 1> group_start{};  // steps before each group
  RealFft fft;
  std::array<double, 33> previous{};
  std::size_t windows = 0;
  std::vector<float> pending;  // samples from the next window's start on (less than a window)
  std::size_t skip = 0;        // samples to drop before the next window starts
  Fingerprint result;
};

FingerprintBuilder::FingerprintBuilder(const FingerprintParams& params)
    : frames_(std::make_unique<Frames>(params)) {}
FingerprintBuilder::FingerprintBuilder(FingerprintBuilder&&) noexcept = default;
FingerprintBuilder& FingerprintBuilder::operator=(FingerprintBuilder&&) noexcept = default;
FingerprintBuilder::~FingerprintBuilder() = default;

void FingerprintBuilder::push(std::span<const float> samples) {
  frames_->push(samples);
}

Fingerprint FingerprintBuilder::finish() && {
  return std::move(frames_->result);
}

void FingerprintBuilder::reserve(std::size_t samples) {
  const FingerprintParams& params = frames_->params;
  if (!frames_->usable || samples < params.frame_len) return;
  const std::size_t frames = (samples - params.frame_len) / params.hop;
  Fingerprint& result = frames_->result;
  result.frames.reserve(frames);
  result.loud_words.reserve((frames + 63) / 64);
  result.weak.reserve(5 * frames);
}

Fingerprint compute_fingerprint(std::span<const float> samples, const FingerprintParams& params) {
  FingerprintBuilder builder(params);
  builder.reserve(samples.size());
  builder.push(samples);
  return std::move(builder).finish();
}

}  // namespace velmara::fingerprint

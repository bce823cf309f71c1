// Sub-fingerprints, weak bits and loud bits of the acoustic fingerprint. Band energies are
// 32-bit terms summed in 64 bits; the weak-bit order is the total order of |d| with ties by
// ascending bit index, so the result is the same on every run and thread.
#include "fingerprint/acoustic_fingerprint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "fingerprint/real_fft.h"

namespace velmara::fingerprint {

std::size_t FingerprintView::loud_count() const {
  std::size_t count = 0;
  const std::size_t full_words = loud_bits / 64;
  for (std::size_t w = 0; w < full_words && w < loud_words.size(); ++w) count += std::popcount(loud_words[w]);
  if (const std::size_t rest = loud_bits % 64; rest != 0 && full_words < loud_words.size())
    count += std::popcount(loud_words[full_words] & ((uint64_t{1} << rest) - 1));
  return count;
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

void pack_weak_bits(std::span<const uint8_t> indices, std::size_t count, uint8_t* out) {
  uint64_t value = 0;
  for (std::size_t j = 0; j < count; ++j) value |= static_cast<uint64_t>(indices[j] % 32) << (5 * j);
  const std::size_t bytes = weak_bytes_per_frame(count);
  for (std::size_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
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

}  // namespace

Fingerprint compute_fingerprint(std::span<const float> samples, const FingerprintParams& params) {
  Fingerprint result;
  const std::size_t n = samples.size();
  const std::size_t size = params.frame_len;
  if (size < 2 || params.hop == 0 || n < size) return result;
  const std::size_t windows = (n - size) / params.hop + 1;

  std::vector<float> window(size);
  double window_energy = 0.0;
  for (std::size_t j = 0; j < size; ++j) {
    window[j] = static_cast<float>(
        0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(size)));
    window_energy += static_cast<double>(window[j]) * static_cast<double>(window[j]);
  }
  const double norm = static_cast<double>(size) * window_energy;
  const double min_energy = std::pow(10.0, params.min_energy_db / 10.0);
  const auto edges = band_edges(params);
  const std::size_t bins = size / 2 + 1;
  std::array<std::size_t, 33> band_lo;
  std::array<std::size_t, 33> band_hi;
  for (std::size_t b = 0; b < 33; ++b) {
    band_lo[b] = edges[b];
    band_hi[b] = std::min(std::max(edges[b + 1], edges[b] + 1), bins);
  }
  const std::size_t first_bin = *std::min_element(band_lo.begin(), band_lo.end());
  const std::size_t last_bin = *std::max_element(band_hi.begin(), band_hi.end());
  std::vector<float> power(bins);

  result.frames.reserve(windows - 1);
  result.loud_words.reserve((windows - 1 + 63) / 64);
  result.weak.resize(5 * (windows - 1));

  RealFft fft(size);
  std::array<double, 33> levels{};
  std::array<double, 33> previous{};
  std::array<double, 32> diff{};
  for (std::size_t i = 0; i < windows; ++i) {
    const float* __restrict in = samples.data() + i * params.hop;
    const float* __restrict w = window.data();
    float* __restrict x = fft.input().data();
    for (std::size_t j = 0; j < size; ++j) x[j] = in[j] * w[j];
    fft.execute();
    const std::complex<float>* spectrum = fft.output().data();
    // Bin powers as 32-bit terms, then each band summed in order in 64 bits; the 33 chains are
    // independent and the logs come after, so they overlap.
    const float* bins_in = reinterpret_cast<const float*>(spectrum);
    for (std::size_t k = first_bin; k < last_bin; ++k) {
      const float re = bins_in[2 * k];
      const float im = bins_in[2 * k + 1];
      power[k] = re * re + im * im;
    }
    std::array<double, 33> energies;
    for (std::size_t b = 0; b < 33; ++b) {
      double energy = 0.0;
      for (std::size_t k = band_lo[b]; k < band_hi[b]; ++k) energy += static_cast<double>(power[k]);
      energies[b] = energy;
    }
    double total = 0.0;
    for (std::size_t b = 0; b < 33; ++b) {
      levels[b] = std::log(energies[b] + 1e-12);
      total += energies[b];
    }
    if (i > 0) {
      uint32_t bits = 0;
      for (std::size_t b = 0; b < 32; ++b) {
        diff[b] = (levels[b] - levels[b + 1]) - (previous[b] - previous[b + 1]);
        if (diff[b] > 0) bits |= uint32_t{1} << b;
      }
      result.frames.push_back(bits);
      std::array<uint8_t, 8> weak;
      weakest_bits(diff, weak.data());
      pack_weak_bits(weak, kWeakBitsComputed, result.weak.data() + 5 * (i - 1));
      result.push_loud(2.0 * total / norm > min_energy);
    }
    previous = levels;
  }
  return result;
}

}  // namespace velmara::fingerprint

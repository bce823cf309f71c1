// Filter design and the streaming drain of the analysis resampler. The design runs in 64-bit
// floats; the per-output dot product runs in eight interleaved 32-bit lanes.
#include "fingerprint/analysis_resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>

namespace velmara::fingerprint {
namespace {

int64_t saturating_floor(double value) {
  if (std::isnan(value)) return 0;
  const double floored = std::floor(value);
  if (floored >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (floored <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(floored);
}

std::size_t saturating_size(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8446744073709552e19) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

ResamplerTable build_table(uint32_t input_rate, uint32_t output_rate) {
  ResamplerTable table;
  table.ratio = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  const double r = std::max(table.ratio, 1.0);
  const std::size_t h = saturating_size(std::ceil(8.0 * r));
  table.half_width = h;
  table.taps_per_phase = 2 * h;
  const std::size_t taps = table.taps_per_phase;
  const double cutoff = 0.5 / r * 0.92 * 2.0;
  const double window_edge = static_cast<double>(h) + 1.0;
  table.taps.resize(kResamplerPhases * taps);
  std::vector<double> phase(taps);
  for (std::size_t p = 0; p < kResamplerPhases; ++p) {
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      const double x =
          static_cast<double>(k) - (static_cast<double>(h) - 1.0) - static_cast<double>(p) * 0.00390625;
      double w = std::abs(x) < window_edge ? 0.5 + 0.5 * std::cos(std::numbers::pi * x / window_edge) : 0.0;
      const double t = x * cutoff;
      if (std::abs(t) >= 1e-12) w *= std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      phase[k] = w;
      sum += w;
    }
    float* row = table.taps.data() + p * taps;
    for (std::size_t k = 0; k < taps; ++k) row[k] = static_cast<float>(phase[k] / sum);
  }
  return table;
}

typedef float Quad __attribute__((vector_size(16)));

Quad load_quad(const float* p) {
  Quad q;
  __builtin_memcpy(&q, p, sizeof q);
  return q;
}

// Lanes 0..7 added in order, then the leftover products (T mod 8) in order.
float finish_lanes(Quad low, Quad high, const float* x, const float* taps, std::size_t k, std::size_t count) {
  float sum = low[0];
  sum += low[1];
  sum += low[2];
  sum += low[3];
  sum += high[0];
  sum += high[1];
  sum += high[2];
  sum += high[3];
  for (; k < count; ++k) sum += x[k] * taps[k];
  return sum;
}

// The dot product in eight interleaved lanes (two 4-lane registers), for `Outputs` outputs at
// once so their independent sums overlap; each output's arithmetic is that of a lone one.
template <std::size_t Outputs>
void dot_products(const float* const (&x)[Outputs], const float* const (&taps)[Outputs], std::size_t count,
                  float* out) {
  Quad low[Outputs];
  Quad high[Outputs];
  for (std::size_t o = 0; o < Outputs; ++o) low[o] = high[o] = Quad{0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    for (std::size_t o = 0; o < Outputs; ++o) {
      low[o] += load_quad(x[o] + k) * load_quad(taps[o] + k);
      high[o] += load_quad(x[o] + k + 4) * load_quad(taps[o] + k + 4);
    }
  }
  for (std::size_t o = 0; o < Outputs; ++o) out[o] = finish_lanes(low[o], high[o], x[o], taps[o], k, count);
}

typedef float Oct __attribute__((vector_size(32)));

// The same eight lanes in one 8-wide register where the CPU has AVX: each lane sees the same
// products added in the same order, so the result is bit-identical to the 4-wide form.
template <std::size_t Outputs>
__attribute__((target("avx"))) void dot_products_avx(const float* const (&x)[Outputs],
                                                     const float* const (&taps)[Outputs], std::size_t count,
                                                     float* out) {
  Oct lanes[Outputs];
  for (std::size_t o = 0; o < Outputs; ++o) lanes[o] = Oct{0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    for (std::size_t o = 0; o < Outputs; ++o) {
      Oct a;
      Oct b;
      __builtin_memcpy(&a, x[o] + k, sizeof a);
      __builtin_memcpy(&b, taps[o] + k, sizeof b);
      lanes[o] += a * b;
    }
  }
  for (std::size_t o = 0; o < Outputs; ++o) {
    float sum = lanes[o][0];
    for (int lane = 1; lane < 8; ++lane) sum += lanes[o][lane];
    for (std::size_t j = k; j < count; ++j) sum += x[o][j] * taps[o][j];
    out[o] = sum;
  }
}

const bool kHasAvx = __builtin_cpu_supports("avx");

template <std::size_t Outputs>
void dot_products_dispatch(const float* const (&x)[Outputs], const float* const (&taps)[Outputs],
                           std::size_t count, float* out) {
  if (kHasAvx) {
    dot_products_avx<Outputs>(x, taps, count, out);
  } else {
    dot_products<Outputs>(x, taps, count, out);
  }
}

// round(fraction x 256), halves away from zero, for a fraction in [0, 1): the phase index.
std::size_t nearest_phase(double fraction) {
  const double scaled = fraction * 256.0;
  auto phase = static_cast<std::size_t>(scaled);
  if (scaled - static_cast<double>(phase) >= 0.5) ++phase;
  return phase;
}

// floor() of a non-negative position, saturating; the fraction below it.
int64_t floor_position(double position, double& fraction) {
  if (position >= 0.0 && position < 9.0e18) {
    const auto i = static_cast<int64_t>(position);
    fraction = position - static_cast<double>(i);
    return i;
  }
  fraction = std::isnan(position) ? 0.0 : position - std::floor(position);
  return saturating_floor(position);
}

}  // namespace

std::shared_ptr<const ResamplerTable> resampler_table(uint32_t input_rate, uint32_t output_rate) {
  // Tables are kept for later files while the kept ones take at most this much; past it a table
  // lives only as long as its resamplers, so files of ever new rates cannot grow the cache.
  constexpr std::size_t kKeptBytes = 16 << 20;
  static std::mutex mutex;
  static std::map<uint64_t, std::shared_ptr<const ResamplerTable>> cache;
  static std::size_t kept_bytes = 0;
  const uint64_t key = (static_cast<uint64_t>(input_rate) << 32) | output_rate;
  {
    std::lock_guard lock(mutex);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
  }
  auto table = std::make_shared<const ResamplerTable>(build_table(input_rate, output_rate));
  std::lock_guard lock(mutex);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  const std::size_t bytes = table->taps.size() * sizeof(float);
  if (kept_bytes + bytes > kKeptBytes) return table;
  kept_bytes += bytes;
  return cache.emplace(key, std::move(table)).first->second;
}

AnalysisResampler::AnalysisResampler(uint32_t input_rate, uint32_t output_rate)
    : table_(resampler_table(input_rate, output_rate)) {}

void AnalysisResampler::push(std::span<const float> samples, std::vector<float>& output) {
  input_.insert(input_.end(), samples.begin(), samples.end());
  drain(output, false);
}

float AnalysisResampler::edge_output(int64_t first, int64_t end, const float* taps) const {
  const int64_t base = static_cast<int64_t>(base_);
  const int64_t count = static_cast<int64_t>(table_->taps_per_phase);
  const int64_t k_begin = std::max<int64_t>(0, base - first);
  const int64_t k_end = std::min<int64_t>(count, end - first);
  float product = 0.0f;
  float tap_sum = 0.0f;
  for (int64_t k = k_begin; k < k_end; ++k) {
    product += input_[static_cast<std::size_t>(first + k - base)] * taps[k];
    tap_sum += taps[k];
  }
  return std::abs(tap_sum) > 1e-6f ? product / tap_sum : 0.0f;
}

void AnalysisResampler::drain(std::vector<float>& output, bool flush) {
  const ResamplerTable& table = *table_;
  // A zero input rate would never advance the position: such a stream has no output.
  if (!(table.ratio > 0.0) || !std::isfinite(table.ratio)) return;
  const int64_t h = static_cast<int64_t>(table.half_width);
  const std::size_t count = table.taps_per_phase;
  const int64_t base = static_cast<int64_t>(base_);
  const int64_t end = base + static_cast<int64_t>(input_.size());
  const double end_position = static_cast<double>(end);
  while (position_ < end_position) {
    // Four outputs at once while all four have their taps inside the buffer.
    constexpr std::size_t kBatch = 4;
    const float* batch_x[kBatch];
    const float* batch_taps[kBatch];
    double position = position_;
    std::size_t ready = 0;
    for (; ready < kBatch && position < end_position; ++ready, position += table.ratio) {
      double fraction;
      const int64_t i = floor_position(position, fraction);
      const int64_t first = i - h + 1;
      if (end < i + h + 1 || first < base) break;
      batch_x[ready] = input_.data() + (first - base);
      batch_taps[ready] = table.taps.data() + nearest_phase(fraction) * count;
    }
    if (ready == kBatch) {
      float results[kBatch];
      dot_products_dispatch<kBatch>(batch_x, batch_taps, count, results);
      output.insert(output.end(), results, results + kBatch);
      position_ = position;
      continue;
    }
    double fraction;
    const int64_t i = floor_position(position_, fraction);
    const int64_t first = i - h + 1;
    const bool incomplete = end < i + h + 1;
    if (incomplete && !flush) break;
    const float* taps = table.taps.data() + nearest_phase(fraction) * count;
    if (incomplete || first < base) {
      output.push_back(edge_output(first, end, taps));
    } else {
      const float* x[1] = {input_.data() + (first - base)};
      const float* t[1] = {taps};
      // Lone outputs take the portable form: the same stream split differently meets both
      // forms at the same outputs, which keeps them provably equal.
      float result;
      dot_products<1>(x, t, count, &result);
      output.push_back(result);
    }
    position_ += table.ratio;
  }
  const int64_t keep = saturating_floor(position_) - h;
  if (keep > base) {
    const auto discard = std::min<std::size_t>(static_cast<std::size_t>(keep - base), input_.size());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(discard));
    base_ = static_cast<std::size_t>(keep);
  }
}

}  // namespace velmara::fingerprint

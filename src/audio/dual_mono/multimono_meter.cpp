// Dual-mono meter: per-frame sums into 100 ms blocks, the early stop on a loud
// differing block, and the finishing pass that turns the block sums into gains,
// levels and residuals.
#include "audio/dual_mono/multimono_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace velmara::dual_mono {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kQuietMeanPower = 0.00001;
constexpr double kLoudDifference = 0.01;
constexpr size_t kMaxClosedValues = size_t{1} << 20;  // 8 MiB of block sums

uint64_t block_length_for(uint32_t sample_rate) {
  auto frames = static_cast<uint64_t>(static_cast<double>(sample_rate) * 0.1);
  return std::max<uint64_t>(frames, 1);
}

double level_db(double ratio) {
  return ratio > 0 ? 10.0 * std::log10(ratio) : kMinusInfinity;
}

void raise_to(double& target, double value) {
  if (value > target) target = value;
}

// A 16-bit sample v stands for v / 32768, so its products are integers times
// 2^-30.
constexpr double kPcm16Scale = 1.0 / 32768.0;
constexpr double kPcm16SquareScale = kPcm16Scale * kPcm16Scale;

template <bool kBigEndian>
int32_t pcm16_at(const uint8_t* at) {
  return static_cast<int16_t>(kBigEndian ? (at[0] << 8 | at[1]) : (at[0] | at[1] << 8));
}

// Exact integer sums over 16-bit stereo frames: both energies, the cross sum,
// and the largest |left - right|.
struct Pcm16StereoSums {
  int64_t reference_energy = 0;
  int64_t other_energy = 0;
  int64_t cross = 0;
  uint32_t largest = 0;
};

#if defined(__SSE2__)
// The frames in whole groups of eight, four to a register; gives how many were
// taken. Each register holds 16-bit pairs (left, right), masked and shifted
// into pairs (left, 0) and (right, 0) so that one multiply-add gives a product
// per frame. A product is at most 2^30 in magnitude: two squares still fit 32
// unsigned bits, and every sum is widened to 64 bits before it is added, so
// nothing overflows however long the block.
template <bool kBigEndian>
uint64_t add_pcm16_stereo_groups(const uint8_t* bytes, uint64_t frames, Pcm16StereoSums& out) {
  const __m128i low_half = _mm_set1_epi32(0xFFFF);
  const __m128i sign_flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i zero = _mm_setzero_si128();
  __m128i reference_energy = zero;
  __m128i other_energy = zero;
  __m128i cross = zero;
  __m128i largest = sign_flip;  // unsigned 16-bit differences, kept sign-flipped
                                // for the signed max
  auto load = [bytes](uint64_t frame) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4 * frame));
    if constexpr (kBigEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    return v;
  };
  auto widen_unsigned = [zero](__m128i v) {
    return _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero));
  };
  auto widen_signed = [](__m128i v) {
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_add_epi64(_mm_unpacklo_epi32(v, sign), _mm_unpackhi_epi32(v, sign));
  };
  // |left - right| as unsigned 16 bits in the low half of each pair, 0 in the
  // high half.
  auto difference = [](__m128i left, __m128i right) {
    return _mm_sub_epi16(_mm_max_epi16(left, right), _mm_min_epi16(left, right));
  };
  uint64_t frame = 0;
  for (; frame + 8 <= frames; frame += 8) {
    const __m128i v = load(frame);
    const __m128i w = load(frame + 4);
    const __m128i left_v = _mm_and_si128(v, low_half);
    const __m128i right_v = _mm_srli_epi32(v, 16);
    const __m128i left_w = _mm_and_si128(w, low_half);
    const __m128i right_w = _mm_srli_epi32(w, 16);
    reference_energy = _mm_add_epi64(
        reference_energy,
        widen_unsigned(_mm_add_epi32(_mm_madd_epi16(left_v, left_v), _mm_madd_epi16(left_w, left_w))));
    other_energy = _mm_add_epi64(
        other_energy,
        widen_unsigned(_mm_add_epi32(_mm_madd_epi16(right_v, right_v), _mm_madd_epi16(right_w, right_w))));
    cross = _mm_add_epi64(cross, _mm_add_epi64(widen_signed(_mm_madd_epi16(left_v, right_v)),
                                               widen_signed(_mm_madd_epi16(left_w, right_w))));
    largest = _mm_max_epi16(largest, _mm_max_epi16(_mm_xor_si128(difference(left_v, right_v), sign_flip),
                                                   _mm_xor_si128(difference(left_w, right_w), sign_flip)));
  }
  alignas(16) int64_t sums[3][2];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums[0]), reference_energy);
  _mm_store_si128(reinterpret_cast<__m128i*>(sums[1]), other_energy);
  _mm_store_si128(reinterpret_cast<__m128i*>(sums[2]), cross);
  alignas(16) uint16_t differences[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(differences), _mm_xor_si128(largest, sign_flip));
  out.reference_energy += sums[0][0] + sums[0][1];
  out.other_energy += sums[1][0] + sums[1][1];
  out.cross += sums[2][0] + sums[2][1];
  for (uint16_t d : differences) out.largest = std::max<uint32_t>(out.largest, d);
  return frame;
}
#endif

template <bool kBigEndian>
void add_pcm16_stereo(const uint8_t* bytes, uint64_t frames, Pcm16StereoSums& out) {
  uint64_t frame = 0;
#if defined(__SSE2__)
  frame = add_pcm16_stereo_groups<kBigEndian>(bytes, frames, out);
#endif
  for (; frame < frames; ++frame) {
    const int32_t left = pcm16_at<kBigEndian>(bytes + 4 * frame);
    const int32_t right = pcm16_at<kBigEndian>(bytes + 4 * frame + 2);
    out.reference_energy += left * left;
    out.other_energy += right * right;
    out.cross += left * right;
    out.largest = std::max<uint32_t>(out.largest, static_cast<uint32_t>(std::abs(left - right)));
  }
}

}  // namespace

DualMonoMeter::DualMonoMeter(uint64_t channels, uint32_t sample_rate)
    : channels_(std::max<uint64_t>(channels, 1)), block_length_(block_length_for(sample_rate)) {
  current_.pairs.assign(2 * (channels_ - 1), 0.0);
  lanes_.assign(kLanes * (2 * channels_ - 1), 0.0);
}

namespace {

// One channel against the reference over frames [0, count): the channel's
// energy and cross sum into their four lanes (frame f to lane (first_lane + f)
// % 4, each lane in frame order), its largest difference (a maximum, the same
// in any order; std::max keeps its first argument against a NaN) and whether
// every frame is the same.
template <class SampleAt>
void add_channel(SampleAt sample_at, uint64_t k, uint64_t count, size_t first_lane, double* energy,
                 double* cross, double& largest, bool& identical) {
  double most[2] = {largest, largest};
  bool same_everywhere = true;
  auto add = [&](uint64_t f, double& e, double& c, double& m) {
    const float reference = sample_at(f, 0);
    const float other = sample_at(f, k);
    const double r = reference;
    const double x = other;
    e += x * x;
    c += r * x;
    const bool same = reference == other;
    same_everywhere = same_everywhere && same;
    m = std::max(m, same ? 0.0 : std::fabs(r - x));
  };
  uint64_t f = 0;
  size_t lane = first_lane;
  for (; f < count && lane != 0; ++f, lane = (lane + 1) % 4) add(f, energy[lane], cross[lane], most[0]);
  double e[4] = {energy[0], energy[1], energy[2], energy[3]};
  double c[4] = {cross[0], cross[1], cross[2], cross[3]};
  for (; f + 4 <= count; f += 4) {
    add(f, e[0], c[0], most[0]);
    add(f + 1, e[1], c[1], most[1]);
    add(f + 2, e[2], c[2], most[0]);
    add(f + 3, e[3], c[3], most[1]);
  }
  for (size_t l = 0; l < 4; ++l) {
    energy[l] = e[l];
    cross[l] = c[l];
  }
  for (lane = 0; f < count; ++f, ++lane) add(f, energy[lane], cross[lane], most[0]);
  largest = std::max(most[0], most[1]);
  identical = identical && same_everywhere;
}

}  // namespace

template <class SampleAt>
void DualMonoMeter::add_frames(uint64_t count, SampleAt sample_at) {
  const size_t first_lane = current_.frames % kLanes;
  double* lanes = lanes_.data();
  {
    uint64_t f = 0;
    size_t lane = first_lane;
    auto energy = [&sample_at](uint64_t frame) {
      const double r = sample_at(frame, 0);
      return r * r;
    };
    for (; f < count && lane != 0; ++f, lane = (lane + 1) % kLanes) lanes[lane] += energy(f);
    double e[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
    for (; f + 4 <= count; f += 4)
      for (size_t l = 0; l < 4; ++l) e[l] += energy(f + l);
    for (size_t l = 0; l < 4; ++l) lanes[l] = e[l];
    for (lane = 0; f < count; ++f, ++lane) lanes[lane] += energy(f);
  }
  // Each channel against the reference in its own sweep over the run.
  for (uint64_t k = 1; k < channels_; ++k) {
    double* energy = lanes + kLanes * (2 * k - 1);
    add_channel(sample_at, k, count, first_lane, energy, energy + kLanes, max_abs_diff_, bit_identical_);
  }
  current_.frames += count;
  total_frames_ += count;
}

template <class SampleAt>
void DualMonoMeter::take_frames(uint64_t frames, SampleAt sample_at) {
  uint64_t frame = 0;
  while (frame < frames && !stopped_early_) {
    const uint64_t count = std::min(frames - frame, block_length_ - current_.frames);
    add_frames(count, [&sample_at, frame](uint64_t f, uint64_t k) { return sample_at(frame + f, k); });
    frame += count;
    if (current_.frames >= block_length_) close_block();
  }
}

template <bool kBigEndian>
void DualMonoMeter::take_pcm16_stereo(const uint8_t* bytes, uint64_t frames) {
  uint64_t frame = 0;
  while (frame < frames && !stopped_early_) {
    const uint64_t count = std::min(frames - frame, block_length_ - current_.frames);
    Pcm16StereoSums sums;
    add_pcm16_stereo<kBigEndian>(bytes + 4 * frame, count, sums);
    pcm16_.reference_energy += sums.reference_energy;
    pcm16_.other_energy += sums.other_energy;
    pcm16_.cross += sums.cross;
    if (sums.largest != 0) {
      bit_identical_ = false;
      max_abs_diff_ = std::max(max_abs_diff_, sums.largest * kPcm16Scale);
    }
    current_.frames += count;
    total_frames_ += count;
    frame += count;
    if (current_.frames >= block_length_) close_block();
  }
}

#if defined(__SSE2__)
namespace {

// `groups` groups of four frames, each group's frames in lanes 0 to 3: lanes (0, 1) and (2, 3) of
// each sum in one register, each lane adding its frames in frame order as add_frames does, so
// the sums are the same. pairs(g, half) gives the reference's and the channel's samples of frames
// 4g + 2 half and the one after it. The reference energy is summed only when asked for.
template <bool kWithReference, class Pairs>
void add_lane_groups(uint64_t groups, Pairs pairs, double* reference_energy, double* energy, double* cross,
                     double& largest_so_far, bool& identical) {
  __m128d e0[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
  if constexpr (kWithReference)
    e0[0] = _mm_loadu_pd(reference_energy), e0[1] = _mm_loadu_pd(reference_energy + 2);
  __m128d e1[2] = {_mm_loadu_pd(energy), _mm_loadu_pd(energy + 2)};
  __m128d rx[2] = {_mm_loadu_pd(cross), _mm_loadu_pd(cross + 2)};
  __m128d largest = _mm_set1_pd(largest_so_far);
  __m128d differs = _mm_setzero_pd();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  for (uint64_t g = 0; g < groups; ++g) {
    for (int half = 0; half < 2; ++half) {
      const auto [r, x] = pairs(g, half);
      if constexpr (kWithReference) e0[half] = _mm_add_pd(e0[half], _mm_mul_pd(r, r));
      e1[half] = _mm_add_pd(e1[half], _mm_mul_pd(x, x));
      rx[half] = _mm_add_pd(rx[half], _mm_mul_pd(r, x));
      differs = _mm_or_pd(differs, _mm_cmpneq_pd(r, x));
      // A NaN difference (of equal infinities, or with a NaN) keeps the largest so far, as the
      // scalar lanes do; equal samples give a difference of zero.
      largest = _mm_max_pd(_mm_and_pd(_mm_sub_pd(r, x), magnitude), largest);
    }
  }
  if constexpr (kWithReference)
    _mm_storeu_pd(reference_energy, e0[0]), _mm_storeu_pd(reference_energy + 2, e0[1]);
  _mm_storeu_pd(energy, e1[0]);
  _mm_storeu_pd(energy + 2, e1[1]);
  _mm_storeu_pd(cross, rx[0]);
  _mm_storeu_pd(cross + 2, rx[1]);
  alignas(16) double pair[2];
  _mm_store_pd(pair, largest);
  largest_so_far = std::max(pair[0], pair[1]);
  if (_mm_movemask_pd(differs) != 0) identical = false;
}

// Two channels where the CPU has AVX: one group of four frames per register, two loads per
// group. The register's slots hold lanes 0, 2, 1, 3 (the order the unpacking gives); each lane
// adds its frames in frame order, with no fused multiply-add, so the sums are bit-identical to
// add_lane_groups'.
__attribute__((target("avx"))) void add_stereo_groups_avx(const float* at, uint64_t groups,
                                                          double* reference_energy, double* energy,
                                                          double* cross, double& largest_so_far,
                                                          bool& identical) {
  __m256d e0 =
      _mm256_set_pd(reference_energy[3], reference_energy[1], reference_energy[2], reference_energy[0]);
  __m256d e1 = _mm256_set_pd(energy[3], energy[1], energy[2], energy[0]);
  __m256d rx = _mm256_set_pd(cross[3], cross[1], cross[2], cross[0]);
  __m256d largest = _mm256_set1_pd(largest_so_far);
  __m256d differs = _mm256_setzero_pd();
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  for (uint64_t g = 0; g < groups; ++g) {
    const __m256d first = _mm256_cvtps_pd(_mm_loadu_ps(at + 8 * g));       // r0 x0 r1 x1
    const __m256d second = _mm256_cvtps_pd(_mm_loadu_ps(at + 8 * g + 4));  // r2 x2 r3 x3
    const __m256d r = _mm256_unpacklo_pd(first, second);                   // r0 r2 r1 r3
    const __m256d x = _mm256_unpackhi_pd(first, second);
    e0 = _mm256_add_pd(e0, _mm256_mul_pd(r, r));
    e1 = _mm256_add_pd(e1, _mm256_mul_pd(x, x));
    rx = _mm256_add_pd(rx, _mm256_mul_pd(r, x));
    differs = _mm256_or_pd(differs, _mm256_cmp_pd(r, x, _CMP_NEQ_UQ));
    largest = _mm256_max_pd(_mm256_and_pd(_mm256_sub_pd(r, x), magnitude), largest);
  }
  alignas(32) double slot[3][4];
  _mm256_store_pd(slot[0], e0);
  _mm256_store_pd(slot[1], e1);
  _mm256_store_pd(slot[2], rx);
  for (int i = 0; i < 3; ++i) {
    double* lanes = i == 0 ? reference_energy : i == 1 ? energy : cross;
    lanes[0] = slot[i][0], lanes[2] = slot[i][1], lanes[1] = slot[i][2], lanes[3] = slot[i][3];
  }
  alignas(32) double most[4];
  _mm256_store_pd(most, largest);
  largest_so_far = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
  if (_mm256_movemask_pd(differs) != 0) identical = false;
}

// One channel k of three or more against the reference where the CPU has AVX: each group's four
// frames gathered into one register, lanes 0 to 3 in order, with the same sums in the same order
// as add_lane_groups. The reference energy is summed only when asked for.
__attribute__((target("avx"))) void add_channel_groups_avx(const float* at, uint64_t channels, uint64_t k,
                                                           uint64_t groups, double* reference_energy,
                                                           double* energy, double* cross,
                                                           double& largest_so_far, bool& identical) {
  const bool with_reference = reference_energy != nullptr;
  __m256d e0 = with_reference ? _mm256_loadu_pd(reference_energy) : _mm256_setzero_pd();
  __m256d e1 = _mm256_loadu_pd(energy);
  __m256d rx = _mm256_loadu_pd(cross);
  __m256d largest = _mm256_set1_pd(largest_so_far);
  __m256d differs = _mm256_setzero_pd();
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const uint64_t c = channels;
  for (uint64_t g = 0; g < groups; ++g) {
    const float* f = at + 4 * c * g;
    const __m256d r = _mm256_cvtps_pd(_mm_set_ps(f[3 * c], f[2 * c], f[c], f[0]));
    const __m256d x = _mm256_cvtps_pd(_mm_set_ps(f[3 * c + k], f[2 * c + k], f[c + k], f[k]));
    if (with_reference) e0 = _mm256_add_pd(e0, _mm256_mul_pd(r, r));
    e1 = _mm256_add_pd(e1, _mm256_mul_pd(x, x));
    rx = _mm256_add_pd(rx, _mm256_mul_pd(r, x));
    differs = _mm256_or_pd(differs, _mm256_cmp_pd(r, x, _CMP_NEQ_UQ));
    largest = _mm256_max_pd(_mm256_and_pd(_mm256_sub_pd(r, x), magnitude), largest);
  }
  if (with_reference) _mm256_storeu_pd(reference_energy, e0);
  _mm256_storeu_pd(energy, e1);
  _mm256_storeu_pd(cross, rx);
  alignas(32) double most[4];
  _mm256_store_pd(most, largest);
  largest_so_far = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
  if (_mm256_movemask_pd(differs) != 0) identical = false;
}

const bool kHasAvx = __builtin_cpu_supports("avx");

}  // namespace
#endif

// Interleaved floats: whole groups of kLanes frames, each starting at lane 0, go through
// registers two lanes wide, a channel at a time against the reference; the frames before and
// after them take the scalar lanes.
void DualMonoMeter::take_interleaved(const float* samples, uint64_t frames) {
  const uint64_t channels = channels_;
  uint64_t frame = 0;
  while (frame < frames && !stopped_early_) {
    const float* at = samples + channels * frame;
    uint64_t count = std::min(frames - frame, block_length_ - current_.frames);
    frame += count;
    auto scalar = [this, &at, channels](uint64_t n) {
      add_frames(n, [at, channels](uint64_t f, uint64_t k) { return at[channels * f + k]; });
      at += channels * n;
    };
#if defined(__SSE2__)
    const uint64_t head = std::min<uint64_t>(count, (kLanes - current_.frames % kLanes) % kLanes);
    scalar(head);
    count -= head;
    // One channel has no pair to sum beside its energy: it takes the scalar lanes.
    const uint64_t groups = channels >= 2 ? count / kLanes : 0;
    if (groups > 0) {
      double* reference_energy = lanes_.data();
      for (uint64_t k = 1; k < channels; ++k) {
        double* energy = reference_energy + kLanes * (2 * k - 1);
        double* cross = energy + kLanes;
        if (channels == 2 && kHasAvx) {
          add_stereo_groups_avx(at, groups, reference_energy, energy, cross, max_abs_diff_, bit_identical_);
        } else if (channels == 2) {
          // Two frames in one load: (r0, x0, r1, x1).
          add_lane_groups<true>(
              groups,
              [at](uint64_t g, int half) {
                const __m128 two_frames = _mm_loadu_ps(at + 8 * g + 4 * half);
                const __m128d first = _mm_cvtps_pd(two_frames);
                const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(two_frames, two_frames));
                return std::pair{_mm_unpacklo_pd(first, second), _mm_unpackhi_pd(first, second)};
              },
              reference_energy, energy, cross, max_abs_diff_, bit_identical_);
        } else if (kHasAvx) {
          add_channel_groups_avx(at, channels, k, groups, k == 1 ? reference_energy : nullptr, energy, cross,
                                 max_abs_diff_, bit_identical_);
        } else {
          auto pairs = [at, channels, k](uint64_t g, int half) {
            const float* first = at + channels * (4 * g + 2 * static_cast<uint64_t>(half));
            const float* second = first + channels;
            return std::pair{_mm_set_pd(second[0], first[0]), _mm_set_pd(second[k], first[k])};
          };
          if (k == 1) {
            add_lane_groups<true>(groups, pairs, reference_energy, energy, cross, max_abs_diff_,
                                  bit_identical_);
          } else {
            add_lane_groups<false>(groups, pairs, nullptr, energy, cross, max_abs_diff_, bit_identical_);
          }
        }
      }
      at += channels * kLanes * groups;
      current_.frames += groups * kLanes;
      total_frames_ += groups * kLanes;
      count -= groups * kLanes;
    }
#endif
    scalar(count);
    if (current_.frames >= block_length_) close_block();
  }
}

void DualMonoMeter::feed(std::span<const float> interleaved) {
  take_interleaved(interleaved.data(), interleaved.size() / channels_);
}

void DualMonoMeter::feed_pcm16(std::span<const uint8_t> interleaved, bool big_endian) {
  const uint8_t* bytes = interleaved.data();
  const uint64_t frames = interleaved.size() / 2 / channels_;
  if (channels_ == 2) {
    if (big_endian) return take_pcm16_stereo<true>(bytes, frames);
    return take_pcm16_stereo<false>(bytes, frames);
  }
  // Other channel counts take the same floats through the general loop.
  const uint64_t channels = channels_;
  take_frames(frames, [bytes, channels, big_endian](uint64_t frame, uint64_t k) {
    const uint8_t* at = bytes + 2 * (frame * channels + k);
    return static_cast<float>(big_endian ? pcm16_at<true>(at) : pcm16_at<false>(at)) * (1.0f / 32768.0f);
  });
}

void DualMonoMeter::push_block(std::span<const std::span<const float>> planar) {
  if (planar.size() < channels_) return;
  uint64_t frames = std::numeric_limits<uint64_t>::max();
  for (const auto& slice : planar) frames = std::min<uint64_t>(frames, slice.size());
  if (planar.empty()) return;
  take_frames(frames, [planar](uint64_t frame, uint64_t k) { return planar[k][frame]; });
}

void DualMonoMeter::push_block(const std::vector<std::vector<float>>& planar) {
  std::vector<std::span<const float>> slices(planar.begin(), planar.end());
  push_block(std::span<const std::span<const float>>(slices));
}

void DualMonoMeter::close_block() {
  static_assert(kLanes == 4, "add_to_lanes, the registers and this sum take four lanes");
  for (size_t sum = 0; sum < lanes_.size() / kLanes; ++sum) {
    const double* l = lanes_.data() + kLanes * sum;
    (sum == 0 ? current_.reference_energy : current_.pairs[sum - 1]) += (l[0] + l[1]) + (l[2] + l[3]);
  }
  std::fill(lanes_.begin(), lanes_.end(), 0.0);
  if (channels_ == 2) {
    // The exact 16-bit sums join the float sums (exactly, short of blocks of
    // 2^23 frames).
    current_.reference_energy += static_cast<double>(pcm16_.reference_energy) * kPcm16SquareScale;
    current_.pairs[0] += static_cast<double>(pcm16_.other_energy) * kPcm16SquareScale;
    current_.pairs[1] += static_cast<double>(pcm16_.cross) * kPcm16SquareScale;
    pcm16_ = Pcm16Sums{};
  }
  const double e0 = current_.reference_energy;
  const auto n = static_cast<double>(current_.frames);
  for (uint64_t k = 1; k < channels_ && !stopped_early_; ++k) {
    double ek = current_.pairs[2 * (k - 1)];
    double cross = current_.pairs[2 * (k - 1) + 1];
    if (ek == 0 || e0 == 0) continue;
    double louder = std::max(e0, ek);
    if (louder / n < kQuietMeanPower) continue;
    double residual = std::max(e0 - cross * cross / ek, 0.0);
    if (residual / louder > kLoudDifference) stopped_early_ = true;
  }
  const size_t stride = 2 * channels_;
  if (closed_.size() + stride > std::max(kMaxClosedValues, 2 * stride)) merge_closed_pairs();
  closed_.push_back(n);
  closed_.push_back(e0);
  closed_.insert(closed_.end(), current_.pairs.begin(), current_.pairs.end());
  current_.frames = 0;
  current_.reference_energy = 0;
  std::fill(current_.pairs.begin(), current_.pairs.end(), 0.0);
}

void DualMonoMeter::merge_closed_pairs() {
  const size_t stride = 2 * channels_;
  const size_t blocks = closed_.size() / stride;
  for (size_t i = 0; i < blocks; ++i) {
    double* to = closed_.data() + (i / 2) * stride;
    const double* from = closed_.data() + i * stride;
    for (size_t v = 0; v < stride; ++v) to[v] = i % 2 == 0 ? from[v] : to[v] + from[v];
  }
  closed_.resize((blocks + 1) / 2 * stride);
}

DualMonoMeasure DualMonoMeter::finish() && {
  if (current_.frames > 0) close_block();
  const size_t stride = 2 * channels_;
  const size_t blocks = closed_.size() / stride;
  auto block = [&](size_t b) { return closed_.data() + b * stride; };  // frames, e0, pairs...
  double e0 = 0;
  for (size_t b = 0; b < blocks; ++b) e0 += block(b)[1];
  const uint64_t total = total_frames_;
  const double n = total == 0 ? 1.0 : static_cast<double>(total);

  DualMonoMeasure measure;
  measure.channels = channels_;
  measure.frames = total;
  measure.bit_identical = bit_identical_;
  measure.max_abs_diff = max_abs_diff_;
  measure.stopped_early = stopped_early_;
  measure.worst_residual_db = kMinusInfinity;
  measure.mean_residual_db = kMinusInfinity;

  for (uint64_t k = 1; k < channels_; ++k) {
    const size_t energy_at = 2 + 2 * (k - 1);
    double ek = 0;
    double cross = 0;
    for (size_t b = 0; b < blocks; ++b) {
      ek += block(b)[energy_at];
      cross += block(b)[energy_at + 1];
    }
    double gain = 0;
    if (ek > 0) {
      gain = cross / ek;
      if (gain < 0) measure.inverted = true;
    }
    double level = (ek > 0 && e0 > 0) ? 10.0 * std::log10(ek / e0)
                                      : (ek == e0 ? 0.0 : std::numeric_limits<double>::infinity());
    if (std::fabs(level) > std::fabs(measure.level_diff_db)) measure.level_diff_db = level;

    double power = std::max(e0, ek) / n;
    if (power <= 0) continue;
    if (e0 == 0 || ek == 0) {
      if (channels_ == 2) {
        measure.one_side_silent = true;
        measure.keep_channel = e0 == 0 ? 1 : 0;
      } else {
        raise_to(measure.worst_residual_db, 0.0);
        raise_to(measure.mean_residual_db, 0.0);
      }
      continue;
    }
    double residual_sum = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const double* at = block(b);
      double residual = at[1] - 2 * gain * at[energy_at + 1] + gain * gain * at[energy_at];
      residual = std::max(residual, 0.0);
      residual_sum += residual;
      raise_to(measure.worst_residual_db, level_db(residual / at[0] / power));
    }
    raise_to(measure.mean_residual_db, level_db(residual_sum / n / power));
  }
  return measure;
}

bool passes_dual_mono_rule(const DualMonoMeasure& m) {
  if (m.bit_identical || m.one_side_silent) return true;
  if (m.stopped_early) return false;
  return m.max_abs_diff <= 0.0001 || (!m.inverted && m.worst_residual_db <= kDualMonoLimitDb);
}

uint8_t is_dual_mono(std::optional<DualMonoMeter> meter) {
  if (!meter) return 2;
  DualMonoMeasure measure = std::move(*meter).finish();
  if (measure.frames == 0) return 2;
  return passes_dual_mono_rule(measure) ? 1 : 0;
}

}  // namespace velmara::dual_mono

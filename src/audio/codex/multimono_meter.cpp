// Dual-mono meter: per-frame sums into 100 ms blocks, the early stop on a loud differing block,
// and the finishing pass that turns the block sums into gains, levels and residuals.
#include "audio/codex/multimono_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmara::codex {

namespace {

// Measures how far the other channels are from scaled copies of channel 0. take_frames adds up,
// per block, the energy of channel 0 and two sums for every other channel: its energy and its
// product with channel 0. close_block tests a full block for the early stop and stores it in
// closed_; finish turns the stored blocks into one measure and uses the meter up. Once the early
// stop is set, further frames are ignored. passes_dual_mono_rule then judges the measure.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// Mean power per frame, about -50 dB relative to a power of 1. Quieter blocks can't cause the
// early stop.
constexpr double kQuietMeanPower = 0.00001;
// Share of the louder channel's energy; 0.01 is -20 dB.
constexpr double kLoudDifference = 0.01;

uint64_t block_length_for(uint32_t sample_rate) {
  // The fraction is cut off: 44100 Hz gives 4410 frames and 11025 Hz gives 1102. Rates below 10 Hz
  // would give 0, so the minimum of 1 keeps blocks from being empty.
  auto frames = static_cast<uint64_t>(static_cast<double>(sample_rate) * 0.1);
  return std::max<uint64_t>(frames, 1);
}

double level_db(double ratio) {
  return ratio > 0 ? 10.0 * std::log10(ratio) : kMinusInfinity;
}

void raise_to(double& target, double value) {
  // A NaN compares false and so never replaces the target.
  if (value > target) target = value;
}

}  // namespace

// A count of 0 is raised to 1, as channels_ - 1 would otherwise wrap around. One channel leaves
// the pairs empty.
DualMonoMeter::DualMonoMeter(uint64_t channels, uint32_t sample_rate)
    : channels_(std::max<uint64_t>(channels, 1)), block_length_(block_length_for(sample_rate)) {
  current_.pairs.assign(2 * (channels_ - 1), 0.0);
}

template <class SampleAt>
void DualMonoMeter::take_frames(uint64_t frames, SampleAt sample_at) {
  uint64_t frame = 0;
  if (channels_ == 2) {
    // Two channels, the common case: the block's sums stay in registers up to the block's end.
    // The additions are the general loop's, in the same order, so the sums are the same.
    while (frame < frames && !stopped_early_) {
      // Stops at the end of the input or of the block, whichever is nearer. An unfinished block
      // waits in current_ for the next call: after 4096 frames of a 4410-frame block, the next
      // call fills 314 and closes it. The size of the pieces therefore doesn't change the blocks.
      const uint64_t end = frame + std::min(frames - frame, block_length_ - current_.frames);
      double e0 = current_.reference_energy;
      double e1 = current_.pairs[0];
      double cross = current_.pairs[1];
      double largest = max_abs_diff_;
      bool identical = true;
      for (uint64_t f = frame; f < end; ++f) {
        const float reference = sample_at(f, 0);
        const float other = sample_at(f, 1);
        const double r = reference;
        const double x = other;
        e0 += r * r;
        e1 += x * x;
        cross += r * x;
        // Float equality: 0.0 and -0.0 count as the same, while a NaN equals nothing and ends bit
        // identity without changing the largest difference.
        const bool same = reference == other;
        identical = identical && same;
        largest = same ? largest : std::max(largest, std::fabs(r - x));
      }
      current_.reference_energy = e0;
      current_.pairs[0] = e1;
      current_.pairs[1] = cross;
      max_abs_diff_ = largest;
      bit_identical_ = bit_identical_ && identical;
      current_.frames += end - frame;
      total_frames_ += end - frame;
      frame = end;
      if (current_.frames >= block_length_) close_block();
    }
    return;
  }
  double* pairs = current_.pairs.data();
  for (; frame < frames && !stopped_early_; ++frame) {
    float reference = sample_at(frame, 0);
    double r = reference;
    current_.reference_energy += r * r;
    for (uint64_t k = 1; k < channels_; ++k) {
      float other = sample_at(frame, k);
      double x = other;
      pairs[2 * (k - 1)] += x * x;
      pairs[2 * (k - 1) + 1] += r * x;
      if (!(reference == other)) {
        bit_identical_ = false;
        double difference = std::fabs(r - x);
        if (difference > max_abs_diff_) max_abs_diff_ = difference;
      }
    }
    ++current_.frames;
    ++total_frames_;
    if (current_.frames >= block_length_) {
      close_block();
      // close_block replaces the vector, so the old pointer must not be used again.
      pairs = current_.pairs.data();
    }
  }
}

void DualMonoMeter::feed(std::span<const float> interleaved) {
  const float* samples = interleaved.data();
  const uint64_t channels = channels_;
  // The division drops samples at the end that don't fill a whole frame.
  take_frames(interleaved.size() / channels,
              [samples, channels](uint64_t frame, uint64_t k) { return samples[frame * channels + k]; });
}

void DualMonoMeter::push_block(std::span<const std::span<const float>> planar) {
  if (planar.size() < channels_) return;
  uint64_t frames = std::numeric_limits<uint64_t>::max();
  // The shortest channel sets the frame count, so no channel is read past its end.
  for (const auto& slice : planar) frames = std::min<uint64_t>(frames, slice.size());
  if (planar.empty()) return;
  take_frames(frames, [planar](uint64_t frame, uint64_t k) { return planar[k][frame]; });
}

void DualMonoMeter::push_block(const std::vector<std::vector<float>>& planar) {
  std::vector<std::span<const float>> slices(planar.begin(), planar.end());
  push_block(std::span<const std::span<const float>>(slices));
}

// Finds the energy of channel 0 that no scaled copy of channel k explains within this block. For a
// reference of 1, 1 and another channel of 0.5, 0.5 the sums are 2, 0.5 and 1, and the residual is
// 2 - 1 / 0.5 = 0. A difference in level or polarity alone therefore doesn't stop the measurement.
void DualMonoMeter::close_block() {
  const double e0 = current_.reference_energy;
  const auto n = static_cast<double>(current_.frames);
  for (uint64_t k = 1; k < channels_ && !stopped_early_; ++k) {
    double ek = current_.pairs[2 * (k - 1)];
    double cross = current_.pairs[2 * (k - 1) + 1];
    // A silent side gives no gain to fit; finish deals with silence over the whole file.
    if (ek == 0 || e0 == 0) continue;
    double louder = std::max(e0, ek);
    if (louder / n < kQuietMeanPower) continue;
    double residual = std::max(e0 - cross * cross / ek, 0.0);
    if (residual / louder > kLoudDifference) stopped_early_ = true;
  }
  closed_.push_back(std::move(current_));
  current_ = Block{};
  current_.pairs.assign(2 * (channels_ - 1), 0.0);
}

DualMonoMeasure DualMonoMeter::finish() && {
  // The last partial block is tested as well, so it can still set the early stop that is copied
  // into the measure below.
  if (current_.frames > 0) close_block();
  double e0 = 0;
  for (const Block& block : closed_) e0 += block.reference_energy;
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
    const size_t energy_at = 2 * (k - 1);
    double ek = 0;
    double cross = 0;
    for (const Block& block : closed_) {
      ek += block.pairs[energy_at];
      cross += block.pairs[energy_at + 1];
    }
    double gain = 0;
    if (ek > 0) {
      // One gain for the whole file, the least-squares fit of channel k to channel 0. A copy with
      // flipped polarity gives -1.
      gain = cross / ek;
      if (gain < 0) measure.inverted = true;
    }
    // Two silent channels are level at 0 dB; a single silent one is infinitely far from the other.
    double level = (ek > 0 && e0 > 0) ? 10.0 * std::log10(ek / e0)
                                      : (ek == e0 ? 0.0 : std::numeric_limits<double>::infinity());
    if (std::fabs(level) > std::fabs(measure.level_diff_db)) measure.level_diff_db = level;

    double power = std::max(e0, ek) / n;
    if (power <= 0) continue;
    // With two channels a silent side is noted and the other side kept. With more, the residual is
    // raised to 0 dB, as if all of the signal differed.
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
    for (const Block& block : closed_) {
      // Uses the gain of the whole file, unlike close_block, so a balance that shifts over time
      // shows up as a residual. Each block is compared with the mean power of the whole file,
      // which keeps quiet passages from weighing too much.
      double residual = block.reference_energy - 2 * gain * block.pairs[energy_at + 1] +
                        gain * gain * block.pairs[energy_at];
      // Rounding can push a near-zero residual slightly below zero.
      residual = std::max(residual, 0.0);
      residual_sum += residual;
      raise_to(measure.worst_residual_db, level_db(residual / static_cast<double>(block.frames) / power));
    }
    raise_to(measure.mean_residual_db, level_db(residual_sum / n / power));
  }
  return measure;
}

bool passes_dual_mono_rule(const DualMonoMeasure& m) {
  if (m.bit_identical || m.one_side_silent) return true;
  if (m.stopped_early) return false;
  // A largest difference of 0.0001 is enough by itself; above that the polarity must match and the
  // worst block must stay within the limit.
  return m.max_abs_diff <= 0.0001 || (!m.inverted && m.worst_residual_db <= kDualMonoLimitDb);
}

// 1 for dual mono, 0 for not, and 2 when there is no meter or no frame was measured.
uint8_t is_dual_mono(std::optional<DualMonoMeter> meter) {
  if (!meter) return 2;
  DualMonoMeasure measure = std::move(*meter).finish();
  if (measure.frames == 0) return 2;
  return passes_dual_mono_rule(measure) ? 1 : 0;
}

}  // namespace velmara::codex

// The dual-mono meter: one streaming pass over decoded samples that compares every channel with
// channel 0 (equality, largest difference, level, polarity, and the residual left after the best
// scaled copy is removed, per 100 ms block and over the stream). It stops taking samples once a
// loud block clearly differs, so callers can stop decoding. One meter belongs to one job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmara::dual_mono {

struct DualMonoMeasure {
  uint64_t channels = 0;
  uint64_t frames = 0;
  bool bit_identical = true;
  double max_abs_diff = 0;
  double level_diff_db = 0;
  bool inverted = false;
  double worst_residual_db = 0;
  double mean_residual_db = 0;
  bool stopped_early = false;
  bool one_side_silent = false;
  uint64_t keep_channel = 0;
};

// The limit of worst_residual_db under which a scaled copy counts as dual mono.
inline constexpr double kDualMonoLimitDb = -50.0;

class DualMonoMeter {
 public:
  DualMonoMeter(uint64_t channels, uint32_t sample_rate);

  uint64_t channels() const { return channels_; }
  bool stopped_early() const { return stopped_early_; }

  // Interleaved whole frames; a trailing partial frame is ignored.
  void feed(std::span<const float> interleaved);
  // Interleaved 16-bit signed samples as stored (two bytes each, little- or big-endian), taken as
  // the floats value / 32768; a trailing partial frame is ignored.
  void feed_pcm16(std::span<const uint8_t> interleaved, bool big_endian);
  // Planar: one slice per channel, channel 0 first; takes as many frames as the shortest slice.
  void push_block(std::span<const std::span<const float>> planar);
  void push_block(const std::vector<std::vector<float>>& planar);

  DualMonoMeasure finish() &&;

 private:
  struct Block {
    std::vector<double> pairs;  // per channel k >= 1: other energy, cross sum
    double reference_energy = 0;
    uint64_t frames = 0;
  };

  // The current block's float sums are kept in kLanes lanes each: frame f of the block goes to
  // lane f % kLanes, so the sums do not depend on how the samples were split into pieces, and the
  // lanes' additions are independent of each other (registers side by side, no waiting on one
  // long chain). They join the block's sums when it closes, the lanes added in a fixed order.
  static constexpr size_t kLanes = 4;

  // The current block's exact sums of 16-bit two-channel frames, in units of 2^-30; they join
  // the block's float sums when it closes.
  struct Pcm16Sums {
    int64_t reference_energy = 0;
    int64_t other_energy = 0;
    int64_t cross = 0;
  };

  template <class SampleAt>
  void take_frames(uint64_t frames, SampleAt sample_at);
  // Frames [0, count) of a run whose first frame is frame current_.frames of the block; count
  // stays within the block.
  template <class SampleAt>
  void add_frames(uint64_t count, SampleAt sample_at);
  void take_interleaved(const float* samples, uint64_t frames);
  template <bool kBigEndian>
  void take_pcm16_stereo(const uint8_t* bytes, uint64_t frames);
  void close_block();
  void merge_closed_pairs();

  uint64_t channels_;
  uint64_t block_length_;
  Block current_;
  // kLanes values per sum, the sums in the order of Block: reference energy, then per channel
  // k >= 1 its energy and its cross sum.
  std::vector<double> lanes_;
  Pcm16Sums pcm16_;
  // Closed blocks, kBlockStride(channels) values each: frames, reference energy, then the pairs.
  // Held to kMaxClosedValues: when full, neighbouring blocks merge two into one (their sums add),
  // so the list stays bounded whatever the rate and length; only very long files ever merge.
  std::vector<double> closed_;
  uint64_t total_frames_ = 0;
  double max_abs_diff_ = 0;
  bool bit_identical_ = true;
  bool stopped_early_ = false;
};

// Dual mono when bit-identical, one side silent, or (no early stop and (max_abs_diff <= 0.0001
// or (not inverted and worst_residual_db <= -50))).
bool passes_dual_mono_rule(const DualMonoMeasure& measure);

// 0 not dual mono, 1 dual mono, 2 undecided (no meter, or no frame taken).
uint8_t is_dual_mono(std::optional<DualMonoMeter> meter);

}  // namespace velmara::dual_mono

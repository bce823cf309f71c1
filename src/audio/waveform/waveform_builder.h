// The waveform of one file as bounded min/max buckets per lane, and its trim preview: the bucket
// builder that a decode loop feeds with interleaved samples, and the scaling of the finished
// lanes to signed 16-bit. The preview runs trimming's own silence tracker and threshold over the
// same samples, so its cuts are what trimming cuts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/rewrite/trim.h"

namespace velmara::waveform {

struct TrimRequest {
  double threshold_db = 0;
  double pad = 0;
  bool gaps = false;
};

struct WaveformLane {
  std::vector<int16_t> min;
  std::vector<int16_t> max;
  bool operator==(const WaveformLane&) const = default;
};

struct TrimPreview {
  std::vector<std::pair<double, double>> cuts;  // seconds, ascending, not overlapping
  double seconds_after = 0;
  bool supported = true;
  bool operator==(const TrimPreview&) const = default;
};

struct Waveform {
  double seconds = 0;
  uint32_t sample_rate = 0;
  uint64_t channels = 0;
  std::vector<WaveformLane> lanes;
  uint64_t read_ms = 0;
  std::optional<TrimPreview> trim;
  bool operator==(const Waveform&) const = default;
};

struct Bucket {
  float min;
  float max;
};

// A lane never keeps 4,096 buckets: at that count neighbours merge in pairs and the bucket size
// doubles. With a declared frame count a lane ends with at most 2,048 buckets.
inline constexpr std::size_t kFoldAt = 4096;
inline constexpr uint64_t kTargetBuckets = 2048;
inline constexpr uint64_t kMinFramesPerBucket = 16;

class WaveformBuilder {
 public:
  WaveformBuilder(uint64_t channels, std::optional<uint64_t> frame_count);
  void with_trim(uint32_t sample_rate, const std::optional<TrimRequest>& trim);
  // Whole frames only; a trailing partial frame is dropped.
  void push(std::span<const float> interleaved);
  Waveform finish(uint32_t sample_rate) &&;

  uint64_t channels() const { return channels_; }
  uint64_t frames_per_bucket() const { return frames_per_bucket_; }
  uint64_t total_frames() const { return total_frames_; }

 private:
  struct TrimState {
    float threshold;
    rewrite::SilenceTracker tracker;
  };
  void flush_bucket();

  uint64_t channels_;
  uint64_t frames_per_bucket_;
  uint64_t frames_in_bucket_ = 0;
  uint64_t total_frames_ = 0;
  std::vector<Bucket> open_;
  std::vector<std::vector<Bucket>> lanes_;
  std::optional<TrimState> trim_;
};

// Clamp to -1..1, times 32,767, rounded half away from zero.
std::vector<int16_t> scale_lane_mins(std::span<const Bucket> lane);
std::vector<int16_t> scale_lane_maxes(std::span<const Bucket> lane);

}  // namespace velmara::waveform

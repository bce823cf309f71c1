/*
 * Folds interleaved samples into min/max buckets per channel and runs the silence tracker over the
 * same frames. push widens one open bucket per channel; flush_bucket appends the full ones to the
 * lanes and, once those are too long, merges neighbours and doubles the bucket size. The lanes
 * grow in step, so one frame counter and one bucket size serve them all. with_trim belongs before
 * the first push, since the tracker sees only frames pushed after it. finish closes the last
 * bucket, scales the lanes and turns kept ranges into cuts.
 */
#include "audio/waveform/waveform_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmara::waveform {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The lower of two values, a NaN losing to a number.
float lower(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
float higher(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

Bucket merged(const Bucket& a, const Bucket& b) {
  return {lower(a.min, b.min), higher(a.max, b.max)};
}

// 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384. A NaN passes through the clamp and has
// to be caught before the cast, which is undefined for it.
int16_t scaled(float value) {
  const double clamped = std::clamp(static_cast<double>(value), -1.0, 1.0);
  const double rounded = std::round(clamped * 32767.0);  // halves away from zero
  if (std::isnan(rounded)) return 0;
  return static_cast<int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

}  // namespace

// Zero channels are raised to one, because push divides by the count. channels_ is declared first,
// so open_ and lanes_ are sized from the raised value.
WaveformBuilder::WaveformBuilder(uint64_t channels, std::optional<uint64_t> frame_count)
    : channels_(std::max<uint64_t>(channels, 1)),
      frames_per_bucket_(kMinFramesPerBucket),
      open_(channels_, Bucket{kInf, -kInf}),
      lanes_(channels_) {
  if (frame_count) {
    // Rounds up without adding to the count, so a huge one cannot overflow. 100,000 frames give 49
    // per bucket and 2,041 buckets; 10,000 frames would give 5 and are raised to 16.
    const uint64_t per_bucket = *frame_count / kTargetBuckets + (*frame_count % kTargetBuckets != 0 ? 1 : 0);
    frames_per_bucket_ = std::max(kMinFramesPerBucket, per_bucket);
  }
}

void WaveformBuilder::with_trim(uint32_t sample_rate, const std::optional<TrimRequest>& trim) {
  if (!trim) {
    trim_.reset();
    return;
  }
  trim_.emplace(TrimState{static_cast<float>(rewrite::silence_threshold(trim->threshold_db)),
                          rewrite::SilenceTracker(sample_rate, trim->pad, trim->gaps)});
}

void WaveformBuilder::push(std::span<const float> interleaved) {
  const uint64_t frames = interleaved.size() / channels_;
  const float* sample = interleaved.data();
  for (uint64_t f = 0; f < frames; ++f, sample += channels_) {
    for (uint64_t c = 0; c < channels_; ++c) {
      Bucket& bucket = open_[c];
      // Both comparisons are false for a NaN, so such a sample leaves the bucket as it was.
      if (sample[c] < bucket.min) bucket.min = sample[c];
      if (sample[c] > bucket.max) bucket.max = sample[c];
    }
    if (trim_) {
      bool loud = false;
      // One channel above the threshold makes the whole frame loud; a sample exactly at it is
      // still silent.
      for (uint64_t c = 0; c < channels_ && !loud; ++c) loud = std::fabs(sample[c]) > trim_->threshold;
      trim_->tracker.push(loud);
    }
    if (++frames_in_bucket_ == frames_per_bucket_) flush_bucket();
  }
  total_frames_ += frames;
}

void WaveformBuilder::flush_bucket() {
  for (uint64_t c = 0; c < channels_; ++c) {
    lanes_[c].push_back(open_[c]);
    open_[c] = Bucket{kInf, -kInf};
  }
  frames_in_bucket_ = 0;
  // The lanes have equal lengths, so the first one speaks for all.
  if (lanes_.front().size() < kFoldAt) return;
  // Pairs merge in place, as the write index never passes the read index: 4,096 buckets of 16
  // frames become 2,048 of 32.
  for (auto& lane : lanes_) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < lane.size(); i += 2)
      lane[kept++] = i + 1 < lane.size() ? merged(lane[i], lane[i + 1]) : lane[i];
    lane.resize(kept);
  }
  // No frames are pending at this point, so the next bucket covers the doubled size from its
  // start.
  frames_per_bucket_ *= 2;
}

Waveform WaveformBuilder::finish(uint32_t sample_rate) && {
  if (frames_in_bucket_ > 0) flush_bucket();
  Waveform out;
  // Above eight channels the lanes fold into one that holds the extremes across channels, while
  // out.channels keeps the real count.
  if (channels_ <= 8) {
    for (const auto& lane : lanes_) out.lanes.push_back({scale_lane_mins(lane), scale_lane_maxes(lane)});
  } else {
    std::vector<Bucket> folded = lanes_.front();
    for (std::size_t c = 1; c < lanes_.size(); ++c)
      for (std::size_t i = 0; i < folded.size() && i < lanes_[c].size(); ++i)
        folded[i] = merged(folded[i], lanes_[c][i]);
    out.lanes.push_back({scale_lane_mins(folded), scale_lane_maxes(folded)});
  }
  // A zero rate counts as 1 here to avoid dividing by zero; out.sample_rate still reports 0.
  const double rate = sample_rate == 0 ? 1.0 : static_cast<double>(sample_rate);
  out.seconds = static_cast<double>(total_frames_) / rate;
  out.sample_rate = sample_rate;
  out.channels = channels_;
  if (!trim_) return out;

  auto kept = std::move(trim_->tracker).finish();
  std::vector<rewrite::KeptRange> ranges =
      kept ? std::move(*kept) : std::vector<rewrite::KeptRange>{{0, total_frames_}};
  TrimPreview preview;
  uint64_t previous_end = 0;
  uint64_t kept_frames = 0;
  // This empty range makes the loop emit the cut after the last kept range and adds no frames.
  // With 1,000 frames at rate 100 and 200 to 700 kept, the cuts are 0 to 2 s and 7 to 10 s, and 5
  // s remain.
  ranges.push_back({total_frames_, total_frames_});
  for (const auto& range : ranges) {
    if (range.start > previous_end)
      preview.cuts.emplace_back(static_cast<double>(previous_end) / rate,
                                static_cast<double>(range.start) / rate);
    previous_end = std::max(previous_end, range.end);
    kept_frames += range.end - range.start;
  }
  preview.seconds_after = static_cast<double>(kept_frames) / rate;
  out.trim = std::move(preview);
  return out;
}

std::vector<int16_t> scale_lane_mins(std::span<const Bucket> lane) {
  std::vector<int16_t> out;
  out.reserve(lane.size());
  for (const Bucket& bucket : lane) out.push_back(scaled(bucket.min));
  return out;
}

std::vector<int16_t> scale_lane_maxes(std::span<const Bucket> lane) {
  std::vector<int16_t> out;
  out.reserve(lane.size());
  for (const Bucket& bucket : lane) out.push_back(scaled(bucket.max));
  return out;
}

}  // namespace velmara::waveform

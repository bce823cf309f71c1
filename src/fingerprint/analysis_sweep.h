// One sweep over a file's decoded audio: every block of samples goes, in stream order, to the
// audio hash, the level analyser and the mono downmix, whose output the analysis resampler
// brings to the fingerprint rate. The per-file job runs its dual-mono meter beside it and
// fingerprints the resampled signal. Results do not depend on how the audio was blocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fingerprint/analysis_resampler.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/level_outline.h"

namespace velmara::fingerprint {

struct SweepResult {
  std::vector<float> mono;  // at the target rate, from the last clear_output() on
  LevelOutline outline;
  AudioHashValue audio_hash{};
};

class AnalysisSweep {
 public:
  AnalysisSweep(uint32_t sample_rate, uint32_t target_rate);

  // Interleaved (frame-major) samples; a trailing incomplete frame is dropped.
  void push_interleaved(std::size_t channels, std::span<const float> samples);
  // One block per channel; frames up to the shortest channel are used.
  void push_channels(std::span<const std::span<const float>> channels);
  // Reserves the resampled output for a stream of about `frames` frames (a hint from the
  // container, capped), so it does not grow by copies.
  void reserve(uint64_t frames);
  // The resampled output made since the last clear_output(): a caller that fingerprints the
  // signal as it arrives takes it after each push and clears it, so it is never held whole.
  std::span<const float> output() const { return resampled_; }
  void clear_output() { resampled_.clear(); }
  // Flushes the resampler and returns the hash digest, the level outline and the output not yet
  // cleared.
  SweepResult finish() &&;

 private:
  uint32_t sample_rate_;
  AudioHash hash_;
  LevelAnalyser levels_;
  AnalysisResampler resampler_;
  std::vector<float> mono_scratch_;
  std::vector<float> interleaved_scratch_;
  std::vector<float> resampled_;
};

}  // namespace velmara::fingerprint

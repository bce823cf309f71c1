// Silence trimming: the silence tracker that decides which stretches of frames to keep (also the
// engine of the waveform panel's trim preview), the kept ranges' statistics, and trim_file, which
// cuts WAV and AIFF files on their raw bytes and FLAC files by re-encoding them (short fades at
// every join) into a staged sibling. A file is read in pieces, twice (once to find what to keep,
// once to copy it), so memory stays the same whatever the file's length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/codecs/chunks.h"
#include "core/result.h"

namespace velmara::rewrite {

struct TrimSettings {
  double threshold_db = -60;
  double pad = 0.5;   // seconds of silence kept next to sound
  bool gaps = false;  // also cut long silences inside the file
};

struct KeptRange {
  uint64_t start = 0;
  uint64_t end = 0;  // the frame after the last one
  bool operator==(const KeptRange&) const = default;
};

// 0 at -150 dB or below, else 10^(dB/20). A frame is loud when some |sample| is strictly above it.
double silence_threshold(double threshold_db);

// Whole frames of `seconds` at `rate`, rounded half away from zero; negative or NaN gives 0.
uint64_t frames_for(double seconds, double rate);

class SilenceTracker {
 public:
  SilenceTracker(uint32_t sample_rate, double pad, bool gaps);
  void push(bool loud);
  // The kept ranges, or none when there is nothing to cut.
  std::optional<std::vector<KeptRange>> finish() &&;

 private:
  std::optional<uint64_t> last_loud_;
  std::vector<KeptRange> ranges_;
  uint64_t pad_frames_;
  uint64_t min_cut_;
  uint64_t range_start_ = 0;
  uint64_t frames_seen_ = 0;
  bool gaps_;
};

struct TrimStats {
  double lead_seconds = 0;
  double tail_seconds = 0;
  double gap_seconds = 0;
  double kept_seconds = 0;
  uint64_t kept_frames = 0;
};

TrimStats trim_stats(const std::vector<KeptRange>& ranges, uint64_t total_frames, uint32_t sample_rate);

struct RawAudio {
  std::span<const uint8_t> bytes;  // interleaved frames
  uint16_t channels = 0;
  codecs::SampleLayout layout;
};

// Shared ranges clipped to `frames`, or a silence tracker's result over the raw frames.
std::optional<std::vector<KeptRange>> scan_kept_ranges(const std::optional<std::vector<KeptRange>>& shared,
                                                       uint64_t frames, uint32_t sample_rate,
                                                       const TrimSettings& settings, const RawAudio& audio);

std::vector<uint8_t> rebuild_with_fades(const RawAudio& audio, uint64_t frames,
                                        const std::vector<KeptRange>& ranges, uint32_t sample_rate,
                                        double pad);

// A frame position after the cut, or none when it lies inside a cut or past the kept end.
std::optional<uint64_t> position_after_cut(const std::vector<KeptRange>& ranges, uint64_t position);

struct Trimmed {
  TrimStats stats;
  std::filesystem::path staged;
};
struct NothingToCut {};
using TrimOutcome = std::variant<Trimmed, NothingToCut>;

// Never writes `path`; the cut file goes to its staging sibling.
Result<TrimOutcome> trim_file(const std::filesystem::path& path, const TrimSettings& settings,
                              const std::optional<std::vector<KeptRange>>& shared);

}  // namespace velmara::rewrite

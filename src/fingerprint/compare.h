// Comparison of fingerprints through their index: the bit error rate of two fingerprints at a
// frame offset, and the parallel run that queries every indexed fingerprint, measures its best
// candidates and turns them into matches (Similar: each covers 90 % of the other; Clip: one
// lies inside the other). The result is the same for any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/index.h"

namespace velmara::fingerprint {

// A frame of the common range that is loud on one side and quiet on the other is a disagreement:
// it counts in neither cover, so a file is never "inside" another, nor alike to it, over a span
// where the other is silent. Frames quiet on both sides are covered and compare no bits.
struct BerResult {
  double ber = 1.0;     // 0 identical bits, 1 nothing comparable
  uint64_t frames = 0;  // frames loud in both
  double cover_a = 0;   // frames of the common range not loud on one side only, over a's frame count
  double cover_b = 0;   // the same over b's frame count
  bool operator==(const BerResult&) const = default;
};

// Frame i of a against frame i + offset of b: the rate over the frames loud in both, the covers
// over the common range. Both are held in memory (see FrameBuffer).
BerResult bit_error_rate(const FingerprintView& a, const FingerprintView& b, int64_t offset);

struct OffsetBer {
  int64_t offset = 0;
  BerResult result;
};

// The lowest bit error rate at center-3 ... center+3 among offsets that compared a frame (on a
// tie the lower offset); the measure at `center` when none did.
OffsetBer best_nearby_offset(const FingerprintView& a, const FingerprintView& b, int64_t center);

enum class MatchKind : uint8_t { similar = 0, clip = 1 };

struct AudioMatch {
  MatchKind kind = MatchKind::similar;
  uint64_t first = 0;   // slot; for Similar the query, for Clip the clip
  uint64_t second = 0;  // slot; for Clip the container
  int64_t offset = 0;   // Clip only: the container frame at which the clip begins
  double ber = 1.0;
  bool operator==(const AudioMatch&) const = default;
};

// Matches need at least this many frames in common, and clips this many more.
inline constexpr uint64_t kMinCommonFrames = 20;
inline constexpr uint64_t kMinClipFrames = 86;
inline constexpr double kMinCover = 0.9;
// A clip cut off its container's frame grid (by a fraction of a 64-sample hop) differs in up to
// about 8 % of its bits from the shift alone, so clips match up to at least this rate whatever
// the limit; whole files keep the limit.
inline constexpr double kMinClipBerLimit = 0.1;

struct CompareOptions {
  double ber_limit = 0.05;  // clips: at least kMinClipBerLimit
  bool subset = false;      // clips are matched
  // When given, a Similar pair passes only when both ids have a hash and the hashes are equal.
  std::optional<std::span<const std::optional<AudioHashValue>>> hashes_by_id;
  // Called from pool workers with (queries done, total) each time done is a multiple of
  // `progress_interval`.
  std::function<void(uint64_t, uint64_t)> progress;
  uint64_t progress_interval = 1;
  const std::atomic<bool>* cancel = nullptr;  // a query that starts after it is set yields nothing
};

// Queries every slot in parallel; matches in query slot order, then candidate order.
std::vector<AudioMatch> compare_fingerprints(const FingerprintIndex& index, const CompareOptions& options);

}  // namespace velmara::fingerprint

// The Similarity searches over one search's records (the log calls it the Audio Content Search):
// identical audio by hash, and similar audio or clips by fingerprint through the index and
// comparison. Every list given is parallel to the search's records (position i is record i);
// a position without a fingerprint or hash takes no part. Nothing here fails: no match is an
// empty list. Grouping runs on the calling thread; only the comparison uses the pool.
//
//   matches -> similar sets (union-find, root = smallest slot) -> best container per clip set
//     -> final set (follow containers, stop at a cycle) -> groups -> pairs (measured + completed)
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_sink.h"
#include "sources/file_record.h"
#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/audio_hash.h"
#include "fingerprint/compare.h"
#include "fingerprint/index.h"

namespace velmara::content {

struct ClipMatch {
  uint64_t clip = 0;       // position of the shorter file
  uint64_t container = 0;  // position of the longer file that holds it
  double offset_s = 0;     // where the clip begins in the container, never negative
  double ber = 0;
  bool operator==(const ClipMatch&) const = default;
};

struct PairSimilarity {
  uint64_t a = 0;
  uint64_t b = 0;
  double ber = 0;
  bool operator==(const PairSimilarity&) const = default;
};

// Members ascending, clips by clip position, pairs by (a, b). Exact groups have no clips or
// pairs. A group may have no whole-file member when two clip sets hold each other's container.
struct AudioGroup {
  std::vector<uint64_t> members;
  std::vector<ClipMatch> clips;
  std::vector<PairSimilarity> pairs;
  bool operator==(const AudioGroup&) const = default;
};

// Sets of up to this many whole files get every pair measured; larger ones only each member
// against the set's first (smallest) slot.
inline constexpr std::size_t kFullPairCompletion = 64;

struct ContentSearchOptions {
  double ber_limit = 0.05;
  uint32_t flips = 0;
  bool subset = false;
  // Given only in the Subset kind: whole files must have equal hashes to be Similar.
  std::optional<std::span<const std::optional<fingerprint::AudioHashValue>>> hashes;
};

// Groups ordered by their first member (a group without members by its first clip).
std::vector<AudioGroup> audio_content_search(
    std::span<const std::optional<fingerprint::FingerprintView>> fingerprints,
    const ContentSearchOptions& options, core::EventSink& events, const std::atomic<bool>& cancel);

// The grouping steps over a comparison's matches. `index` holds the fingerprints by slot, each
// with its position as id, in position order. With `complete`, the pairs of whole files that
// the comparison did not measure are measured here.
std::vector<AudioGroup> group_audio_matches(const fingerprint::FingerprintIndex& index,
                                            std::span<const fingerprint::AudioMatch> matches, bool complete);

// Positions with equal hashes; a record whose duration text reads as 0 s or less is left out,
// one with an empty duration text (or none) takes part.
std::vector<AudioGroup> group_identical_audio(
    std::span<const std::optional<fingerprint::AudioHashValue>> hashes,
    std::span<const std::string> durations);

// The comparison's progress: "Similarity Search" at 95-100 % and its step at 0-100 %.
void similarity_progress(core::EventSink& events, uint64_t done, uint64_t total);

}  // namespace velmara::content

// Bit error rates counted 64 bits at a time (two frames per word, masked by the frames loud in
// both), with the frames loud on one side only counted beside them for the covers; and the
// comparison run: one query per slot on the data-parallel pool, each writing only its own match
// list, joined in slot order at the end. A spilled query and each spilled candidate are read
// into the worker's own buffers.
#include "fingerprint/compare.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>

#include "fingerprint/avx_clone.h"

namespace velmara::fingerprint {
namespace {

constexpr int64_t kNearbyOffsets = 3;

// The loud bits of frames pos ... pos+63 as one word; frames past the loud bits read as quiet.
uint64_t loud_run(const FingerprintView& f, std::size_t pos) {
  // Past the end the answer is all quiet, which also keeps the subtraction for `left` below from
  // wrapping.
  if (pos >= f.loud_bits) return 0;
  const std::size_t word = pos / 64;
  const std::size_t shift = pos % 64;
  if (word >= f.loud_words.size()) return 0;
  uint64_t bits = f.loud_words[word] >> shift;
  // A run that starts inside a word takes its upper part from the next one: pos 70 gives bits 70
  // to 127 from word 1, then the low 6 bits of word 2. At shift 0 this is skipped, since a shift
  // by 64 is undefined.
  if (shift != 0 && word + 1 < f.loud_words.size()) bits |= f.loud_words[word + 1] << (64 - shift);
  const std::size_t left = f.loud_bits - pos;
  if (left < 64) bits &= (uint64_t{1} << left) - 1;
  return bits;
}

// A missing hash agrees with nothing, not even with another missing one, and an id outside the
// list counts as missing.
bool hashes_agree(const std::span<const std::optional<AudioHashValue>>& hashes, uint64_t a, uint64_t b) {
  if (a >= hashes.size() || b >= hashes.size()) return false;
  return hashes[a] && hashes[b] && *hashes[a] == *hashes[b];
}

// Turns one measured candidate into at most one match. Side a of the measurement is the query and
// side b the candidate. Each query is judged on its own, so a pair can be reported twice, once
// from either side.
std::optional<AudioMatch> apply_match_rules(const FingerprintIndex& index, uint64_t query,
                                            const Candidate& candidate, const OffsetBer& measured,
                                            const CompareOptions& options) {
  const BerResult& r = measured.result;
  if (r.frames < kMinCommonFrames || candidate.slot == query) return std::nullopt;
  const bool query_covered = r.cover_a >= kMinCover;
  const bool other_covered = r.cover_b >= kMinCover;
  if (query_covered && other_covered) {
    // A pair covered on both sides is settled in this branch: if it fails the limit or the hash
    // test it is dropped, not tried again as a clip.
    if (r.ber > options.ber_limit) return std::nullopt;
    if (options.hashes_by_id &&
        !hashes_agree(*options.hashes_by_id, index.id(query), index.id(candidate.slot)))
      return std::nullopt;
    return AudioMatch{MatchKind::similar, query, candidate.slot, 0, r.ber};
  }
  // With the default limit of 0.05, a clip at a rate of 0.08 passes here while a whole-file pair
  // at 0.08 was refused above.
  if (!options.subset || r.frames < kMinClipFrames || r.ber > std::max(options.ber_limit, kMinClipBerLimit))
    return std::nullopt;
  if (query_covered) return AudioMatch{MatchKind::clip, query, candidate.slot, measured.offset, r.ber};
  // Here the candidate is the clip, so the sign turns: at offset -120 its frame 0 lies against
  // query frame 120, and the match stores 120.
  if (other_covered) return AudioMatch{MatchKind::clip, candidate.slot, query, -measured.offset, r.ber};
  return std::nullopt;
}

}  // namespace

WITH_POPCNT_CLONE BerResult bit_error_rate(const FingerprintView& a, const FingerprintView& b,
                                           int64_t offset) {
  const auto na = static_cast<int64_t>(a.frames.size());
  const auto nb = static_cast<int64_t>(b.frames.size());
  // The common range in a's frame numbers. With 100 frames in a, 80 in b and offset -10, it runs
  // from 10 to 90, so the overlap is 80 and the covers are at most 0.8 and 1.0. Files that do not
  // meet give an empty range and overlap 0.
  const int64_t start = std::max<int64_t>(0, -offset);
  const int64_t end = std::min(na, nb - offset);
  const int64_t overlap = std::max<int64_t>(0, end - start);

  uint64_t frames = 0;
  uint64_t bits = 0;
  uint64_t one_sided = 0;
  for (int64_t i = start; i < end; i += 64) {
    const auto count = static_cast<std::size_t>(std::min<int64_t>(64, end - i));
    // The last step may hold fewer than 64 frames, and its mask keeps loud bits beyond the common
    // range out of the counts. A full step needs its own case because a shift by 64 is undefined.
    const uint64_t in_range = count < 64 ? (uint64_t{1} << count) - 1 : ~uint64_t{0};
    const uint64_t loud_a = loud_run(a, static_cast<std::size_t>(i)) & in_range;
    const uint64_t loud_b = loud_run(b, static_cast<std::size_t>(i + offset)) & in_range;
    // Must be counted before the skip below, or stretches with no frame loud in both would wrongly
    // count as covered.
    one_sided += static_cast<uint64_t>(std::popcount(loud_a ^ loud_b));
    const uint64_t both = loud_a & loud_b;
    if (both == 0) continue;
    frames += static_cast<uint64_t>(std::popcount(both));
    const uint32_t* fa = a.frames.data() + i;
    const uint32_t* fb = b.frames.data() + i + offset;
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
      // Two frames share one word, frame j in the low half and j + 1 in the high half. The mask
      // clears the half of a frame that is not loud in both.
      const uint64_t diff = uint64_t{fa[j] ^ fb[j]} | (uint64_t{fa[j + 1] ^ fb[j + 1]} << 32);
      const uint64_t keep = (((both >> j) & 1) ? 0x00000000FFFFFFFFull : 0) |
                            (((both >> (j + 1)) & 1) ? 0xFFFFFFFF00000000ull : 0);
      bits += static_cast<uint64_t>(std::popcount(diff & keep));
    }
    // Takes the unpaired last frame when the step has an odd count.
    if (j < count && ((both >> j) & 1)) bits += static_cast<uint64_t>(std::popcount(fa[j] ^ fb[j]));
  }

  BerResult result;
  if (frames > 0) {
    result.frames = frames;
    // A frame has 32 bits, so 160 differing bits over 100 frames give 0.05.
    result.ber = static_cast<double>(bits) / (32.0 * static_cast<double>(frames));
  }
  // A frame that sounds on one side only is covered by neither, as if it lay outside the common
  // range: neither file holds the other's audio there.
  const auto covered = static_cast<double>(static_cast<uint64_t>(overlap) - one_sided);
  if (na > 0) result.cover_a = covered / static_cast<double>(na);
  if (nb > 0) result.cover_b = covered / static_cast<double>(nb);
  return result;
}

OffsetBer best_nearby_offset(const FingerprintView& a, const FingerprintView& b, int64_t center) {
  std::optional<OffsetBer> best;
  for (int64_t d = center - kNearbyOffsets; d <= center + kNearbyOffsets; ++d) {
    const BerResult r = bit_error_rate(a, b, d);
    if (r.frames == 0) continue;
    if (!best || r.ber < best->result.ber) best = OffsetBer{d, r};
  }
  // With no frame compared, the result has 0 frames and a rate of 1, which apply_match_rules
  // refuses by its minimum frame count.
  return best ? *best : OffsetBer{center, bit_error_rate(a, b, center)};
}

std::vector<AudioMatch> compare_fingerprints(const FingerprintIndex& index, const CompareOptions& options) {
  // The index is built before the workers start, because they all query it at once.
  index.build();
  const std::size_t slots = index.size();
  const uint64_t total = std::max<uint64_t>(slots, 1);
  // An interval of 0 would divide by zero in the progress test.
  const uint64_t interval = std::max<uint64_t>(options.progress_interval, 1);
  std::atomic<uint64_t> done{0};
  // A query's worker writes to that query's own list, so no lock is needed and the joined order
  // does not depend on scheduling.
  std::vector<std::vector<AudioMatch>> per_query(slots);
  struct Buffers {
    FingerprintIndex::Scratch scratch;
    FrameBuffer query;
    FrameBuffer other;
  };
  tbb::enumerable_thread_specific<Buffers> buffers;

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, slots, 8), [&](const tbb::blocked_range<std::size_t>& range) {
        Buffers& local = buffers.local();
        for (std::size_t q = range.begin(); q != range.end(); ++q) {
          const uint64_t reached = done.fetch_add(1) + 1;
          if (options.progress && reached % interval == 0) options.progress(reached, total);
          // After a cancel the remaining slots are still stepped through and counted as progress,
          // but do no work. Matches already found are returned.
          if (options.cancel && options.cancel->load()) continue;
          const auto held = local.query.hold(index.fingerprint(q), index.settings().flips != 0);
          if (!held) continue;
          const FingerprintView& query = *held;
          const std::vector<Candidate> candidates = index.find_candidates(query, 2, local.scratch);
          const std::size_t measured =
              std::min<std::size_t>(candidates.size(), index.settings().max_candidates);
          for (std::size_t c = 0; c < measured; ++c) {
            const Candidate& candidate = candidates[c];
            if (candidate.slot == q) continue;
            // The query view may point into `local.query`, so candidates go through a second
            // buffer; reusing the first would overwrite the query during its own comparisons.
            const auto other = local.other.hold(index.fingerprint(candidate.slot), false);
            if (!other) continue;
            const OffsetBer best = best_nearby_offset(query, *other, candidate.offset);
            if (auto match = apply_match_rules(index, q, candidate, best, options))
              per_query[q].push_back(*match);
          }
        }
      });

  std::size_t count = 0;
  for (const auto& matches : per_query) count += matches.size();
  std::vector<AudioMatch> result;
  result.reserve(count);
  for (const auto& matches : per_query) result.insert(result.end(), matches.begin(), matches.end());
  return result;
}

}  // namespace velmara::fingerprint

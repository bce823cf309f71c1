// Index build and lookup. The table is a flat sorted vector; a bucket is the range of entries
// whose value shares the top h bits, found through the directory. Votes are 64-bit keys
// (slot, biased offset) collected per query and counted by sorting, so the outcome never
// depends on hashing or thread order.
#include "fingerprint/index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <limits>

namespace velmara::fingerprint {
namespace {

constexpr uint32_t kMinDirectoryBits = 8;
constexpr uint32_t kMaxDirectoryBits = 26;
constexpr int64_t kOffsetBias = int64_t{1} << 31;

// h: floor(log2(max(n / 4, 1))) kept within 8..26.
uint32_t directory_bits(uint64_t entry_count) {
  const uint64_t quarter = std::max<uint64_t>(entry_count / 4, 1);
  const auto bits = static_cast<uint32_t>(std::bit_width(quarter) - 1);
  return std::clamp(bits, kMinDirectoryBits, kMaxDirectoryBits);
}

uint64_t vote_key(uint32_t slot, int64_t offset) {
  return (uint64_t{slot} << 32) | static_cast<uint32_t>(offset + kOffsetBias);
}

// Whether `a` beats `b` as a slot's offset: more votes, then nearer 0, then lower.
bool better_offset(const Candidate& a, const Candidate& b) {
  if (a.votes != b.votes) return a.votes > b.votes;
  const uint64_t da = static_cast<uint64_t>(std::abs(a.offset));
  const uint64_t db = static_cast<uint64_t>(std::abs(b.offset));
  if (da != db) return da < db;
  return a.offset < b.offset;
}

}  // namespace

IndexMemoryEstimate estimate_index_memory(uint64_t fingerprints, uint64_t frames, std::size_t weak_per_frame,
                                          uint32_t step) {
  IndexMemoryEstimate estimate;
  const uint64_t loud_words = frames / 64 + fingerprints;  // each fingerprint rounds up one word
  estimate.fingerprint_bytes = frames * (sizeof(uint32_t) + weak_bytes_per_frame(weak_per_frame)) +
                               loud_words * sizeof(uint64_t) + fingerprints * sizeof(FingerprintView);
  const uint64_t entries = frames / std::max<uint32_t>(step, 1) + fingerprints;
  estimate.entry_bytes =
      entries * sizeof(IndexEntry) + ((uint64_t{1} << directory_bits(entries)) + 1) * sizeof(uint64_t);
  return estimate;
}

std::size_t FingerprintIndex::entry_count(const FingerprintView& fingerprint, uint32_t step) {
  const std::size_t n = std::min(fingerprint.frames.size(), fingerprint.loud_bits);
  const std::size_t stride = std::max<uint32_t>(step, 1);
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; k += stride) count += fingerprint.loud(k) ? 1 : 0;
  return count;
}

void FingerprintIndex::add(std::span<const FingerprintView> fingerprints, std::span<const uint64_t> ids) {
  assert(ids.size() == fingerprints.size());
  std::lock_guard lock(mutex_);
  if (built_.load(std::memory_order_relaxed)) {
    directory_.clear();
    built_.store(false, std::memory_order_release);
  }
  const std::size_t stride = std::max<uint32_t>(settings_.step, 1);
  std::vector<std::size_t> starts(fingerprints.size() + 1, 0);
  tbb::parallel_for(std::size_t{0}, fingerprints.size(),
                    [&](std::size_t i) { starts[i + 1] = entry_count(fingerprints[i], settings_.step); });
  starts[0] = entries_.size();
  for (std::size_t i = 0; i < fingerprints.size(); ++i) starts[i + 1] += starts[i];
  entries_.resize(starts.back());

  const auto first_slot = static_cast<uint32_t>(fingerprints_.size());
  tbb::parallel_for(std::size_t{0}, fingerprints.size(), [&](std::size_t i) {
    const FingerprintView& fingerprint = fingerprints[i];
    const auto slot = static_cast<uint32_t>(first_slot + i);
    const std::size_t n = std::min(fingerprint.frames.size(), fingerprint.loud_bits);
    IndexEntry* out = entries_.data() + starts[i];
    for (std::size_t k = 0; k < n; k += stride)
      if (fingerprint.loud(k)) *out++ = {fingerprint.frames[k], slot, static_cast<uint32_t>(k)};
  });
  fingerprints_.insert(fingerprints_.end(), fingerprints.begin(), fingerprints.end());
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

void FingerprintIndex::build() const {
  if (built_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (!built_.load(std::memory_order_relaxed)) build_locked();
}

void FingerprintIndex::build_locked() const {
  tbb::parallel_sort(entries_.begin(), entries_.end());
  entries_.shrink_to_fit();
  const uint32_t h = directory_bits(entries_.size());
  shift_ = 32 - h;
  // directory_[b] is the first entry of bucket b or after it. Entry i writes the slots from the
  // bucket after entry i - 1's up to its own, so every slot is written once and the pass over
  // the sorted table runs in parallel.
  const std::size_t buckets = std::size_t{1} << h;
  const std::size_t count = entries_.size();
  directory_.clear();
  directory_.resize(buckets + 1);
  const IndexEntry* table = entries_.data();
  uint64_t* directory = directory_.data();
  const uint32_t shift = shift_;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count + 1),
                    [=](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        const std::size_t from = i == 0 ? 0 : (table[i - 1].value >> shift) + 1;
                        const std::size_t to = i == count ? buckets : table[i].value >> shift;
                        for (std::size_t b = from; b <= to; ++b) directory[b] = i;
                      }
                    });
  built_.store(true, std::memory_order_release);
}

std::span<const IndexEntry> FingerprintIndex::entries() const {
  build();
  return entries_;
}

std::span<const uint64_t> FingerprintIndex::directory() const {
  build();
  return directory_;
}

uint32_t FingerprintIndex::shift() const {
  build();
  return shift_;
}

std::vector<Candidate> FingerprintIndex::find_candidates(const FingerprintView& query, uint32_t min_votes,
                                                         Scratch& scratch) const {
  build();
  std::vector<uint64_t>& votes = scratch.votes;
  std::vector<Probe>& probes = scratch.probes;
  votes.clear();
  probes.clear();

  // Frame positions stay below 2^31 (a fingerprint that long would hold 8 GiB of frames), so
  // an offset always fits the biased 32-bit half of a vote key.
  const std::size_t n = std::min(
      {query.frames.size(), query.loud_bits, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())});
  const std::size_t flip_positions =
      settings_.flips == 0 ? 0 : std::min<std::size_t>({query.weak_per_frame, settings_.weak_bits, 8});
  for (std::size_t i = 0; i < n; ++i) {
    if (!query.loud(i)) continue;
    const uint32_t value = query.frames[i];
    const auto frame = static_cast<uint32_t>(i);
    probes.push_back({value, frame});
    if (flip_positions == 0) continue;
    const auto weak = weak_bits_of_frame(query, i);
    if (!weak) continue;
    for (std::size_t a = 0; a < flip_positions; ++a) {
      const uint32_t one = value ^ (1u << weak->indices[a]);
      probes.push_back({one, frame});
      if (settings_.flips < 2) continue;
      for (std::size_t b = a + 1; b < flip_positions; ++b)
        probes.push_back({one ^ (1u << weak->indices[b]), frame});
    }
  }

  // A large table lives in main memory, where each probe waits twice (directory, then bucket):
  // the directory slot of a probe kDirectoryAhead probes on and the bucket of one kBucketAhead
  // on are fetched early, so those waits overlap. Votes are sorted afterwards, so the order of
  // the probes does not matter.
  constexpr std::size_t kBucketAhead = 8;
  constexpr std::size_t kDirectoryAhead = 2 * kBucketAhead;
  const IndexEntry* table = entries_.data();
  const uint64_t* directory = directory_.data();
  for (std::size_t p = 0; p < probes.size(); ++p) {
    if (p + kDirectoryAhead < probes.size())
      __builtin_prefetch(directory + (probes[p + kDirectoryAhead].value >> shift_));
    if (p + kBucketAhead < probes.size())
      __builtin_prefetch(table + directory[probes[p + kBucketAhead].value >> shift_]);
    const uint32_t value = probes[p].value;
    const std::size_t bucket = value >> shift_;
    const IndexEntry* lo = table + directory[bucket];
    const IndexEntry* hi = table + directory[bucket + 1];
    const IndexEntry* first =
        std::lower_bound(lo, hi, value, [](const IndexEntry& e, uint32_t v) { return e.value < v; });
    if (first == hi || first->value != value) continue;
    const IndexEntry* last =
        std::upper_bound(first, hi, value, [](uint32_t v, const IndexEntry& e) { return v < e.value; });
    if (static_cast<std::size_t>(last - first) > settings_.max_hits) continue;
    for (const IndexEntry* e = first; e != last; ++e)
      votes.push_back(vote_key(e->slot, int64_t{e->frame} - int64_t{probes[p].frame}));
  }

  std::sort(votes.begin(), votes.end());
  std::vector<Candidate> best;
  for (std::size_t at = 0; at < votes.size();) {
    std::size_t end = at + 1;
    while (end < votes.size() && votes[end] == votes[at]) ++end;
    const auto count =
        static_cast<uint32_t>(std::min<std::size_t>(end - at, std::numeric_limits<uint32_t>::max()));
    if (count >= min_votes) {
      const Candidate candidate{votes[at] >> 32, static_cast<int64_t>(votes[at] & 0xFFFFFFFFu) - kOffsetBias,
                                count};
      if (best.empty() || best.back().slot != candidate.slot)
        best.push_back(candidate);
      else if (better_offset(candidate, best.back()))
        best.back() = candidate;
    }
    at = end;
  }
  std::sort(best.begin(), best.end(), [](const Candidate& a, const Candidate& b) {
    return a.votes != b.votes ? a.votes > b.votes : a.slot < b.slot;
  });
  return best;
}

std::vector<Candidate> find_candidates(const FingerprintIndex& index, const FingerprintView& query,
                                       uint32_t min_votes) {
  FingerprintIndex::Scratch scratch;
  return index.find_candidates(query, min_votes, scratch);
}

}  // namespace velmara::fingerprint

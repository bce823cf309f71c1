// Index build and lookup. The table is bucketed by the value's top h bits (h >= 16, so a
// bucket and the 32 - h low bits that an entry keeps give the whole value), and each bucket is
// sorted by (low bits, position), which is the order (value, slot, frame). Entries are packed
// bit fields of one width. The build counts the bucket sizes, places every entry straight into
// its bucket and sorts the buckets, so it needs no room beyond the table; words that two workers
// may share are written atomically. Votes are 64-bit keys (slot, biased offset) collected per
// query and counted by sorting, so the outcome never depends on hashing or thread order. The
// value filter only ever passes over probes that would find no entry, so it changes no vote.
#include "fingerprint/index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <functional>
#include <limits>

namespace velmara::fingerprint {
namespace {

constexpr uint32_t kMinDirectoryBits = 16;
constexpr uint32_t kMaxDirectoryBits = 26;
constexpr int64_t kOffsetBias = int64_t{1} << 31;
// Positions stay below 2^40, as 2^40 of them would stand for terabytes of frames, so an entry
// of at most 16 low bits and 40 position bits, shifted by up to 63 bits, reads from two words.
[[maybe_unused]] constexpr uint32_t kMaxPositionBits = 40;  // read by an assert only
// Buckets above this size (a value common to very many frames) are sorted on the whole pool.
constexpr std::size_t kParallelBucket = std::size_t{1} << 16;

// h: floor(log2(max(n / 4, 1))) kept within 16..26.
uint32_t directory_bits(uint64_t entry_count) {
  const uint64_t quarter = std::max<uint64_t>(entry_count / 4, 1);
  const auto bits = static_cast<uint32_t>(std::bit_width(quarter) - 1);
  return std::clamp(bits, kMinDirectoryBits, kMaxDirectoryBits);
}

// Frames at and past this are never indexed: past the loud bits they are quiet.
std::size_t indexed_frames(const FingerprintView& fingerprint) {
  return std::min({fingerprint.frame_count(), fingerprint.loud_bits, fingerprint.loud_words.size() * 64});
}

// Calls visit(frame, position) for each entry of a fingerprint whose first position is `first`:
// frames k = 0, stride, 2 stride, ... whose loud bit is set. Whole quiet words are passed over at
// once. Reads only the loud words.
template <class Visit>
void for_each_entry(const FingerprintView& fingerprint, uint64_t first, std::size_t stride, Visit&& visit) {
  const std::size_t n = indexed_frames(fingerprint);
  uint64_t position = first;
  for (std::size_t k = 0; k < n;) {
    const uint64_t word = fingerprint.loud_words[k / 64];
    if (word == 0) {
      std::size_t next = k / 64 + 1;
      while (next * 64 < n && fingerprint.loud_words[next] == 0) ++next;
      const std::size_t skipped = (next * 64 - k + stride - 1) / stride;
      k += skipped * stride;
      position += skipped;
      continue;
    }
    if ((word >> (k % 64)) & 1) visit(k, position);
    k += stride;
    ++position;
  }
}

// The value filter of a table of `entry_count` entries has 2^b bits, b = bit_width(n) + 4 within
// 6..29: 16 to 32 bits an entry below 2^25 entries, so that at most one in 16 absent values
// passes it; at most 64 MiB, so that the largest libraries' index grows by a few per cent (fewer
// bits an entry there: more absent values pass, none that is present is passed over).
uint32_t filter_bits(uint64_t entry_count) {
  return std::clamp<uint32_t>(static_cast<uint32_t>(std::bit_width(entry_count)) + 4, 6, 29);
}

std::size_t filter_words(uint64_t entry_count) {
  return static_cast<std::size_t>((uint64_t{1} << filter_bits(entry_count)) / 64);
}

// The filter bit of a value: a multiplicative hash, which spreads values that share their top
// bits (the buckets of a skewed library) over the whole filter.
uint32_t filter_hash(uint32_t value, uint32_t shift) {
  return static_cast<uint32_t>((uint64_t{value * 0x9E3779B1u}) >> shift);
}

bool filter_has(const uint64_t* filter, uint32_t value, uint32_t shift) {
  const uint32_t bit = filter_hash(value, shift);
  return ((filter[bit / 64] >> (bit % 64)) & 1) != 0;
}

// Bits a position takes when the highest is `positions` - 1.
uint32_t position_bits_for(uint64_t positions) {
  return std::max<uint32_t>(static_cast<uint32_t>(std::bit_width(std::max<uint64_t>(positions, 1) - 1)), 1);
}

// Words that hold `count` entries of `bits` bits.
std::size_t table_words(std::size_t count, uint32_t bits) {
  return static_cast<std::size_t>((uint64_t{count} * bits + 63) / 64);
}

// Entry `at`, reading only the words it lies in.
uint64_t read_entry(const uint64_t* words, std::size_t at, uint32_t bits) {
  const uint64_t bit = uint64_t{at} * bits;
  const std::size_t word = bit / 64;
  const unsigned shift = bit % 64;
  uint64_t value = words[word] >> shift;
  if (shift + bits > 64) value |= words[word + 1] << (64 - shift);
  return value & ((uint64_t{1} << bits) - 1);
}

// The same, for an entry whose words another worker writes at the same time.
uint64_t read_shared(uint64_t* words, std::size_t at, uint32_t bits) {
  const uint64_t bit = uint64_t{at} * bits;
  const std::size_t word = bit / 64;
  const unsigned shift = bit % 64;
  uint64_t value = std::atomic_ref(words[word]).load(std::memory_order_relaxed) >> shift;
  if (shift + bits > 64)
    value |= std::atomic_ref(words[word + 1]).load(std::memory_order_relaxed) << (64 - shift);
  return value & ((uint64_t{1} << bits) - 1);
}

// Changes the masked bits of a word to `bits`; atomically when another worker writes the word too.
void set_bits(uint64_t& word, uint64_t mask, uint64_t bits, bool shared) {
  if (!shared) {
    word = (word & ~mask) | bits;
    return;
  }
  std::atomic_ref<uint64_t> ref(word);
  ref.fetch_and(~mask, std::memory_order_relaxed);
  ref.fetch_or(bits, std::memory_order_relaxed);
}

// Writes entry `at`; words at or below `first_shared` and at or above `last_shared` are written
// atomically.
void write_entry(uint64_t* words, std::size_t at, uint32_t bits, uint64_t value, std::size_t first_shared,
                 std::size_t last_shared) {
  const uint64_t bit = uint64_t{at} * bits;
  const std::size_t word = bit / 64;
  const unsigned shift = bit % 64;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  set_bits(words[word], mask << shift, value << shift, word <= first_shared || word >= last_shared);
  if (shift + bits > 64)
    set_bits(words[word + 1], mask >> (64 - shift), value >> (64 - shift),
             word + 1 <= first_shared || word + 1 >= last_shared);
}

// Sets the bits of entry `at` in zeroed words that other workers fill at the same time.
void place_entry(uint64_t* words, std::size_t at, uint32_t bits, uint64_t value) {
  const uint64_t bit = uint64_t{at} * bits;
  const std::size_t word = bit / 64;
  const unsigned shift = bit % 64;
  std::atomic_ref(words[word]).fetch_or(value << shift, std::memory_order_relaxed);
  if (shift + bits > 64)
    std::atomic_ref(words[word + 1]).fetch_or(value >> (64 - shift), std::memory_order_relaxed);
}

// The first and the last word that entries from .. to - 1 lie in.
std::pair<std::size_t, std::size_t> shared_words(std::size_t from, std::size_t to, uint32_t bits) {
  return {static_cast<std::size_t>(uint64_t{from} * bits / 64),
          static_cast<std::size_t>((uint64_t{to} * bits + 63) / 64) - 1};
}

uint64_t vote_key(uint64_t slot, int64_t offset) {
  return (slot << 32) | static_cast<uint32_t>(offset + kOffsetBias);
}

template <class Table>
void release(Table& table) {
  Table().swap(table);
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
  const uint32_t h = directory_bits(entries);
  estimate.entry_bytes = table_words(entries, 32 - h + position_bits_for(entries)) * sizeof(uint64_t) +
                         ((uint64_t{1} << h) + 1) * sizeof(uint64_t) + (fingerprints + 1) * sizeof(uint64_t);
  estimate.filter_bytes = filter_words(entries) * sizeof(uint64_t);
  return estimate;
}

std::size_t FingerprintIndex::entry_count(const FingerprintView& fingerprint, uint32_t step) {
  std::size_t count = 0;
  for_each_entry(fingerprint, 0, std::max<uint32_t>(step, 1), [&](std::size_t, uint64_t) { ++count; });
  return count;
}

void FingerprintIndex::add(std::span<const FingerprintView> fingerprints, std::span<const uint64_t> ids) {
  assert(ids.size() == fingerprints.size());
  std::lock_guard lock(mutex_);
  if (built_.load(std::memory_order_relaxed)) {
    release(words_);
    release(directory_);
    release(filter_);
    built_.store(false, std::memory_order_release);
  }
  const std::size_t stride = std::max<uint32_t>(settings_.step, 1);
  first_position_.reserve(first_position_.size() + fingerprints.size());
  for (const FingerprintView& fingerprint : fingerprints)
    first_position_.push_back(first_position_.back() + (indexed_frames(fingerprint) + stride - 1) / stride);
  fingerprints_.insert(fingerprints_.end(), fingerprints.begin(), fingerprints.end());
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

void FingerprintIndex::build() const {
  if (built_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (!built_.load(std::memory_order_relaxed)) build_locked();
}

void FingerprintIndex::build_locked() const {
  const std::size_t stride = std::max<uint32_t>(settings_.step, 1);
  const tbb::blocked_range<std::size_t> slots(0, fingerprints_.size());
  const std::size_t count = tbb::parallel_reduce(
      slots, std::size_t{0},
      [&](const tbb::blocked_range<std::size_t>& range, std::size_t sum) {
        for (std::size_t s = range.begin(); s != range.end(); ++s)
          sum += entry_count(fingerprints_[s], settings_.step);
        return sum;
      },
      std::plus<>());
  const uint32_t h = directory_bits(count);
  shift_ = 32 - h;
  const uint32_t shift = shift_;
  const std::size_t buckets = std::size_t{1} << h;

  // Bucket sizes, then each bucket's end: directory[b] is the end of bucket b.
  directory_.clear();
  directory_.resize(buckets + 1);
  uint64_t* directory = directory_.data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets + 1),
                    [=](const tbb::blocked_range<std::size_t>& r) {
                      std::fill(directory + r.begin(), directory + r.end(), uint64_t{0});
                    });
  tbb::parallel_for(slots, [&](const tbb::blocked_range<std::size_t>& range) {
    FrameBuffer buffer;
    for (std::size_t s = range.begin(); s != range.end(); ++s)
      if (const auto held = buffer.hold(fingerprints_[s], false))
        for_each_entry(*held, first_position_[s], stride, [=, &held](std::size_t k, uint64_t) {
          std::atomic_ref(directory[held->frames[k] >> shift]).fetch_add(1, std::memory_order_relaxed);
        });
  });
  for (std::size_t b = 1; b < buckets; ++b) directory[b] += directory[b - 1];
  // Below `count` only when a spill could not be read: the table then ends early.
  directory[buckets] = directory[buckets - 1];

  // Each entry takes the last free place of its bucket, so that afterwards directory[b] is the
  // bucket's start. Places are random, so every word is filled atomically here.
  assert(first_position_.back() <= uint64_t{1} << kMaxPositionBits);
  position_bits_ = position_bits_for(first_position_.back());
  entry_bits_ = shift + position_bits_;
  entry_count_ = directory[buckets];
  const uint32_t position_bits = position_bits_;
  const uint32_t bits = entry_bits_;
  const uint64_t low_mask = (uint64_t{1} << shift) - 1;
  words_.clear();
  words_.resize(table_words(count, bits));
  uint64_t* words = words_.data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, words_.size()),
                    [=](const tbb::blocked_range<std::size_t>& r) {
                      std::fill(words + r.begin(), words + r.end(), uint64_t{0});
                    });
  filter_shift_ = 32 - filter_bits(count);
  const uint32_t filter_shift = filter_shift_;
  filter_.clear();
  filter_.resize(filter_words(count));
  uint64_t* filter = filter_.data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, filter_.size()),
                    [=](const tbb::blocked_range<std::size_t>& r) {
                      std::fill(filter + r.begin(), filter + r.end(), uint64_t{0});
                    });
  // A spill that failed in the count fails here too (its failures are sticky), so no bucket
  // takes more entries than it counted.
  tbb::parallel_for(slots, [&](const tbb::blocked_range<std::size_t>& range) {
    FrameBuffer buffer;
    for (std::size_t s = range.begin(); s != range.end(); ++s)
      if (const auto held = buffer.hold(fingerprints_[s], false))
        for_each_entry(*held, first_position_[s], stride, [=, &held](std::size_t k, uint64_t p) {
          const uint32_t value = held->frames[k];
          const uint64_t at =
              std::atomic_ref(directory[value >> shift]).fetch_sub(1, std::memory_order_relaxed) - 1;
          place_entry(words, at, bits, (value & low_mask) << position_bits | p);
          const uint32_t bit = filter_hash(value, filter_shift);
          std::atomic_ref(filter[bit / 64]).fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
        });
  });

  // Each worker sorts a run of buckets; only the words at the ends of its run may hold entries
  // of another worker's buckets.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      const auto [first_shared, last_shared] =
                          shared_words(directory[range.begin()], directory[range.end()], bits);
                      std::vector<uint64_t> keys;
                      for (std::size_t b = range.begin(); b != range.end(); ++b) {
                        const std::size_t from = directory[b];
                        const std::size_t to = directory[b + 1];
                        if (to - from < 2) continue;
                        keys.clear();
                        for (std::size_t at = from; at < to; ++at) {
                          const auto [word, last] = shared_words(at, at + 1, bits);
                          const bool shared = word <= first_shared || last >= last_shared;
                          keys.push_back(shared ? read_shared(words, at, bits) : read_entry(words, at, bits));
                        }
                        if (keys.size() > kParallelBucket)
                          tbb::parallel_sort(keys.begin(), keys.end());
                        else
                          std::sort(keys.begin(), keys.end());
                        for (std::size_t at = from; at < to; ++at)
                          write_entry(words, at, bits, keys[at - from], first_shared, last_shared);
                      }
                    });
  built_.store(true, std::memory_order_release);
}

std::size_t FingerprintIndex::slot_of(uint64_t position) const {
  return static_cast<std::size_t>(std::upper_bound(first_position_.begin(), first_position_.end(), position) -
                                  first_position_.begin() - 1);
}

uint64_t FingerprintIndex::packed(std::size_t at) const {
  return read_entry(words_.data(), at, entry_bits_);
}

std::vector<IndexEntry> FingerprintIndex::entries() const {
  build();
  std::vector<IndexEntry> entries(entry_count_);
  std::size_t slot = 0;
  for (std::size_t b = 0; b + 1 < directory_.size(); ++b)
    for (uint64_t at = directory_[b]; at < directory_[b + 1]; ++at) {
      entries[at] = entry(at, slot);
      entries[at].value = static_cast<uint32_t>(b << shift_ | packed(at) >> position_bits_);
    }
  return entries;
}

std::span<const uint64_t> FingerprintIndex::directory() const {
  build();
  return directory_;
}

uint32_t FingerprintIndex::shift() const {
  build();
  return shift_;
}

std::vector<Candidate> FingerprintIndex::find_candidates(const FingerprintView& spilled_or_held,
                                                         uint32_t min_votes, Scratch& scratch) const {
  build();
  const auto held = scratch.query.hold(spilled_or_held, settings_.flips != 0);
  if (!held) return {};
  const FingerprintView& query = *held;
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
  // Only values that may be in the table are probed: the rest would find no entry.
  const uint64_t* filter = filter_.data();
  const uint32_t filter_shift = filter_shift_;
  const auto probe = [&](uint32_t value, uint32_t frame) {
    if (filter_has(filter, value, filter_shift)) probes.push_back({value, frame});
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!query.loud(i)) continue;
    const uint32_t value = query.frames[i];
    const auto frame = static_cast<uint32_t>(i);
    probe(value, frame);
    if (flip_positions == 0) continue;
    const auto weak = weak_bits_of_frame(query, i);
    if (!weak) continue;
    for (std::size_t a = 0; a < flip_positions; ++a) {
      const uint32_t one = value ^ (1u << weak->indices[a]);
      probe(one, frame);
      if (settings_.flips < 2) continue;
      for (std::size_t b = a + 1; b < flip_positions; ++b) probe(one ^ (1u << weak->indices[b]), frame);
    }
  }

  // A large table lives in main memory, where each probe waits twice (directory, then bucket):
  // the directory slot of a probe kDirectoryAhead probes on and the bucket of one kBucketAhead
  // on are fetched early, so those waits overlap. Votes are sorted afterwards, so the order of
  // the probes does not matter.
  constexpr std::size_t kBucketAhead = 8;
  constexpr std::size_t kLinearRun = 8;
  constexpr std::size_t kDirectoryAhead = 2 * kBucketAhead;
  const uint64_t* words = words_.data();
  const uint64_t* directory = directory_.data();
  const uint32_t bits = entry_bits_;
  const uint64_t low_mask = (uint64_t{1} << shift_) - 1;
  std::size_t slot = 0;
  for (std::size_t p = 0; p < probes.size(); ++p) {
    if (p + kDirectoryAhead < probes.size())
      __builtin_prefetch(directory + (probes[p + kDirectoryAhead].value >> shift_));
    if (p + kBucketAhead < probes.size())
      __builtin_prefetch(words + directory[probes[p + kBucketAhead].value >> shift_] * bits / 64);
    const uint32_t value = probes[p].value;
    const std::size_t bucket = value >> shift_;
    const uint64_t key = value & low_mask;
    // The first entry of the bucket whose low bits are at least the key's, then the first past
    // them; a short run is read in order.
    const auto bound = [&](std::size_t lo, std::size_t hi, uint64_t low) {
      while (hi - lo > kLinearRun) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (read_entry(words, mid, bits) >> position_bits_ < low)
          lo = mid + 1;
        else
          hi = mid;
      }
      while (lo < hi && read_entry(words, lo, bits) >> position_bits_ < low) ++lo;
      return lo;
    };
    const std::size_t end = directory[bucket + 1];
    const std::size_t first = bound(directory[bucket], end, key);
    if (first == end || read_entry(words, first, bits) >> position_bits_ != key) continue;
    const std::size_t last = bound(first + 1, end, key + 1);
    if (last - first > settings_.max_hits) continue;
    for (std::size_t at = first; at != last; ++at) {
      const IndexEntry hit = entry(at, slot);
      votes.push_back(vote_key(hit.slot, int64_t{hit.frame} - int64_t{probes[p].frame}));
    }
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

// The in-memory inverted index of sub-fingerprints for one audio search: every 4th loud frame of
// each fingerprint is an entry (value, slot, frame), held in buckets by the value's top h bits.
// An entry is packed into as few bits as it needs: the value's 32 - h bits below the bucket's,
// and its position, one number that stands for (slot, frame) as the slot's first position plus
// frame / step, in as many bits as the highest position takes (at 2M files of 10 s, 6 + 29
// bits). Beside the table a filter holds one bit per hash of the values it holds, so that a
// probe for a value the table lacks (most of them) is passed over at one bit's cost. A lookup
// probes every loud frame of a query (with weak bits flipped), counts votes per (slot, offset)
// by sorting them, and returns one best offset per slot.
// The index holds views: the fingerprints it is given must outlive it; it never copies them.
// Spilled ones are read in a fingerprint at a time when the table is built and when one is a
// query.
// Adds come from one thread; after the table is built, lookups from any thread only read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "fingerprint/acoustic_fingerprint.h"
#include "fingerprint/frame_spill.h"
#include "platform/memory.h"

namespace velmara::fingerprint {

struct IndexSettings {
  uint32_t max_hits = 2000;       // a probe value held by more entries than this gives no votes
  uint32_t flips = 0;             // 0: the value only; 1: one weak bit flipped; 2: also pairs of them
  uint32_t weak_bits = 8;         // at most this many weak positions of a frame are flipped
  uint32_t step = 4;              // every step-th frame position is indexed when loud
  uint32_t max_candidates = 200;  // candidates of a query that the comparison measures
};

// One entry as the table stands for it. Trivial, so that room for millions of them is taken
// without writing it first.
struct IndexEntry {
  uint32_t value;
  uint32_t slot;
  uint32_t frame;
  auto operator<=>(const IndexEntry&) const = default;
};
static_assert(sizeof(IndexEntry) == 12 && std::is_trivial_v<IndexEntry>);

// Leaves elements made by resize() unwritten: the entries are filled in parallel afterwards, so
// the first touch of their pages is spread over the pool too. Large tables take huge pages, so
// that first touch costs one page fault per 2 MiB.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* memory = platform::allocate_table_memory(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, std::size_t) noexcept { platform::free_table_memory(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

struct Candidate {
  uint64_t slot = 0;
  int64_t offset = 0;  // frame of the indexed fingerprint minus frame of the query
  uint32_t votes = 0;
  bool operator==(const Candidate&) const = default;
};

// What an index over given fingerprints will hold, counted from frame counts alone (every
// indexed position taken as loud, so it is an upper bound).
struct IndexMemoryEstimate {
  uint64_t fingerprint_bytes = 0;  // frames, loud words and weak lists
  uint64_t entry_bytes = 0;        // the table, its bucket directory and each slot's first position
  uint64_t filter_bytes = 0;       // the filter of the values the table holds
  uint64_t total() const { return fingerprint_bytes + entry_bytes + filter_bytes; }
};

IndexMemoryEstimate estimate_index_memory(uint64_t fingerprints, uint64_t frames, std::size_t weak_per_frame,
                                          uint32_t step);

class FingerprintIndex {
 public:
  explicit FingerprintIndex(IndexSettings settings) : settings_(settings) {}
  FingerprintIndex(const FingerprintIndex&) = delete;
  FingerprintIndex& operator=(const FingerprintIndex&) = delete;

  // Entries that `fingerprint` adds: its loud frames at positions 0, step, 2·step, ...
  static std::size_t entry_count(const FingerprintView& fingerprint, uint32_t step);

  // fingerprints[i] with ids[i] take the next slots, in order. Each fingerprint must stay valid
  // while the index lives: the table is made from them when it is built. An add after the table
  // was built drops it, so the next lookup builds it again from every fingerprint.
  void add(std::span<const FingerprintView> fingerprints, std::span<const uint64_t> ids);
  void add(FingerprintView fingerprint, uint64_t id) { add({&fingerprint, 1}, {&id, 1}); }

  // Builds the table now unless it is built; lookups do so by themselves.
  void build() const;

  const IndexSettings& settings() const { return settings_; }
  std::size_t size() const { return fingerprints_.size(); }
  const FingerprintView& fingerprint(std::size_t slot) const { return fingerprints_[slot]; }
  uint64_t id(std::size_t slot) const { return ids_[slot]; }

  // The built table as entries, in table order (a copy, for tests); its bucket directory: the
  // entries of bucket b (value >> shift) are directory[b] .. directory[b + 1] - 1.
  std::vector<IndexEntry> entries() const;
  std::span<const uint64_t> directory() const;
  uint32_t shift() const;

  // Reused between lookups of one thread so that the buffers are not allocated per query.
  struct Probe {
    uint32_t value;
    uint32_t frame;
  };
  struct Scratch {
    std::vector<Probe> probes;
    std::vector<uint64_t> votes;
    FrameBuffer query;
  };
  std::vector<Candidate> find_candidates(const FingerprintView& query, uint32_t min_votes,
                                         Scratch& scratch) const;

 private:
  void build_locked() const;
  // Entry `at` as (low bits << position_bits_) | position.
  uint64_t packed(std::size_t at) const;
  std::size_t slot_of(uint64_t position) const;
  // Entry `at` without its value; `slot_hint` is tried first and left at the entry's slot.
  IndexEntry entry(std::size_t at, std::size_t& slot_hint) const {
    const uint64_t p = packed(at) & ((uint64_t{1} << position_bits_) - 1);
    if (p < first_position_[slot_hint] || p >= first_position_[slot_hint + 1]) slot_hint = slot_of(p);
    const uint64_t frame = (p - first_position_[slot_hint]) * std::max<uint32_t>(settings_.step, 1);
    return {0, static_cast<uint32_t>(slot_hint), static_cast<uint32_t>(frame)};
  }

  IndexSettings settings_;
  std::vector<FingerprintView> fingerprints_;
  std::vector<uint64_t> ids_;
  // Slot s owns the positions first_position_[s] .. first_position_[s + 1] - 1: one per step-th
  // frame below its loud-bit count, loud or not, so frame = (position - first) · step.
  std::vector<uint64_t> first_position_{0};
  mutable std::mutex mutex_;
  mutable std::atomic<bool> built_{false};
  // The table, bucket by bucket, each bucket sorted by (low bits, position), which is the order
  // (value, slot, frame): entry i holds the entry_bits_ bits from bit i · entry_bits_ of `words_`.
  mutable std::vector<uint64_t, TableAllocator<uint64_t>> words_;
  mutable std::vector<uint64_t, TableAllocator<uint64_t>> directory_;
  // Bit filter_hash(v) is set for every value v in the table (and for some that are not).
  mutable std::vector<uint64_t, TableAllocator<uint64_t>> filter_;
  mutable uint32_t filter_shift_ = 32;
  mutable std::size_t entry_count_ = 0;
  mutable uint32_t shift_ = 16;
  mutable uint32_t position_bits_ = 1;
  mutable uint32_t entry_bits_ = 17;
};

// One Candidate per slot that reached `min_votes`: its offset with the most votes (on a tie the
// offset nearest 0, then the lower), sorted by votes, highest first, then by slot. A query that
// is itself indexed finds its own slot too.
std::vector<Candidate> find_candidates(const FingerprintIndex& index, const FingerprintView& query,
                                       uint32_t min_votes);

}  // namespace velmara::fingerprint

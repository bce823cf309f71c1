// The fingerprint index: which frames it holds, the bucket directory, the hit limit, probing
// with weak bits flipped, and the choice among offsets of equal votes.
#include "fingerprint/index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fingerprint/index_test_fingerprints.h"

namespace velmara::fingerprint {
namespace {

using testing::synthetic_fingerprint;

TEST(FingerprintIndex, EmptyIndexHas256BucketsAndFindsNothing) {
  FingerprintIndex index({});
  index.build();
  EXPECT_EQ(index.shift(), 24u);
  ASSERT_EQ(index.directory().size(), 257u);
  EXPECT_TRUE(
      std::all_of(index.directory().begin(), index.directory().end(), [](uint64_t d) { return d == 0; }));
  const Fingerprint query = synthetic_fingerprint(100, 1);
  EXPECT_TRUE(find_candidates(index, query.view(), 1).empty());
}

TEST(FingerprintIndex, HoldsEveryFourthLoudFrameInSortedBuckets) {
  struct Case {
    std::size_t fingerprints;
    std::size_t frames;
    uint32_t directory_bits;
  };
  // Entries: fingerprints × frames / 4; h = floor(log2(entries / 4)) within 8..26.
  for (const Case c : {Case{1, 400, 8}, Case{4, 8200, 11}, Case{10, 16384, 13}}) {
    SCOPED_TRACE(c.frames);
    std::vector<Fingerprint> fps;
    for (std::size_t s = 0; s < c.fingerprints; ++s) {
      fps.push_back(synthetic_fingerprint(c.frames, s + 1));
      testing::set_quiet(fps.back(), 8);  // an indexed position that is quiet
      testing::set_quiet(fps.back(), 9);  // a position that is never indexed
    }
    FingerprintIndex index({});
    std::size_t expected = 0;
    for (const auto& fp : fps) expected += FingerprintIndex::entry_count(fp.view(), 4);
    EXPECT_EQ(expected, c.fingerprints * (c.frames / 4 - 1));
    for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), 100 + s);
    const auto entries = index.entries();
    ASSERT_EQ(entries.size(), expected);
    EXPECT_EQ(index.shift(), 32 - c.directory_bits);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    for (const IndexEntry& e : entries) {
      ASSERT_EQ(e.frame % 4, 0u);
      ASSERT_NE(e.frame, 8u);
      ASSERT_EQ(e.value, fps[e.slot].frames[e.frame]);
    }
    const auto dir = index.directory();
    ASSERT_EQ(dir.size(), (std::size_t{1} << c.directory_bits) + 1);
    EXPECT_EQ(dir.front(), 0u);
    EXPECT_EQ(dir.back(), entries.size());
    EXPECT_TRUE(std::is_sorted(dir.begin(), dir.end()));
    for (std::size_t b = 0; b + 1 < dir.size(); ++b)
      for (uint64_t at = dir[b]; at < dir[b + 1]; ++at) ASSERT_EQ(entries[at].value >> index.shift(), b);
    EXPECT_EQ(index.id(c.fingerprints - 1), 100 + c.fingerprints - 1);
  }
}

TEST(FingerprintIndex, AddAfterBuildRebuildsWithTheNewEntries) {
  const Fingerprint a = synthetic_fingerprint(400, 1);
  const Fingerprint b = synthetic_fingerprint(400, 2);
  FingerprintIndex index({});
  index.add(a.view(), 0);
  EXPECT_EQ(find_candidates(index, b.view(), 2).size(), 0u);
  index.add(b.view(), 1);
  const auto found = find_candidates(index, b.view(), 2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Candidate{1, 0, 100}));
  EXPECT_EQ(index.entries().size(), 200u);
}

TEST(FingerprintIndex, ValuesHeldByMoreThanMaxHitsEntriesGiveNoVotes) {
  for (const std::size_t holders : {std::size_t{2000}, std::size_t{2001}}) {
    SCOPED_TRACE(holders);
    std::vector<Fingerprint> fps(holders);
    FingerprintIndex index({});
    for (std::size_t s = 0; s < holders; ++s) {
      fps[s].frames = {0xABCD1234u};
      fps[s].push_loud(true);
      index.add(fps[s].view(), s);
    }
    const auto found = find_candidates(index, fps[0].view(), 1);
    EXPECT_EQ(found.size(), holders == 2000 ? 2000u : 0u);
  }
}

TEST(FingerprintIndex, ProbesFlipTheFirstWeakBitsOnly) {
  struct Case {
    uint32_t flips;
    uint32_t weak_bits;
    std::size_t first_flipped;  // weak position of the first flipped bit in every frame
    std::size_t flipped;
    bool found;
  };
  const Case cases[] = {
      {0, 8, 0, 0, true}, {0, 8, 0, 1, false},  // no flips: exact values only
      {1, 8, 0, 1, true}, {1, 8, 0, 2, false},  // one flip
      {2, 8, 0, 2, true}, {2, 8, 6, 2, true},  {2, 8, 0, 3, false},
      {2, 3, 2, 1, true}, {2, 3, 3, 1, false},  // only the first weak_bits positions flip
  };
  const Fingerprint original = synthetic_fingerprint(400, 7, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flips " << c.flips << " weak_bits " << c.weak_bits << " first "
                                      << c.first_flipped << " count " << c.flipped);
    FingerprintIndex index({.flips = c.flips, .weak_bits = c.weak_bits});
    index.add(original.view(), 0);
    const Fingerprint query = testing::flip_weak_bits(original, c.first_flipped, c.flipped);
    const auto found = find_candidates(index, query.view(), 2);
    if (!c.found) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, 0);
    EXPECT_EQ(found[0].votes, 100u);
  }
}

TEST(FingerprintIndex, EqualVotesKeepTheOffsetNearestZeroThenTheLower) {
  // The indexed fingerprint holds one passage twice (at 40 and 120); a query holding it once
  // votes equally for two offsets.
  Fingerprint indexed = synthetic_fingerprint(200, 3);
  const Fingerprint passage = synthetic_fingerprint(40, 4);
  std::copy(passage.frames.begin(), passage.frames.end(), indexed.frames.begin() + 40);
  std::copy(passage.frames.begin(), passage.frames.end(), indexed.frames.begin() + 120);
  struct Case {
    std::size_t at;  // where the query holds the passage
    int64_t offset;
  };
  for (const Case c : {Case{80, -40}, Case{90, 30}, Case{70, -30}, Case{100, 20}}) {
    SCOPED_TRACE(c.at);
    Fingerprint query = synthetic_fingerprint(200, 5);
    std::copy(passage.frames.begin(), passage.frames.end(),
              query.frames.begin() + static_cast<std::ptrdiff_t>(c.at));
    FingerprintIndex index({});
    index.add(indexed.view(), 0);
    const auto found = find_candidates(index, query.view(), 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, c.offset);
    EXPECT_EQ(found[0].votes, 10u);
  }
}

TEST(FingerprintIndex, CandidatesComeByVotesThenSlot) {
  const Fingerprint query = synthetic_fingerprint(400, 9);
  // Slot 0 shares 40 frames, slots 1 and 2 share 80, slot 3 nothing.
  std::vector<Fingerprint> fps = {synthetic_fingerprint(400, 10), synthetic_fingerprint(400, 11),
                                  synthetic_fingerprint(400, 12), synthetic_fingerprint(400, 13)};
  std::copy_n(query.frames.begin(), 40, fps[0].frames.begin());
  std::copy_n(query.frames.begin() + 100, 80, fps[1].frames.begin() + 200);
  std::copy_n(query.frames.begin() + 100, 80, fps[2].frames.begin() + 100);
  FingerprintIndex index({});
  for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), s);
  const auto found = find_candidates(index, query.view(), 2);
  const std::vector<Candidate> expected = {{1, 100, 20}, {2, 0, 20}, {0, 0, 10}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(find_candidates(index, query.view(), 11).size(), 2u);
}

TEST(FingerprintIndex, MemoryEstimateCountsFramesWeakListsAndEntries) {
  const auto none = estimate_index_memory(0, 0, 8, 4);
  EXPECT_EQ(none.fingerprint_bytes, 0u);
  EXPECT_EQ(none.entry_bytes, 257u * 8);
  // 1000 fingerprints of 861 frames with 3 weak bits (2 bytes a frame).
  const auto some = estimate_index_memory(1000, 861000, 3, 4);
  EXPECT_EQ(some.fingerprint_bytes, 861000u * 6 + (861000 / 64 + 1000) * 8 + 1000 * sizeof(FingerprintView));
  EXPECT_EQ(some.entry_bytes, (861000u / 4 + 1000) * 12 + ((1u << 15) + 1) * 8);
}

}  // namespace
}  // namespace velmara::fingerprint

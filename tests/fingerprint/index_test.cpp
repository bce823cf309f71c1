// The fingerprint index: which frames it holds, the bucket directory, the hit limit, probing
// with weak bits flipped, and the choice among offsets of equal votes.
#include "fingerprint/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <numeric>

#include "fingerprint/index_test_fingerprints.h"

namespace velmara::fingerprint {
namespace {

using testing::synthetic_fingerprint;

TEST(FingerprintIndex, EmptyIndexHas65536BucketsAndFindsNothing) {
  FingerprintIndex index({});
  // Building with nothing added must work too. The bucket count has a floor of 2^16, so the shift
  // is 32 - 16 = 16, and the directory has one more position than buckets to close the last one.
  index.build();
  EXPECT_EQ(index.shift(), 16u);
  ASSERT_EQ(index.directory().size(), 65537u);
  EXPECT_TRUE(
      std::all_of(index.directory().begin(), index.directory().end(), [](uint64_t d) { return d == 0; }));
  // Each probe lands in a bucket whose start and end are both 0, so the search reads no entry.
  const Fingerprint query = synthetic_fingerprint(100, 1);
  EXPECT_TRUE(find_candidates(index, query.view(), 1).empty());
}

TEST(FingerprintIndex, HoldsEveryFourthLoudFrameInSortedBuckets) {
  // The first three cases stay at the floor: 10 × 16384 / 4 is 40,960 entries, a quarter of that
  // is 10,240, and log2 gives 13, raised to 16. The last has about 524,300 entries, a quarter is
  // just over 2^17, so it is the one that grows the directory.
  struct Case {
    std::size_t fingerprints;
    std::size_t frames;
    uint32_t directory_bits;
  };
  // Entries: fingerprints × frames / 4; h = floor(log2(entries / 4)) within 16..26.
  for (const Case c :
       {Case{1, 400, 16}, Case{4, 8200, 16}, Case{10, 16384, 16}, Case{1, (1 << 21) + 64, 17}}) {
    SCOPED_TRACE(c.frames);
    std::vector<Fingerprint> fps;
    for (std::size_t s = 0; s < c.fingerprints; ++s) {
      fps.push_back(synthetic_fingerprint(c.frames, s + 1));
      // Quieting frame 8 costs one entry and quieting frame 9 costs none, so each fingerprint
      // yields frames / 4 - 1 entries: 99 for 400 frames.
      testing::set_quiet(fps.back(), 8);  // an indexed position that is quiet
      testing::set_quiet(fps.back(), 9);  // a position that is never indexed
    }
    FingerprintIndex index({});
    std::size_t expected = 0;
    for (const auto& fp : fps) expected += FingerprintIndex::entry_count(fp.view(), 4);
    EXPECT_EQ(expected, c.fingerprints * (c.frames / 4 - 1));
    // Ids start at 100 so that they differ from the slots 0, 1, 2 and so on; entries carry the
    // slot, and `id()` maps it back.
    for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), 100 + s);
    // Reading the entries needs no explicit `build()` after `add()`.
    const auto entries = index.entries();
    ASSERT_EQ(entries.size(), expected);
    EXPECT_EQ(index.shift(), 32 - c.directory_bits);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    for (const IndexEntry& e : entries) {
      ASSERT_EQ(e.frame % 4, 0u);
      ASSERT_NE(e.frame, 8u);
      // The slot and frame of an entry must lead back to the very value it was filed under.
      ASSERT_EQ(e.value, fps[e.slot].frames[e.frame]);
    }
    const auto dir = index.directory();
    ASSERT_EQ(dir.size(), (std::size_t{1} << c.directory_bits) + 1);
    EXPECT_EQ(dir.front(), 0u);
    EXPECT_EQ(dir.back(), entries.size());
    EXPECT_TRUE(std::is_sorted(dir.begin(), dir.end()));
    // Bucket b owns the entries from dir[b] up to but not including dir[b + 1], and its number is
    // the top bits of their values. With a shift of 16, the value 0x1234ABCD belongs in bucket
    // 0x1234.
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
  // This search already needs a finished table, so the `add` that follows has to make it stale.
  EXPECT_EQ(find_candidates(index, b.view(), 2).size(), 0u);
  index.add(b.view(), 1);
  const auto found = find_candidates(index, b.view(), 2);
  ASSERT_EQ(found.size(), 1u);
  // Slot 1, offset 0, and one vote for each indexed frame: 400 / 4 = 100.
  EXPECT_EQ(found[0], (Candidate{1, 0, 100}));
  // The rebuilt table holds 100 entries from each fingerprint; the first one's are neither lost
  // nor doubled.
  EXPECT_EQ(index.entries().size(), 200u);
}

TEST(FingerprintIndex, ValuesHeldByMoreThanMaxHitsEntriesGiveNoVotes) {
  // The default limit is inclusive: 2000 holders of one value still vote, while one more silences
  // the value for all of them instead of keeping the first 2000.
  for (const std::size_t holders : {std::size_t{2000}, std::size_t{2001}}) {
    SCOPED_TRACE(holders);
    // Sized up front, so the fingerprints whose views go to the index are not moved by a growing
    // vector.
    std::vector<Fingerprint> fps(holders);
    FingerprintIndex index({});
    for (std::size_t s = 0; s < holders; ++s) {
      // A single frame at position 0 is on the indexing step, so each fingerprint contributes
      // exactly one entry, and one vote is enough to be found.
      fps[s].frames = {0xABCD1234u};
      fps[s].push_loud(true);
      index.add(fps[s].view(), s);
    }
    const auto found = find_candidates(index, fps[0].view(), 1);
    EXPECT_EQ(found.size(), holders == 2000 ? 2000u : 0u);
  }
}

TEST(FingerprintIndex, ProbesFlipTheFirstWeakBitsOnly) {
  // A case is found when the probes can undo each flipped bit: there must be no more flipped bits
  // than `flips`, and their positions in the weak list must lie below `weak_bits`. With 2 flips
  // and 3 weak bits, position 2 is reached and position 3 is not.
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
    // The query is altered and the index keeps the original values, so a probe has to flip the
    // same bits back to hit.
    const Fingerprint query = testing::flip_weak_bits(original, c.first_flipped, c.flipped);
    const auto found = find_candidates(index, query.view(), 2);
    if (!c.found) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, 0);
    // One hundred of the 400 frames are indexed and each is hit once at offset 0, so the extra
    // probe values add no votes there.
    EXPECT_EQ(found[0].votes, 100u);
  }
}

TEST(FingerprintIndex, EqualVotesKeepTheOffsetNearestZeroThenTheLower) {
  // The indexed fingerprint holds one passage twice (at 40 and 120); a query holding it once
  // votes equally for two offsets.
  Fingerprint indexed = synthetic_fingerprint(200, 3);
  // Both copies start at multiples of 4, so the same 10 of the 40 passage frames are indexed in
  // each, which is what makes the votes equal.
  const Fingerprint passage = synthetic_fingerprint(40, 4);
  std::copy(passage.frames.begin(), passage.frames.end(), indexed.frames.begin() + 40);
  std::copy(passage.frames.begin(), passage.frames.end(), indexed.frames.begin() + 120);
  struct Case {
    std::size_t at;  // where the query holds the passage
    int64_t offset;
  };
  // An offset is the indexed frame minus the query frame. At 80 the choices are 40 - 80 = -40 and
  // 120 - 80 = 40, a tie in distance that the lower wins. At 90 they are -50 and 30, so 30 wins by
  // being nearer zero, although it is the higher one.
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
  // Forty shared frames give 10 votes at offset 0, since one frame in four is indexed.
  std::copy_n(query.frames.begin(), 40, fps[0].frames.begin());
  // The passage sits at 100 in the query and 200 here, so the offset is 100 with 80 / 4 = 20
  // votes.
  std::copy_n(query.frames.begin() + 100, 80, fps[1].frames.begin() + 200);
  std::copy_n(query.frames.begin() + 100, 80, fps[2].frames.begin() + 100);
  FingerprintIndex index({});
  for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), s);
  const auto found = find_candidates(index, query.view(), 2);
  // Slots 1 and 2 tie at 20 votes and come in slot order, even though slot 2 has the offset nearer
  // zero; offsets decide just within one slot.
  const std::vector<Candidate> expected = {{1, 100, 20}, {2, 0, 20}, {0, 0, 10}};
  EXPECT_EQ(found, expected);
  // A minimum of 11 drops slot 0 with its 10 votes and keeps the two with 20.
  EXPECT_EQ(find_candidates(index, query.view(), 11).size(), 2u);
}

// What find_candidates returns, given the hits (slot, frame) of each probe value.
template <class HitsOf>
std::vector<Candidate> expected_candidates(const IndexSettings& settings, const Fingerprint& query,
                                           uint32_t min_votes, HitsOf&& hits_of) {
  // Two parallel lists: entry p of each gives a value to look up and the query frame it came from.
  // Quiet query frames add nothing.
  std::vector<uint32_t> probe_values;
  std::vector<int64_t> probe_frames;
  for (std::size_t i = 0; i < query.frames.size(); ++i) {
    if (!query.view().loud(i)) continue;
    std::vector<uint32_t> values = {query.frames[i]};
    const auto weak = weak_bits_of_frame(query.view(), i);
    // Flipping needs `flips` above 0 and a weak list on the frame, and reaches no further than the
    // shorter of the query's list and `weak_bits`.
    const std::size_t k =
        settings.flips == 0 || !weak ? 0 : std::min<std::size_t>(query.weak_per_frame, settings.weak_bits);
    // Adds each single flip and, from two flips up, each pair once because b starts after a. With
    // k = 3 that is 1 + 3 + 3 = 7 values a frame, with k = 8 it is 1 + 8 + 28 = 37.
    for (std::size_t a = 0; a < k; ++a) {
      values.push_back(query.frames[i] ^ (1u << weak->indices[a]));
      for (std::size_t b = a + 1; settings.flips >= 2 && b < k; ++b)
        values.push_back(query.frames[i] ^ (1u << weak->indices[a]) ^ (1u << weak->indices[b]));
    }
    for (const uint32_t v : values) {
      probe_values.push_back(v);
      probe_frames.push_back(static_cast<int64_t>(i));
    }
  }
  // Votes are counted per slot and offset, so hits add up just where they agree on the alignment.
  std::map<std::pair<uint64_t, int64_t>, uint32_t> votes;
  for (std::size_t p = 0; p < probe_values.size(); ++p) {
    const std::vector<std::pair<uint64_t, int64_t>> hits = hits_of(probe_values[p]);
    // A value with too many hits is skipped whole, before any of them votes.
    if (hits.size() > settings.max_hits) continue;
    for (const auto& [slot, frame] : hits) ++votes[{slot, frame - probe_frames[p]}];
  }
  // One candidate is kept per slot: more votes first, then the smaller distance from zero, then
  // the lower offset. Offsets below `min_votes` are left out before the choice, and the map leaves
  // the survivors in slot order.
  std::map<uint64_t, Candidate> best;
  for (const auto& [key, count] : votes) {
    if (count < min_votes) continue;
    const Candidate c{key.first, key.second, count};
    auto [at, fresh] = best.emplace(key.first, c);
    const Candidate& kept = at->second;
    const bool better = c.votes != kept.votes ? c.votes > kept.votes
                        : std::abs(c.offset) != std::abs(kept.offset)
                            ? std::abs(c.offset) < std::abs(kept.offset)
                            : c.offset < kept.offset;
    if (!fresh && better) at->second = c;
  }
  std::vector<Candidate> result;
  for (const auto& entry : best) result.push_back(entry.second);
  // The stable sort keeps the slot order from the map among candidates with equal votes.
  std::stable_sort(result.begin(), result.end(),
                   [](const Candidate& a, const Candidate& b) { return a.votes > b.votes; });
  return result;
}

// What find_candidates returns, by a scan of every fingerprint instead of the table.
std::vector<Candidate> scanned_candidates(const std::vector<Fingerprint>& indexed,
                                          const IndexSettings& settings, const Fingerprint& query,
                                          uint32_t min_votes) {
  return expected_candidates(settings, query, min_votes, [&](uint32_t value) {
    std::vector<std::pair<uint64_t, int64_t>> hits;
    // Walks the same positions the index takes, every `step` frames from 0, and stops at the
    // shorter of the frames and the loud bits, because a frame past the loud bits counts as quiet.
    for (std::size_t s = 0; s < indexed.size(); ++s)
      for (std::size_t k = 0; k < std::min(indexed[s].frames.size(), indexed[s].loud_bits);
           k += settings.step)
        if (indexed[s].view().loud(k) && indexed[s].frames[k] == value)
          hits.emplace_back(s, static_cast<int64_t>(k));
    return hits;
  });
}

TEST(FingerprintIndex, FindsWhatAScanOfEveryFingerprintFinds) {
  // Values at bucket edges and values that share their low 16 bits with values of other
  // buckets, spread over fingerprints of many lengths (none, a tail past the loud bits, quiet
  // frames), each passage held by several fingerprints at several offsets.
  const uint32_t shared[] = {0x00000000u, 0x0000FFFFu, 0x00010000u, 0x0001FFFFu, 0x7FFFFFFFu,
                             0x80000000u, 0xFFFFFFFFu, 0x1234ABCDu, 0x1235ABCDu, 0x9234ABCDu};
  Fingerprint passage = synthetic_fingerprint(40, 50, 8);
  // The chosen values go to frames 0, 3, 6 ... 27 of the 40, so steps of 4, 1 and 3 meet different
  // selections of them.
  for (std::size_t i = 0; i < std::size(shared); ++i) passage.frames[3 * i] = shared[i];
  std::vector<Fingerprint> fps;
  const std::size_t lengths[] = {0, 1, 5, 40, 63, 64, 65, 130, 200, 333};
  for (std::size_t s = 0; s < std::size(lengths); ++s) {
    Fingerprint fp = synthetic_fingerprint(lengths[s], 60 + s, 8);
    // Copies start at s % 7 and repeat every 97 frames while they fit. Fingerprint 9, with 333
    // frames, holds four, at 2, 99, 196 and 293; those shorter than 40 hold none.
    for (std::size_t at = s % 7; at + passage.frames.size() <= fp.frames.size(); at += 97)
      std::copy(passage.frames.begin(), passage.frames.end(),
                fp.frames.begin() + static_cast<std::ptrdiff_t>(at));
    // Frame 12 is a multiple of 1, 3 and 4, so at each step tested below it would be indexed if it
    // were not quiet.
    if (fp.frames.size() > 20) testing::set_quiet(fp, 12);
    fps.push_back(std::move(fp));
  }
  // Lowers the count but leaves the loud words as they are, so the index must go by `loud_bits`
  // and not by bits still set behind it.
  fps[8].loud_bits = 150;  // frames 150 ... 199 have no loud bits
  // Six fingerprints of one frame each hold 0xC0FFEE00; with max_hits 6 it votes, with 5 not.
  for (std::size_t s = 0; s < 6; ++s) {
    Fingerprint one = synthetic_fingerprint(1, 80 + s, 8);
    one.frames[0] = 0xC0FFEE00u;
    fps.push_back(std::move(one));
  }
  // Each indexed fingerprint is also a query, including the empty one and the one with missing
  // loud bits. The flipped queries follow: one weak bit, two weak bits, and the third weak bit,
  // the last that `weak_bits` 3 can reach.
  std::vector<Fingerprint> queries = fps;
  queries.push_back(passage);
  queries.push_back(testing::flip_weak_bits(passage, 0, 1));
  queries.push_back(testing::flip_weak_bits(passage, 1, 2));
  queries.push_back(testing::flip_weak_bits(fps[9], 2, 1));

  const IndexSettings cases[] = {
      {.max_hits = 6, .flips = 0, .step = 4},
      {.max_hits = 5, .flips = 2, .weak_bits = 3, .step = 4},
      {.max_hits = 6, .flips = 1, .weak_bits = 8, .step = 1},
      {.max_hits = 40, .flips = 2, .weak_bits = 8, .step = 3},
  };
  for (const IndexSettings& settings : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << settings.step << " flips " << settings.flips
                                      << " max_hits " << settings.max_hits);
    FingerprintIndex index(settings);
    for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), s);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      SCOPED_TRACE(q);
      // A minimum of 1 lets chance hits through and so compares the tie rules as well; 2 checks
      // the threshold.
      for (const uint32_t min_votes : {1u, 2u})
        ASSERT_EQ(find_candidates(index, queries[q].view(), min_votes),
                  scanned_candidates(fps, settings, queries[q], min_votes));
    }
  }
}

TEST(FingerprintIndex, PackedTableAnswersWhatAPlainSortedTableAnswers) {
  // A seeded library of 640 fingerprints of 0 ... 2,399 frames, about half their values drawn
  // from a pool of 4,000 (so values repeat, some beyond max_hits), against the plain layout: every
  // entry as 12 bytes (value, slot, frame) in one sorted array. The steps give tables of 2^16
  // and 2^17 buckets and entries of 34 and 35 bits, which straddle words at every offset.
  testing::Lcg random(2024);
  std::vector<uint32_t> pool(4000);
  for (uint32_t& v : pool) v = random.next();
  // The lowest and highest values make sure the first and last buckets are in use, where a
  // directory error at either end would show.
  pool[0] = 0;
  pool[1] = 0xFFFFFFFFu;
  std::vector<Fingerprint> fps;
  for (std::size_t s = 0; s < 640; ++s) {
    Fingerprint fp = synthetic_fingerprint(random.next() % 2400, 9000 + s, 8);
    // About half the values are replaced from the pool. One such draw in eight is confined to the
    // first 40 pool values, which therefore pile up far more entries than the rest and can pass
    // the hit limits.
    for (uint32_t& v : fp.frames)
      if (random.next() % 2 == 0) v = pool[random.next() % (random.next() % 8 == 0 ? 40 : pool.size())];
    // Quiet frames are 1 to 50 apart and start at frame 0, so the first position of a non-empty
    // fingerprint is never an entry.
    for (std::size_t i = 0; i < fp.frames.size(); i += 1 + random.next() % 50) testing::set_quiet(fp, i);
    fps.push_back(std::move(fp));
  }
  std::vector<Fingerprint> queries;
  for (std::size_t q = 0; q < 9; ++q) {
    const Fingerprint& source = fps[random.next() % fps.size()];
    // One query in three is an exact copy; the other two flip the weakest bit (q % 3 = 1) or the
    // second weakest (q % 3 = 2).
    queries.push_back(q % 3 == 0 ? source : testing::flip_weak_bits(source, q % 3 - 1, 1));
  }

  const IndexSettings cases[] = {
      {.max_hits = 2000, .flips = 0, .step = 4},
      {.max_hits = 300, .flips = 2, .weak_bits = 3, .step = 1},
      {.max_hits = 60, .flips = 1, .weak_bits = 8, .step = 3},
  };
  for (const IndexSettings& settings : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << settings.step << " flips " << settings.flips);
    std::vector<IndexEntry> plain;
    for (std::size_t s = 0; s < fps.size(); ++s)
      for (std::size_t k = 0; k < fps[s].frames.size(); k += settings.step)
        if (fps[s].view().loud(k))
          plain.push_back({fps[s].frames[k], static_cast<uint32_t>(s), static_cast<uint32_t>(k)});
    // The same order as the index: by value, then slot, then frame. Without it neither the
    // comparison with `entries()` nor the range search below would hold.
    std::sort(plain.begin(), plain.end());
    FingerprintIndex index(settings);
    for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s].view(), s);
    ASSERT_EQ(index.entries(), plain);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      SCOPED_TRACE(q);
      const auto in_plain = [&](uint32_t value) {
        // `equal_range` compares entry with value and value with entry, so the lambda looks at the
        // type of its first argument to know which side is the entry.
        const auto [from, to] =
            std::equal_range(plain.begin(), plain.end(), value, [](const auto& a, const auto& b) {
              if constexpr (std::is_same_v<std::decay_t<decltype(a)>, IndexEntry>)
                return a.value < b;
              else
                return a < b.value;
            });
        std::vector<std::pair<uint64_t, int64_t>> hits;
        for (auto e = from; e != to; ++e) hits.emplace_back(e->slot, static_cast<int64_t>(e->frame));
        return hits;
      };
      // The expected side shares the voting rules of the scan test and differs just in where the
      // hits come from, so a mismatch here points to the packed lookup.
      for (const uint32_t min_votes : {1u, 2u})
        ASSERT_EQ(find_candidates(index, queries[q].view(), min_votes),
                  expected_candidates(settings, queries[q], min_votes, in_plain));
    }
  }
}

TEST(FingerprintIndex, EntriesPastFourBillionPositionsKeepTheirSlotAndFrame) {
  // 4097 slots that each look at one fingerprint of 2^20 frames whose last frame alone is loud;
  // with step 1 they hold 2^32 + 2^20 positions, so the last slot's lie past 2^32.
  constexpr std::size_t kFrames = std::size_t{1} << 20;
  constexpr std::size_t kSlots = 4097;
  // The 4097 views share this one array, so the test needs 4 MiB of frames instead of about 16
  // GiB.
  std::vector<uint32_t> frames(kFrames, 0);
  frames.back() = 0x5EEDu;
  std::vector<uint64_t> loud(kFrames / 64, 0);
  // Frame 2^20 - 1 is bit 63 of the last of 16,384 words.
  loud.back() = uint64_t{1} << 63;
  const FingerprintView view{frames, loud, kFrames, {}, 0};
  const std::vector<FingerprintView> views(kSlots, view);
  std::vector<uint64_t> ids(kSlots);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  // Every entry holds the same value, so the limit has to be raised to the number of slots; under
  // the default of 2000 the value would give no votes.
  FingerprintIndex index({.max_hits = kSlots, .step = 1});
  index.add(views, ids);

  const auto entries = index.entries();
  ASSERT_EQ(entries.size(), kSlots);
  // Slot 4096 has its entry at position 2^32 + 2^20 - 1. Cut to 32 bits that would be 2^20 - 1,
  // the position of slot 0, so a lost high bit shows as a wrong slot.
  for (std::size_t s = 0; s < kSlots; ++s)
    ASSERT_EQ(entries[s],
              (IndexEntry{0x5EEDu, static_cast<uint32_t>(s), static_cast<uint32_t>(kFrames - 1)}));
  Fingerprint query;
  query.frames = {0x5EEDu};
  query.push_loud(true);
  const auto found = find_candidates(index, query.view(), 1);
  ASSERT_EQ(found.size(), kSlots);
  // The query's one frame is at 0, so the offset equals the indexed frame, and with one vote each
  // the candidates end with the highest slot.
  EXPECT_EQ(found.back(), (Candidate{kSlots - 1, static_cast<int64_t>(kFrames - 1), 1}));
}

TEST(FingerprintIndex, MemoryEstimateCountsFramesWeakListsAndEntries) {
  const auto none = estimate_index_memory(0, 0, 8, 4);
  EXPECT_EQ(none.fingerprint_bytes, 0u);
  // Even an empty index pays for its directory of 2^16 + 1 positions and one closing first
  // position, 8 bytes each: 524,304 bytes.
  EXPECT_EQ(none.entry_bytes, (65536u + 1) * 8 + 8);
  // 1000 fingerprints of 861 frames with 3 weak bits (2 bytes a frame).
  const auto some = estimate_index_memory(1000, 861000, 3, 4);
  // Six bytes a frame are 4 of value and 2 of weak bits. The loud words allow one more per
  // fingerprint, because each may end in a partly filled word: 13,453 + 1000 words here.
  EXPECT_EQ(some.fingerprint_bytes, 861000u * 6 + (861000 / 64 + 1000) * 8 + 1000 * sizeof(FingerprintView));
  // 34 bits an entry (16 below the bucket's, 18 of position) in whole words, 2^16 + 1 directory
  // positions, a first position per fingerprint and one more.
  EXPECT_EQ(some.entry_bytes, ((861000u / 4 + 1000) * 34 + 63) / 64 * 8 + ((1u << 16) + 1) * 8 + 1001 * 8);
}

}  // namespace
}  // namespace velmara::fingerprint

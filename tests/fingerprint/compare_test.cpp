// Fingerprint comparison: the bit error rate and covers against a frame-by-frame count, the
// match rules (Similar, Clip, the limits, the hash gate, sound facing silence), clips found in
// real fingerprints of generated audio, cancel and progress, and the same matches on one thread
// as on eight.
#include "fingerprint/compare.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <mutex>

#include "fingerprint/index_test_fingerprints.h"
#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

using testing::slice;
using testing::synthetic_fingerprint;

// Checks how two fingerprints are measured against one another at a frame offset, and which pairs
// an indexed comparison reports. Many tests build fingerprints with known differences, so that the
// rate of differing bits and the covered shares follow by arithmetic; others fingerprint generated
// audio. compare_all puts the list in a FingerprintIndex and runs compare_fingerprints with
// options from limits(). A pair is reported from both sides, so counts come in twos, and a clip
// names the inner file first in either report.
CompareOptions limits(double ber_limit, bool subset = false) {
  CompareOptions options;
  options.ber_limit = ber_limit;
  options.subset = subset;
  return options;
}

// The id of a fingerprint is its place in fps, so first and second in a match are list positions.
// One pointer may be listed twice to stand for two identical files.
std::vector<AudioMatch> compare_all(const std::vector<const Fingerprint*>& fps, const CompareOptions& options,
                                    IndexSettings settings = {}) {
  FingerprintIndex index(settings);
  for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s]->view(), s);
  return compare_fingerprints(index, options);
}

TEST(BitErrorRate, CountsDifferingBitsOverFramesLoudInBoth) {
  const Fingerprint a = synthetic_fingerprint(100, 1);
  const Fingerprint four_bits = testing::flip_bits(a, 0xF);
  const Fingerprint tail = slice(a, 30, 70);
  // The mask flips 8 of 32 bits, a rate of 0.25, which the last 50 frames alone then supply.
  Fingerprint half_quiet = testing::flip_bits(a, 0xFF);
  for (std::size_t i = 0; i < 50; ++i) testing::set_quiet(half_quiet, i);
  Fingerprint quiet_head = a;
  for (std::size_t i = 0; i < 50; ++i) testing::set_quiet(quiet_head, i);
  Fingerprint quiet_middle = a;  // quiet at 30 ... 59, the first 30 frames of `tail`
  for (std::size_t i = 30; i < 60; ++i) testing::set_quiet(quiet_middle, i);
  struct Case {
    const char* name;
    const Fingerprint& a;
    const Fingerprint& b;
    int64_t offset;
    BerResult expected;
  };
  // Expected values are the rate, the frames loud in both, the cover of a and the cover of b.
  // Frame i of a faces frame i + offset of b. For the tail against quiet_middle at 30, 30 of the
  // 70 facing pairs are sound against quiet and drop out: 40 frames are compared, covering 40 / 70
  // of the tail and 40 / 100 of the other.
  const Case cases[] = {
      {"identical", a, a, 0, {0.0, 100, 1.0, 1.0}},
      {"four bits per frame", a, four_bits, 0, {0.125, 100, 1.0, 1.0}},
      {"b moved past a", a, a, 100, {1.0, 0, 0.0, 0.0}},
      {"b moved before a", a, a, -100, {1.0, 0, 0.0, 0.0}},
      {"a inside b", tail, a, 30, {0.0, 70, 1.0, 0.7}},
      {"b inside a", a, tail, -30, {0.0, 70, 0.7, 1.0}},
      {"sound facing quiet left out of both covers", a, half_quiet, 0, {0.25, 50, 0.5, 0.5}},
      {"quiet facing quiet covered", quiet_head, half_quiet, 0, {0.25, 50, 1.0, 1.0}},
      {"a inside b where b is quiet", tail, quiet_middle, 30, {0.0, 40, 40.0 / 70, 0.4}},
      {"b inside a where a is quiet", quiet_middle, tail, -30, {0.0, 40, 0.4, 40.0 / 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bit_error_rate(c.a.view(), c.b.view(), c.offset), c.expected);
  }
}

TEST(BitErrorRate, AgreesWithAFrameByFrameCountAtAnyOffset) {
  testing::Lcg random(42);
  for (int trial = 0; trial < 40; ++trial) {
    Fingerprint a = synthetic_fingerprint(50 + random.next() % 200, 2 * trial + 1);
    Fingerprint b = synthetic_fingerprint(50 + random.next() % 200, 2 * trial + 2);
    for (std::size_t i = 0; i < a.frames.size(); ++i)
      if (random.next() % 5 == 0) testing::set_quiet(a, i);
    for (std::size_t i = 0; i < b.frames.size(); ++i)
      if (random.next() % 5 == 0) testing::set_quiet(b, i);
    // Offsets run from -150 to 149 and lengths from 50 to 249, so a trial can have little or no
    // overlap; with no frame loud in both, the rate is 1.0.
    const int64_t offset = static_cast<int64_t>(random.next() % 300) - 150;
    uint64_t frames = 0, bits = 0, agreeing = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(a.frames.size()); ++i) {
      const int64_t j = i + offset;
      if (j < 0 || j >= static_cast<int64_t>(b.frames.size())) continue;
      // Two quiet frames agree and count towards the covers, but they add nothing to the frames or
      // bits of the rate.
      if (a.view().loud(i) == b.view().loud(j)) ++agreeing;
      if (!a.view().loud(i) || !b.view().loud(j)) continue;
      ++frames;
      bits += std::popcount(a.frames[i] ^ b.frames[j]);
    }
    const BerResult r = bit_error_rate(a.view(), b.view(), offset);
    ASSERT_EQ(r.frames, frames) << trial;
    ASSERT_DOUBLE_EQ(r.ber, frames ? static_cast<double>(bits) / (32.0 * frames) : 1.0) << trial;
    ASSERT_DOUBLE_EQ(r.cover_a, static_cast<double>(agreeing) / static_cast<double>(a.frames.size()))
        << trial;
    ASSERT_DOUBLE_EQ(r.cover_b, static_cast<double>(agreeing) / static_cast<double>(b.frames.size()))
        << trial;
  }
}

TEST(BestNearbyOffset, TakesTheLowestRateWithinThreeFramesOfTheVotePeak) {
  const Fingerprint a = synthetic_fingerprint(200, 1);
  const Fingerprint inner = slice(a, 50, 100);
  struct Case {
    int64_t center;
    int64_t offset;
  };
  // inner at -50 of a lines up exactly; ±3 of the peak still reaches it, ±4 does not.
  for (const Case c : {Case{-50, -50}, Case{-47, -50}, Case{-53, -50}}) {
    // The search tries the centre and three frames to either side, seven offsets: -47 reaches down
    // to -50, while -46 ends at -49.
    const OffsetBer best = best_nearby_offset(a.view(), inner.view(), c.center);
    EXPECT_EQ(best.offset, c.offset) << c.center;
    EXPECT_EQ(best.result.ber, 0.0) << c.center;
  }
  // Even one frame out of line, unrelated frames face each other and about half their bits differ,
  // well above 0.3.
  EXPECT_GT(best_nearby_offset(a.view(), inner.view(), -46).result.ber, 0.3);
  EXPECT_GT(best_nearby_offset(a.view(), inner.view(), -54).result.ber, 0.3);
  // Nothing in common at any of the seven: the measure at the centre itself.
  const OffsetBer none = best_nearby_offset(a.view(), inner.view(), 500);
  // Offsets 497 to 503 lie past the 100 frames of inner, so all seven measure the same and the
  // centre is kept.
  EXPECT_EQ(none.offset, 500);
  EXPECT_EQ(none.result, (BerResult{1.0, 0, 0.0, 0.0}));
}

TEST(CompareFingerprints, IdenticalFingerprintsAreSimilarBothWays) {
  const Fingerprint a = synthetic_fingerprint(400, 1);
  const Fingerprint other = synthetic_fingerprint(400, 2);
  const auto matches = compare_all({&a, &other, &a}, limits(0.2));
  // The same pair appears once per side, with first and second swapped; the unrelated file in the
  // middle appears in neither.
  const std::vector<AudioMatch> expected = {{MatchKind::similar, 0, 2, 0, 0.0},
                                            {MatchKind::similar, 2, 0, 0, 0.0}};
  EXPECT_EQ(matches, expected);
}

TEST(CompareFingerprints, ClipCutAtTenSecondsIsFoundFromEitherSideOnOrOffTheFrameGrid) {
  // Real fingerprints of generated audio: the clip begins at frame 861 (10 s) of the long file,
  // on the frame grid or a quarter, half or three quarters of a hop after it. The shift alone
  // costs bits, yet the clip is found at the strictest limit.
  const auto audio = testing::melody(5512, 5512 * 30, 11);
  const Fingerprint whole = compute_fingerprint(audio, {});
  for (const std::size_t shift : {0, 16, 32, 48}) {
    SCOPED_TRACE(shift);
    // 861 hops of 64 samples are 55104 samples, 9.997 s. A nonzero shift puts the clip's windows
    // between those of the long file.
    const auto begin = audio.begin() + 861 * 64 + static_cast<std::ptrdiff_t>(shift);
    const std::vector<float> cut(begin, begin + 5512 * 3);
    const Fingerprint clip = compute_fingerprint(cut, {});
    const auto matches = compare_all({&whole, &clip}, limits(0.05, true));
    ASSERT_EQ(matches.size(), 2u);
    for (const AudioMatch& m : matches) {
      EXPECT_EQ(m.kind, MatchKind::clip);
      // The clip is first in both reports, whichever file was the query, and the offset places its
      // frame 0 within the long file.
      EXPECT_EQ(m.first, 1u);
      EXPECT_EQ(m.second, 0u);
      EXPECT_NEAR(m.offset, 861, 1);
      // The given limit is 0.05, but a clip is held to no less than kMinClipBerLimit, which leaves
      // room for the bits a shift costs.
      EXPECT_LT(m.ber, shift == 0 ? 0.01 : kMinClipBerLimit);
    }
    EXPECT_TRUE(compare_all({&whole, &clip}, limits(0.05)).empty());
  }
}

TEST(CompareFingerprints, AFileNeverLiesInsideAnotherWhereTheOtherIsSilent) {
  // Real fingerprints of generated audio at the analysis rate: a take of struck sounds, a melody
  // and digital silence.
  constexpr double kRate = 5512;
  const auto seconds = [](double s) { return static_cast<std::size_t>(s * kRate); };
  const auto joined = [](std::vector<float> head, const std::vector<float>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const auto take = testing::impacts(kRate, seconds(7), 1);
  const std::vector<float> head(take.begin(), take.begin() + static_cast<std::ptrdiff_t>(seconds(1.5)));
  const std::vector<float> silence(seconds(6));
  const Fingerprint whole = compute_fingerprint(take, {});
  const Fingerprint padded_take = compute_fingerprint(joined(take, silence), {});
  // Beyond 1.5 s the take's sound faces digital silence here. That is not agreement, so the take
  // does not count as covered, even though the shared start matches.
  const Fingerprint padded_cut = compute_fingerprint(joined(head, silence), {});
  // 7.5 s long like padded_cut and the same for the first 1.5 s; after that melody faces silence,
  // which must not make the two a match.
  const Fingerprint cut_then_melody =
      compute_fingerprint(joined(head, testing::melody(kRate, seconds(6), 2)), {});
  struct Case {
    const char* name;
    const Fingerprint& other;
    std::vector<AudioMatch> matches;  // of (whole, other), from both sides
  };
  const AudioMatch inside{MatchKind::clip, 0, 1, 0, 0.0};
  const Case cases[] = {
      {"the take inside its copy with silence appended", padded_take, {inside, inside}},
      {"a cut of its start padded with silence", padded_cut, {}},
      {"identical", whole, {{MatchKind::similar, 0, 1, 0, 0.0}, {MatchKind::similar, 1, 0, 0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_all({&whole, &c.other}, limits(0.2, true)), c.matches);
  }
  // Of equal length, the cut padded with silence against the same cut followed by a melody.
  EXPECT_TRUE(compare_all({&padded_cut, &cut_then_melody}, limits(0.2, true)).empty());
}

TEST(CompareFingerprints, MatchRulesDropShortCommonRangesAndHighRates) {
  const Fingerprint whole = synthetic_fingerprint(2000, 1);
  const Fingerprint clip_85 = slice(whole, 500, 85);
  // 85 and 86 frames sit on either side of the shortest clip accepted; 86 frames of 64 samples at
  // 5512 Hz last about one second.
  const Fingerprint clip_86 = slice(whole, 500, 86);
  // Copies loud in their first 19 or 20 frames only: covers 1.0, as their quiet frames agree,
  // but no more frames compared.
  Fingerprint few_loud = whole;
  for (std::size_t i = 19; i < few_loud.frames.size(); ++i) testing::set_quiet(few_loud, i);
  Fingerprint twenty_loud = whole;
  for (std::size_t i = 20; i < twenty_loud.frames.size(); ++i) testing::set_quiet(twenty_loud, i);
  const Fingerprint eight_bits = testing::flip_bits(whole, 0xFF, true);  // ber 3/4 × 8/32
  // 3/4 × 3/32 is 0.0703, over the 0.05 limit. A whole file at that rate is dropped, while a clip
  // cut from it passes under the clip floor; at 0.1875 a clip fails as well unless the limit
  // itself is that wide.
  const Fingerprint three_bits = testing::flip_bits(whole, 0x7, true);   // ber 3/4 × 3/32
  const Fingerprint clip_three_bits = slice(three_bits, 500, 300);
  const Fingerprint clip_eight_bits = slice(eight_bits, 500, 300);
  struct Case {
    const char* name;
    const Fingerprint& first;
    const Fingerprint& other;
    double limit;
    std::size_t matches;
  };
  // The limit is inclusive: a rate of 0.1875 passes at 0.1875 and fails at 0.18.
  const Case cases[] = {
      {"clip of 85 frames", whole, clip_85, 0.05, 0},
      {"clip of 86 frames", whole, clip_86, 0.05, 2},
      {"19 loud frames", few_loud, few_loud, 0.05, 0},
      {"20 loud frames", twenty_loud, twenty_loud, 0.05, 2},
      {"rate above limit", whole, eight_bits, 0.18, 0},
      {"rate at limit", whole, eight_bits, 0.1875, 2},
      {"whole file above a strict limit", whole, three_bits, 0.05, 0},
      {"clip under the clip floor", whole, clip_three_bits, 0.05, 2},
      {"clip above the clip floor", whole, clip_eight_bits, 0.05, 0},
      {"clip under a wider limit", whole, clip_eight_bits, 0.1875, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_all({&c.first, &c.other}, limits(c.limit, true)).size(), c.matches);
  }
}

TEST(CompareFingerprints, HashGateKeepsOnlySimilarPairsWithEqualHashes) {
  const Fingerprint a = synthetic_fingerprint(400, 1);
  const Fingerprint clip = slice(a, 100, 200);
  const AudioHashValue h1{1}, h2{2};
  struct Case {
    const char* name;
    std::vector<std::optional<AudioHashValue>> hashes;
    std::size_t similar;
  };
  // Hashes are looked up by id, so in the last case ids 1 and 2 have none; a missing hash on
  // either side drops a Similar pair.
  const Case cases[] = {
      {"equal", {h1, h1, std::nullopt}, 2},
      {"different", {h1, h2, std::nullopt}, 0},
      {"one missing", {h1, std::nullopt, std::nullopt}, 0},
      {"list too short", {h1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompareOptions options = limits(0.05, true);
    options.hashes_by_id = c.hashes;
    const auto matches = compare_all({&a, &a, &clip}, options);
    const auto similar = std::count_if(matches.begin(), matches.end(),
                                       [](const AudioMatch& m) { return m.kind == MatchKind::similar; });
    EXPECT_EQ(static_cast<std::size_t>(similar), c.similar);
    EXPECT_EQ(matches.size() - c.similar, 4u);  // clip inside each copy, from both sides: no gate
  }
}

TEST(CompareFingerprints, CancelYieldsNothingAndProgressCountsQueries) {
  std::vector<Fingerprint> fps;
  for (uint64_t s = 0; s < 30; ++s) fps.push_back(synthetic_fingerprint(100, s / 2));  // 15 pairs
  std::vector<const Fingerprint*> all;
  // Pointers are taken after the vector has stopped growing, since a later push_back could move
  // the elements.
  for (const auto& fp : fps) all.push_back(&fp);

  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  // Progress may be reported from several threads at once, so the list is locked here and sorted
  // before it is compared.
  const auto record = [&](uint64_t done, uint64_t total) {
    std::lock_guard lock(mutex);
    reports.emplace_back(done, total);
  };
  CompareOptions counted = limits(0.05);
  counted.progress = record;
  counted.progress_interval = 7;
  EXPECT_EQ(compare_all(all, counted).size(), 30u);
  std::sort(reports.begin(), reports.end());
  // Thirty queries at an interval of 7 give four reports, the last at 28; the end itself is not
  // reported.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{7, 30}, {14, 30}, {21, 30}, {28, 30}};
  EXPECT_EQ(reports, expected);

  std::atomic<bool> cancel{true};
  CompareOptions cancelled = limits(0.05);
  cancelled.cancel = &cancel;
  EXPECT_TRUE(compare_all(all, cancelled).empty());
}

TEST(CompareFingerprints, SameMatchesOnOneThreadAsOnEight) {
  // Copies, clips at several offsets and passages repeated inside a file, so that vote ties and
  // many matches per query occur.
  std::vector<Fingerprint> fps;
  for (uint64_t s = 0; s < 60; ++s) {
    Fingerprint base = synthetic_fingerprint(600, s);
    // Frames 100 to 179 occur again at 300 to 379. The slices below take in one run apiece, so
    // that run lines up with the base at two offsets, 200 frames apart.
    std::copy_n(base.frames.begin() + 100, 80, base.frames.begin() + 300);
    fps.push_back(base);
    fps.push_back(testing::flip_bits(base, 0x3, true));
    fps.push_back(slice(base, 40 + s, 200));
    fps.push_back(slice(base, 280, 120));
  }
  std::vector<const Fingerprint*> all;
  for (const auto& fp : fps) all.push_back(&fp);
  const CompareOptions options = limits(0.2, true);
  const IndexSettings settings{.flips = 2, .weak_bits = 3};
  std::vector<AudioMatch> one, eight;
  tbb::task_arena(1).execute([&] { one = compare_all(all, options, settings); });
  tbb::task_arena(8).execute([&] { eight = compare_all(all, options, settings); });
  // Guards against two empty lists passing as equal; the equality after it also covers the order
  // of the matches.
  EXPECT_GT(one.size(), 500u);
  EXPECT_EQ(one, eight);
}

}  // namespace
}  // namespace velmara::fingerprint

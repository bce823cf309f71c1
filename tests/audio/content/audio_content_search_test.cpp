// The Similarity searches: chains of similar files completed into one group, the best container
// of a clip, clips of clips, clip sets that hold each other's container, the pair completion's
// limit, identical audio by hash, the remembered comparison, the same groups from spilled
// fingerprints, and the progress lines.
#include "audio/content/audio_content_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/status.h"
#include "audio/content/search_memory.h"
#include "fingerprint/fingerprint_blob.h"
#include "fingerprint/frame_spill.h"
#include "fingerprint/index_test_fingerprints.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"

namespace velmara::content {
namespace {

using fingerprint::AudioMatch;
using fingerprint::Fingerprint;
using fingerprint::FingerprintIndex;
using fingerprint::FingerprintView;
using fingerprint::MatchKind;
using fingerprint::testing::flip_bits;
using fingerprint::testing::slice;
using fingerprint::testing::synthetic_fingerprint;

// Holds the input of one search. Each run gets its own event sink and a cancel flag that is not
// set, so the tests that need to see events or cancel call the function directly.
struct Search {
  std::vector<std::optional<FingerprintView>> list;
  ContentSearchOptions options;
  std::vector<AudioGroup> run() {
    test_support::RecordingEventSink events;
    std::atomic<bool> cancel{false};
    return audio_content_search(list, options, events, cancel);
  }
};

// An index holding `fps` at positions 0, 1, 2, ..., for grouping hand-written matches.
struct Indexed {
  explicit Indexed(const std::vector<const Fingerprint*>& fps) : index({}) {
    for (std::size_t s = 0; s < fps.size(); ++s) index.add(fps[s]->view(), s);
  }
  FingerprintIndex index;
};

ContentSearchOptions limits(double ber_limit, bool subset = false) {
  ContentSearchOptions options;
  options.ber_limit = ber_limit;
  options.subset = subset;
  return options;
}

AudioMatch similar(uint64_t a, uint64_t b, double ber = 0) {
  return {MatchKind::similar, a, b, 0, ber};
}
// The clip comes first and its container second. The offset is the frame of the container where
// the clip begins, and it may be negative.
AudioMatch clip(uint64_t c, uint64_t container, int64_t offset, double ber) {
  return {MatchKind::clip, c, container, offset, ber};
}

TEST(AudioContentSearch, ChainOfSimilarFilesIsOneGroupWithTheUnmatchedPairMeasured) {
  // B differs from A in 5 bits of 3 frames in 4, C from B in 5 others: A~B and B~C at 0.117,
  // A and C at 0.234, above the limit.
  const Fingerprint a = synthetic_fingerprint(600, 1);
  const Fingerprint b = flip_bits(a, 0x1F, true);
  const Fingerprint c = flip_bits(b, 0x3E0, true);
  const Fingerprint other = synthetic_fingerprint(600, 2);
  test_support::LogCapture log;
  // The empty entries stand for files without a fingerprint. They keep their place, so the members
  // below are positions in this list, 1, 3 and 5, and not a count of the fingerprints.
  Search search{{std::nullopt, a.view(), other.view(), b.view(), std::nullopt, c.view()}, limits(0.2)};
  const auto groups = search.run();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_TRUE(groups[0].clips.empty());
  // Three frames in four differ in 5 of 32 bits, which gives 0.1171875. The two masks share no
  // bit, so the ends of the chain differ by twice that; the pair is listed although it exceeds the
  // limit, because the middle file joined them.
  const double near = 0.75 * 5 / 32;
  const std::vector<PairSimilarity> pairs = {{1, 3, near}, {1, 5, 2 * near}, {3, 5, near}};
  EXPECT_EQ(groups[0].pairs, pairs);

  const auto entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].target, "velmara_lib::audio::content");
  // The count covers only entries that have a fingerprint: four of 600 frames make 2400.
  EXPECT_TRUE(entries[0].message.starts_with(
      "Audio Content Search: index of 4 fingerprints (2400 frames) needs about"))
      << entries[0].message;
}

// The chain above and a clip of its first file, loaded from saved blobs once held and once
// spilled to a scratch file: the same group, with the pair the comparison did not measure
// measured from the spill.
TEST(AudioContentSearch, SpilledFingerprintsGiveTheGroupsOfHeldOnes) {
  const Fingerprint a = synthetic_fingerprint(600, 1, 8);
  const Fingerprint b = flip_bits(a, 0x1F, true);
  const Fingerprint c = flip_bits(b, 0x3E0, true);
  const std::vector<Fingerprint> prints = {a, synthetic_fingerprint(600, 2, 8), b, slice(a, 100, 300), c};
  std::vector<std::string> paths;
  fingerprint::SavedBlobs saved;
  for (std::size_t i = 0; i < prints.size(); ++i) {
    paths.push_back(std::to_string(i));
    saved.emplace(paths.back(), fingerprint::encode_fingerprint(prints[i]));
  }
  const std::vector<std::size_t> requested = {0, 1, 2, 3, 4};
  // Both forms go through the same search with the same options, so a difference between the
  // results can come only from where the frames are kept.
  const auto groups_of = [&](const fingerprint::DecodedFingerprints& decoded) {
    Search search{{}, limits(0.2, true)};
    for (std::size_t i = 0; i < decoded.size(); ++i) search.list.emplace_back(decoded.view(i));
    return search.run();
  };
  const auto held = fingerprint::decode_fingerprints(paths, requested, saved, 3);
  fingerprint::SpillPlan plan(prints.size(), 1, {std::filesystem::temp_directory_path()});
  const auto spilled = fingerprint::decode_fingerprints(paths, requested, saved, 3, &plan);
  // These two checks keep the comparison honest: if nothing had been spilled, the test would
  // compare the held fingerprints with themselves.
  ASSERT_NE(spilled.view(0).spilled, nullptr);
  ASSERT_EQ(held.view(0).spilled, nullptr);

  const auto expected = groups_of(held);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected[0].members, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(expected[0].clips.size(), 1u);
  EXPECT_EQ(expected[0].pairs.size(), 4u);  // the three members pairwise and the clip with its container
  EXPECT_EQ(groups_of(spilled), expected);
}

// The three entries are the same fingerprint and would form a group; with the flag set before the
// start the result is empty.
TEST(AudioContentSearch, CancelledComparisonGroupsNothing) {
  const Fingerprint a = synthetic_fingerprint(600, 1);
  test_support::RecordingEventSink events;
  std::atomic<bool> cancel{true};
  const std::vector<std::optional<FingerprintView>> list = {a.view(), a.view(), a.view()};
  EXPECT_TRUE(audio_content_search(list, limits(0.2), events, cancel).empty());
}

// A repeat comparison of the same files gives the remembered groups without comparing (a set
// cancel flag would group nothing); a changed file, or other options, compare again.
TEST(RememberedAudioContentSearch, ComparesAgainOnlyWhenAFileOrTheOptionsChanged) {
  const Fingerprint a = synthetic_fingerprint(600, 1);
  const Fingerprint b = flip_bits(a, 0x1F, true);
  const std::vector<std::optional<FingerprintView>> list = {a.view(), std::nullopt, b.view()};
  std::vector<std::optional<sources::FileIdentity>> files = {
      sources::FileIdentity{"/v/a.wav", 10, 1}, std::nullopt, sources::FileIdentity{"/v/b.wav", 10, 1}};
  test_support::RecordingEventSink events;
  SearchMemory memory;
  std::atomic<bool> cancel{false};
  const auto first = remembered_audio_content_search(list, files, limits(0.2), events, cancel, &memory);
  ASSERT_EQ(first.size(), 1u);

  // From here on a real comparison returns nothing, so the flag shows which path was taken: groups
  // mean the remembered result, an empty list means a new comparison.
  cancel = true;
  EXPECT_EQ(remembered_audio_content_search(list, files, limits(0.2), events, cancel, &memory), first);
  EXPECT_TRUE(remembered_audio_content_search(list, files, limits(0.1), events, cancel, &memory).empty());
  EXPECT_EQ(remembered_audio_content_search(list, files, limits(0.2), events, cancel, &memory), first)
      << "a cancelled comparison is not remembered";
  // Only the modification time changes and the fingerprint stays the same, yet the remembered
  // groups are no longer used.
  files[2]->mtime_ns = 2;
  EXPECT_TRUE(remembered_audio_content_search(list, files, limits(0.2), events, cancel, &memory).empty());
}

TEST(AudioContentSearch, ClipGoesToTheContainerWithTheLowerRateThenMoreFrames) {
  const Fingerprint clip_fp = synthetic_fingerprint(300, 1);
  const Fingerprint shorter = synthetic_fingerprint(2000, 2);
  const Fingerprint longer = synthetic_fingerprint(3000, 3);
  struct Case {
    const char* name;
    double ber_in_shorter;
    double ber_in_longer;
    uint64_t container;
    double offset_s;
  };
  // Offsets are turned into seconds at 86.125 frames per second, so frame 500 is about 5.81 s and
  // frame 1000 about 11.61 s.
  const Case cases[] = {
      {"lower rate wins", 0.01, 0.02, 1, 500 / 86.125},
      {"equal rates: more frames", 0.01, 0.01, 2, 1000 / 86.125},
      {"negative offset starts at 0", 0.03, 0.0, 2, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Indexed indexed({&clip_fp, &shorter, &longer});
    // The expected offset of zero also marks the row whose match starts four frames before the
    // container. Its result is raised to 0 and not reported as a negative time.
    const int64_t longer_offset = c.offset_s == 0.0 ? -4 : 1000;
    const std::vector<AudioMatch> matches = {clip(0, 1, 500, c.ber_in_shorter),
                                             clip(0, 2, longer_offset, c.ber_in_longer)};
    const auto groups = group_audio_matches(indexed.index, matches, true);
    ASSERT_EQ(groups.size(), 1u);
    // Only the chosen container becomes a member. The other file matched too, but appears neither
    // here nor among the pairs.
    EXPECT_EQ(groups[0].members, (std::vector<uint64_t>{c.container}));
    const double ber = std::min(c.ber_in_shorter, c.ber_in_longer);
    EXPECT_EQ(groups[0].clips, (std::vector<ClipMatch>{{0, c.container, c.offset_s, ber}}));
    EXPECT_EQ(groups[0].pairs, (std::vector<PairSimilarity>{{0, c.container, ber}}));
  }
}

TEST(AudioContentSearch, ClipOfAClipJoinsTheOuterGroupWithItsOwnContainer) {
  // B is cut from A at frame 1000 with some bits changed; C is cut from B at frame 200, so it
  // matches B exactly and A less well.
  const Fingerprint a = synthetic_fingerprint(3000, 1);
  // Three bits in three frames of four give a rate of 0.75 * 3 / 32, about 0.07, which is under
  // the limit of 0.2, so B still counts as a clip of A.
  const Fingerprint b = flip_bits(slice(a, 1000, 1000), 0x7, true);
  const Fingerprint c = slice(b, 200, 300);
  Search search{{c.view(), a.view(), b.view()}, limits(0.2, true)};
  const auto groups = search.run();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, (std::vector<uint64_t>{1}));
  // C at position 0 names B as its container, since it matches B exactly, and B at position 2
  // names A. The outer file is the only member even though C is not tied to it directly.
  const std::vector<ClipMatch> clips = {{0, 2, 200 / 86.125, 0.0}, {2, 1, 1000 / 86.125, 0.75 * 3 / 32}};
  EXPECT_EQ(groups[0].clips, clips);
}

TEST(AudioContentSearch, ClipSetsHoldingEachOthersContainerGiveGroupsWithoutMembers) {
  const Fingerprint fp = synthetic_fingerprint(400, 1);
  // Five copies are indexed but position 4 appears in no match, and so in no group.
  Indexed indexed({&fp, &fp, &fp, &fp, &fp});
  // {0, 1} and {2, 3} are similar sets; each set's best container lies in the other.
  const std::vector<AudioMatch> matches = {similar(1, 0, 0.01), similar(2, 3, 0.02), clip(0, 3, 100, 0.03),
                                           clip(3, 1, 50, 0.04)};
  const auto groups = group_audio_matches(indexed.index, matches, true);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].members.empty());
  // File 1 has no clip match of its own. It takes over the container, offset and rate of file 0,
  // which it is similar to; file 2 does the same with the match of file 3 in the second group.
  EXPECT_EQ(groups[0].clips,
            (std::vector<ClipMatch>{{0, 3, 100 / 86.125, 0.03}, {1, 3, 100 / 86.125, 0.03}}));
  EXPECT_EQ(groups[0].pairs, (std::vector<PairSimilarity>{{0, 1, 0.01}, {0, 3, 0.03}, {1, 3, 0.03}}));
  EXPECT_TRUE(groups[1].members.empty());
  EXPECT_EQ(groups[1].clips, (std::vector<ClipMatch>{{2, 1, 50 / 86.125, 0.04}, {3, 1, 50 / 86.125, 0.04}}));
}

TEST(AudioContentSearch, LargeSetsMeasureEachMemberAgainstTheFirstOnly) {
  // A chain of similar matches i ~ i+1 over n copies of one fingerprint.
  const Fingerprint fp = synthetic_fingerprint(400, 1);
  struct Case {
    std::size_t files;
    std::size_t pairs;
    bool logged;
  };
  // Up to 64 files every pair is listed: 64 * 63 / 2 is 2016. With 65 files the chain supplies 64
  // pairs and the first file is measured against the 63 it has no match with, 127 in all. Of 2080
  // possible pairs that leaves the 1953 named in the log line.
  for (const Case c : {Case{3, 3, false}, Case{64, 64 * 63 / 2, false}, Case{65, 64 + 63, true}}) {
    SCOPED_TRACE(c.files);
    std::vector<const Fingerprint*> fps(c.files, &fp);
    Indexed indexed(fps);
    std::vector<AudioMatch> matches;
    for (uint64_t i = 0; i + 1 < c.files; ++i) matches.push_back(similar(i, i + 1, 0.001));
    test_support::LogCapture log;
    const auto groups = group_audio_matches(indexed.index, matches, true);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), c.files);
    ASSERT_EQ(groups[0].pairs.size(), c.pairs);
    for (const PairSimilarity& p : groups[0].pairs) {
      // Matched pairs keep the 0.001 they were given, while a pair measured later gives 0 because
      // all files are copies. The rate thus tells where each pair came from.
      const bool measured = p.b == p.a + 1;
      EXPECT_EQ(p.ber, measured ? 0.001 : 0.0) << p.a << "-" << p.b;
      if (c.logged && !measured) {
        EXPECT_EQ(p.a, 0u);
      }
    }
    const auto entries = log.entries();
    if (c.logged) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(
          entries[0].message,
          "Audio Content Search: 1953 pairs of a set of 65 similar files left unmeasured; each is shown "
          "against the set's first file");
    } else {
      EXPECT_TRUE(entries.empty());
    }
    // With false as the last argument nothing is measured afterwards, so only the links of the
    // chain come back, one fewer than the files.
    EXPECT_EQ(group_audio_matches(indexed.index, matches, false)[0].pairs.size(), c.files - 1);
  }
}

TEST(AudioContentSearch, SubsetKindGroupsWholeCopiesOnlyWithEqualHashes) {
  const Fingerprint a = synthetic_fingerprint(600, 1);
  const fingerprint::AudioHashValue h1{1}, h2{2};
  struct Case {
    std::vector<std::optional<fingerprint::AudioHashValue>> hashes;
    std::size_t groups;
  };
  // Both entries are the same fingerprint and well within the limit, so the hashes alone decide. A
  // hash on one side only is not enough to group them.
  for (const Case& c : {Case{{h1, h1}, 1}, Case{{h1, h2}, 0}, Case{{h1, std::nullopt}, 0}}) {
    Search search{{a.view(), a.view()}, limits(0.05, true)};
    search.options.hashes = c.hashes;
    EXPECT_EQ(search.run().size(), c.groups);
  }
}

TEST(GroupIdenticalAudio, GroupsEqualHashesAndLeavesOutZeroDurations) {
  using Hash = fingerprint::AudioHashValue;
  const Hash h1{1}, h2{2}, h3{3}, h4{4};
  const std::vector<std::optional<Hash>> hashes = {h2, h1, std::nullopt, h1, h2, h3, h3, h4, h4, h1};
  // Blank durations do not exclude a file, so positions 1 and 3 stay. Both files with h3 have zero
  // length and drop out, and "Unknown" removes position 7, which leaves position 8 without a
  // partner.
  const std::vector<std::string> durations = {"0:05", "",       "0:03",    " ",   "1:00",
                                              "0:00", "0:00.0", "Unknown", "0:02"};
  // Position 9 lies beyond the durations and takes part.
  const std::vector<AudioGroup> expected = {{{0, 4}, {}, {}}, {{1, 3, 9}, {}, {}}};
  EXPECT_EQ(group_identical_audio(hashes, durations), expected);
  EXPECT_TRUE(group_identical_audio({}, {}).empty());
}

TEST(SimilarityProgress, SendsTheStatusAndTheStepLines) {
  // The status is shared by the whole program, so what an earlier test left behind is cleared
  // first.
  app::clear_status();
  test_support::RecordingEventSink events;
  // 1231 of 5000 is 24.62 percent, and the step line shows it cut to 24.
  similarity_progress(events, 1231, 5000);
  EXPECT_EQ(
      events.payloads("search-status").back(),
      (Json{{"stage", "Similarity Search"}, {"progress", 96}, {"message", "Comparing audio fingerprints"}}));
  EXPECT_EQ(events.payloads("search-sub-status").back(),
            (Json{{"stage", "Similarity Search"},
                  {"progress", 24},
                  {"message", "Comparing audio fingerprints: 1231/5000"}}));
}

}  // namespace
}  // namespace velmara::content

// The acoustic fingerprint: band edges, frame counts, silence, weak-bit lists, determinism
// across runs and threads, and robustness to a gain change.
#include "fingerprint/acoustic_fingerprint.h"

#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

// Fingerprints generated signals with one shared set of default parameters and checks the result's
// shape, its bits and its repeatability. compute_fingerprint turns samples into 32-bit frames with
// a loud flag and a packed list of weak bits per frame; weak_bits_of_frame reads such a list back
// through the view. The same signal must give the same result from other threads and from
// FingerprintBuilder, which takes it in pieces.
const FingerprintParams kParams;

TEST(AcousticFingerprint, BandEdgesSpan300To2000Hz) {
  // Edges are spectrum bins. With a 2048-sample window at 5512 Hz a bin is about 2.69 Hz wide, so
  // 300 Hz lies at 111.5 and 2000 Hz at 743.1, both rounded down.
  const std::array<std::size_t, 34> expected = {111, 118, 125, 132, 140, 149, 157, 167, 177, 187, 198, 210,
                                                222, 235, 249, 264, 280, 296, 314, 332, 352, 373, 395, 418,
                                                443, 469, 497, 526, 557, 590, 625, 662, 702, 743};
  EXPECT_EQ(band_edges(kParams), expected);
}

TEST(AcousticFingerprint, FrameCountFollowsSignalLength) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // Past 2048 samples, a frame comes with each further 64: 2111 is one short of the first, 2112
  // gives 1, and 10000 gives 7952 / 64 = 124, rounded down.
  for (const Case c : {Case{0, 0}, Case{2047, 0}, Case{2048, 0}, Case{2111, 0}, Case{2112, 1}, Case{3328, 20},
                       Case{10000, 124}}) {
    const auto fp = compute_fingerprint(testing::noise(c.samples, 1), kParams);
    EXPECT_EQ(fp.frames.size(), c.frames) << c.samples;
    EXPECT_EQ(fp.loud_bits, c.frames);
    // Eight indices from 0 to 31 take 5 bits apiece, 40 bits or 5 bytes a frame.
    EXPECT_EQ(fp.weak.size(), 5 * c.frames);
    EXPECT_EQ(fp.weak_per_frame, 8u);
  }
}

TEST(AcousticFingerprint, SilenceIsAllZeroWithOrderedWeakBitsAndNeverLoud) {
  const std::vector<float> silence(5512 * 2, 0.0f);
  const auto fp = compute_fingerprint(silence, kParams);
  ASSERT_EQ(fp.frames.size(), (silence.size() - 2048) / 64);
  for (std::size_t i = 0; i < fp.frames.size(); ++i) {
    EXPECT_EQ(fp.frames[i], 0u);
    const auto weak = weak_bits_of_frame(fp.view(), i);
    ASSERT_TRUE(weak);
    // With nothing to tell the bits apart, ties go to the lowest index first.
    EXPECT_EQ(weak->indices, (std::array<uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
  EXPECT_EQ(fp.view().loud_count(), 0u);
  EXPECT_FALSE(fp.view().usable());
}

TEST(AcousticFingerprint, LoudSignalIsUsableWithDistinctWeakBits) {
  const auto fp = compute_fingerprint(testing::melody(5512, 5512 * 3, 9), kParams);
  EXPECT_TRUE(fp.view().usable());
  EXPECT_EQ(fp.view().loud_count(), fp.frames.size());
  for (std::size_t i = 0; i < fp.frames.size(); ++i) {
    const auto weak = weak_bits_of_frame(fp.view(), i);
    ASSERT_TRUE(weak);
    uint32_t set = 0;
    for (uint8_t index : weak->indices) set |= uint32_t{1} << index;
    // A repeated index would set the same bit twice and bring the count below 8.
    ASSERT_EQ(std::popcount(set), 8) << "frame " << i;
  }
}

TEST(AcousticFingerprint, IdenticalAcrossRunsAndThreads) {
  const auto signal = testing::melody(5512, 5512 * 4, 21);
  const auto reference = compute_fingerprint(signal, kParams);
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // its own element without a lock.
  std::vector<Fingerprint> results(6);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = compute_fingerprint(signal, kParams); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, reference);
}

TEST(AcousticFingerprint, GainChangeKeepsTheBits) {
  const auto signal = testing::melody(5512, 5512 * 5, 4);
  std::vector<float> quieter(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) quieter[i] = signal[i] * 0.5011872f;  // -6 dB
  const auto a = compute_fingerprint(signal, kParams);
  const auto b = compute_fingerprint(quieter, kParams);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.frames.size(); ++i) differing += std::popcount(a.frames[i] ^ b.frames[i]);
  // A few bits may flip, under 1 percent of them; the loud flags get no such allowance.
  EXPECT_LT(static_cast<double>(differing) / (32.0 * a.frames.size()), 0.01);
  EXPECT_EQ(a.loud_words, b.loud_words);
}

TEST(AcousticFingerprint, WeakBitsOfFrameReadsNarrowedListsAndStopsAtTheEnd) {
  Fingerprint fp;
  fp.frames = {0, 0};
  fp.weak_per_frame = 3;
  // Three 5-bit indices make 15 bits, so a frame takes 2 bytes and the second list starts at byte
  // 2.
  fp.weak.resize(2 * weak_bytes_per_frame(3));
  const std::array<uint8_t, 3> first = {31, 2, 17};
  const std::array<uint8_t, 3> second = {0, 30, 5};
  pack_weak_bits(first, 3, fp.weak.data());
  pack_weak_bits(second, 3, fp.weak.data() + 2);
  const auto a = weak_bits_of_frame(fp.view(), 0);
  const auto b = weak_bits_of_frame(fp.view(), 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->count, 3u);
  // Slots past count read as zero, which is also a valid index, so a reader must stop at count.
  EXPECT_EQ(a->indices, (std::array<uint8_t, 8>{31, 2, 17, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b->indices, (std::array<uint8_t, 8>{0, 30, 5, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(weak_bits_of_frame(fp.view(), 2));
  fp.weak_per_frame = 0;
  EXPECT_FALSE(weak_bits_of_frame(fp.view(), 0));
}

TEST(AcousticFingerprint, SignalGivenInPiecesGivesTheBitsOfTheWholeSignal) {
  // The extra 37 samples end the signal off the 64-sample grid: (22085 - 2048) / 64 gives 313
  // frames and a remainder that must not make another.
  const auto signal = testing::melody(5512, 5512 * 4 + 37, 3);
  const Fingerprint whole = compute_fingerprint(signal, kParams);
  ASSERT_GT(whole.frames.size(), 300u);
  // Pieces shorter than a hop, around a hop and a window, and longer than a window.
  for (const std::vector<std::size_t>& pattern :
       {std::vector<std::size_t>{1}, {63, 64, 65}, {2047, 1, 2048, 2049}, {5000, 3, 700}}) {
    FingerprintBuilder builder(kParams);
    std::size_t at = 0;
    for (std::size_t i = 0; at < signal.size(); ++i) {
      const std::size_t count = std::min(pattern[i % pattern.size()], signal.size() - at);
      builder.push(std::span(signal).subspan(at, count));
      at += count;
    }
    EXPECT_EQ(std::move(builder).finish(), whole) << "first piece " << pattern[0];
  }
}

}  // namespace
}  // namespace velmara::fingerprint

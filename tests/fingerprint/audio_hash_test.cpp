// The exact-audio hash: its byte stream and stored byte order, chunking independence, and
// what makes two values differ.
#include "fingerprint/audio_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>

#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

// Checks the audio hash against a direct XXH3 call over a byte stream built by hand, then checks
// which changes to the input alter it. hash_in_pieces feeds the samples in steps of piece, which
// must not be zero; an empty input still gets one update, so that rate and channel count reach the
// hash.
AudioHashValue hash_in_pieces(uint32_t rate, uint32_t channels, std::span<const float> samples,
                              std::size_t piece) {
  AudioHash hash;
  if (samples.empty()) hash.update(rate, channels, samples);
  for (std::size_t at = 0; at < samples.size(); at += piece)
    hash.update(rate, channels, samples.subspan(at, std::min(piece, samples.size() - at)));
  return hash.digest();
}

TEST(AudioHash, IsXxh3OfRateChannelsAndSamplesStoredHighHalfFirst) {
  const std::vector<float> samples = {0.5f, -0.25f, 1.0f, 0.0f};
  // Both numbers are 32-bit with the low byte first: 48000 is 0xBB80, stored as 80 BB 00 00.
  std::vector<uint8_t> stream = {0x80, 0xBB, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};  // 48000, 2
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  stream.insert(stream.end(), bytes, bytes + samples.size() * 4);
  const XXH128_hash_t expected = XXH3_128bits(stream.data(), stream.size());
  const AudioHashValue value = hash_in_pieces(48000, 2, samples, samples.size());
  for (int i = 0; i < 8; ++i) {
    // A shift of 56 for i = 0 takes the top byte and a shift of 0 for i = 7 the lowest.
    EXPECT_EQ(value[i], static_cast<uint8_t>(expected.high64 >> (56 - 8 * i)));
    EXPECT_EQ(value[8 + i], static_cast<uint8_t>(expected.low64 >> (56 - 8 * i)));
  }
}

TEST(AudioHash, SameSamplesInOtherChunksHashEqualAndHeadersMatter) {
  const auto samples = testing::noise(10'000, 3);
  const auto whole = hash_in_pieces(44100, 2, samples, samples.size());
  // Pieces of 1 and 999 samples cut through two-channel frames, which must not matter.
  for (std::size_t piece : {1u, 2u, 999u})
    EXPECT_EQ(hash_in_pieces(44100, 2, samples, piece), whole) << piece;
  EXPECT_NE(hash_in_pieces(48000, 2, samples, 1000), whole) << "other rate";
  EXPECT_NE(hash_in_pieces(44100, 1, samples, 1000), whole) << "other channel count";
  auto changed = samples;
  changed[5000] = std::nextafter(changed[5000], 2.0f);
  EXPECT_NE(hash_in_pieces(44100, 2, changed, 1000), whole) << "one sample one bit off";
}

TEST(AudioHash, OnlyTheFirstCallFeedsTheHeader) {
  const auto samples = testing::noise(100, 4);
  AudioHash hash;
  hash.update(48000, 2, std::span(samples).first(50));
  // The other rate and channel count here are ignored, while the samples still count.
  hash.update(96000, 6, std::span(samples).subspan(50));
  EXPECT_EQ(hash.digest(), hash_in_pieces(48000, 2, samples, 100));
}

}  // namespace
}  // namespace velmara::fingerprint

// Stored fingerprints: "FPZ1" round trips, narrowing the weak bits, the older layout, the
// malformed blobs that must read as no usable fingerprint, and the parallel bulk decoder.
#include "fingerprint/fingerprint_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "fingerprint/raw_deflate.h"
#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

Fingerprint sample_fingerprint(uint64_t seed = 5, double seconds = 3) {
  return compute_fingerprint(testing::melody(5512, static_cast<std::size_t>(5512 * seconds), seed), {});
}

// Copies just the first `count` entries, in stored order, because the index array can be longer
// than the list. The optional is read unchecked, so the frame must have weak bits; a fingerprint
// narrowed to zero must not come here.
std::vector<uint8_t> weak_list(const Fingerprint& fp, std::size_t frame) {
  const auto bits = weak_bits_of_frame(fp.view(), frame);
  return {bits->indices.begin(), bits->indices.begin() + static_cast<std::ptrdiff_t>(bits->count)};
}

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

// "FPZ1", n, and the deflated payload.
std::vector<uint8_t> fpz1_blob(uint32_t n, std::span<const uint8_t> payload) {
  // The count is written as given and never compared with the payload, which lets a malformed case
  // claim 0xFFFFFFFF frames over a payload of 40.
  std::vector<uint8_t> blob = {'F', 'P', 'Z', '1'};
  append_u32(blob, n);
  deflate_raw_append(payload, blob);
  return blob;
}

// A valid payload of n frames: weak set {0..7} on every frame, the first `loud` frames loud.
std::vector<uint8_t> payload_of(uint32_t n, uint32_t loud, uint32_t first_mask = 0xFF) {
  // The payload is laid out by kind, not by frame: n frame words, n mask words, n pairs of bytes,
  // then the loud bits. For n = 40 that is 160 + 160 + 80 + 5 = 405 bytes.
  std::vector<uint8_t> payload;
  for (uint32_t i = 0; i < n; ++i) append_u32(payload, i == 0 ? 0x12345678 : 0);
  // A zero word after the first means "same as the frame before", not an empty mask: that is how
  // 0xFF followed by zeros puts {0..7} on every frame.
  for (uint32_t i = 0; i < n; ++i) append_u32(payload, i == 0 ? first_mask : 0);
  for (uint32_t i = 0; i < n; ++i) payload.insert(payload.end(), {0, 0});
  // Rounded up to whole bytes, with frame i at bit i % 8 of byte i / 8: 40 frames take 5 bytes, 21
  // take 3 with three bits to spare.
  std::vector<uint8_t> bits((n + 7) / 8, 0);
  for (uint32_t i = 0; i < loud; ++i) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  payload.insert(payload.end(), bits.begin(), bits.end());
  return payload;
}

TEST(FingerprintBlob, RoundTripKeepsFramesLoudBitsAndWeakestOrder) {
  const Fingerprint original = sample_fingerprint();
  ASSERT_TRUE(original.view().usable());
  const auto blob = encode_fingerprint(original);
  ASSERT_EQ(std::string(blob.begin(), blob.begin() + 4), "FPZ1");
  // Asking for 8 keeps the whole stored list, so nothing is narrowed here.
  const auto decoded = decode_fingerprint_blob(blob, 8);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->frames, original.frames);
  EXPECT_EQ(decoded->loud_words, original.loud_words);
  EXPECT_EQ(decoded->loud_bits, original.loud_bits);
  EXPECT_EQ(decoded->weak_per_frame, 8u);
  // The blob keeps the order of the three weakest bits alone. The other five come back as the same
  // set in ascending order, so they are sorted before the comparison: 9 4 20 7 1 30 2 8 would
  // return as 9 4 20 1 2 7 8 30.
  for (std::size_t i = 0; i < original.frames.size(); ++i) {
    const auto before = weak_list(original, i);
    const auto after = weak_list(*decoded, i);
    ASSERT_TRUE(std::equal(before.begin(), before.begin() + 3, after.begin())) << "frame " << i;
    std::vector<uint8_t> rest(before.begin() + 3, before.end());
    std::sort(rest.begin(), rest.end());
    ASSERT_TRUE(std::equal(rest.begin(), rest.end(), after.begin() + 3)) << "frame " << i;
  }
  // The order lost by the first encoding is not stored, so encoding again must lose nothing more
  // and give identical bytes.
  EXPECT_EQ(encode_fingerprint(*decoded), blob) << "a decoded fingerprint encodes to the same blob";
}

TEST(FingerprintBlob, DecodingNarrowsTheWeakBits) {
  const Fingerprint original = sample_fingerprint();
  const auto blob = encode_fingerprint(original);
  const auto three = decode_fingerprint_blob(blob, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->weak_per_frame, 3u);
  // An index below 32 needs 5 bits, so three of them take 15 bits and fit in 2 bytes a frame.
  EXPECT_EQ(three->weak.size(), 2 * original.frames.size());
  for (std::size_t i = 0; i < original.frames.size(); ++i) {
    const auto before = weak_list(original, i);
    EXPECT_EQ(weak_list(*three, i), std::vector<uint8_t>(before.begin(), before.begin() + 3));
  }
  // Zero weak bits is a valid request: the list is empty, but the frames are still decoded and the
  // result is present.
  const auto none = decode_fingerprint_blob(blob, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->weak.empty());
  EXPECT_EQ(none->frames, original.frames);
}

TEST(FingerprintBlob, KeepWeakestBits) {
  const Fingerprint original = sample_fingerprint();
  Fingerprint same = original;
  // Keeping as many bits as there are must change nothing, including the order of the last five,
  // which a trip through a blob would sort.
  keep_weakest_bits(same, 8);
  EXPECT_EQ(same, original);
  Fingerprint three = original;
  keep_weakest_bits(three, 3);
  EXPECT_EQ(three.weak_per_frame, 3u);
  EXPECT_EQ(three.weak.size(), 2 * original.frames.size());
  for (std::size_t i = 0; i < original.frames.size(); ++i) {
    const auto before = weak_list(original, i);
    EXPECT_EQ(weak_list(three, i), std::vector<uint8_t>(before.begin(), before.begin() + 3));
  }
  // Narrows the already narrowed copy, so the step from 3 to 0 is covered rather than 8 to 0.
  keep_weakest_bits(three, 0);
  EXPECT_TRUE(three.weak.empty());
  EXPECT_EQ(three.weak_per_frame, 0u);
}

// A fingerprint built from a fixed sequence, no signal analysis: `weak_per_frame` indices per
// frame, distinct unless `duplicates`.
Fingerprint fixed_fingerprint(std::size_t n, std::size_t weak_per_frame, bool duplicates) {
  Fingerprint fp;
  fp.weak_per_frame = weak_per_frame;
  uint64_t state = 12345;
  auto next = [&] {
    // The product wraps modulo 2^64 and the upper 31 bits are returned. Each call advances the
    // shared state, so adding, dropping or reordering a draw changes the values after it and with
    // them the pinned hashes.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  const std::size_t bytes = weak_bytes_per_frame(weak_per_frame);
  for (std::size_t i = 0; i < n; ++i) {
    // Every third frame is a fresh value and the two after it differ from their predecessor by one
    // bit, so the input has both unrelated and nearly equal neighbours. Frame 4 is frame 3 with
    // bit 4 flipped.
    fp.frames.push_back(i % 3 == 0 ? next() : (fp.frames.empty() ? 0 : fp.frames.back() ^ (1u << (i % 32))));
    std::array<uint8_t, 8> indices{};
    uint32_t used = 0;
    for (std::size_t j = 0; j < weak_per_frame; ++j) {
      uint8_t index;
      // Without duplicates, an index already marked in `used` is drawn again. The array holds 8
      // indices, so `weak_per_frame` must not exceed 8.
      do index = static_cast<uint8_t>(next() % 32);
      while (!duplicates && ((used >> index) & 1u) != 0);
      used |= 1u << index;
      indices[j] = index;
    }
    // The list must grow before packing, and the target pointer is taken after the resize because
    // growing can move the storage.
    fp.weak.resize(fp.weak.size() + bytes);
    pack_weak_bits(indices, weak_per_frame, fp.weak.data() + fp.weak.size() - bytes);
    fp.push_loud(next() % 4 != 0);
  }
  return fp;
}

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t hash = 1469598103934665603ull;
  // XOR comes before the multiplication, which wraps modulo 2^64, so the result depends on the
  // order of the bytes as well as their values.
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

// Stored blobs must never change: the exact bytes of a few fingerprints, narrowed and with
// repeated indices included.
TEST(FingerprintBlob, EncodedBytesArePinned) {
  // The size is pinned beside the hash so that a failure shows whether the length changed or just
  // the content. With no frames the blob is 10 bytes: 8 of header and 2 for the empty deflate
  // stream.
  struct Case {
    std::size_t frames;
    std::size_t weak_per_frame;
    bool duplicates;
    std::size_t size;
    uint64_t hash;
  };
  for (const Case& c :
       {Case{300, 8, false, 2391, 0x2a1525e4f143bd2aull}, Case{300, 3, false, 1924, 0x1d050896068be41bull},
        Case{200, 8, true, 1640, 0x09187cd967224814ull}, Case{0, 8, false, 10, 0x8c2579d2081e3317ull}}) {
    const auto blob = encode_fingerprint(fixed_fingerprint(c.frames, c.weak_per_frame, c.duplicates));
    EXPECT_EQ(blob.size(), c.size) << c.frames << " frames, " << c.weak_per_frame << " weak";
    EXPECT_EQ(fnv1a(blob), c.hash) << c.frames << " frames, " << c.weak_per_frame << " weak";
  }
}

TEST(FingerprintBlob, EmptyFingerprintEncodesToHeaderAndEmptyStreamAndIsUnusable) {
  const auto blob = encode_fingerprint(Fingerprint{});
  ASSERT_GE(blob.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + 8),
            (std::vector<uint8_t>{'F', 'P', 'Z', '1', 0, 0, 0, 0}));
  std::vector<uint8_t> inflated;
  // The stream must end properly after producing zero bytes; a bare header with nothing behind it
  // would not be the same.
  EXPECT_EQ(inflate_raw(std::span(blob).subspan(8), 0, inflated), InflateStatus::complete);
  // A well-formed blob can still be unusable: no frames means no loud ones, below the 20 that
  // decoding asks for.
  EXPECT_FALSE(decode_fingerprint_blob(blob, 8));
}

TEST(FingerprintBlob, OlderLayoutIsReadOnlyAtItsExactLength) {
  const Fingerprint original = sample_fingerprint();
  const auto n = static_cast<uint32_t>(original.frames.size());
  // This layout has no magic: a count, 4 bytes a frame, 5 bytes of packed weak bits a frame, then
  // the loud bits. That makes 4 + 9n + (n + 7) / 8 bytes, and the length is what identifies it.
  std::vector<uint8_t> legacy;
  append_u32(legacy, n);
  for (uint32_t frame : original.frames) append_u32(legacy, frame);
  legacy.insert(legacy.end(), original.weak.begin(), original.weak.end());
  // Takes the loud words apart lowest byte first: byte 9 is bits 8..15 of word 1.
  for (std::size_t b = 0; b < (n + 7) / 8; ++b)
    legacy.push_back(static_cast<uint8_t>(original.loud_words[b / 8] >> (8 * (b % 8))));
  const auto decoded = decode_fingerprint_blob(legacy, 8);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, original) << "the older layout keeps the full weak order";
  // One byte too many already breaks the length rule, although all the data before it is intact.
  legacy.push_back(0);
  EXPECT_FALSE(decode_fingerprint_blob(legacy, 8));
}

TEST(FingerprintBlob, MalformedBlobsAreNotUsable) {
  const uint32_t n = 40;
  const auto good = payload_of(n, 40);
  // Proves that the unaltered fixture decodes, so that a rejection below comes from the one thing
  // each case changes.
  ASSERT_TRUE(decode_fingerprint_blob(fpz1_blob(n, good), 8)) << "the fixture itself is valid";

  auto one_more = good;
  one_more.push_back(0);
  auto one_less = good;
  one_less.pop_back();
  auto truncated = fpz1_blob(n, good);
  // Cuts the compressed bytes, unlike `one_less`, whose stream is complete but inflates to one
  // byte too few.
  truncated.resize(truncated.size() - 3);
  // Thirty frames in the older layout need 4 + 270 + 4 = 278 bytes; this has 277.
  auto legacy_short = std::vector<uint8_t>(4 + 9 * 30 + 4 - 1, 0);
  legacy_short[0] = 30;

  // Each case spoils one layer: the header, the deflate stream, the inflated length, the masks or
  // the loud count. The byte 0xFF opens a deflate stream with the reserved block type 3, so it
  // cannot be inflated.
  const struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {'F', 'P', 'Z'}},
      {"magic without a frame count", {'F', 'P', 'Z', '1', 0}},
      {"inflates one byte too many", fpz1_blob(n, one_more)},
      {"inflates one byte too few", fpz1_blob(n, one_less)},
      {"truncated deflate stream", truncated},
      {"not a deflate stream", {'F', 'P', 'Z', '1', 40, 0, 0, 0, 0xFF, 0xFF, 0xFF}},
      {"a weak mask with 7 bits", fpz1_blob(n, payload_of(n, 40, 0x7F))},
      {"a weak mask with 9 bits", fpz1_blob(n, payload_of(n, 40, 0x1FF))},
      {"19 loud frames", fpz1_blob(n, payload_of(n, 19))},
      {"huge frame count with a tiny stream", fpz1_blob(0xFFFFFFFF, good)},
      {"legacy length mismatch", legacy_short},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_fingerprint_blob(c.blob, 8)) << c.what;
  // The other side of the limit: 19 loud frames are refused above, 20 are accepted.
  EXPECT_TRUE(decode_fingerprint_blob(fpz1_blob(n, payload_of(n, 20)), 8)) << "20 loud frames are enough";
}

// Bits past the frame count in the last loud byte are not loud frames.
TEST(FingerprintBlob, LoudBitsPastTheFrameCountAreIgnored) {
  const uint32_t n = 21;
  auto payload = payload_of(n, 19);
  // With 19 real loud frames, counting these three would give 22 and wrongly pass the limit of 20.
  payload.back() |= 0xE0;  // bits 21..23: not frames
  EXPECT_FALSE(decode_fingerprint_blob(fpz1_blob(n, payload), 8));
  payload.back() |= 0x18;  // frames 19 and 20
  const auto decoded = decode_fingerprint_blob(fpz1_blob(n, payload), 8);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->view().loud_count(), 21u);
  // The stray bits are also cleared from the decoded words, so code that counts whole words sees
  // no extra frames.
  EXPECT_EQ(decoded->loud_words[0] >> 21, 0u);
}

TEST(FingerprintBlob, BulkDecodeKeepsRequestOrderAcrossBlocks) {
  std::vector<std::string> paths;
  SavedBlobs saved;
  std::vector<Fingerprint> originals;
  // Lengths run from 1 to 2.75 seconds, so the prints differ in size and a wrong offset into
  // shared storage would show.
  for (int i = 0; i < 8; ++i) originals.push_back(sample_fingerprint(100 + i, 1 + i * 0.25));
  for (int i = 0; i < 700; ++i) {
    paths.push_back("/lib/file" + std::to_string(i) + ".wav");
    switch (i % 4) {
      case 0:
        break;  // no saved row
      case 1:
        saved[paths.back()] = std::nullopt;
        break;
      case 2:
        saved[paths.back()] = std::vector<uint8_t>{'F', 'P', 'Z', '1', 1};
        break;
      case 3:
        saved[paths.back()] = encode_fingerprint(originals[i % 8]);
        break;
    }
  }
  std::vector<std::size_t> requested;
  // Requests run backwards, so result r belongs to file 699 - r and mixing up the two numberings
  // fails. The test-then-decrement form stops at 0 without wrapping the unsigned index.
  for (std::size_t i = paths.size(); i-- > 0;) requested.push_back(i);
  const auto decoded = decode_fingerprints(paths, requested, saved, 3);
  ASSERT_EQ(decoded.size(), requested.size());
  EXPECT_EQ(decoded.weak_per_frame(), 3u);
  for (std::size_t r = 0; r < requested.size(); ++r) {
    const std::size_t file = requested[r];
    switch (file % 4) {
      case 0:
        EXPECT_EQ(decoded.state(r), SavedFingerprint::no_saved_row);
        break;
      case 1:
      // A row saved without a blob and a blob that cannot be decoded give the same state; just a
      // missing row is told apart.
      case 2:
        EXPECT_EQ(decoded.state(r), SavedFingerprint::unusable);
        break;
      case 3: {
        ASSERT_EQ(decoded.state(r), SavedFingerprint::decoded);
        // The reference is the single decoder at the same width, not the original, whose weak
        // lists still hold 8 bits.
        const auto single = decode_fingerprint_blob(*saved.at(paths[file]), 3);
        const FingerprintView view = decoded.view(r);
        ASSERT_TRUE(
            std::equal(view.frames.begin(), view.frames.end(), single->frames.begin(), single->frames.end()));
        ASSERT_TRUE(std::equal(view.weak.begin(), view.weak.end(), single->weak.begin(), single->weak.end()));
        ASSERT_TRUE(std::equal(view.loud_words.begin(), view.loud_words.end(), single->loud_words.begin(),
                               single->loud_words.end()));
        EXPECT_EQ(view.loud_bits, single->loud_bits);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace velmara::fingerprint

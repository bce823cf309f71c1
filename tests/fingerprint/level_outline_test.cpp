// Level outlines and high bands: block bytes, peak and RMS, block lengths, chunking
// independence, band layout per rate, the band-count clamp, and the levels blob versions.
#include "fingerprint/level_outline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fingerprint/level_blob.h"
#include "fingerprint/raw_deflate.h"
#include "fingerprint/test_signals.h"

namespace velmara::fingerprint {
namespace {

// Feeds generated samples through LevelAnalyser and compares the finished outline with values
// worked out by hand, then sends outlines through the blob codec and the raw deflate beneath it.
// The analyse helper is the common entry: it cuts interleaved samples into pieces, pushes them in
// order and finishes the analyser, so a test picks its chunking with one argument. The header
// helper builds blobs byte by byte, which lets the decoder be tested on versions and damage that
// the encoder would not produce.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// A piece is piece_frames whole frames, so a push never splits a frame between channels; the last
// piece takes what remains. piece_frames must be at least 1 when there are samples, or the loop
// would not advance. With empty samples nothing is pushed and finish runs on a fresh analyser.
LevelOutline analyse(uint32_t rate, std::size_t channels, std::span<const float> samples,
                     std::size_t piece_frames) {
  LevelAnalyser analyser(rate);
  const std::size_t piece = piece_frames * channels;
  for (std::size_t at = 0; at < samples.size(); at += piece)
    analyser.push(channels, samples.subspan(at, std::min(piece, samples.size() - at)));
  return std::move(analyser).finish();
}

// The loop runs over the left channel's length, so right must be at least as long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < left.size(); ++i) out.insert(out.end(), {left[i], right[i]});
  return out;
}

// Blocks use half-dB steps with 255 at 0 dB, bands use 1 dB steps with 200 at 0 dB, so only bands
// have room above full scale. For -6.25 dB the block value is 255 - 12.5 = 242.5, which rounds to
// 243, and the band value 193.75 rounds to 194. Minus infinity and NaN must both end at 0.
TEST(LevelOutline, ByteScales) {
  struct Case {
    float db;
    uint8_t block;
    uint8_t band;
  };
  for (const Case c : {Case{0.0f, 255, 200}, Case{3.0f, 255, 203}, Case{-127.5f, 0, 73}, Case{-200.0f, 0, 0},
                       Case{-6.25f, 243, 194}, Case{-6.0f, 243, 194}, Case{kMinusInf, 0, 0},
                       Case{std::numeric_limits<float>::quiet_NaN(), 0, 0}}) {
    EXPECT_EQ(block_byte(c.db), c.block) << c.db;
    EXPECT_EQ(band_byte(c.db), c.band) << c.db;
  }
}

TEST(LevelOutline, FullScaleSineAndSilence) {
  const auto loud = analyse(48000, 1, testing::sine(1000, 48000, 48000), 4096);
  // One second holds ten blocks of 4800 samples. A full-scale sine peaks at 0 dB, and its RMS of
  // 1/sqrt(2) is -3.0103 dB.
  EXPECT_EQ(loud.blocks, std::vector<uint8_t>(10, 255));
  EXPECT_NEAR(loud.peak_db, 0.0f, 1e-4f);
  EXPECT_NEAR(loud.rms_db, -3.0103f, 1e-3f);
  EXPECT_DOUBLE_EQ(loud.duration_s, 1.0);
  EXPECT_FALSE(loud.bands);

  const std::vector<float> zeros(2 * 24000, 0.0f);
  const auto silent = analyse(48000, 2, zeros, 1000);
  EXPECT_EQ(silent.blocks, std::vector<uint8_t>(5, 0));
  EXPECT_EQ(silent.peak_db, kMinusInf);
  EXPECT_EQ(silent.rms_db, kMinusInf);

  // No push happens here, so the RMS has no samples to divide by and must still come out as minus
  // infinity, not NaN.
  const auto nothing = analyse(44100, 2, {}, 1);
  EXPECT_TRUE(nothing.blocks.empty());
  EXPECT_EQ(nothing.rms_db, kMinusInf);
  EXPECT_EQ(nothing.duration_s, 0.0);
}

// 12000 samples make two blocks of 4800 and one of 2400. Pieces of 333 do not divide 4800, so
// block borders fall inside pieces, and the zeroed middle block would pick up sound if a border
// were off.
TEST(LevelOutline, BlocksAre100MsAndTheLastMayBeShorter) {
  auto samples = testing::sine(1000, 48000, 12000, 0.5);
  std::fill(samples.begin() + 4800, samples.begin() + 9600, 0.0f);
  const auto outline = analyse(48000, 1, samples, 333);
  ASSERT_EQ(outline.blocks.size(), 3u);
  // Blocks hold peaks, not RMS: 0.5 is -6.02 dB and gives 243, while the sine's RMS of about -9.03
  // dB would give 237.
  EXPECT_EQ(outline.blocks[0], block_byte(20 * std::log10(0.5f)));
  EXPECT_EQ(outline.blocks[1], 0);
  EXPECT_GT(outline.blocks[2], 200);
  EXPECT_DOUBLE_EQ(outline.duration_s, 0.25);
  EXPECT_EQ(LevelAnalyser(44100).block_length(), 4410u);
  // A tenth of 5 Hz is less than one sample, so the length is raised to 1; a block of zero samples
  // could never fill.
  EXPECT_EQ(LevelAnalyser(5).block_length(), 1u);
}

TEST(LevelOutline, NaNSamplesNeverRaiseThePeak) {
  std::vector<float> samples(4800, 0.25f);
  // The NaN sits near the start so that ordinary samples follow it: a peak that had turned into
  // NaN would fail later comparisons and stay that way.
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  const auto outline = analyse(48000, 1, samples, 4800);
  EXPECT_EQ(outline.blocks[0], block_byte(20 * std::log10(0.25f)));
  EXPECT_NEAR(outline.peak_db, 20 * std::log10(0.25f), 1e-5f);
}

TEST(LevelOutline, ResultDoesNotDependOnChunking) {
  const auto samples = interleave(testing::melody(96000, 96000, 1), testing::noise(96000, 2, 0.1));
  const auto whole = analyse(96000, 2, samples, samples.size() / 2);
  for (std::size_t piece : {1u, 7u, 4096u, 5000u}) {
    const auto pieces = analyse(96000, 2, samples, piece);
    EXPECT_EQ(pieces, whole) << piece;
    // The memcmp asks for identical RMS bits, so the running sum must add samples in the same
    // order and precision however they are chunked.
    EXPECT_EQ(std::memcmp(&pieces.rms_db, &whole.rms_db, sizeof(float)), 0) << piece;
  }
}

TEST(HighBands, LayoutPerRate) {
  struct Case {
    uint32_t rate;
    std::size_t fft;
    std::size_t bands;
  };
  // The band count is rate / 2000 in whole numbers, less 16, because bands are 1 kHz wide and
  // start at 16 kHz: 96000 gives 48 - 16 = 32. 543999 is the highest rate that reaches 255
  // unclamped; 768000 would give 368.
  for (const Case c : {Case{48101, 4096, 8}, Case{88200, 4096, 28}, Case{96000, 4096, 32},
                       Case{176400, 8192, 72}, Case{192000, 8192, 80}, Case{384000, 16384, 176},
                       Case{543999, 32768, 255}, Case{768000, 32768, 255}}) {
    HighBandAnalyser bands(c.rate);
    EXPECT_EQ(bands.fft_size(), c.fft) << c.rate;
    EXPECT_EQ(bands.band_count(), c.bands) << c.rate;
  }
  EXPECT_FALSE(analyse(48000, 1, std::vector<float>(100, 0.1f), 100).bands);
  EXPECT_FALSE(analyse(48100, 1, std::vector<float>(100, 0.1f), 100).bands);
}

// Band k starts at 16 + k kHz, so 30.5 kHz falls in band 14. The 1 kHz tone in the other channel
// lies below the first band and must not show up or hide the high tone.
TEST(HighBands, ToneLightsItsOwnBand) {
  const auto samples =
      interleave(testing::sine(30500, 96000, 96000, 0.5), testing::sine(1000, 96000, 96000, 0.5));
  const auto outline = analyse(96000, 2, samples, 3000);
  ASSERT_TRUE(outline.bands);
  const auto& bands = *outline.bands;
  ASSERT_EQ(bands.max_bytes.size(), 32u);
  EXPECT_EQ(bands.sample_rate, 96000u);
  EXPECT_GT(bands.max_bytes[14], 190) << "30-31 kHz holds the tone";
  // The tone lasts the whole second, so the floor stays as high as the maximum bound.
  EXPECT_GT(bands.floor_bytes[14], 190);
  for (std::size_t k = 0; k < bands.max_bytes.size(); ++k) {
    // Bands 13 and 15 are exempt because a tone can leak into its neighbours; the others must lie
    // more than 40 dB lower, one byte being 1 dB.
    if (k < 13 || k > 15) {
      EXPECT_LT(bands.max_bytes[k], bands.max_bytes[14] - 40) << "band " << k;
    }
  }
}

// 1000 samples do not fill the 8192-point FFT used at 192 kHz, yet the 20-21 kHz band, index 4,
// must still show the tone. The bound of 150, or -50 dB, leaves room for the level lost to the
// zeros.
TEST(HighBands, ShortFileGetsOneZeroFilledWindow) {
  const auto samples = testing::sine(20500, 192000, 1000, 0.5);
  const auto outline = analyse(192000, 1, samples, 1000);
  ASSERT_TRUE(outline.bands);
  EXPECT_EQ(outline.bands->max_bytes.size(), 80u);
  EXPECT_GT(outline.bands->max_bytes[4], 150);
}

TEST(HighBands, SilentFileHasZeroBytes) {
  const auto outline = analyse(96000, 1, std::vector<float>(20000, 0.0f), 20000);
  ASSERT_TRUE(outline.bands);
  EXPECT_EQ(outline.bands->max_bytes, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(outline.bands->floor_bytes, std::vector<uint8_t>(32, 0));
}

TEST(LevelBlob, RoundTripsWithAndWithoutBands) {
  const auto plain = analyse(48000, 1, testing::melody(48000, 48000 * 3, 7), 4096);
  const auto plain_blob = encode_level_outline(plain);
  // The fixed part is 17 bytes: version, two floats and a double. Version 3 adds a four-byte rate
  // and a count byte, all zero without bands, which makes 22.
  ASSERT_GE(plain_blob.size(), 22u);
  EXPECT_EQ(plain_blob[0], 3);
  EXPECT_EQ(std::vector<uint8_t>(plain_blob.begin() + 17, plain_blob.begin() + 22),
            std::vector<uint8_t>(5, 0));
  EXPECT_EQ(decode_level_outline(plain_blob), [&] {
    auto expected = plain;
    expected.bands = BandLevels{};  // version 3 keeps a band record even when it is empty
    return expected;
  }());

  const auto banded = analyse(192000, 1, testing::melody(192000, 192000, 8), 4096);
  ASSERT_TRUE(banded.bands);
  EXPECT_EQ(decode_level_outline(encode_level_outline(banded)), banded);

  LevelOutline wide;
  wide.bands = BandLevels{std::vector<uint8_t>(255, 9), std::vector<uint8_t>(255, 4), 768000};
  wide.blocks = {1, 2, 3};
  EXPECT_EQ(decode_level_outline(encode_level_outline(wide)), wide) << "255 bands still fit the count byte";
}

// Values are copied in the host's byte order, peak, RMS, then duration; rest follows directly and
// holds the band record, if there is one.
std::vector<uint8_t> header(uint8_t version, std::initializer_list<uint8_t> rest = {}) {
  std::vector<uint8_t> blob = {version};
  const float peak = -1.5f;
  const float rms = -9.0f;
  const double duration = 0.3;
  const auto* p = reinterpret_cast<const uint8_t*>(&peak);
  blob.insert(blob.end(), p, p + 4);
  p = reinterpret_cast<const uint8_t*>(&rms);
  blob.insert(blob.end(), p, p + 4);
  p = reinterpret_cast<const uint8_t*>(&duration);
  blob.insert(blob.end(), p, p + 8);
  blob.insert(blob.end(), rest);
  return blob;
}

TEST(LevelBlob, OlderVersionsAndMalformedBlobs) {
  const std::vector<uint8_t> blocks = {10, 200, 30};
  auto v1 = header(1);
  deflate_raw_append(blocks, v1);
  const auto one = decode_level_outline(v1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->blocks, blocks);
  EXPECT_FALSE(one->bands);
  EXPECT_EQ(one->peak_db, -1.5f);
  EXPECT_EQ(one->duration_s, 0.3);

  // The rate is little-endian: 00 77 01 00 is 0x17700, or 96000. Then come the count 2, two maxima
  // and two floors. The decoder must step over these nine bytes to find the blocks, even where it
  // drops the bands.
  auto v2 = header(2, {0x00, 0x77, 0x01, 0x00, 2, 50, 60, 5, 6});
  deflate_raw_append(blocks, v2);
  const auto two = decode_level_outline(v2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->bands) << "version 2 band bytes are ignored";
  EXPECT_EQ(two->blocks, blocks);

  auto v3 = header(3, {0x00, 0x77, 0x01, 0x00, 2, 50, 60, 5, 6});
  deflate_raw_append(blocks, v3);
  const auto three = decode_level_outline(v3);
  ASSERT_TRUE(three && three->bands);
  EXPECT_EQ(three->bands->sample_rate, 96000u);
  EXPECT_EQ(three->bands->max_bytes, (std::vector<uint8_t>{50, 60}));
  EXPECT_EQ(three->bands->floor_bytes, (std::vector<uint8_t>{5, 6}));

  auto truncated = v3;
  truncated.resize(truncated.size() - 2);
  // Only the version byte differs from a valid blob, so nothing else can cause the rejection.
  auto v4 = v3;
  v4[0] = 4;
  // A count of 3 needs six band bytes, and that case supplies five. The 0xFF bytes start with
  // deflate's reserved block type, so inflating fails at once.
  const struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"empty", {}},
      {"version 0", header(0)},
      {"version 4", v4},
      {"shorter than the header", {1, 0, 0}},
      {"version 3 without a band count", header(3, {0, 0, 0, 0})},
      {"band count larger than the bytes", header(3, {0, 0, 0, 0, 3, 1, 2, 3, 4, 5})},
      {"truncated stream", truncated},
      {"not deflate", header(1, {0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_level_outline(c.blob)) << c.what;
}

// A tiny blob could otherwise inflate without bound.
TEST(LevelBlob, InflatingStopsAtTheBlockCap) {
  // One block over the cap must fail the whole decode instead of returning a shortened outline.
  const std::vector<uint8_t> many(kMaxOutlineBlocks + 1, 0);
  auto over = header(1);
  deflate_raw_append(many, over);
  EXPECT_LT(over.size(), 200'000u);
  EXPECT_FALSE(decode_level_outline(over));
}

// Reaching the limit exactly is complete; one byte more is over_limit, with the output kept up to
// the limit. The shared out vector also shows that inflate_raw replaces earlier content, while
// deflate_raw_append adds to its target.
TEST(RawDeflate, InflateLimitIsExact) {
  const std::vector<uint8_t> data(1000, 7);
  std::vector<uint8_t> stream;
  deflate_raw_append(data, stream);
  std::vector<uint8_t> out;
  const struct Case {
    std::size_t limit;
    InflateStatus status;
    std::size_t size;
  } cases[] = {{1000, InflateStatus::complete, 1000},
               {5000, InflateStatus::complete, 1000},
               {999, InflateStatus::over_limit, 999},
               {0, InflateStatus::over_limit, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(inflate_raw(stream, c.limit, out), c.status) << c.limit;
    EXPECT_EQ(out.size(), c.size) << c.limit;
  }
  EXPECT_EQ(inflate_raw(stream, 1000, out), InflateStatus::complete);
  EXPECT_EQ(out, data);
  // All the data could fit the limit, but a stream cut before its end marker counts as corrupt.
  EXPECT_EQ(inflate_raw(std::span(stream).first(stream.size() - 1), 1000, out), InflateStatus::corrupt);
}

}  // namespace
}  // namespace velmara::fingerprint

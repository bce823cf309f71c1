// Chunk lists, raw sample layouts and the 80-bit extended rate used by the byte-level rewriters.
#include "audio/codecs/chunks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/audio_files.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;
using test_support::TestChunk;

std::string id_text(const ChunkId& id) {
  return std::string(id.begin(), id.end());
}

TEST(ParseChunks, OddChunksSkipPadAndTruncatedLastChunkIsCut) {
  // The third value of an entry overrides the size written in its chunk header, so "data" claims
  // 100 bytes while 4 follow. "abcd" has an odd length and is followed by a pad byte that belongs
  // to neither chunk; a walk that did not step over it would read the next id one byte early.
  Bytes file = test_support::riff_image({{"abcd", {1, 2, 3}}, {"data", {9, 9, 9, 9}, 100}});
  auto chunks = parse_chunks(file, false);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(id_text(chunks[0].id), "abcd");
  EXPECT_EQ(chunks[0].data.size(), 3u);
  EXPECT_EQ(id_text(chunks[1].id), "data");
  EXPECT_EQ(chunks[1].data.size(), 4u);  // declared 100, 4 present

  // The parsed chunks go straight back out, which shows that the written sizes come from the bytes
  // held and not from the old header.
  std::vector<OutChunk> out;
  for (const auto& chunk : chunks) out.push_back({chunk.id, chunk.data});
  Bytes written = write_form(chunk_id("RIFF"), chunk_id("WAVE"), out, false);
  // 12 header + (8 + 3 + pad) + (8 + 4): the size field now tells the truth.
  ASSERT_EQ(written.size(), 36u);
  // The form size leaves out its own id and size field but counts the pad: 36 - 8 = 28. Offset 23
  // below is 12 + 8 + 3, and the second chunk header starts at 24, so its size field is at 28.
  EXPECT_EQ(read_u32(written, 4, false), 28u);
  EXPECT_EQ(written[23], 0);  // the pad byte
  EXPECT_EQ(read_u32(written, 28, false), 4u);

  // Nineteen bytes are one short of a form header and one chunk header (12 + 8), so there is no
  // chunk to return; the answer is an empty list, not an error.
  EXPECT_TRUE(parse_chunks(Bytes(19, 0), false).empty());
}

// Where a walk stepping over zero headers eight bytes at a time would stop, found in large reads.
TEST(SkipZeroHeaders, StopsWhereAStepByStepWalkWould) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t nonzero_at;  // the one non-zero byte, or size for none
    uint64_t from;
    uint64_t expected;
  };
  // The expected stop is the start of the eight-byte step that holds the non-zero byte. Byte 20
  // lies in the step 16 to 23, giving 16; from 3 the steps begin at 3, 11, 19 and 27, and byte 30
  // lies in the last. With zeros alone the walk ends where fewer than eight bytes remain: 8005
  // bytes stop it at 8000, and a start at 12 of 16 stays at 12.
  const Case cases[] = {
      {"the next header", 64, 8, 0, 8},
      {"a non-zero size field", 64, 20, 0, 16},
      {"past a block of reads", 3 * kMiB + 64, 3 * kMiB + 13, 0, 3 * kMiB + 8},
      {"at a block's first byte", 2 * kMiB + 64, kMiB, 0, kMiB},
      {"an odd start keeps its steps", 64, 30, 3, 27},
      {"only zeros: fewer than eight bytes left", 8 * 1000 + 5, 8 * 1000 + 5, 0, 8 * 1000},
      {"nothing to read", 16, 16, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file(c.size, 0);
    // A position equal to the size means a file of zeros; the condition also keeps the write
    // inside the buffer.
    if (c.nonzero_at < c.size) file[c.nonzero_at] = 1;
    std::size_t reads = 0;
    // The reader has to fill count bytes from offset or return an error. Counting its calls is
    // what tells large reads from one read per header.
    auto at = skip_zero_headers(c.from, file.size(), [&](uint64_t offset, uint8_t* out, size_t count) {
      ++reads;
      std::memcpy(out, file.data() + offset, count);
      return Result<void>{};
    });
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.expected);
    // One read per MiB and one more are allowed, so the 3 MiB + 64 case may take four; reading
    // header by header would take hundreds of thousands.
    EXPECT_LE(reads, c.size / kMiB + 1);
  }
  // A reader's error ends the search and comes back with its message unchanged, so a failed read
  // is not mistaken for the end of the zeros.
  auto failed = skip_zero_headers(0, 64, [](uint64_t, uint8_t*, size_t) -> Result<void> {
    return fail_text("failed to fill whole buffer");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to fill whole buffer");
}

TEST(ParseChunks, BigEndianFormSizes) {
  Bytes file =
      test_support::form_image({{"COMM", test_support::aiff_comm(1, 0, 16, 44100)}, {"SSND", Bytes(8, 0)}});
  auto chunks = parse_chunks(file, true);
  ASSERT_EQ(chunks.size(), 2u);
  // A plain COMM body is 2 bytes of channels, 4 of frames, 2 of bits and 10 of extended rate, 18
  // in all.
  EXPECT_EQ(chunks[0].data.size(), 18u);
  // Three bytes make the new SSND body odd, so the form size checked below has to include a pad
  // byte as well as the big-endian headers.
  std::vector<OutChunk> out{{chunks[0].id, chunks[0].data}, {chunk_id("SSND"), Bytes{1, 2, 3}}};
  Bytes written = write_form(chunk_id("FORM"), chunk_id("AIFF"), out, true);
  EXPECT_EQ(read_u32(written, 4, true), written.size() - 8);
}

TEST(SampleConversion, IntegerAndUnsignedByteEdges) {
  // The initializers are kind, little-endian, unsigned 8-bit and bytes. An unsigned byte has its
  // zero at 128, so 255 reads as (255 - 128) / 128 = 0.9921875.
  SampleLayout u8{SampleKind::Integer, true, true, 1};
  const std::pair<uint8_t, double> bytes8[] = {{0, -1.0}, {128, 0.0}, {255, 0.9921875}};
  for (auto [stored, value] : bytes8) EXPECT_DOUBLE_EQ(decode_sample(u8, std::span(&stored, 1)), value);
  uint8_t out8 = 0;
  // Full scale would be 128 + 128 = 256, one more than a byte holds; it has to clamp to 255, since
  // wrapping would give 0, the opposite extreme.
  encode_sample(u8, 1.0, std::span(&out8, 1));
  EXPECT_EQ(out8, 255);
  encode_sample(u8, -1.0, std::span(&out8, 1));
  EXPECT_EQ(out8, 0);

  SampleLayout s24le{SampleKind::Integer, true, false, 3};
  // Little-endian order puts the sign in the last byte: 0x800000 is -8388608 and 0x7FFFFF is
  // 8388607. The range is lopsided, so -1.0 is stored exactly while 1.0 clamps to the largest
  // code.
  uint8_t min24[] = {0x00, 0x00, 0x80}, max24[] = {0xFF, 0xFF, 0x7F};
  EXPECT_DOUBLE_EQ(decode_sample(s24le, min24), -1.0);
  EXPECT_DOUBLE_EQ(decode_sample(s24le, max24), 8388607.0 / 8388608.0);
  uint8_t out24[3];
  encode_sample(s24le, -1.0, out24);
  EXPECT_EQ(Bytes(out24, out24 + 3), Bytes(min24, min24 + 3));
  encode_sample(s24le, 1.0, out24);
  EXPECT_EQ(Bytes(out24, out24 + 3), Bytes(max24, max24 + 3));

  SampleLayout s16be{SampleKind::Integer, false, false, 2};
  uint8_t min16[] = {0x80, 0x00};
  EXPECT_DOUBLE_EQ(decode_sample(s16be, min16), -1.0);
  uint8_t out16[2];
  // NaN has no integer value and has to be stored as silence; the bitwise or is zero only if both
  // bytes are.
  encode_sample(s16be, std::nan(""), out16);
  EXPECT_EQ(out16[0] | out16[1], 0);

  SampleLayout s64{SampleKind::Integer, true, false, 8};
  uint8_t out64[8];
  // A double cannot hold 2^63 - 1, and 1.0 scales to 2^63, which is outside int64_t. The clamp
  // therefore has to come before the conversion; a top byte of 0x7F shows the result stayed
  // positive.
  encode_sample(s64, 1.0, out64);
  EXPECT_EQ(out64[7], 0x7F);
}

TEST(SampleConversion, FloatsKeepTheirBitsInEitherOrder) {
  // The byte count is left at 0 here, so the width of a float sample has to follow from its kind.
  SampleLayout f32be{SampleKind::Float32, false, false, 0};
  uint8_t half[] = {0x3F, 0x00, 0x00, 0x00};
  EXPECT_DOUBLE_EQ(decode_sample(f32be, half), 0.5);
  uint8_t out[4];
  encode_sample(f32be, 0.5, out);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(half, half + 4));
  SampleLayout f64le{SampleKind::Float64, true, false, 0};
  uint8_t wide[8];
  encode_sample(f64le, -0.25, wide);
  EXPECT_DOUBLE_EQ(decode_sample(f64le, wide), -0.25);
}

// The run conversions give every sample the bytes and values of the one-sample ones, in every
// layout: exact halves between two steps (rounded away from zero), full scale and past it,
// infinities, NaN, the smallest steps, and every 16-bit pattern read back.
TEST(SampleConversion, RunsConvertEachSampleAsTheOneSampleConversionDoes) {
  std::vector<double> values{0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             1.5,
                             -1.5,
                             1e300,
                             -1e300,
                             std::nan(""),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             0.49999999999999994,
                             -0.49999999999999994};
  // One step is the distance between neighbouring codes of a 1, 2, 3 or 4-byte integer. At 7 bits,
  // 1.0 - step / 2 scales to 127.5, which rounds to 128 and must clamp to 127; -1.0 - step / 2
  // scales to -128.5 and must clamp to -128; 1.0 - step is exactly 127, the largest code.
  for (int bits : {7, 15, 23, 31}) {
    const double step = std::ldexp(1.0, -bits);
    for (double k : {0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1000.5, -1000.5}) values.push_back(k * step);
    values.push_back(1.0 - step / 2);
    values.push_back(-1.0 - step / 2);
    values.push_back(1.0 - step);
  }
  // The amplitude runs from 1.00 to 1.06, so the sweep mixes ordinary samples with some that clip.
  for (int i = 0; i < 4000; ++i) values.push_back(std::sin(i * 0.37) * (1.0 + (i % 7) * 0.01));
  const SampleLayout layouts[] = {
      {SampleKind::Integer, true, true, 1},   {SampleKind::Integer, true, false, 2},
      {SampleKind::Integer, false, false, 2}, {SampleKind::Integer, true, false, 3},
      {SampleKind::Integer, false, false, 3}, {SampleKind::Integer, true, false, 4},
      {SampleKind::Integer, false, false, 4}, {SampleKind::Integer, true, false, 1},
      {SampleKind::Integer, true, false, 8},  {SampleKind::Float32, true, false, 4},
      {SampleKind::Float32, false, false, 4}, {SampleKind::Float64, true, false, 8},
      {SampleKind::Float64, false, false, 8},
  };
  for (const SampleLayout& layout : layouts) {
    SCOPED_TRACE(testing::Message() << int(layout.kind) << " " << layout.little_endian << " "
                                    << layout.unsigned_8bit << " " << layout.bytes);
    const size_t b = layout.sample_bytes();
    const size_t stride = b + 3;  // one channel of interleaved frames
    // Both buffers start with the same filler, and the whole buffers are compared. A run
    // conversion that wrote into the three bytes between its samples, where another channel would
    // lie, fails here too.
    Bytes one(values.size() * stride, 0xAA), run(values.size() * stride, 0xAA);
    for (size_t i = 0; i < values.size(); ++i)
      encode_sample(layout, values[i], std::span<uint8_t>(one.data() + i * stride, b));
    encode_samples(layout, values.data(), values.size(), run.data(), stride);
    EXPECT_EQ(run, one);

    Bytes patterns(65536 * b);
    // The shifts bind tighter than the exclusive or. Each byte is one of the product's four low
    // bytes mixed with a byte of i; for k = 5 that is bits 8 to 15 of the product with bits 8 to
    // 15 of i. Without the second part, bytes 4 to 7 of a wide sample would repeat bytes 0 to 3.
    for (size_t i = 0; i < 65536; ++i)
      for (size_t k = 0; k < b; ++k)
        patterns[i * b + k] = static_cast<uint8_t>((i * 0x9E3779B1u) >> (8 * (k % 4)) ^ i >> 8 * (k / 4));
    std::vector<double> read(65536);
    decode_samples(layout, patterns.data(), b, read.size(), read.data());
    for (size_t i = 0; i < read.size(); ++i) {
      const double expected = decode_sample(layout, std::span<const uint8_t>(patterns.data() + i * b, b));
      // The bits are compared because NaN is unequal to itself, and because == would let -0.0 pass
      // for 0.0.
      ASSERT_TRUE(std::memcmp(&expected, &read[i], sizeof expected) == 0) << i;
    }
  }
}

TEST(ReadWavLayout, FormatsAndRefusals) {
  // The last argument is the fewest channels the caller accepts: stereo passes with 1, while mono
  // is refused below with 2. A frame is 2 channels of 3 bytes, 6 in all.
  auto pcm = read_wav_layout(test_support::wav_fmt(1, 2, 48000, 24), 1);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->layout.bytes, 3u);
  EXPECT_EQ(pcm->frame_bytes, 6u);
  EXPECT_TRUE(read_wav_layout(test_support::wav_fmt(1, 1, 8000, 8), 1)->layout.unsigned_8bit);
  EXPECT_EQ(read_wav_layout(test_support::wav_fmt(3, 2, 48000, 64), 1)->layout.kind, SampleKind::Float64);

  auto extensible = read_wav_layout(test_support::wav_fmt_extensible(1, 2, 48000, 16), 1);
  ASSERT_TRUE(extensible);
  EXPECT_EQ(extensible->layout.kind, SampleKind::Integer);
  // Cutting the chunk to 24 bytes removes the sub-format that says what the samples are, so the
  // outer tag 65534 is what gets reported.
  Bytes short_extensible = test_support::wav_fmt_extensible(1, 2, 48000, 16);
  short_extensible.resize(24);
  EXPECT_EQ(read_wav_layout(short_extensible, 1).error().message,
            "Unsupported WAV format 65534 with 2 bytes/sample");

  EXPECT_EQ(read_wav_layout(Bytes(15, 0), 1).error().message, "fmt chunk too small");
  EXPECT_EQ(read_wav_layout(test_support::wav_fmt(1, 1, 48000, 16), 2).error().message,
            "Unsupported channel layout (1 channels)");
  EXPECT_EQ(read_wav_layout(test_support::wav_fmt(1, 0, 48000, 16), 1).error().message,
            "Unsupported channel layout (0 channels)");
  // Four bytes per sample is a width that other tags may use; here it is the tag 17 that is
  // refused.
  EXPECT_EQ(read_wav_layout(test_support::wav_fmt(17, 1, 48000, 32), 1).error().message,
            "Unsupported WAV format 17 with 4 bytes/sample");
}

// The four-character code goes right after the 18 common bytes, with no compression name behind
// it, so the reader must manage with 22 bytes.
Bytes aifc_comm(uint16_t channels, uint16_t bits, std::string_view compression) {
  Bytes comm = test_support::aiff_comm(channels, 10, bits, 48000);
  comm.insert(comm.end(), compression.begin(), compression.end());
  return comm;
}

TEST(ReadAiffLayout, CompressionTableAndRefusals) {
  auto sowt = read_aiff_layout(aifc_comm(2, 16, "sowt"), true, 1);
  ASSERT_TRUE(sowt);
  EXPECT_TRUE(sowt->layout.little_endian);
  EXPECT_EQ(sowt->sample_rate, 48000u);
  EXPECT_EQ(sowt->declared_frames, 10u);
  auto fl64 = read_aiff_layout(aifc_comm(2, 64, "fl64"), true, 1);
  ASSERT_FALSE(fl64);  // 64 bits exceed the integer limit checked first
  auto fl32 = read_aiff_layout(aifc_comm(2, 32, "fl32"), true, 1);
  ASSERT_TRUE(fl32);
  EXPECT_EQ(fl32->layout.kind, SampleKind::Float32);
  EXPECT_EQ(fl32->frame_bytes, 8u);
  // Twenty bits do not fill whole bytes, so a sample takes three.
  auto plain = read_aiff_layout(test_support::aiff_comm(1, 5, 20, 44100), false, 1);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->layout.little_endian);
  EXPECT_EQ(plain->layout.bytes, 3u);

  // The same 18-byte body that suffices for plain AIFF is too small for AIFC, which needs the code
  // after it.
  EXPECT_EQ(read_aiff_layout(test_support::aiff_comm(2, 1, 16, 44100), true, 1).error().message,
            "COMM chunk too small");
  EXPECT_EQ(read_aiff_layout(aifc_comm(2, 16, "ima4"), true, 1).error().message,
            "Unsupported AIFC compression ima4");
  // The channel count is a signed 16-bit field, so 0xFFFF reads as -1 and has to be refused before
  // it is used as a size.
  EXPECT_EQ(read_aiff_layout(test_support::aiff_comm(0xFFFF, 1, 16, 44100), false, 1).error().message,
            "Unsupported AIFF layout (-1 channels, 16 bits)");
}

TEST(AiffSoundData, OffsetLargerThanTheChunkLeavesNoFrames) {
  RawFormat format = *read_aiff_layout(test_support::aiff_comm(1, 100, 16, 44100), false, 1);
  // The first four bytes are an offset of 2 and the next four the block size. Sound starts after 8
  // + 2 = 10 bytes, and the 4 left hold two 16-bit frames, fewer than the 100 declared.
  Bytes ssnd = {0, 0, 0, 2, 0, 0, 0, 0, 0xAA, 0xBB, 1, 2, 3, 4};
  auto data = aiff_sound_data(ssnd, format);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->header.size(), 10u);
  EXPECT_EQ(data->frames, 2u);
  // An offset of 256 points past the two bytes that follow; subtracting it unchecked would wrap to
  // a huge frame count.
  Bytes huge = {0, 0, 1, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(aiff_sound_data(huge, format)->frames, 0u);
  EXPECT_EQ(aiff_sound_data(Bytes(7, 0), format).error().message, "SSND chunk too small");
}

TEST(ExtendedFloat, RatesBothWays) {
  // The first two bytes hold the sign and an exponent biased by 16383, the rest a mantissa with an
  // explicit leading one. 44100 is 0xAC44 with its top bit at 2^15, so the exponent is 16383 + 15
  // = 0x400E. 96000 shares the mantissa of 48000 one exponent higher, and zero, having no leading
  // one, is all zero bytes.
  const std::pair<uint32_t, std::array<uint8_t, 10>> cases[] = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {0, {}},
  };
  for (const auto& [rate, bytes] : cases) {
    EXPECT_EQ(rate_to_extended(rate), bytes) << rate;
    EXPECT_DOUBLE_EQ(extended_to_f64(bytes), rate) << rate;
  }
  std::array<uint8_t, 10> negative = {0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(extended_to_f64(negative), -44100.0);
}

}  // namespace
}  // namespace velmara::codecs

// The hand-written FLAC block chain: parsing errors, the splice order and last-block flag,
// the in-place and rewritten layouts of a metadata write, and Vorbis comment bodies.
#include "audio/codecs/flac_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmara::codecs {
namespace {

using Bytes = std::vector<uint8_t>;

// One block for chain() to serialise. The type is ORed with the last-block flag, so it must stay
// below 0x80 or it would set the flag by itself.
struct Block {
  uint8_t type;
  Bytes data;
};

// Builds a chain whose last-block flag is placed by last_index rather than by the block count. An
// index of -1 flags no block, which gives a chain that never announces its end.
Bytes chain(const std::vector<Block>& blocks, int last_index, const Bytes& audio = {}) {
  Bytes out{'f', 'L', 'a', 'C'};
  for (int i = 0; i < static_cast<int>(blocks.size()); ++i) {
    const auto& b = blocks[i];
    out.push_back(static_cast<uint8_t>(b.type | (i == last_index ? 0x80 : 0)));
    // The body length is stored in three bytes, highest first: 8192 (0x2000) becomes 00 20 00. The
    // four header bytes are not counted in it.
    out.push_back(static_cast<uint8_t>(b.data.size() >> 16));
    out.push_back(static_cast<uint8_t>(b.data.size() >> 8));
    out.push_back(static_cast<uint8_t>(b.data.size()));
    out.insert(out.end(), b.data.begin(), b.data.end());
  }
  out.insert(out.end(), audio.begin(), audio.end());
  return out;
}

Bytes filled(std::size_t n, uint8_t value) {
  return Bytes(n, value);
}

// Types of the parsed chain, with the last flag read back from the raw bytes.
std::vector<std::pair<int, bool>> layout(const Bytes& bytes) {
  std::vector<std::pair<int, bool>> out;
  // Starts after the four-byte marker, so the input must begin with fLaC and have no ID3 tag in
  // front.
  std::size_t offset = 4;
  while (offset + 4 <= bytes.size()) {
    const bool last = bytes[offset] & 0x80;
    out.emplace_back(bytes[offset] & 0x7F, last);
    offset += 4 + ((bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) | bytes[offset + 3]);
    // Audio frames follow the flagged block directly. Reading on would take their bytes for block
    // headers.
    if (last) break;
  }
  return out;
}

TEST(FlacBlocks, ParseErrors) {
  // The three truncated inputs break off at different points: a block that declares 40 bytes but
  // has two, two complete blocks with neither flagged last, so that another header is still
  // expected, and a header cut after two of its four bytes.
  const struct {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {{'f', 'L', 'a'}, "Not a FLAC file"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "Not a FLAC file"},
      {{'f', 'L', 'a', 'C', 0x80, 0, 0, 40, 1, 2}, "Truncated FLAC metadata"},
      {chain({{0, filled(34, 1)}, {1, filled(8, 0)}}, -1), "Truncated FLAC metadata"},
      {{'f', 'L', 'a', 'C', 0x00, 0x00}, "Truncated FLAC metadata"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_flac_blocks(c.bytes);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(FlacBlocks, ParseViewsBlocksAndFindsAudio) {
  const Bytes audio{0xFF, 0xF8, 1, 2, 3};
  const Bytes bytes = chain({{0, filled(34, 7)}, {4, filled(10, 4)}, {1, filled(3, 0)}}, 2, audio);
  auto parsed = parse_flac_blocks(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->blocks.size(), 3u);
  EXPECT_EQ(parsed->blocks[0].type, kFlacStreamInfo);
  EXPECT_EQ(parsed->blocks[1].data.size(), 10u);
  // Comparing addresses proves that a parsed block views the input instead of copying it, so the
  // input must outlive the parse result. The second body starts at 4 (marker) + 4 + 34 (first
  // block) + 4 (second header) = 46.
  EXPECT_EQ(parsed->blocks[1].data.data(), bytes.data() + 4 + 4 + 34 + 4);
  // The three blocks take 38, 14 and 7 bytes with their headers, so audio starts at 4 + 59 = 63 of
  // 68 bytes.
  EXPECT_EQ(parsed->audio_offset, bytes.size() - audio.size());
}

TEST(FlacBlocks, SpliceKeepsSourceBlocksAfterFreshStreamInfo) {
  // Each origin has its own fill value, so the checks below can tell which file a block or the
  // audio came from: 1 and 0xAA for the source, 2 and 0xBB for the encoded stream.
  const Bytes old_info = filled(34, 1), new_info = filled(34, 2);
  const Bytes source = chain({{0, old_info},
                              {3, filled(18, 3)},
                              {4, filled(12, 4)},
                              {6, filled(40, 6)},
                              {5, filled(20, 5)},
                              {1, filled(16, 0)}},
                             5, filled(100, 0xAA));
  const Bytes new_audio = filled(50, 0xBB);
  // SEEKTABLE carries the last flag here but lands in the middle of the spliced chain. The splice
  // therefore has to clear that flag and set it on the source's final padding block.
  const Bytes encoded = chain({{0, new_info}, {3, filled(18, 9)}}, 1, new_audio);

  auto spliced = splice_flac_metadata(source, encoded);
  ASSERT_TRUE(spliced) << spliced.error().message;
  EXPECT_THAT(layout(*spliced),
              ::testing::ElementsAre(std::pair{0, false}, std::pair{3, false}, std::pair{4, false},
                                     std::pair{6, false}, std::pair{5, false}, std::pair{1, true}));
  auto parsed = parse_flac_blocks(*spliced);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Bytes(parsed->blocks[0].data.begin(), parsed->blocks[0].data.end()), new_info);
  EXPECT_EQ(parsed->blocks[1].data[0], 9) << "the encoded SEEKTABLE replaces the source's";
  EXPECT_EQ(Bytes(spliced->begin() + parsed->audio_offset, spliced->end()), new_audio);
}

TEST(FlacBlocks, SpliceOntoStreamInfoOnlySource) {
  const Bytes source = chain({{0, filled(34, 1)}}, 0, filled(10, 0xAA));
  // The encoded stream's own padding must not reach the result. STREAMINFO is then the sole block
  // left and has to take over the last flag.
  const Bytes encoded = chain({{0, filled(34, 2)}, {1, filled(4, 0)}}, 1, filled(6, 0xBB));
  auto spliced = splice_flac_metadata(source, encoded);
  ASSERT_TRUE(spliced);
  EXPECT_EQ(*spliced, chain({{0, filled(34, 2)}}, 0, filled(6, 0xBB)));
}

TEST(FlacBlocks, SpliceErrors) {
  const Bytes good = chain({{0, filled(34, 1)}}, 0);
  // This chain parses without error, so the failure expected for it comes from the splice's own
  // demand for a STREAMINFO in the encoded stream.
  const Bytes no_info = chain({{4, filled(8, 4)}}, 0);
  EXPECT_EQ(splice_flac_metadata(Bytes{'I', 'D', '3', 4}, good).error().message, "Not a FLAC file");
  EXPECT_EQ(splice_flac_metadata(good, Bytes{'f', 'L', 'a', 'C', 0x80, 0, 1}).error().message,
            "Truncated FLAC metadata");
  EXPECT_EQ(splice_flac_metadata(good, no_info).error().message, "Encoded FLAC has no STREAMINFO");
}

// The new blocks for the write tests. With headers they take 38 + 34 = 72 bytes, and the size of
// the old metadata area against that figure decides between an in-place write and a rewrite.
std::vector<FlacBlockData> small_tags() {
  return {{kFlacStreamInfo, filled(34, 2)}, {kFlacVorbisComment, filled(30, 4)}};
}

TEST(FlacBlocks, WriteInPlaceFillsTheOldAreaWithPadding) {
  const Bytes audio = filled(64, 0xAA);
  // The old area holds 38 + 24 + 8196 = 8258 bytes. The new blocks use 72, so the closing padding
  // block gets the other 8186: a four-byte header and a body of 8182.
  const Bytes file = chain({{0, filled(34, 1)}, {4, filled(20, 4)}, {1, filled(8192, 0)}}, 2, audio);
  auto plan = plan_flac_metadata_write(file, small_tags());
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(plan->in_place);
  EXPECT_EQ(plan->offset, 4u);
  // The patch must end exactly where the audio begins. A shorter one would leave stale bytes in
  // the chain, and a longer one would overwrite frames.
  EXPECT_EQ(plan->offset + plan->bytes.size(), plan->audio_offset);
  EXPECT_EQ(plan->audio_offset, file.size() - audio.size());

  Bytes written = file;
  std::copy(plan->bytes.begin(), plan->bytes.end(), written.begin() + plan->offset);
  EXPECT_THAT(layout(written),
              ::testing::ElementsAre(std::pair{0, false}, std::pair{4, false}, std::pair{1, true}));
  EXPECT_EQ(Bytes(written.end() - 64, written.end()), audio);
}

TEST(FlacBlocks, WriteRewritesWithPaddingWhenTagsGrow) {
  const Bytes audio = filled(64, 0xAA);
  // The old area is 38 + 14 = 52 bytes, too small for the 72 new ones, and it has no padding to
  // draw on.
  const Bytes file = chain({{0, filled(34, 1)}, {4, filled(10, 4)}}, 1, audio);
  auto plan = plan_flac_metadata_write(file, small_tags());
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->in_place);
  Bytes written = plan->bytes;
  // For a rewrite the plan's bytes run from the start of the file up to the audio, marker
  // included. Its audio_offset refers to the old file, from which the caller appends the frames.
  written.insert(written.end(), file.begin() + plan->audio_offset, file.end());
  auto parsed = parse_flac_blocks(written);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->blocks.size(), 3u);
  EXPECT_EQ(parsed->blocks[2].type, kFlacPadding);
  EXPECT_EQ(parsed->blocks[2].data.size(), kFlacRewritePadding);
  EXPECT_EQ(Bytes(written.begin() + parsed->audio_offset, written.end()), audio);
}

TEST(FlacBlocks, WriteKeepsLeadingId3Tag) {
  // A ten-byte ID3 header that declares five bytes of content, 15 bytes in total. The FLAC marker
  // comes after it, and offsets in the plan count from the start of the file, not from the marker.
  Bytes id3{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 5, 't', 'a', 'g', 0, 0};
  Bytes file = id3;
  const Bytes flac = chain({{0, filled(34, 1)}}, 0, filled(8, 0xAA));
  file.insert(file.end(), flac.begin(), flac.end());
  auto plan = plan_flac_metadata_write(file, small_tags());
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_FALSE(plan->in_place);
  EXPECT_EQ(Bytes(plan->bytes.begin(), plan->bytes.begin() + id3.size()), id3);
  EXPECT_EQ(plan->audio_offset, file.size() - 8);

  // Now the old area has 38 + 504 = 542 bytes, so the same tags fit in place. The patch starts at
  // 15 + 4 = 19, past both the ID3 tag and the marker.
  auto grown = chain({{0, filled(34, 1)}, {1, filled(500, 0)}}, 1, filled(8, 0xAA));
  file.resize(id3.size());
  file.insert(file.end(), grown.begin(), grown.end());
  plan = plan_flac_metadata_write(file, small_tags());
  ASSERT_TRUE(plan && plan->in_place);
  EXPECT_EQ(plan->offset, id3.size() + 4);
}

TEST(FlacBlocks, WriteRefusesBlocksTooLargeForTheirHeader) {
  const Bytes file = chain({{0, filled(34, 1)}}, 0);
  // One byte past the limit. A length that does not fit the three-byte header field has to be
  // refused, since storing it would drop its high bits and break the chain.
  auto plan = plan_flac_metadata_write(file, {{kFlacApplication, Bytes(kFlacMaxBlockLength + 1)}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "FLAC metadata block too large");
}

TEST(FlacBlocks, VorbisCommentsRoundTripAndStopAtDamage) {
  // The value "a=b" checks that a comment is split at its first equals sign, and "USER_Notes" that
  // the key's case survives.
  VorbisComments comments{"Quillon", {{"DATE", "1999"}, {"MOOD", "calm"}, {"USER_Notes", "a=b"}}};
  const Bytes body = write_vorbis_comments(comments);
  auto read = read_vorbis_comments(body);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vendor, "Quillon");
  EXPECT_EQ(read->fields, comments.fields);

  Bytes cut = body;
  cut.resize(cut.size() - 2);  // the last comment no longer fits
  read = read_vorbis_comments(cut);
  ASSERT_TRUE(read);
  // A comment cut short ends the read without an error and keeps the two before it. Damage to the
  // vendor string, tested next, fails the whole read.
  EXPECT_EQ(read->fields.size(), 2u);

  EXPECT_FALSE(read_vorbis_comments(Bytes{200, 0, 0, 0, 'x'})) << "vendor longer than the block";
}

TEST(FlacBlocks, StreamInfoFields) {
  // 44100 Hz, 2 channels, 24 bits, 123456789 samples, block sizes 8192/8192.
  Bytes d(34, 0);
  // Minimum and maximum block size are 16-bit values with the high byte first: 0x2000 is 8192.
  d[0] = 0x20, d[2] = 0x20;
  const uint32_t rate = 44100;
  const uint64_t total = 123456789;
  // The rate is a 20-bit field that ends in the middle of a byte. 44100 is 0x0AC44, stored as 0A,
  // C4 and the high half of the next byte.
  d[10] = static_cast<uint8_t>(rate >> 12);
  d[11] = static_cast<uint8_t>(rate >> 4);
  // Channels and bits are stored less one, and the five depth bits straddle two bytes. 2 channels
  // and 24 bits give 0x43 here, then 0x70 in the next byte, whose low half holds the top four bits
  // of the 36-bit sample total.
  d[12] = static_cast<uint8_t>(((rate & 0xF) << 4) | (1 << 1) | ((23 >> 4) & 1));
  d[13] = static_cast<uint8_t>(((23 & 0xF) << 4) | ((total >> 32) & 0xF));
  for (int i = 0; i < 4; ++i) d[14 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  auto info = read_stream_info(d);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->min_block_size, 8192u);
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->bits_per_sample, 24);
  EXPECT_EQ(info->total_samples, total);
  EXPECT_FALSE(read_stream_info(Bytes(33, 0)));
}

}  // namespace
}  // namespace velmara::codecs

// The AIFF codec: big-endian samples, the COMM rate, descriptions and text-chunk rewrites.
#include "audio/codecs/aif.h"

#include <gtest/gtest.h>

#include "audio/codecs/chunks.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;
using test_support::TestChunk;

// GoogleTest builds a new fixture for each test, so every test writes into its own TempDir, while
// the codec reference comes from aiff_codec().
class AiffTest : public ::testing::Test {
 protected:
  // Hands the path back so that a call can sit inside aiff.info(write(...)).
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    auto path = dir.path() / name;
    test_support::write_file(path, bytes);
    return path;
  }
  // The extra chunks go between COMM and SSND. COMM has to stay in front, since decode refuses an
  // SSND it meets first, as DecodeRefusals shows. The frame count is samples.size(), which holds
  // only because there is one channel.
  Bytes mono16(uint32_t rate, std::vector<int16_t> samples, std::vector<TestChunk> extra = {}) {
    std::vector<TestChunk> chunks{{"COMM", test_support::aiff_comm(1, uint32_t(samples.size()), 16, rate)}};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back({"SSND", test_support::aiff_ssnd(test_support::pcm16(samples, true))});
    return test_support::form_image(chunks);
  }
  test_support::TempDir dir;
  const Codec& aiff = aiff_codec();
};

// Eleven bytes is one short of the 12 that hold FORM, the size and AIFF. The other two inputs are
// exactly 12 long, so they pass the length check, and each fails on one four-letter id.
TEST_F(AiffTest, SignatureErrorsInOrder) {
  EXPECT_EQ(aiff.check_signature(Bytes(11, 0)).error().message, "File too small to be a valid AIFF");
  EXPECT_EQ(aiff.check_signature(test_support::text("RIFF0000AIFF")).error().message, "Not a FORM file");
  EXPECT_EQ(aiff.check_signature(test_support::text("FORM0000AIFC")).error().message, "Not an AIFF file");
}

TEST_F(AiffTest, DecodesBigEndianSamplesAtTheCommRate) {
  // Samples are scaled by 32768: 16384 gives 0.5 and -32768 gives exactly -1.
  auto decoded = aiff.decode(mono16(44100, {16384, -32768}));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->sample_rate, 44100u);
  EXPECT_EQ(decoded->sample_format, SampleFormat::Int16);
  EXPECT_EQ(decoded->data[0], (std::vector<float>{0.5f, -1.f}));

  // No frames is a valid image for the codec itself and still yields one empty vector per channel.
  // The same bytes fail in decode_audio_file, which refuses a result without samples.
  auto empty = aiff.decode(test_support::form_image(
      {{"COMM", test_support::aiff_comm(2, 0, 24, 48000)}, {"SSND", test_support::aiff_ssnd({})}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, (std::vector<std::vector<float>>{{}, {}}));
  auto path = write("empty.aif", test_support::form_image({{"COMM", test_support::aiff_comm(2, 0, 24, 48000)},
                                                           {"SSND", test_support::aiff_ssnd({})}}));
  EXPECT_EQ(decode_audio_file(path).error().message, "no audio decoded");
}

TEST_F(AiffTest, DecodeRefusals) {
  // A decode that succeeds becomes the word "decoded", so a missing refusal shows up as a plain
  // text mismatch.
  auto error = [&](const std::vector<TestChunk>& chunks) {
    auto decoded = aiff.decode(test_support::form_image(chunks));
    return decoded ? std::string("decoded") : decoded.error().message;
  };
  EXPECT_EQ(error({{"COMM", test_support::aiff_comm(1, 1, 12, 44100)}, {"SSND", Bytes(10, 0)}}),
            "Unsupported bit depth: 12");
  // The SSND body opens with two 32-bit fields, offset and block size, so 7 bytes cannot hold even
  // those 8. The 10-byte bodies in the other cases leave room for one 16-bit sample.
  EXPECT_EQ(error({{"COMM", test_support::aiff_comm(1, 1, 16, 44100)}, {"SSND", Bytes(7, 0)}}),
            "Invalid SSND chunk size");
  // With SSND first the bit depth is not known yet, which is why this message carries no number,
  // unlike the one for 12 bits.
  EXPECT_EQ(error({{"SSND", Bytes(10, 0)}, {"COMM", test_support::aiff_comm(1, 1, 16, 44100)}}),
            "Unsupported bit depth");
  EXPECT_EQ(error({{"COMM", test_support::aiff_comm(0, 1, 16, 44100)}, {"SSND", Bytes(10, 0)}}),
            "Invalid AIFF format: 0 channels");
  // A COMM body takes 18 bytes: 2 for channels, 4 for frames, 2 for bits and 10 for the rate. Ten
  // bytes run out in the middle.
  EXPECT_EQ(error({{"COMM", Bytes(10, 0)}, {"SSND", Bytes(10, 0)}}), "failed to fill whole buffer");
  // A truncated SSND is a damaged file, as a truncated WAV data chunk is; nothing is read past the
  // end. Another chunk cut off by the end only ends the walk.
  EXPECT_EQ(error({{"COMM", test_support::aiff_comm(1, 1, 16, 44100)}, {"SSND", Bytes(10, 0), 5000}}),
            "failed to fill whole buffer");
  // The third value is the size the chunk header states. The walk stops at the cut NAME having
  // seen COMM but no SSND.
  EXPECT_EQ(error({{"COMM", test_support::aiff_comm(1, 1, 16, 44100)}, {"NAME", Bytes(10, 0), 5000}}),
            "Missing 'COMM' or 'SSND' chunk");
}

TEST_F(AiffTest, InfoRateAndDescriptions) {
  // One comment: a count of 1, a four-byte time stamp, a two-byte marker id, then the text length
  // 7. The trailing X lies beyond that length and must not reach the description.
  Bytes comt = {0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 'T', 'r', 'a', 'f', 'f', 'i', 'c', 'X'};
  // With both chunks present the description comes from ANNO. 44100 frames at 44100 Hz make the
  // one second expected below.
  auto anno_first =
      aiff.info(write("a.aif", mono16(44100, std::vector<int16_t>(44100, 0),
                                      {{"ANNO", test_support::text("Wind gusts")}, {"COMT", comt}})));
  ASSERT_TRUE(anno_first) << anno_first.error().message;
  EXPECT_EQ(anno_first->description, "Wind gusts");
  EXPECT_EQ(anno_first->duration, "00:01.000");
  EXPECT_EQ(anno_first->sample_rate, 44100u);
  EXPECT_EQ(anno_first->bits_per_sample, 16);

  auto comt_only = aiff.info(write("b.aif", mono16(48000, {1, 2}, {{"COMT", comt}})));
  EXPECT_EQ(comt_only->description, "Traffic");

  // A rate of zero would leave the duration without a divisor, so info reports the COMM chunk as
  // not valid.
  Bytes zero_rate = test_support::aiff_comm(1, 2, 16, 0);
  auto no_rate =
      aiff.info(write("c.aif", test_support::form_image({{"COMM", zero_rate}, {"SSND", Bytes(12, 0)}})));
  EXPECT_EQ(no_rate.error().message, "Could not find valid COMM chunk in AIFF file");
}

TEST_F(AiffTest, EncodeChecksTheBufferAndRefusesFloat) {
  // Channel 0 has two samples and sets the expected length; channels are counted from 0 in the
  // message.
  AudioBuffer ragged{{{0.f, 0.f}, {0.f}}, 44100, 2, SampleFormat::Int16};
  EXPECT_EQ(aiff.encode(&ragged).error().message, "Channel 1 has 1 samples, expected 2");
  AudioBuffer floats{{{0.5f}}, 44100, 1, SampleFormat::Float32};
  EXPECT_FALSE(aiff.encode(&floats));
  // A null buffer comes back as an error value.
  EXPECT_EQ(aiff.encode(nullptr).error().message, "Cannot encode None AudioBuffer");

  AudioBuffer buffer{{{0.5f, -1.f, 1.f}, {0.f, 0.25f, -0.25f}}, 48000, 2, SampleFormat::Int24};
  auto image = aiff.encode(&buffer);
  ASSERT_TRUE(image);
  auto chunks = parse_chunks(*image, true);
  ASSERT_EQ(chunks.size(), 2u);
  // Skips the 8 bytes of channels, frames and bits to reach the 80-bit rate. 48000 is 0xBB80,
  // whose top bit is bit 15, so the exponent is 16383 + 15 = 0x400E and the mantissa starts with
  // 0xBB80.
  EXPECT_EQ(Bytes(chunks[0].data.begin() + 8, chunks[0].data.end()),
            (Bytes{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
  // The FORM size leaves out its own id and size field, 8 bytes together.
  EXPECT_EQ(read_u32(*image, 4, true), image->size() - 8);
  auto decoded = aiff.decode(*image);
  ASSERT_TRUE(decoded);
  // Full scale +1.0 is clipped to the largest 24-bit value.
  EXPECT_EQ(decoded->data,
            (std::vector<std::vector<float>>{{0.5f, -1.f, 8388607 / 8388608.f}, {0.f, 0.25f, -0.25f}}));
  EXPECT_EQ(decoded->sample_format, SampleFormat::Int24);
}

TEST_F(AiffTest, MetadataReadAndRewriteKeepsTextChunks) {
  // The unknown chunk has an even body: sox skips unknown chunks without their pad byte.
  auto path = write("meta.aif", mono16(44100, std::vector<int16_t>(1001, 3),
                                       {{"NAME", test_support::text("Door")},
                                        {"(c) ", test_support::text("2020 Boom")},
                                        {"MARK", Bytes(2, 0)},
                                        {"ABCD", test_support::text("odd!")}}));
  auto map = aiff.read_metadata_file(path);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->entries.at("NAME"), "Door");
  EXPECT_EQ(map->entries.at("COPYRIGHT"), "2020 Boom");
  EXPECT_EQ(map->sample_rate, 44100u);

  auto from_image = aiff.read_metadata(test_support::read_file(path));
  ASSERT_TRUE(from_image);
  EXPECT_EQ(from_image->entries.at("TAG_Title"), "Door");
  EXPECT_EQ(from_image->entries.at("TAG_Copyright"), "2020 Boom");
  EXPECT_EQ(from_image->entries.at("TAG_ABCD"), "odd!");
  EXPECT_FALSE(from_image->entries.contains("TAG_MARK"));
  EXPECT_EQ(aiff.read_metadata(test_support::text("FORM0000AIFC")).error().message, "Invalid AIFF header");

  metadata_insert(*map, "ANNO", "Slam");
  ASSERT_TRUE(aiff.write_metadata(path, *map));
  Bytes rewritten = test_support::read_file(path);
  EXPECT_EQ(read_u32(rewritten, 4, true), rewritten.size() - 8);
  std::vector<std::string> ids;
  for (const auto& chunk : parse_chunks(rewritten, true)) ids.emplace_back(chunk.id.begin(), chunk.id.end());
  // The old chunks stay where they were and the new ones are appended after SSND, so NAME and "(c)
  // " appear twice and the audio does not move.
  EXPECT_EQ(ids, (std::vector<std::string>{"COMM", "NAME", "(c) ", "MARK", "ABCD", "SSND", "NAME", "(c) ",
                                           "ANNO", "iXML"}));
  auto reread = aiff.read_metadata_file(path);
  EXPECT_EQ(reread->entries.at("COPYRIGHT"), "2020 Boom");
  EXPECT_EQ(reread->entries.at("ANNO"), "Slam");
  EXPECT_EQ(reread->entries.at("USER_EMBEDDER"), "Quillon");
  // The ANNO chunk now lies behind SSND, so info has to walk past the audio to find it.
  EXPECT_EQ(aiff.info(path)->description, "Slam");
  // Both tools must be installed for this test to pass. sox has to report the same 1001 samples as
  // before the rewrite; from ffprobe any output at all is enough.
  EXPECT_NE(test_support::run_command("sox --i -s '" + path.string() + "' 2>/dev/null").find("1001"),
            std::string::npos);
  EXPECT_NE(test_support::run_command("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" +
                                      path.string() + "'"),
            "");
}

}  // namespace
}  // namespace velmara::codecs

// The WAV codec: decoding, encoding, header facts and metadata rewrites that keep foreign chunks.
#include "audio/codecs/wav.h"

#include <gtest/gtest.h>

#include "audio/codecs/chunks.h"
#include "audio/codecs/staging.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;
using test_support::TestChunk;

class WavTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    auto path = dir.path() / name;
    test_support::write_file(path, bytes);
    return path;
  }
  test_support::TempDir dir;
  const Codec& wav = wav_codec();
};

TEST_F(WavTest, SignatureAndSizeErrors) {
  // One byte short of the 12 that RIFF, the size and WAVE take up.
  EXPECT_EQ(wav.check_signature(Bytes(11, 0)).error().message, "File too small to be a valid WAV");
  EXPECT_EQ(wav.check_signature(test_support::text("RIFF....AIFF")).error().message,
            "Invalid WAV File: Missing RIFF/WAVE signature");
  // A RIFF header of 12 bytes, a fmt chunk of 24 and the header of an empty data chunk, 8, make
  // 44, so 43 cannot hold even a file with no samples.
  Bytes small = test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}, {"dat", {}}});
  small.resize(43);
  EXPECT_EQ(wav.decode(small).error().message, "WAV file too small: 43 bytes");
}

TEST_F(WavTest, DecodesEveryIntegerDepthAndFloat) {
  // 16-bit stereo, 10 data bytes: two whole frames, the last two bytes ignored.
  Bytes pcm = test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)},
                                        {"data", test_support::pcm16({16384, -32768, 32767, 0, 1})}});
  auto stereo = wav.decode(pcm);
  ASSERT_TRUE(stereo) << stereo.error().message;
  EXPECT_EQ(stereo->channels, 2);
  EXPECT_EQ(stereo->sample_format, SampleFormat::Int16);
  // Samples alternate between the channels, so the first channel gets the first and third of them
  // and the second channel the second and fourth; each is divided by 32,768.
  EXPECT_EQ(stereo->data[0], (std::vector<float>{0.5f, 32767 / 32768.f}));
  EXPECT_EQ(stereo->data[1], (std::vector<float>{-1.f, 0.f}));

  auto one = [&](const Bytes& fmt, const Bytes& data) {
    auto decoded =
        wav.decode(test_support::riff_image({{"fmt ", fmt}, {"data", data}, {"pad ", Bytes(8, 0)}}));
    // EXPECT is used because GoogleTest's ASSERT macros return void and cannot stand in a lambda
    // that returns a value.
    EXPECT_TRUE(decoded) << decoded.error().message;
    return decoded ? *decoded : AudioBuffer{};
  };
  // 8-bit WAV samples are unsigned around 128: 0 gives (0 - 128) / 128 = -1 and 255 gives 127 /
  // 128.
  auto u8 = one(test_support::wav_fmt(1, 1, 8000, 8), {0, 128, 255});
  EXPECT_EQ(u8.sample_format, SampleFormat::Int8);
  EXPECT_EQ(u8.data[0], (std::vector<float>{-1.f, 0.f, 127 / 128.f}));
  // Little-endian: the bytes 00 00 80 are 0x800000, which as a signed 24-bit value is -8,388,608,
  // the lowest; FF FF 7F is the highest, 8,388,607.
  auto s24 = one(test_support::wav_fmt(1, 1, 8000, 24), {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(s24.data[0], (std::vector<float>{-1.f, 8388607 / 8388608.f}));
  auto s32 = one(test_support::wav_fmt(1, 1, 8000, 32), {0, 0, 0, 0xC0});
  EXPECT_EQ(s32.data[0], (std::vector<float>{-0.5f}));
  // The subformat, 3, decides that these 32 bits are a float and not an integer: 0x3E800000 is
  // 0.25.
  auto extensible = one(test_support::wav_fmt_extensible(3, 1, 8000, 32), {0, 0, 0x80, 0x3E});
  EXPECT_EQ(extensible.sample_format, SampleFormat::Float32);
  EXPECT_EQ(extensible.data[0], (std::vector<float>{0.25f}));
}

TEST_F(WavTest, DecodeRefusals) {
  // A file accepted by mistake returns the word decoded, which matches no message and so fails the
  // check.
  auto error = [&](const std::vector<TestChunk>& chunks) {
    auto decoded = wav.decode(test_support::riff_image(chunks));
    return decoded ? std::string("decoded") : decoded.error().message;
  };
  Bytes data(16, 0);
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt(17, 1, 8000, 4)}, {"data", data}}),
            "Unsupported format: tag 17, bits 4");
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt_extensible(2, 1, 8000, 16)}, {"data", data}}),
            "Unsupported extensible format: subformat 2, bits 16");
  EXPECT_EQ(error({{"data", data}, {"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}}),
            "Unsupported bit depth");
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}, {"data", {}}, {"JUNK", Bytes(20, 0)}}),
            "No audio frames found in data");
  // Without the JUNK chunk the image would be 36 bytes, below the 43 refused as too small above,
  // and the missing data chunk might not be what is reported.
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}, {"JUNK", Bytes(20, 0)}}),
            "Missing 'fmt ' or 'data' chunk");
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt(1, 0, 8000, 16)}, {"data", data}}),
            "Invalid WAV format: 0 channels");
  // A file shorter than its data chunk claims is an error, never a read past the end.
  EXPECT_EQ(error({{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}, {"data", data, 1000}}),
            "failed to fill whole buffer");
}

TEST_F(WavTest, EncodesSampleValuesAndRoundTripsFloatBits) {
  // At 16 bits, 0.5 becomes 16,384 and -1 becomes -32,768, stored as 0x8000. 1.0 would be 32,768,
  // one over the largest value, so it is held at 32,767, and a NaN becomes silence.
  AudioBuffer buffer{{{0.5f, -1.0f, 1.0f, std::nanf("")}}, 44100, 1, SampleFormat::Int16};
  auto image = wav.encode(&buffer);
  ASSERT_TRUE(image);
  auto chunks = parse_chunks(*image, false);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].data.size(), 8u);
  EXPECT_EQ(read_u16(chunks[1].data, 0, false), 16384);
  EXPECT_EQ(read_u16(chunks[1].data, 2, false), 0x8000);
  EXPECT_EQ(read_u16(chunks[1].data, 4, false), 32767);
  EXPECT_EQ(read_u16(chunks[1].data, 6, false), 0);
  // The RIFF size leaves out the eight bytes of its own id and size field.
  EXPECT_EQ(read_u32(*image, 4, false), image->size() - 8);

  AudioBuffer eight{{{0.0f}}, 8000, 1, SampleFormat::Int8};
  EXPECT_EQ(parse_chunks(*wav.encode(&eight), false)[1].data[0], 128);

  // 1.5 lies outside full scale and must come back as it is: the limit put on integer samples does
  // not apply to floats.
  AudioBuffer floats{{{0.123456789f, -0.75f}, {1.5f, 0.f}}, 96000, 2, SampleFormat::Float32};
  auto decoded = wav.decode(*wav.encode(&floats));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sample_format, SampleFormat::Float32);
  EXPECT_EQ(decoded->data, floats.data);

  EXPECT_EQ(wav.encode(nullptr).error().message, "Cannot encode None AudioBuffer");
}

TEST_F(WavTest, InfoReadsHeadersAndPicksTheDescription) {
  // In a bext body the date follows 256 bytes of description, 32 of originator and 32 of
  // reference, so it starts at byte 320. Cut to 300, the chunk keeps its description and loses the
  // date, which must read as empty and not as an error.
  auto bext300 = test_support::bext_body("Wind", "", "", "2019:07:31");
  bext300.resize(300);
  auto info = wav.info(write("a.wav", test_support::stereo_wav(48000, {{"bext", bext300}})));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->description, "Wind");
  EXPECT_EQ(info->origination_date, "");
  EXPECT_EQ(info->duration, "00:01.000");
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->bits_per_sample, 16);

  // The bext description in this file is empty, so the one in iXML is used, while the date still
  // comes from bext.
  Bytes ixml = test_support::text("<USER>\nUSER_DESCRIPTION = Thunder roll\n</USER>\n");
  auto from_ixml = wav.info(
      write("b.wav", test_support::stereo_wav(
                         10, {{"bext", test_support::bext_body("", "", "", "2020-01-02")}, {"iXML", ixml}})));
  ASSERT_TRUE(from_ixml);
  EXPECT_EQ(from_ixml->description, "Thunder roll");
  EXPECT_EQ(from_ixml->origination_date, "2020-01-02");

  // 4-bit ADPCM: no whole bytes per sample, so the length is unknown (and decoding refuses it).
  Bytes adpcm =
      test_support::riff_image({{"fmt ", test_support::wav_fmt(17, 1, 8000, 4)}, {"data", Bytes(100, 0)}});
  auto path = write("adpcm.wav", adpcm);
  EXPECT_EQ(wav.info(path)->duration, "Unknown");
  EXPECT_EQ(wav.decode_file(path).error().message, "Unsupported format: tag 17, bits 4");

  // A size field cut off by the end of the file.
  Bytes cut = test_support::stereo_wav(4);
  cut.insert(cut.end(), {'J', 'U', 'N', 'K', 1, 0});
  EXPECT_EQ(wav.info(write("cut.wav", cut)).error().message, "failed to fill whole buffer");
}

TEST_F(WavTest, ReadMetadataFileSeesChunksBeforeAndAfterTheData) {
  // Over 2 MiB so the walk after the data runs.
  auto bext = test_support::bext_body("Before", "Boom", "REF-9");
  Bytes ixml = test_support::text("<USER>\n  <CATID>DOOR</CATID>\n</USER>\n");
  // 600,000 stereo frames of 16 bits are 2,400,000 bytes against 2,097,152 in 2 MiB, so the iXML
  // chunk lies beyond the first 2 MiB of the file and bext before them.
  auto path = write("big.wav", test_support::stereo_wav(600000, {{"bext", bext}}, {{"iXML", ixml}}));
  auto map = wav.read_metadata_file(path);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->entries.at("BEXT_BWF_DESCRIPTION"), "Before");
  EXPECT_EQ(map->entries.at("USER_CATID"), "DOOR");
  EXPECT_EQ(map->sample_rate, 48000u);
  EXPECT_EQ(map->channels, 2);
  EXPECT_EQ(map->bits_per_sample, 16);
  EXPECT_EQ(wav.read_metadata_file(write("x.wav", test_support::text("RIFX0000WAVE"))).error().message,
            "Not a valid WAV file");

  auto from_image = wav.read_metadata(test_support::read_file(path));
  ASSERT_TRUE(from_image);
  EXPECT_EQ(from_image->entries, map->entries);
}

// Zeros after the data, as a writer leaves them when the data size wraps at 4 GiB: every walk
// steps over them as a whole and still finds the chunk after them.
TEST_F(WavTest, AZeroRunAfterTheDataIsSteppedOverAndTheChunkBehindItFound) {
  Bytes file = test_support::stereo_wav(10);
  // Taken as chunk headers of eight bytes, 3 MiB of zeros would be 393,216 empty chunks.
  file.insert(file.end(), 3 << 20, 0);
  const std::string document = "<USER>\n  <CATID>DOOR</CATID>\nUSER_DESCRIPTION = Behind zeros\n</USER>\n";
  // The size is written as one byte and three zeros, which works for a document under 256 bytes;
  // this one has 69.
  file.insert(file.end(), {'i', 'X', 'M', 'L', static_cast<uint8_t>(document.size()), 0, 0, 0});
  file.insert(file.end(), document.begin(), document.end());
  const auto path = write("zeros.wav", file);

  auto info = wav.info(path);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->description, "Behind zeros");
  auto map = wav.read_metadata_file(path);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->entries.at("USER_CATID"), "DOOR");
  auto decoded = wav.decode_file(path);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->data[0].size(), 10u);
}

TEST_F(WavTest, WriteMetadataKeepsForeignChunksByteForByte) {
  Bytes list = test_support::text("INFOINAM\x05\0\0\0Door\0\0");
  Bytes cue(28, 7);
  // An odd length needs a pad byte after it; if a rewrite lost count of that byte, the chunks
  // behind it would be misread.
  Bytes odd = {1, 2, 3};
  Bytes original = test_support::stereo_wav(
      1001, {{"bext", test_support::bext_body("Old", "Boom", "REF-1")}, {"LIST", list}},
      {{"cue ", cue}, {"odd ", odd}, {"iXML", test_support::text("<USER>\n</USER>\n")}});
  auto path = write("meta.wav", original);

  // The map starts from the file's own entries, so the old reference is carried into the new bext
  // chunk.
  MetadataMap map = *wav.read_metadata_file(path);
  metadata_insert(map, "USER_DESCRIPTION", "New & shiny");
  ASSERT_TRUE(wav.write_metadata(path, map));
  ASSERT_TRUE(wav.write_metadata(path, map));  // twice: still one new block

  Bytes rewritten = test_support::read_file(path);
  EXPECT_EQ(read_u32(rewritten, 4, false), rewritten.size() - 8);
  auto before = parse_chunks(original, false);
  auto after = parse_chunks(rewritten, false);
  std::vector<std::string> ids;
  for (const auto& chunk : after) ids.emplace_back(chunk.id.begin(), chunk.id.end());
  // The old iXML behind the data gives way to a new bext and iXML at the end. The old bext before
  // the data stays as it was, so the file now holds two, and the readers below must prefer the new
  // values.
  EXPECT_EQ(ids, (std::vector<std::string>{"fmt ", "bext", "LIST", "data", "cue ", "odd ", "bext", "iXML"}));
  for (size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(
        std::equal(before[i].data.begin(), before[i].data.end(), after[i].data.begin(), after[i].data.end()))
        << ids[i];
  EXPECT_EQ(after[6].data.size(), 602u);

  auto info = wav.info(path);
  EXPECT_EQ(info->description, "New & shiny");
  auto reread = wav.read_metadata_file(path);
  EXPECT_EQ(reread->entries.at("USER_DESCRIPTION"), "New & shiny");
  EXPECT_EQ(reread->entries.at("OriginatorReference"), "REF-1");
  auto new_bext = after[6].data;
  // The reference sits after 256 bytes of description and 32 of originator, and clean_text drops
  // its zero padding.
  EXPECT_EQ(clean_text(new_bext.subspan(288, 32)), "REF-1");

  // Outside readers agree the file is sound.
  EXPECT_NE(
      test_support::run_command("ffprobe -v error -show_entries stream=channels,sample_rate -of csv=p=0 '" +
                                path.string() + "'"),
      "");
  EXPECT_NE(test_support::run_command("sox --i -s '" + path.string() + "' 2>/dev/null").find("1001"),
            std::string::npos);
}

TEST_F(WavTest, WriteMetadataRefusals) {
  auto error = [&](const Bytes& bytes) {
    auto path = write("refuse.wav", bytes);
    // The map is empty in each case, so the refusals come from the file alone.
    auto written = wav.write_metadata(path, MetadataMap{});
    return written ? std::string("written") : written.error().message;
  };
  EXPECT_EQ(error(test_support::text("RIFF0000AIFF")), "Invalid WAV file");
  EXPECT_EQ(error(test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}})),
            "No data chunk found in WAV file");
  EXPECT_EQ(error(test_support::riff_image({{"data", Bytes(4, 0)}})), "No fmt chunk found");
  // The data chunk states 500 bytes and holds two; copying it as stated would run past the end, so
  // the rewrite is refused.
  EXPECT_EQ(error(test_support::riff_image(
                {{"fmt ", test_support::wav_fmt(1, 1, 8000, 16)}, {"data", {1, 2}, 500}})),
            "failed to fill whole buffer");
}

}  // namespace
}  // namespace velmara::codecs

// Entry points of the codec layer: choosing a codec, opening, durations, header facts for writers.
#include "audio/codecs/codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audio/codecs/decode_any.h"
#include "audio/codecs/sample_convert.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

// Stored 24-bit integers, both byte orders, to the floats value / 2^23: every sign and magnitude
// a word-at-a-time read could get wrong (a neighbour's byte in the top, the sign of the last
// sample, a run cut at any length), with one channel or two.
TEST(SampleConversion, TwentyFourBitRunsGiveEverySampleItsValue) {
  // The values are kept within 24 bits, from -8388608 to 8388607, so dropping the top byte below
  // loses nothing but copies of the sign.
  const std::vector<int32_t> values = {
      0, 1, -1, 8388607, -8388608, 0x123456, -0x123456, 0x7F0080, -0x800001 + 0x100, 255, -256, 0x800000 - 2};
  for (bool big_endian : {false, true}) {
    for (uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
      // Stepping by the channel count keeps to whole frames; a count of 0 leaves just the stray
      // byte and must give no samples.
      for (size_t count = 0; count <= values.size(); count += channels) {
        SCOPED_TRACE(testing::Message() << (big_endian ? "big" : "little") << "-endian, " << channels
                                        << " channels, " << count << " samples");
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; ++i) {
          const auto v = static_cast<uint32_t>(values[i]);
          // Big-endian shifts by 16, 8 and 0, little-endian by 0, 8 and 16.
          for (int b = 0; b < 3; ++b)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * (big_endian ? 2 - b : b))));
        }
        bytes.push_back(0xFF);  // a partial frame's byte after the run, never read into a sample
        // The output starts with three stale samples, so the call has to replace the contents and
        // size, not append.
        std::vector<float> floats(3, 7.0f);
        samples_to_interleaved_float({bytes, channels, 24, big_endian, false, false}, floats);
        std::vector<float> expected;
        // A float has 24 significant bits and the divisor is a power of two, so each quotient is
        // exact and plain equality is fair.
        for (size_t i = 0; i < count; ++i) expected.push_back(static_cast<float>(values[i]) / 8388608.0f);
        EXPECT_EQ(floats, expected);
      }
    }
  }
}

TEST(FormatDuration, RoundsTowardZeroAndNeverWrapsIntoHours) {
  // Milliseconds are cut, not rounded: 3599.9994 s is 3599999.4 ms and shows 59:59.999, where
  // rounding would show the next minute. Negative values and NaN count as zero.
  const std::pair<double, const char*> cases[] = {
      {0.0, "00:00.000"},       {-3.0, "00:00.000"},    {0.5, "00:00.500"},       {61.25, "01:01.250"},
      {3599.9994, "59:59.999"}, {6000.0, "100:00.000"}, {75 * 60.0, "75:00.000"}, {std::nan(""), "00:00.000"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
  // Infinity saturates at the largest unsigned 64-bit count of milliseconds, 18446744073709551615,
  // which splits into these minutes, 51 seconds and 615 ms.
  EXPECT_EQ(format_duration(INFINITY), "307445734561825:51.615");
}

TEST(CodecForPath, RefusesMissingAndUnknownExtensionsNamingThemAsWritten) {
  // A leading dot starts a name and not an extension, and a final dot leaves an empty one. Bytes
  // that are not valid UTF-8 are refused before any lookup, so they do not reach the message.
  const std::pair<const char*, const char*> cases[] = {
      {"README", "Invalid file extension"},
      {"dir/.hidden", "Invalid file extension"},
      {"a.", "Invalid file extension"},
      {"Sound.bwf", "No codec found for extension: bwf"},
      {"Sound.MP3", "No codec found for extension: MP3"},
      {"bad.\xff\xfe", "Invalid file extension"},
  };
  for (auto [path, error] : cases) {
    auto codec = codec_for_path(path);
    ASSERT_FALSE(codec) << path;
    EXPECT_EQ(codec.error().message, error) << path;
  }
}

TEST(IsWavpackPath, OnlyTheLastExtensionWvInAnyCase) {
  EXPECT_TRUE(is_wavpack_path("a.WV"));
  EXPECT_TRUE(is_wavpack_path("dir/a.Wv"));
  EXPECT_FALSE(is_wavpack_path("a.wvc"));
  EXPECT_FALSE(is_wavpack_path("a.wv.bak"));
  EXPECT_FALSE(is_wavpack_path("wv"));
}

TEST(OpenAudioFile, MissingFileFailsAndNoExtensionOpensWithoutCodec) {
  auto missing = open_audio_file("/nonexistent/folder/x.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Input file does not exist: /nonexistent/folder/x.wav");

  // A directory exists and has no extension, so opening succeeds with a null codec; the refusal
  // comes later, from decode_audio, and callers must expect the null pointer.
  auto folder = open_audio_file("/tmp");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->codec, nullptr);
  auto decoded = decode_audio(std::move(*folder));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "No codec available for decoding audio file: /tmp");
}

TEST(MetadataWithFormat, DescribesTheBuffer) {
  MetadataMap map;
  map.entries["USER_CATID"] = "DOOR";
  // The buffer holds two channels of one sample each. Its sample format, not the map, decides the
  // bits and the tag: 3 for float, 1 for integer PCM.
  AudioBuffer buffer{{{0.f}, {0.f}}, 96000, 2, SampleFormat::Float32};
  auto floated = metadata_with_format(map, buffer);
  EXPECT_EQ(floated.bits_per_sample, 32);
  EXPECT_EQ(floated.format_tag, 3);
  EXPECT_EQ(floated.sample_rate, 96000u);
  EXPECT_EQ(floated.channels, 2);
  EXPECT_EQ(floated.entries, map.entries);
  buffer.sample_format = SampleFormat::Int24;
  auto integer = metadata_with_format(map, buffer);
  EXPECT_EQ(integer.bits_per_sample, 24);
  EXPECT_EQ(integer.format_tag, 1);
}

TEST(CheckBufferShape, RefusesEmptyRaggedAndOverdeclaredBuffers) {
  EXPECT_EQ(check_buffer_shape(AudioBuffer{}).error().message, "Cannot encode empty audio buffer");
  // Channel 0 sets the expected length, and channels are numbered from zero in the message.
  AudioBuffer ragged{{{0.f, 0.f}, {0.f}}, 48000, 2, SampleFormat::Int16};
  EXPECT_EQ(check_buffer_shape(ragged).error().message, "Channel 1 has 1 samples, expected 2");
  // One channel is held but two are declared; an encoder trusting the count would read a channel
  // that is not there.
  AudioBuffer overdeclared{{{0.f}}, 48000, 2, SampleFormat::Int16};
  EXPECT_FALSE(check_buffer_shape(overdeclared));
}

// A FIFO named like audio (no writer on it) is refused at once by every reader, never waited on.
TEST(NonRegularFiles, EveryCodecRefusesAFifoWithoutBlocking) {
  test_support::TempDir dir;
  for (const char* name : {"pipe.wav", "pipe.aif", "pipe.flac", "pipe.wv"}) {
    const auto path = dir.path() / name;
    // A plain open for reading blocks on a FIFO until a writer appears, so a reader that opened
    // first and checked later would hang this test, not fail it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The codec is chosen by name alone, so this succeeds; the refusal has to come from each
    // operation that touches the file, writing tags included.
    auto codec = codec_for_path(path);
    ASSERT_TRUE(codec) << name;
    auto decoded = (*codec)->decode_file(path);
    ASSERT_FALSE(decoded) << name;
    EXPECT_NE(decoded.error().message.find("Not a regular file"), std::string::npos)
        << decoded.error().message;
    auto info = (*codec)->info(path);
    ASSERT_FALSE(info) << name;
    EXPECT_NE(info.error().message.find("Not a regular file"), std::string::npos) << info.error().message;
    auto tags = (*codec)->read_metadata_file(path);
    ASSERT_FALSE(tags) << name;
    EXPECT_NE(tags.error().message.find("Not a regular file"), std::string::npos) << tags.error().message;
    auto written = (*codec)->write_metadata(path, MetadataMap{});
    ASSERT_FALSE(written) << name;
    EXPECT_NE(written.error().message.find("Not a regular file"), std::string::npos)
        << written.error().message;
  }
  auto other = AudioStream::open(dir.path() / "pipe.wav");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "could not open: Not a regular file");
}

}  // namespace
}  // namespace velmara::codecs

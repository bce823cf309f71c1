// Streaming decoding through the platform decoders: formats the codecs do not rewrite, errors.
#include "audio/codecs/decode_any.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;

struct Decoded {
  uint32_t rate = 0;
  uint16_t channels = 0;
  size_t frames = 0;
  double peak = 0;
};

// Opens, optionally seeks, then reads to the end. An error from any of the three stages is
// returned as it is, and the frames counted before it are dropped.
tl::expected<Decoded, DecodeError> decode_all(const std::filesystem::path& path, uint64_t seek_to = 0) {
  auto stream = AudioStream::open(path);
  if (!stream) return tl::unexpected(stream.error());
  // Zero means no seek at all, so the plain calls test decoding without touching the seek path.
  if (seek_to > 0)
    if (auto moved = stream->seek(seek_to); !moved) return tl::unexpected(moved.error());
  Decoded result{stream->sample_rate(), stream->channels(), 0, 0};
  DecodedBlock block;
  while (true) {
    // The result has three outcomes: an error, false at the end of the stream, and true with a
    // filled block. The error has to be tested first, because only a held value may be read as a
    // bool.
    auto more = stream->read(block);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    result.channels = block.channels;
    result.frames += block.frames();
    // The peak is taken over the samples of both channels together.
    for (float s : block.samples) result.peak = std::max(result.peak, std::fabs(double(s)));
  }
  return result;
}

class DecodeAnyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One second of a 440 Hz tone at half scale, 44.1 kHz stereo 16-bit.
    std::vector<int16_t> samples;
    for (int i = 0; i < 44100; ++i) {
      // 16384 is half of 32768, so the decoded peak should be 0.5. Both channels get the same
      // sample.
      auto v = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 44100.0)));
      samples.push_back(v);
      samples.push_back(v);
    }
    source = dir.path() / "tone.wav";
    test_support::write_file(source,
                             test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 44100, 16)},
                                                       {"data", test_support::pcm16(samples)}}));
  }
  // The paths go into a shell command inside single quotes, so a name must not contain one. The
  // path is returned whether or not the conversion produced a file; the format test checks for
  // that before decoding.
  std::filesystem::path convert(const std::string& name, const std::string& options) {
    auto target = dir.path() / name;
    test_support::run_command("ffmpeg -nostdin -v error -y -i '" + source.string() + "' " + options + " '" +
                              target.string() + "'");
    return target;
  }
  test_support::TempDir dir;
  std::filesystem::path source;
};

TEST_F(DecodeAnyTest, DecodesCompressedFormatsToFloat) {
  const std::pair<const char*, const char*> formats[] = {{"tone.mp3", "-c:a libmp3lame -b:a 128k"},
                                                         {"tone.ogg", "-c:a libvorbis"},
                                                         {"tone.m4a", "-c:a aac"},
                                                         {"tone.caf", "-c:a alac"},
                                                         {"tone.mka", "-c:a flac"},
                                                         {"tone.wav", ""}};
  for (auto [name, options] : formats) {
    // The WAV entry reads the source itself, since converting it would write over its own input.
    auto path = std::string(name) == "tone.wav" ? source : convert(name, options);
    ASSERT_TRUE(std::filesystem::exists(path)) << name;
    auto decoded = decode_all(path);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().text();
    EXPECT_EQ(decoded->rate, 44100u) << name;
    EXPECT_EQ(decoded->channels, 2) << name;
    // Encoders add priming and padding, never more than a few thousand frames.
    EXPECT_NEAR(double(decoded->frames), 44100.0, 3000.0) << name;
    // Lossy codecs shift the peak a little, hence the tolerance. It still catches a wrong scale,
    // such as integers passed on undivided.
    EXPECT_NEAR(decoded->peak, 0.5, 0.05) << name;
  }
}

TEST_F(DecodeAnyTest, LosslessPcmIsExactAndSeekingSkipsFrames) {
  auto decoded = decode_all(source);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->frames, 44100u);
  auto stream = AudioStream::open(source);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->frame_count(), 44100u);

  // Seeking counts frames, not samples: 44100 - 10000 leaves 34100, while counting the samples of
  // both channels would leave 39100.
  auto from_middle = decode_all(source, 10000);
  ASSERT_TRUE(from_middle) << from_middle.error().text();
  EXPECT_EQ(from_middle->frames, 34100u);
}

// Metadata too large to hand FFmpeg is hidden from it and the audio decodes as without it: a
// WAV's oversized bext before its data, one after the data that declares more than FFmpeg would
// allocate (it fails the whole file when shown it), and a leading ID3v2 tag larger than FFmpeg
// probes, on a file whose name gives no hint.
TEST_F(DecodeAnyTest, OversizedMetadataIsHiddenAndTheAudioStillDecodes) {
  const Bytes whole = test_support::read_file(source);
  // The header of the source is 44 bytes: 12 for the form, 8 + 16 for the format chunk and 8 for
  // the data header.
  const Bytes pcm(whole.begin() + 44, whole.end());
  const auto with_bext = dir.path() / "bext.wav";
  // The 2 MiB history text sits between the format and the data, so a reader has to get past it to
  // reach the sound.
  test_support::write_file(
      with_bext, test_support::riff_image(
                     {{"fmt ", test_support::wav_fmt(1, 2, 44100, 16)},
                      {"bext", test_support::bext_body("big", {}, {}, {}, {}, 0, std::string(2 << 20, 'h'))},
                      {"data", pcm}}));
  const auto bext_after = dir.path() / "bext_after.wav";
  // The last chunk declares 0xF0000000 bytes and holds far fewer. The data before it is complete,
  // so the lie must not cost any frames.
  test_support::write_file(
      bext_after, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 44100, 16)},
                                            {"data", pcm},
                                            {"bext", test_support::bext_body("lying"), 0xF0000000}}));
  // Version 0 keeps ffmpeg from writing an ID3v2 tag of its own, so the one built below is the
  // single leading tag in the file.
  const auto mp3 = convert("tone.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 0");
  const auto tagged = dir.path() / "tagged.bin";
  constexpr uint32_t kTag = 2 << 20;
  // An ID3v2 size has seven bits per byte and leaves out the 10-byte header. 2 MiB is 2^21, so the
  // four bytes are 1, 0, 0, 0; plain 8-bit bytes would give a different length and the audio would
  // not start where the tag ends.
  Bytes file = {'I',        'D', '3', 3, 0, 0, (kTag >> 21) & 0x7F, (kTag >> 14) & 0x7F, (kTag >> 7) & 0x7F,
                kTag & 0x7F};
  file.resize(10 + kTag, 0);
  const Bytes audio = test_support::read_file(mp3);
  file.insert(file.end(), audio.begin(), audio.end());
  test_support::write_file(tagged, file);

  auto plain = decode_all(source);
  ASSERT_TRUE(plain);
  auto bext = decode_all(with_bext);
  ASSERT_TRUE(bext) << bext.error().text();
  // Equal frames and an equal peak show that the hidden chunk was neither decoded as sound nor cut
  // any of it.
  EXPECT_EQ(bext->frames, plain->frames);
  EXPECT_EQ(bext->peak, plain->peak);
  auto lying = decode_all(bext_after);
  ASSERT_TRUE(lying) << lying.error().text();
  EXPECT_EQ(lying->frames, plain->frames);
  auto untagged = decode_all(mp3);
  ASSERT_TRUE(untagged);
  auto behind_tag = decode_all(tagged);
  ASSERT_TRUE(behind_tag) << behind_tag.error().text();
  // The reference is the untagged MP3 and not the source, because encoder padding changes the
  // frame count.
  EXPECT_EQ(behind_tag->frames, untagged->frames);
}

TEST_F(DecodeAnyTest, FailuresNameTheirKind) {
  auto missing = AudioStream::open(dir.path() / "missing.mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DecodeFailure::CouldNotOpen);
  // Only the start of the text is compared, which leaves room for detail after the reason.
  EXPECT_TRUE(missing.error().text().starts_with("could not open: No such file or directory"));

  auto text = dir.path() / "notes.mp3";
  // The name promises an MP3 but the 64 zero bytes match no format, so the content decides and the
  // kind differs from that of a file that could not be opened.
  test_support::write_file(text, Bytes(64, 0));
  auto unknown = AudioStream::open(text);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DecodeFailure::UnrecognizedFormat);
  EXPECT_TRUE(unknown.error().text().starts_with("unrecognized format: "));

  // A valid file with a video track alone is a third kind of failure: it opens and its format is
  // known, but there is nothing to decode.
  auto silent_video = dir.path() / "picture.mkv";
  test_support::run_command("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=16x16:d=0.1 '" +
                            silent_video.string() + "'");
  auto no_audio = AudioStream::open(silent_video);
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().text(), "no audio track");
}

}  // namespace
}  // namespace velmara::codecs

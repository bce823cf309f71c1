// Downsampling: exact output lengths, deterministic dither, the position and rate rewriters, and
// the job's refusals and staged files.
#include "audio/rewrite/downsample.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/codecs/chunks.h"
#include "support/audio_files.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::rewrite {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// Packs each sample into three bytes, lowest first, and drops the top byte, so a value has to fit
// in signed 24 bits to survive. -2 becomes FE FF FF.
Bytes pcm24(const std::vector<int32_t>& samples) {
  Bytes out;
  for (int32_t s : samples)
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
  return out;
}

TEST(ResampleTest, ExactLengthsAndQuality) {
  // No input, one frame, the two counts either side of an even boundary at 8192 and a longer odd
  // count are where a resampler can lose or add a frame.
  for (size_t frames : {0u, 1u, 8191u, 8192u, 20001u}) {
    std::vector<std::vector<double>> channels(2, std::vector<double>(frames));
    for (size_t i = 0; i < frames; ++i)
      channels[0][i] = channels[1][i] = 0.5 * std::sin(2 * M_PI * 1000 * i / 96000.0);
    auto out = resample_channels(channels, 96000, 48000);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 2u);
    // Adding half the input rate before the integer division rounds to nearest, halves up: 8191
    // frames give 8192 * 48000 / 96000 = 4096, one frame gives 1 and none gives 0.
    EXPECT_EQ((*out)[0].size(), (frames * 48000 + 48000) / 96000) << frames;
    // This run yields 10001 frames, and the nine probes from 1000 to 8976 stay clear of both ends.
    // The expected sine starts at the same instant, so a shifted output would miss the tolerance.
    if (frames == 20001) {
      // Aligned with the input: the 1 kHz tone at 48 kHz, away from the edges.
      for (size_t i = 1000; i < 9000; i += 997)
        EXPECT_NEAR((*out)[0][i], 0.5 * std::sin(2 * M_PI * 1000 * i / 48000.0), 1e-3);
    }
  }
  EXPECT_EQ(rescale_position(3, 96000, 48000), 2u);  // half rounds up
  EXPECT_EQ(rescale_position(96000, 96000, 48000), 48000u);
}

TEST(ResampleTest, DitherOnlyForNarrowIntegersAndDeterministic) {
  std::vector<int16_t> samples(4000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(0.01 * i));
  Bytes pcm = test_support::pcm16(samples);
  codecs::SampleLayout layout16{codecs::SampleKind::Integer, true, false, 2};
  auto a = resample_raw_samples(pcm, 1, layout16, 4000, 96000, 48000);
  // The same input has to give the same bytes again, so the dither cannot depend on the time or on
  // state left by the first call.
  auto b = resample_raw_samples(pcm, 1, layout16, 4000, 96000, 48000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frames, 2000u);
  EXPECT_EQ(a->bytes, b->bytes);
  // Within one step of the undithered conversion.
  std::vector<std::vector<double>> wide(1);
  for (int16_t s : samples) wide[0].push_back(s / 32768.0);
  auto plain = resample_channels(wide, 96000, 48000);
  bool any_changed = false;
  for (size_t i = 0; i < 2000; ++i) {
    // Joins the low and high byte and lets the cast restore the sign: 38 FF becomes 0xFF38, which
    // is -200.
    int16_t got = static_cast<int16_t>(a->bytes[2 * i] | a->bytes[2 * i + 1] << 8);
    double exact = (*plain)[0][i] * 32768.0;
    // Rounding accounts for half a step and the dither for up to one more, hence 1.5.
    EXPECT_LE(std::fabs(got - exact), 1.5) << i;
    // Without this flag the test would also pass with no dither at all, since plain rounding stays
    // within the limit above.
    any_changed = any_changed || got != static_cast<int16_t>(std::lround(exact));
  }
  EXPECT_TRUE(any_changed);

  std::vector<int32_t> wide24(4000);
  for (size_t i = 0; i < wide24.size(); ++i) wide24[i] = static_cast<int32_t>(2000000 * std::sin(0.01 * i));
  codecs::SampleLayout layout24{codecs::SampleKind::Integer, true, false, 3};
  auto c = resample_raw_samples(pcm24(wide24), 1, layout24, 4000, 96000, 48000);
  ASSERT_TRUE(c);
  std::vector<std::vector<double>> w24(1);
  for (int32_t s : wide24) w24[0].push_back(s / 8388608.0);
  auto p24 = resample_channels(w24, 96000, 48000);
  for (size_t i = 0; i < 2000; i += 101) {
    // Moves the 24-bit value to the top of the word and back down so that its sign bit fills the
    // upper byte: FE FF FF becomes 0xFFFFFE00 and then -2.
    int32_t got =
        static_cast<int32_t>((c->bytes[3 * i] | c->bytes[3 * i + 1] << 8 | c->bytes[3 * i + 2] << 16) << 8) >>
        8;
    // Half a step plus a hundredth for floating-point error, too tight for the extra step the
    // 16-bit case allows.
    EXPECT_NEAR(got, (*p24)[0][i] * 8388608.0, 0.51) << i;  // rounded, no dither
  }
}

TEST(ResampleTest, PositionRewriters) {
  // One 24-byte cue record after the four-byte count. The record holds a position at its bytes 4
  // and 20, here 8 and 24, and both have to be rescaled. 7 becomes 3.5 and then 4; 96001 becomes
  // 48000.5 and then 48001.
  Bytes cue(28, 0);
  cue[0] = 1;
  codecs::set_u32(cue, 8, 7, false);
  codecs::set_u32(cue, 24, 96001, false);
  auto cue_out = rescale_cue_positions(cue, 96000, 48000);
  EXPECT_EQ(codecs::read_u32(cue_out, 8, false), 4u);
  EXPECT_EQ(codecs::read_u32(cue_out, 24, false), 48001u);

  // The list body has its type first, the sub-chunk id at 4, the size at 8 and the 20 bytes from
  // 12. The length in samples is the second field, so it is read back at 12 + 4 = 16.
  Bytes list = test_support::text("adtlltxt");
  Bytes body(20, 0);
  codecs::set_u32(body, 4, 1000, false);
  Bytes size(4);
  codecs::set_u32(size, 0, 20, false);
  list.insert(list.end(), size.begin(), size.end());
  list.insert(list.end(), body.begin(), body.end());
  EXPECT_EQ(codecs::read_u32(rescale_ltxt_lengths(list, 96000, 48000), 16, false), 500u);
  Bytes info = test_support::text("INFOltxt\x14\0\0\0");
  EXPECT_EQ(rescale_ltxt_lengths(info, 96000, 48000), info);

  // Big-endian: a count of 1, marker id 1, the position 0x3E8 = 1000 at byte 4, then a
  // length-prefixed name. 1000 * 48000 / 88200 is 544.2, which rounds to 544.
  Bytes mark = {0, 1, 0, 1, 0, 0, 0x03, 0xE8, 1, 'a'};
  EXPECT_EQ(codecs::read_u32(rescale_mark_positions(mark, 88200, 48000), 4, true), 544u);

  Bytes ixml = test_support::text("<BWFXML><FILE_SAMPLE_RATE>96000</FILE_SAMPLE_RATE></BWFXML>");
  EXPECT_EQ(set_ixml_sample_rate(ixml, 48000),
            test_support::text("<BWFXML><FILE_SAMPLE_RATE>48000</FILE_SAMPLE_RATE></BWFXML>"));
  Bytes plain = test_support::text("<BWFXML><SPEED/></BWFXML>");
  EXPECT_EQ(set_ixml_sample_rate(plain, 48000), plain);
}

TEST(DownsampleJobTest, WavAtNinetySixKAndRefusals) {
  test_support::TempDir dir;
  std::vector<int32_t> samples(2 * 9601);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(100000 * std::sin(0.001 * i));
  Bytes source = test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 96000, 24)},
                                           {"bext", test_support::bext_body("d", "", "", "", "", 96000)},
                                           {"data", pcm24(samples)}});
  fs::path path = dir.path() / "hi.wav";
  test_support::write_file(path, source);
  test_support::RecordingEventSink sink;
  DownsampleContext context{sink, 3};
  auto outcome = downsample_file_job(context, {5, path.string(), 48000}, 5);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->staged.size(), 1u);
  EXPECT_EQ(test_support::read_file(path), source);
  Bytes out = test_support::read_file(outcome->staged[0].staged);
  auto chunks = codecs::parse_chunks(out, false);
  EXPECT_EQ(codecs::read_u32(chunks[0].data, 4, false), 48000u);
  // Two channels of three bytes make a 6-byte frame. The check after this one reads the bext time
  // reference at byte 338, a sample count that has to scale with the rate to mean the same time.
  EXPECT_EQ(codecs::read_u32(chunks[0].data, 8, false), 6u * 48000u);
  EXPECT_EQ(codecs::read_u32(chunks[1].data, 338, false), 48000u);
  EXPECT_EQ(chunks[2].data.size(), 6u * ((9601u * 48000u + 48000u) / 96000u));
  EXPECT_EQ(context.results.at(5), (std::pair<uint32_t, uint64_t>{48000, 4801}));

  std::string already = dir.path() / "low.wav";
  test_support::write_file(
      already,
      test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", Bytes(100, 0)}}));
  EXPECT_EQ(downsample_file_job(context, {6, already, 48000}, 6).error().message,
            already + ": Already at 48000 Hz");
  std::string mp3 = dir.path() / "x.mp3";
  // The file is empty, so the refusal rests on the extension and not on the content.
  test_support::write_file(mp3, {});
  EXPECT_EQ(downsample_file_job(context, {7, mp3, 48000}, 7).error().message,
            mp3 + ": Downsampling .mp3 files isn't supported (WAV, AIFF and FLAC are)");
  // hi.wav with its staged file, low.wav and x.mp3: the two refused jobs left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4);
}

// A file of more channels than one converter takes is resampled a group of channels at a time
// through a scratch file, and comes out byte for byte as one converter over every channel makes it,
// dither included; the scratch file is gone afterwards. Holding every channel's converter at once
// took tens of kilobytes per channel, gigabytes for a header that claims 32,767 channels.
TEST(DownsampleJobTest, ManyChannelsAreResampledInGroupsAsOnePassWould) {
  test_support::TempDir dir;
  const uint16_t channels = 300;
  const size_t frames = 3001;
  std::vector<int16_t> samples(channels * frames);
  // Each channel gets its own frequency, so a channel written to the wrong place in the frame
  // would change the bytes compared below.
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c)
      samples[f * channels + c] =
          static_cast<int16_t>(9000 * std::sin(0.0005 * static_cast<double>((c + 1) * f)));
  const Bytes pcm = test_support::pcm16(samples);
  const fs::path path = dir.path() / "wide.wav";
  test_support::write_file(
      path,
      test_support::riff_image({{"fmt ", test_support::wav_fmt(1, channels, 96000, 16)}, {"data", pcm}}));
  test_support::RecordingEventSink sink;
  DownsampleContext context{sink, 1};
  auto outcome = downsample_file_job(context, {1, path.string(), 48000}, 1);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const Bytes out = test_support::read_file(outcome->staged.at(0).staged);
  auto chunks = codecs::parse_chunks(out, false);
  ASSERT_EQ(chunks.size(), 2u);

  auto whole = resample_raw_samples(pcm, channels, {codecs::SampleKind::Integer, true, false, 2}, frames,
                                    96000, 48000);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->frames, 1501u);
  EXPECT_TRUE(Bytes(chunks[1].data.begin(), chunks[1].data.end()) == whole->bytes)
      << "the grouped conversion differs from one pass over every channel";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "no scratch file is left";
}

TEST(DownsampleJobTest, AiffRateFramesAndMarkers) {
  test_support::TempDir dir;
  std::vector<int16_t> samples(8820);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(9000 * std::sin(0.02 * i));
  Bytes mark = {0, 1, 0, 1, 0, 0, 0x22, 0x74, 1, 'a'};  // 8820
  fs::path path = dir.path() / "a.aiff";
  test_support::write_file(
      path,
      test_support::form_image({{"COMM", test_support::aiff_comm(1, 8820, 16, 88200)},
                                {"MARK", mark},
                                {"SSND", test_support::aiff_ssnd(test_support::pcm16(samples, true))}}));
  test_support::RecordingEventSink sink;
  DownsampleContext context{sink, 1};
  auto outcome = downsample_file_job(context, {1, path.string(), 48000}, 1);
  ASSERT_TRUE(outcome) << outcome.error().message;
  Bytes out = test_support::read_file(outcome->staged[0].staged);
  auto chunks = codecs::parse_chunks(out, true);
  EXPECT_EQ(codecs::read_u32(chunks[0].data, 2, true), 4800u);
  // The rate is an 80-bit float: the exponent 0x400E is the bias 0x3FFF plus 15, and the top
  // mantissa bits 0xBB80 are 48000, whose highest bit is worth 2 to the 15.
  EXPECT_EQ(Bytes(chunks[0].data.begin() + 8, chunks[0].data.begin() + 12), (Bytes{0x40, 0x0E, 0xBB, 0x80}));
  // The marker sits at the very end of the sound, 8820 of 8820 frames, and has to land on the new
  // end, 4800 of 4800.
  EXPECT_EQ(codecs::read_u32(chunks[1].data, 4, true), 4800u);
  EXPECT_EQ(chunks[2].data.size(), 8u + 2u * 4800u);
}

}  // namespace
}  // namespace velmara::rewrite

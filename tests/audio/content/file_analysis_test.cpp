// The per-file analysis job over real files: one sound read by every road gives one analysis,
// failures carry their text and kind, a file that shrinks while read is not reached, and a cancel
// stops a job or keeps it from starting.
#include "audio/content/file_analysis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cmath>
#include <map>
#include <thread>

#include "audio/codecs/codec.h"
#include "audio/split/split_mono.h"
#include "fingerprint/analysis_sweep.h"
#include "fingerprint/fingerprint_blob.h"
#include "fingerprint/level_blob.h"
#include "support/audio_files.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::content {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::joined_mp2;

// Channels of 16-bit samples: tones an octave apart with a little noise, 0.7 of full scale.
std::vector<std::vector<int16_t>> test_signal(std::size_t channels, std::size_t frames, uint32_t rate) {
  std::vector<std::vector<int16_t>> signal(channels, std::vector<int16_t>(frames));
  // The generator starts from a fixed seed and runs on from one channel to the next, so two
  // channels never share the same hiss, yet each run gives the same samples. The digests further
  // down depend on this: another seed, tone or loop order changes them all.
  uint32_t noise = 99;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      // Channel c carries 330 * (c + 1) Hz: 330, 660, then 990. The frequency is tied to `rate`,
      // so the pitch stays the same at any sample rate.
      const double tone = 0.6 * std::sin(2 * M_PI * 330.0 * static_cast<double>(c + 1) * i / rate);
      // The top 24 bits divided by 2^24 lie in [0, 1), so the hiss stays within ±0.05. With the
      // tone's 0.6 the sum never passes 0.65, about 21,299 of 32,767, and the cast to int16_t
      // cannot overflow.
      const double hiss = 0.1 * ((noise >> 8) / 16777216.0 - 0.5);
      signal[c][i] = static_cast<int16_t>(std::lround((tone + hiss) * 32767));
    }
  return signal;
}

// Writes one sample of each channel in turn, frame by frame. The length comes from the first
// channel, so the others must be at least as long. `bits` has to be a whole number of bytes, 16 or
// more, because the samples are shifted up by `bits - 16`.
Bytes interleaved_pcm(const std::vector<std::vector<int16_t>>& signal, uint16_t bits, bool big_endian) {
  Bytes out;
  const std::size_t frames = signal.empty() ? 0 : signal[0].size();
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& channel : signal) {
      // Wider samples keep the 16-bit value in their top bytes and zeros below, so the sound is
      // unchanged: 0x1234 becomes 0x123400 at 24 bits.
      const int32_t value = int32_t{channel[i]} << (bits - 16);
      for (int b = 0; b < bits / 8; ++b) {
        // Picks the byte to write: for 0x123400 the shifts are 16, 8, 0 in big-endian order (12 34
        // 00) and 0, 8, 16 in little-endian order (00 34 12).
        const int shift = big_endian ? 8 * (bits / 8 - 1 - b) : 8 * b;
        out.push_back(static_cast<uint8_t>(value >> shift));
      }
    }
  return out;
}

// `rate` only goes into the header; nothing is resampled, so a test can state any rate over the
// same samples. One channel without samples gives a file with a header and an empty data chunk.
Bytes wav_file(const std::vector<std::vector<int16_t>>& signal, uint32_t rate, uint16_t bits) {
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, static_cast<uint16_t>(signal.size()), rate, bits)},
       {"data", interleaved_pcm(signal, bits, false)}});
}

// Needs at least one channel, since the frame count in COMM is read from the first. Unlike the
// WAV, the samples are stored big-endian and only at 16 bits.
Bytes aiff_file(const std::vector<std::vector<int16_t>>& signal, uint32_t rate) {
  const auto frames = static_cast<uint32_t>(signal[0].size());
  return test_support::form_image(
      {{"COMM", test_support::aiff_comm(static_cast<uint16_t>(signal.size()), frames, 16, rate)},
       {"SSND", test_support::aiff_ssnd(interleaved_pcm(signal, 16, true))}});
}

// FLAC and WavPack through the codecs' own encoders, from the same integer samples.
void encode_with_codec(const fs::path& path, const std::vector<std::vector<int16_t>>& signal, uint32_t rate,
                       codecs::SampleFormat format) {
  // The ASSERTs below leave only this helper, not the test that called it; a failed encode marks
  // the test as failed, but its next lines still run.
  codecs::AudioBuffer buffer;
  buffer.sample_rate = rate;
  buffer.channels = static_cast<uint16_t>(signal.size());
  buffer.sample_format = format;
  for (const auto& channel : signal) {
    std::vector<float> samples(channel.size());
    // Dividing by a power of two is exact in float, so the integer sample can be recovered without
    // rounding. With 32767 here the encoded files could differ from the WAV in their last bit.
    for (std::size_t i = 0; i < channel.size(); ++i) samples[i] = static_cast<float>(channel[i]) / 32768.0f;
    buffer.data.push_back(std::move(samples));
  }
  // The file does not exist yet, so the codec is chosen from the path alone; the extension in the
  // test's file name decides between FLAC and WavPack.
  auto codec = codecs::codec_for_path(path);
  ASSERT_TRUE(codec);
  auto written = (*codec)->encode_file(&buffer, path);
  ASSERT_TRUE(written) << written.error().message;
}

// Shared by the job and by the direct computation it is checked against; the two can only agree
// when both use the same parameters.
const fingerprint::FingerprintParams kParams;

// Runs the job to its end on the calling thread: the cancel flag is local and stays false, so an
// error seen by a test comes from the file itself.
AnalysisResult analyse(const fs::path& path) {
  std::atomic<bool> cancel{false};
  return fingerprint_file(cancel, path, kParams);
}

TEST(FileAnalysis, OneSoundInEveryLosslessFormatGivesOneAnalysis) {
  test_support::TempDir dir;
  const uint32_t rate = 44100;
  const auto signal = test_signal(2, rate * 3, rate);
  test_support::write_file(dir.path() / "a16.wav", wav_file(signal, rate, 16));
  test_support::write_file(dir.path() / "a24.wav", wav_file(signal, rate, 24));
  test_support::write_file(dir.path() / "a.aif", aiff_file(signal, rate));
  encode_with_codec(dir.path() / "a16.flac", signal, rate, codecs::SampleFormat::Int16);
  encode_with_codec(dir.path() / "a24.flac", signal, rate, codecs::SampleFormat::Int24);
  encode_with_codec(dir.path() / "a16.wv", signal, rate, codecs::SampleFormat::Int16);
  // The upper-case extension is deliberate: the codec has to be found for it both when writing
  // here and when analysing below.
  encode_with_codec(dir.path() / "a24.WV", signal, rate, codecs::SampleFormat::Int24);

  const auto reference = analyse(dir.path() / "a16.wav");
  ASSERT_TRUE(reference) << reference.error().text;
  // Guards the comparisons that follow, which would also hold between empty fingerprints.
  EXPECT_GT(reference->fingerprint.frames.size(), 200u);
  // The verdict is 0 for channels that differ, 1 for identical ones and 2 where it is undecided,
  // as for mono.
  EXPECT_EQ(reference->dual_mono, 0);

  // The whole-file form: every sample swept at once, the whole 5512 Hz signal fingerprinted.
  std::vector<std::vector<float>> planar;
  for (const auto& channel : signal) {
    planar.emplace_back(channel.size());
    for (std::size_t i = 0; i < channel.size(); ++i)
      planar.back()[i] = static_cast<float>(channel[i]) / 32768.0f;
  }
  // The job's result must equal this single pass, so nothing it stores may depend on how the
  // samples were divided into blocks while reading.
  fingerprint::AnalysisSweep sweep(rate, kParams.sample_rate);
  const std::span<const float> channels[] = {planar[0], planar[1]};
  sweep.push_channels(channels);
  // Finishing consumes the sweep, so no more samples can be pushed after this.
  const fingerprint::SweepResult whole = std::move(sweep).finish();
  EXPECT_EQ(reference->fingerprint, fingerprint::compute_fingerprint(whole.mono, kParams));
  EXPECT_EQ(reference->audio_hash, whole.audio_hash);
  EXPECT_EQ(reference->outline, whole.outline);
  for (const char* name : {"a24.wav", "a.aif", "a16.flac", "a24.flac", "a16.wv", "a24.WV"}) {
    SCOPED_TRACE(name);
    const auto other = analyse(dir.path() / name);
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_EQ(other->audio_hash, reference->audio_hash);
    EXPECT_EQ(other->fingerprint, reference->fingerprint);
    EXPECT_EQ(other->outline, reference->outline);
    EXPECT_EQ(other->dual_mono, reference->dual_mono);
  }
}

// What the store keeps of a file (both blobs, the audio hash, the verdict) must not move by a
// bit for the same audio, whatever the code that computes it: saved data is compared with new
// analyses for as long as it is kept. Mono to six channels, 22.05 to 192 kHz, 16 and 24 bits.
TEST(FileAnalysis, StoredResultsOfAMixedSetStayTheSameToTheBit) {
  // Each digest belongs to its exact row: changing the rate, channels, format or length changes
  // the audio and with it the expected value.
  struct Case {
    uint32_t rate;
    std::size_t channels;
    codecs::SampleFormat format;
    double seconds;
    uint64_t digest;
  };
  const Case cases[] = {
      {44100, 1, codecs::SampleFormat::Int16, 2.5, 0x6137e6fdaa92dc8e},
      {48000, 2, codecs::SampleFormat::Int24, 3.0, 0x4a4d68f5364b7bd3},
      {88200, 6, codecs::SampleFormat::Int16, 1.5, 0x21cb3cb943317e4d},
      {96000, 2, codecs::SampleFormat::Int24, 2.0, 0x2bef32b6f599528b},
      {96000, 3, codecs::SampleFormat::Int16, 1.0, 0xde209b73fc5e0394},
      {192000, 1, codecs::SampleFormat::Int24, 1.2, 0x66836b9095e03a65},
      {22050, 2, codecs::SampleFormat::Int16, 2.0, 0x031b9940b25bbd6d},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    // Only rate and channel count make up the name, so a new row needs a pair not yet used or it
    // overwrites an earlier file.
    const std::string name = fmt::format("{}x{}.flac", c.rate, c.channels);
    SCOPED_TRACE(name);
    // The odd 333 frames keep the lengths off whole fractions of a second, so the end of the
    // signal is covered too: 44100 * 2.5 + 333 gives 110,583 frames.
    const auto frames = static_cast<std::size_t>(c.rate * c.seconds) + 333;
    encode_with_codec(dir.path() / name, test_signal(c.channels, frames, c.rate), c.rate, c.format);
    const auto analysis = analyse(dir.path() / name);
    ASSERT_TRUE(analysis) << analysis.error().text;
    // The parts are joined in a fixed order: fingerprint, outline, audio hash, verdict. Reordering
    // them changes every digest although no stored value has moved.
    std::vector<uint8_t> stored = fingerprint::encode_fingerprint(analysis->fingerprint);
    const std::vector<uint8_t> outline = fingerprint::encode_level_outline(analysis->outline);
    stored.insert(stored.end(), outline.begin(), outline.end());
    stored.insert(stored.end(), analysis->audio_hash.begin(), analysis->audio_hash.end());
    stored.push_back(analysis->dual_mono);
    const uint64_t digest = XXH3_64bits(stored.data(), stored.size());
    // On a mismatch the message shows the new value as 0x and sixteen digits, the form used in the
    // table.
    EXPECT_EQ(digest, c.digest) << fmt::format("{:#018x}", digest);
  }
}

TEST(FileAnalysis, SplitSetReadsAsOneFileOfItsChannelsCutToTheShortest) {
  test_support::TempDir dir;
  const uint32_t rate = 48000;
  auto signal = test_signal(3, rate * 2, rate);
  signal[1] = signal[0];  // L and R alike: the verdict must come from the joined channels
  // The second number is the channel's place in `signal`, the third the extra frames. L is the
  // shortest at 96,000 frames, so the set has to end there although C runs on for 3,000 more.
  for (const auto& [name, channel, extra] :
       {std::tuple{"Door.L.wav", 0, 0}, {"Door.R.wav", 1, 700}, {"Door.C.wav", 2, 3000}}) {
    auto member = signal[channel];
    // The padding is not silence, so a tail that was not cut off would show up in the results.
    member.resize(member.size() + extra, 1234);
    test_support::write_file(dir.path() / name, wav_file({member}, rate, 16));
  }
  test_support::write_file(dir.path() / "joined.wav", wav_file(signal, rate, 16));
  // The set is registered under its L file, and analysing that path then reads all three members
  // as one sound.
  split::split_mono_set_add((dir.path() / "Door.L.wav").string());

  const auto joined = analyse(dir.path() / "joined.wav");
  const auto set = analyse(dir.path() / "Door.L.wav");
  ASSERT_TRUE(joined) << joined.error().text;
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(*set, *joined);
  // Only all three channels give 0: L by itself would be undecided (2), and L with R alone would
  // be dual mono (1).
  EXPECT_EQ(set->dual_mono, 0);
}

TEST(FileAnalysis, IdenticalStereoChannelsAreDualMonoAndMonoIsUndecided) {
  test_support::TempDir dir;
  const uint32_t rate = 48000;
  auto signal = test_signal(1, rate, rate);
  test_support::write_file(dir.path() / "mono.wav", wav_file(signal, rate, 16));
  signal.push_back(signal[0]);
  test_support::write_file(dir.path() / "dual.wav", wav_file(signal, rate, 16));
  EXPECT_EQ(analyse(dir.path() / "mono.wav").value().dual_mono, 2);
  EXPECT_EQ(analyse(dir.path() / "dual.wav").value().dual_mono, 1);
}

TEST(FileAnalysis, FailuresCarryTheirTextAndKind) {
  test_support::TempDir dir;
  const fs::path folder = dir.path();
  // Only the name says WAV: the bytes are one repeated value with no header to recognise.
  test_support::write_file(folder / "noise.wav", Bytes(4000, 0x5a));
  test_support::write_file(folder / "empty.wav", wav_file({std::vector<int16_t>{}}, 48000, 16));
  test_support::write_file(folder / "fast.wav", wav_file(test_signal(1, 4000, 48000), 2'000'000, 16));
  encode_with_codec(folder / "fast.wv", test_signal(1, 4000, 48000), 1'600'000, codecs::SampleFormat::Int16);
  test_support::write_file(folder / "slow.wav", wav_file(test_signal(1, 4000, 999), 999, 16));
  encode_with_codec(folder / "slow.wv", test_signal(1, 4000, 999), 999, codecs::SampleFormat::Int16);
  // Data chunks that state twice the samples the file holds.
  const auto signal = test_signal(2, 4000, 48000);
  // The chunk holds 4000 frames * 2 channels * 2 bytes = 16,000 bytes, while the third value
  // states 2 * 4000 * 4 = 32,000.
  test_support::write_file(
      folder / "cut.wav",
      test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)},
                                {"data", interleaved_pcm(signal, 16, false), 2 * 4000 * 4}}));
  Bytes ssnd = test_support::aiff_ssnd(interleaved_pcm(signal, 16, true));
  // COMM has to claim 8000 frames as well, so that both chunks promise twice the audio that is
  // there.
  test_support::write_file(folder / "cut.aif",
                           test_support::form_image({{"COMM", test_support::aiff_comm(2, 8000, 16, 48000)},
                                                     {"SSND", ssnd, static_cast<int64_t>(2 * ssnd.size())}}));
  fs::create_directory(folder / "folder.flac");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  // The job has to refuse it by its file type first.
  ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);

  struct Case {
    const char* name;
    const char* text_start;
    FailureKind kind;
  };
  // A missing file gives a different text by format, because WavPack takes another road than WAV,
  // but the kind is the same. The name with the invalid byte is never created: it fails for the
  // path itself and counts as content.
  const Case cases[] = {
      {"noise.wav", "unrecognized format: ", FailureKind::content},
      {"empty.wav", "no audio could be decoded", FailureKind::content},
      {"fast.wav", "unsupported sample rate: 2000000 Hz", FailureKind::content},
      {"fast.wv", "unsupported sample rate: 1600000 Hz", FailureKind::content},
      {"slow.wav", "unsupported sample rate: 999 Hz", FailureKind::content},
      {"slow.wv", "unsupported sample rate: 999 Hz", FailureKind::content},
      {"cut.wav", "damaged audio: failed to fill whole buffer", FailureKind::content},
      {"cut.aif", "damaged audio: failed to fill whole buffer", FailureKind::content},
      {"missing.wav", "could not open: ", FailureKind::reaching},
      {"missing.wv", "could not decode: ", FailureKind::reaching},
      {"folder.flac", "could not open: ", FailureKind::reaching},
      {"pipe.wav", "could not open: Not a regular file", FailureKind::reaching},
      {"bad\xff.wv", "path is not valid UTF-8", FailureKind::content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = analyse(folder / c.name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.rfind(c.text_start, 0), 0u) << result.error().text;
    EXPECT_EQ(result.error().kind, c.kind);
    // Only content failures are saved as unreadable; a file that could not be reached may well be
    // readable at the next attempt.
    EXPECT_EQ(result.error().saved_as_unreadable(), c.kind == FailureKind::content);
  }
  // A WAV whose samples the codec does not read itself (µ-law) is not damaged: it is analysed.
  const std::string ulaw = "'" + (folder / "ulaw.wav").string() + "'";
  // Needs sox on the PATH, otherwise the assertion fails. The path is in single quotes for the
  // shell, so spaces in the temporary folder do no harm.
  ASSERT_EQ(std::system(("sox -n -r 8000 -e u-law -c 1 " + ulaw + " synth 1 sine 440").c_str()), 0);
  const auto analysed = analyse(folder / "ulaw.wav");
  EXPECT_TRUE(analysed) << analysed.error().text;
}

// Another program cuts the file while the job reads it: on every road the job fails as a file
// not reached (read again next time), never as damaged content and never with half the sound.
TEST(FileAnalysis, AFileThatShrinksWhileReadIsNotReached) {
  test_support::TempDir dir;
  const fs::path folder = dir.path();
  const uint32_t rate = 44100;
  const auto signal = test_signal(2, rate * 6, rate);
  encode_with_codec(folder / "a.flac", signal, rate, codecs::SampleFormat::Int16);
  encode_with_codec(folder / "a.wv", signal, rate, codecs::SampleFormat::Int16);
  const fs::path mp2 = joined_mp2(folder, "a", std::vector<std::pair<int, int>>(8, {44100, 2}));
  // Whole images are kept in memory because each case destroys its file on disk. Every `cut_file`
  // below needs an entry here, since `at` throws for an unknown name.
  const std::map<std::string, Bytes> files = {
      {"a.wav", wav_file(signal, rate, 16)},
      {"a.aif", aiff_file(signal, rate)},
      {"a.flac", test_support::read_file(folder / "a.flac")},
      {"a.wv", test_support::read_file(folder / "a.wv")},
      {"a.mp2", test_support::read_file(mp2)},
      {"Door.L.wav", wav_file({signal[0]}, rate, 16)},
      {"Door.R.wav", wav_file({signal[1]}, rate, 16)},
  };
  for (const auto& [name, bytes] : files) test_support::write_file(folder / name, bytes);
  split::split_mono_set_add((folder / "Door.L.wav").string());

  using test_support::Cut;
  // The file analysed and the file cut differ for the split set: the job is started on L while R
  // shrinks, and the error must name R.
  struct Case {
    const char* analysed;
    const char* cut_file;
    Cut cut;
    std::string text;
  };
  const std::string set_member = "could not decode " + (folder / "Door.R.wav").string() + ": ";
  // These texts are compared in full, not by their start. For FLAC and WavPack they also show how
  // far the job got: a cut to nothing or into the header fails the opening, a cut midway fails the
  // decoding.
  const std::vector<Case> cases = {
      {"a.wav", "a.wav", Cut::to_nothing, "read error: failed to fill whole buffer"},
      {"a.wav", "a.wav", Cut::into_the_header, "read error: failed to fill whole buffer"},
      {"a.wav", "a.wav", Cut::midway, "read error: failed to fill whole buffer"},
      {"a.aif", "a.aif", Cut::into_the_header, "read error: failed to fill whole buffer"},
      {"a.aif", "a.aif", Cut::midway, "read error: failed to fill whole buffer"},
      {"a.mp2", "a.mp2", Cut::to_nothing, "read error: failed to fill whole buffer"},
      {"a.mp2", "a.mp2", Cut::midway, "read error: failed to fill whole buffer"},
      {"a.flac", "a.flac", Cut::to_nothing,
       "could not open: FLAC decoding error: failed to fill whole buffer"},
      {"a.flac", "a.flac", Cut::into_the_header,
       "could not open: FLAC decoding error: failed to fill whole buffer"},
      {"a.flac", "a.flac", Cut::midway, "read error: FLAC decoding error: failed to fill whole buffer"},
      {"a.wv", "a.wv", Cut::to_nothing,
       "could not decode: Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", "a.wv", Cut::into_the_header,
       "could not decode: Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", "a.wv", Cut::midway, "could not decode: WavPack decoding error: failed to fill whole buffer"},
      {"Door.L.wav", "Door.R.wav", Cut::to_nothing, set_member + "failed to fill whole buffer"},
      {"Door.L.wav", "Door.R.wav", Cut::midway, set_member + "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cut {}", c.cut_file, static_cast<int>(c.cut)));
    // Has to exist before the analysis starts, since the cut is made during the read.
    test_support::ShrinkWhileRead shrink(folder / c.cut_file, c.cut);
    const auto result = analyse(folder / c.analysed);
    // Without this check, a case where the cut never took place could be mistaken for a fault in
    // how the job reports errors.
    EXPECT_TRUE(shrink.happened());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().kind, FailureKind::reaching);
    // Restores the full file, as the next case may cut the same one again.
    test_support::write_file(folder / c.cut_file, files.at(c.cut_file));
  }
  // The registration was made outside this test's own objects, so it would otherwise outlive the
  // temporary folder.
  split::split_mono_set_remove((folder / "Door.L.wav").native());
}

TEST(FileAnalysis, ACorruptFlacFrameFailsTheWholeFileAsDamagedAudio) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "broken.flac";
  encode_with_codec(path, test_signal(2, 48000 * 4, 48000), 48000, codecs::SampleFormat::Int16);
  Bytes bytes = test_support::read_file(path);
  // XOR with a non-zero value changes every one of the 64 bytes, whatever they were. The length
  // stays the same, so the failure is damage inside the stream and not a missing end, and the good
  // frames before it do not save the file.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0xa5;
  test_support::write_file(path, bytes);
  const auto result = analyse(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("damaged audio: ", 0), 0u) << result.error().text;
  EXPECT_EQ(result.error().kind, FailureKind::content);
}

TEST(FileAnalysis, PacketsThatChangeShapeDropTheMeterOrFailTheFile) {
  test_support::TempDir dir;
  const auto stereo = analyse(joined_mp2(dir.path(), "stereo", {{44100, 2}}));
  ASSERT_TRUE(stereo) << stereo.error().text;
  // The generated stereo file has the same sound in both channels; the next case relies on this,
  // as its verdict would otherwise be 1.
  EXPECT_EQ(stereo->dual_mono, 1);

  const auto then_mono = analyse(joined_mp2(dir.path(), "then_mono", {{44100, 2}, {44100, 1}}));
  ASSERT_TRUE(then_mono) << then_mono.error().text;
  // Losing a channel midway only costs the verdict, which falls back to undecided; the rest of the
  // analysis is still delivered.
  EXPECT_EQ(then_mono->dual_mono, 2);

  const auto then_faster = analyse(joined_mp2(dir.path(), "then_faster", {{44100, 2}, {48000, 2}}));
  ASSERT_FALSE(then_faster);
  // A changed sample rate fails the file instead. The text goes on with the packet's position, so
  // only its start is compared.
  EXPECT_EQ(then_faster.error().text.rfind("damaged audio: a packet at ", 0), 0u) << then_faster.error().text;
  EXPECT_EQ(then_faster.error().kind, FailureKind::content);
}

}  // namespace
}  // namespace velmara::content

// Conversion to mono: byte-level WAV and AIFF rewrites that keep every other chunk, refusals,
// and the job with its staged file and split-set handling.
#include "audio/rewrite/multimono.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/codecs/chunks.h"
#include "audio/dual_mono/multimono_meter.h"
#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/split_files.h"
#include "audio/split/split_mono.h"
#include "support/audio_files.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::rewrite {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using test_support::Bytes;
using test_support::TestChunk;

// One channel of a sine that starts at zero, with step in radians per sample. The amplitude has to
// stay below 32768 to fit the cast. Equal arguments give equal samples; a second call with another
// amplitude and step supplies a channel that differs.
std::vector<int16_t> wave(size_t frames, double amplitude = 12000, double step = 0.05) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(amplitude * std::sin(step * i));
  return samples;
}

// Left comes first in each frame. The loop runs over left's length and indexes right with it, so
// right must be at least as long.
std::vector<int16_t> interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// Puts fmt first, then the extra chunks, the samples and a cue chunk last, so a conversion can
// have chunks to carry over on both sides of the data. The samples are 16-bit stereo whatever fmt
// says, so a caller's own fmt has to describe that.
Bytes stereo(const std::vector<int16_t>& left, const std::vector<int16_t>& right,
             std::vector<TestChunk> extra = {}, Bytes fmt = test_support::wav_fmt(1, 2, 48000, 16)) {
  std::vector<TestChunk> chunks{{"fmt ", fmt}};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back({"data", test_support::pcm16(interleave(left, right))});
  // The positions in this cue record count frames, and dropping a channel leaves the number of
  // frames alone, so the bytes are expected to come through unchanged.
  chunks.push_back(
      {"cue ", {1, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9, 'd', 'a', 't', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}});
  return test_support::riff_image(chunks);
}

std::vector<codecs::ChunkRef> chunks_of(const Bytes& file, bool big_endian = false) {
  return codecs::parse_chunks(file, big_endian);
}

TEST(MonoConversionTest, WavKeepsEveryOtherChunkByteForByte) {
  auto left = wave(5000);
  std::vector<TestChunk> extra{{"bext", test_support::bext_body("desc", "me")},
                               {"iXML", test_support::text("<BWFXML></BWFXML>")},
                               {"LIST", test_support::text("INFOISFT\x03\0\0\0abc\0"sv)}};
  Bytes source = stereo(left, left, extra);
  auto mono = convert_wav_to_mono(source);
  ASSERT_TRUE(mono) << mono.error().message;
  EXPECT_EQ(codecs::read_u32(*mono, 4, false), mono->size() - 8);

  auto before = chunks_of(source);
  auto after = chunks_of(*mono);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].id, after[i].id);
    if (before[i].id == codecs::chunk_id("fmt ")) {
      // These three fields depend on the channel count: one channel, 48000 * 2 = 96000 bytes a
      // second and 2 bytes a frame. From byte 14, the bit depth, nothing may change.
      EXPECT_EQ(codecs::read_u16(after[i].data, 2, false), 1);
      EXPECT_EQ(codecs::read_u32(after[i].data, 8, false), 96000u);
      EXPECT_EQ(codecs::read_u16(after[i].data, 12, false), 2);
      EXPECT_TRUE(std::equal(before[i].data.begin() + 14, before[i].data.end(), after[i].data.begin() + 14));
    } else if (before[i].id == codecs::chunk_id("data")) {
      EXPECT_EQ(Bytes(after[i].data.begin(), after[i].data.end()), test_support::pcm16(left));
    } else {
      EXPECT_TRUE(std::ranges::equal(before[i].data, after[i].data)) << i;
    }
  }
}

TEST(MonoConversionTest, KeptChannelMaskAndRefusals) {
  auto sound = wave(4800);
  // A silent channel 0 does not count as a difference: the conversion succeeds and has to keep
  // channel 1, where always taking the first channel would lose the sound.
  std::vector<int16_t> zeros(4800, 0);
  auto kept = convert_wav_to_mono(stereo(zeros, sound));
  ASSERT_TRUE(kept);
  auto kept_chunks = chunks_of(*kept);
  auto data = std::ranges::find_if(
      kept_chunks, [](const codecs::ChunkRef& c) { return c.id == codecs::chunk_id("data"); });
  EXPECT_EQ(Bytes(data->data.begin(), data->data.end()), test_support::pcm16(sound));

  auto extensible =
      convert_wav_to_mono(stereo(sound, sound, {}, test_support::wav_fmt_extensible(1, 2, 48000, 16)));
  ASSERT_TRUE(extensible) << extensible.error().message;
  // The extensible format has a speaker mask at byte 20, which has to name one speaker once one
  // channel is left. 4 is the front centre bit.
  EXPECT_EQ(codecs::read_u32(chunks_of(*extensible)[0].data, 20, false), 4u);

  std::vector<int16_t> flipped(sound.size());
  std::ranges::transform(sound, flipped.begin(), [](int16_t s) { return static_cast<int16_t>(-s); });
  struct Case {
    Bytes file;
    std::string message;
  };
  const Bytes mono_wav = test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(sound)}});
  // Messages are matched as prefixes, so the first case can leave out the measured figure. The
  // inverted copy is refused although its difference is -inf dB, under the -50 dB limit, so the
  // level alone does not decide: polarity counts too.
  for (const Case& c : std::vector<Case>{
           {stereo(sound, wave(4800, 3000, 0.3)), "Channels are not identical (difference "},
           {stereo(sound, flipped),
            "Channels are not identical (difference -inf dB, limit -50.0 dB); refusing to strip"},
           {mono_wav, "Unsupported channel layout (1 channels)"},
           {test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)}}),
            "Missing data chunk"},
           {test_support::text("RIFF\0\0\0\0AVI "sv), "Not a RIFF/WAVE file"}}) {
    auto result = convert_wav_to_mono(c.file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST(MonoConversionTest, AifcSowtKeepsCompressionAndHeader) {
  auto sound = wave(3000);
  Bytes comm = test_support::aiff_comm(2, 3000, 16, 44100);
  // An AIFF-C header adds the compression id and a length-prefixed name, here 4 and four letters,
  // with a zero byte to make the length even. sowt means little-endian samples, which is why pcm16
  // gets false below.
  Bytes compression = test_support::text("sowt\x04sowt\0"sv);
  comm.insert(comm.end(), compression.begin(), compression.end());
  // The offset field is 4, so four filler bytes lie between the 8-byte header and the first
  // sample. A conversion that ignored it would read 1 2 3 4 as a frame and shift the rest. All 12
  // bytes are expected to be kept.
  Bytes ssnd = {0, 0, 0, 4, 0, 0, 0, 0, 1, 2, 3, 4};
  Bytes samples = test_support::pcm16(interleave(sound, sound), false);
  ssnd.insert(ssnd.end(), samples.begin(), samples.end());
  Bytes source = test_support::form_image({{"COMM", comm}, {"SSND", ssnd}}, "AIFC");
  auto mono = convert_aiff_to_mono(source);
  ASSERT_TRUE(mono) << mono.error().message;
  auto out = chunks_of(*mono, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(codecs::read_u16(out[0].data, 0, true), 1);
  EXPECT_TRUE(std::equal(comm.begin() + 2, comm.end(), out[0].data.begin() + 2));
  EXPECT_TRUE(std::equal(ssnd.begin(), ssnd.begin() + 12, out[1].data.begin()));
  EXPECT_EQ(Bytes(out[1].data.begin() + 12, out[1].data.end()), test_support::pcm16(sound, false));

  Bytes mono_aiff = test_support::form_image(
      {{"COMM", test_support::aiff_comm(1, 10, 16, 44100)}, {"SSND", test_support::aiff_ssnd(Bytes(20, 0))}});
  EXPECT_EQ(convert_aiff_to_mono(mono_aiff).error().message, "Unsupported AIFF layout (1 channels, 16 bits)");
}

// Each stored layout reaches the meter as the floats decode_sample gives, whichever way the
// conversion reads it (16-bit integers, the bulk conversion, or sample by sample).
TEST(MonoConversionTest, EveryLayoutIsMeasuredAsDecodeSampleReadsIt) {
  const size_t frames = 9000;
  struct Case {
    const char* name;
    codecs::SampleLayout layout;
  };
  const std::vector<Case> cases = {
      {"8-bit unsigned", {codecs::SampleKind::Integer, true, true, 1}},
      {"8-bit signed", {codecs::SampleKind::Integer, false, false, 1}},
      {"16-bit", {codecs::SampleKind::Integer, true, false, 2}},
      {"16-bit big-endian", {codecs::SampleKind::Integer, false, false, 2}},
      {"24-bit", {codecs::SampleKind::Integer, true, false, 3}},
      {"24-bit big-endian", {codecs::SampleKind::Integer, false, false, 3}},
      {"32-bit", {codecs::SampleKind::Integer, true, false, 4}},
      {"32-bit big-endian", {codecs::SampleKind::Integer, false, false, 4}},
      {"float", {codecs::SampleKind::Float32, true, false, 4}},
      {"float big-endian", {codecs::SampleKind::Float32, false, false, 4}},
      {"double", {codecs::SampleKind::Float64, true, false, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t b = c.layout.sample_bytes();
    // Channel 1 carries a small added tone: refused, about -42 dB apart, without an early stop.
    Bytes samples(frames * 2 * b);
    for (size_t f = 0; f < frames; ++f) {
      const double left = 0.5 * std::sin(0.01 * static_cast<double>(f));
      const double right = left + 0.004 * std::sin(0.37 * static_cast<double>(f));
      // Sample c of frame f starts at (2 * f + c) * b, so with 24 bits frame 2 has its left sample
      // at byte 12 and its right one at 15.
      codecs::encode_sample(c.layout, left, std::span<uint8_t>(samples).subspan(2 * f * b, b));
      codecs::encode_sample(c.layout, right, std::span<uint8_t>(samples).subspan((2 * f + 1) * b, b));
    }
    std::vector<float> decoded;
    for (size_t i = 0; i < 2 * frames; ++i)
      decoded.push_back(static_cast<float>(
          codecs::decode_sample(c.layout, std::span<const uint8_t>(samples).subspan(i * b, b))));
    dual_mono::DualMonoMeter reference(2, 48000);
    reference.feed(decoded);
    // finish is called on an rvalue and uses the meter up, so it must come after the last feed.
    const dual_mono::DualMonoMeasure expected = std::move(reference).finish();
    auto result = strip_sample_data(samples, 2, c.layout, frames, 48000);
    // The expected verdict comes from the reference meter and is not fixed per layout, because
    // agreement is what is tested. The refusal text is built from the worst residual, so equal
    // texts also tie the measured figures together as far as they are printed.
    if (dual_mono::passes_dual_mono_rule(expected)) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, refusal_text(expected.worst_residual_db));
    }
  }
}

// googletest builds a new fixture for each test, so entries() counts what that one test put in the
// folder, staged files included. That is how leftovers are noticed.
class MonoJobTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& bytes) {
    fs::path path = dir.path() / name;
    test_support::write_file(path, bytes);
    return path;
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
  }
  test_support::TempDir dir;
  test_support::RecordingEventSink sink;
};

TEST_F(MonoJobTest, StagesTheMonoFileAndLeavesTheOriginal) {
  auto sound = wave(4800);
  Bytes source = stereo(sound, sound);
  fs::path path = write("a.wav", source);
  MultimonoContext context{sink, 2};
  auto outcome = strip_multimono_job(context, {7, path.string()});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->id, 7u);
  ASSERT_EQ(outcome->staged.size(), 1u);
  // The staged record pairs the original's path with the new file; the job itself leaves the
  // original's bytes alone.
  EXPECT_EQ(outcome->staged[0].path, path.string());
  EXPECT_EQ(test_support::read_file(path), source);
  EXPECT_EQ(codecs::read_u16(chunks_of(test_support::read_file(outcome->staged[0].staged))[0].data, 2, false),
            1);

  fs::path differ = write("b.wav", stereo(sound, wave(4800, 100, 0.3)));
  auto refused = strip_multimono_job(context, {8, differ.string()});
  ASSERT_FALSE(refused);
  // rfind with position 0 can match at the start alone, which makes it a prefix test that leaves
  // the measured figure open.
  EXPECT_EQ(refused.error().message.rfind(differ.string() + ": Channels are not identical", 0), 0u);
  EXPECT_EQ(entries(), 3u);  // a.wav, its staged file, b.wav

  auto missing = strip_multimono_job(context, {9, (dir.path() / "gone.wav").string()});
  EXPECT_EQ(missing.error().message, (dir.path() / "gone.wav").string() + ": file not found");
}

TEST_F(MonoJobTest, StreamedFileEqualsTheInMemoryConversionAcrossReadPieces) {
  // Over a megabyte of samples, so the job reads and writes them in several pieces, with a
  // 24-bit layout whose frames straddle the piece edges and an odd chunk after the data.
  const size_t frames = 250001;
  // 250001 frames of 6 bytes are 1,500,006 bytes. A piece of 1,048,576 bytes would end 4 bytes
  // into a frame, so the cut frame has to be joined to the next read. One channel is 750,003
  // bytes, an odd count.
  Bytes samples;
  for (size_t f = 0; f < frames; ++f) {
    const auto value = static_cast<int32_t>(3000000 * std::sin(0.003 * static_cast<double>(f)));
    for (int channel = 0; channel < 2; ++channel)
      for (int i = 0; i < 3; ++i) samples.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  // The LIST body is 4 + 4 + 4 + 3 = 15 bytes, so its pad byte has to be carried over as well; the
  // three-byte ANNO does the same for the AIFF.
  Bytes wav = test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 24)},
                                        {"data", samples},
                                        {"LIST", test_support::text("INFOICMT\x03\0\0\0ab\0"sv)}});
  Bytes comm = test_support::aiff_comm(2, frames, 24, 48000);
  Bytes big_endian = samples;
  for (size_t at = 0; at + 3 <= big_endian.size(); at += 3) std::swap(big_endian[at], big_endian[at + 2]);
  Bytes aiff = test_support::form_image(
      {{"COMM", comm}, {"SSND", test_support::aiff_ssnd(big_endian)}, {"ANNO", test_support::text("odd")}});
  for (const auto& [name, bytes] : {std::pair{"long.wav", wav}, std::pair{"long.aif", aiff}}) {
    SCOPED_TRACE(name);
    fs::path path = write(name, bytes);
    MultimonoContext context{sink, 1};
    auto outcome = strip_multimono_job(context, {1, path.string()});
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The in-memory conversion is the reference, so both ways of converting have to agree on the
    // whole file, headers and padding included.
    auto in_memory =
        std::string(name).ends_with(".wav") ? convert_wav_to_mono(bytes) : convert_aiff_to_mono(bytes);
    ASSERT_TRUE(in_memory) << in_memory.error().message;
    const Bytes staged = test_support::read_file(outcome->staged[0].staged);
    EXPECT_EQ(staged, *in_memory);
    if (std::string(name).ends_with(".wav")) {
      // The left channel cut straight from the source, 3 bytes out of each 6, guards against both
      // conversions being wrong in the same way.
      Bytes left;
      for (size_t at = 0; at < samples.size(); at += 6)
        left.insert(left.end(), &samples[at], &samples[at + 3]);
      EXPECT_EQ(Bytes(chunks_of(staged)[1].data.begin(), chunks_of(staged)[1].data.end()), left);
    }
    // One channel's bytes fewer, plus the pad byte the now odd-sized sample chunk needs.
    EXPECT_EQ(in_memory->size(), bytes.size() - frames * 3 + 1);
  }
}

TEST_F(MonoJobTest, StreamedSixteenBitFilesKeepTheSoundingChannelOrRefuseLate) {
  // Longer than one read piece (a megabyte), so channel 0 is already written when the meter
  // decides to keep channel 1, or when a late loud difference refuses the file.
  const size_t frames = 300001;
  const auto sound = wave(frames, 12000, 0.003);
  const std::vector<int16_t> silent(frames, 0);
  auto late = sound;
  // At 4 bytes a frame, frame 290000 starts at byte 1,160,000, past the first megabyte, so the
  // difference is not yet visible in the first piece. The new values run from -3000 to 9000 and
  // fit in 16 bits.
  for (size_t i = 290000; i < frames; ++i) late[i] = static_cast<int16_t>(-late[i] / 2 + 3000);
  auto wav = [&](const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
    return test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)},
                                     {"data", test_support::pcm16(interleave(left, right))},
                                     {"LIST", test_support::text("INFOICMT\x03\0\0\0ab\0"sv)}});
  };
  auto aiff = [&](const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
    return test_support::form_image(
        {{"COMM", test_support::aiff_comm(2, frames, 16, 48000)},
         {"SSND", test_support::aiff_ssnd(test_support::pcm16(interleave(left, right), true))},
         {"ANNO", test_support::text("odd")}});
  };
  struct Case {
    std::string name;
    Bytes file;
    std::string refusal;  // empty: converted, keeping channel 1's samples
  };
  const std::vector<Case> cases = {
      {"silent-left.wav", wav(silent, sound), ""},
      {"silent-left.aif", aiff(silent, sound), ""},
      {"late.wav", wav(sound, late), "Channels are not identical (difference "},
      {"late.aif", aiff(sound, late), "Channels are not identical (difference "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = write(c.name, c.file);
    // Taken after the source is written and compared as a difference, since the converted cases
    // leave their staged files in the same folder.
    const size_t before = entries();
    MultimonoContext context{sink, 1};
    auto outcome = strip_multimono_job(context, {1, path.string()});
    const bool is_wav = c.name.ends_with(".wav");
    auto in_memory = is_wav ? convert_wav_to_mono(c.file) : convert_aiff_to_mono(c.file);
    EXPECT_EQ(test_support::read_file(path), c.file);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message.rfind(path.string() + ": " + c.refusal, 0), 0u);
      ASSERT_FALSE(in_memory);
      EXPECT_EQ(outcome.error().message, path.string() + ": " + in_memory.error().message);
      EXPECT_EQ(entries(), before);  // nothing staged is left
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(in_memory) << in_memory.error().message;
    const Bytes staged = test_support::read_file(outcome->staged[0].staged);
    EXPECT_EQ(staged, *in_memory);
    const auto out = chunks_of(staged, !is_wav);
    // An SSND chunk has 8 bytes of offset and block size before the samples; a data chunk has
    // none.
    const Bytes samples(out[1].data.begin() + (is_wav ? 0 : 8), out[1].data.end());
    EXPECT_EQ(samples, test_support::pcm16(sound, !is_wav));
  }
}

TEST_F(MonoJobTest, SplitSetPartnersFollowTheAction) {
  auto sound = wave(4800);
  Bytes mono = test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(sound)}});
  fs::path left = write("door.L.wav", mono);
  fs::path right = write("door.R.wav", mono);
  // The set is reached through free functions and is not part of the fixture, so both paths are
  // taken out again at the end to keep them from other tests.
  split::split_mono_set_add(fs::path(left).string());
  split::split_mono_set_add(fs::path(right).string());

  // Both files are mono already, so there is nothing to stage. The action decides what happens to
  // the partner, and KeepFile leaves it in place.
  MultimonoContext keep{sink, 1, KeepFile{}};
  auto kept = strip_multimono_job(keep, {1, left.string()});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(kept->staged.empty());
  EXPECT_TRUE(fs::exists(right));

  MultimonoContext remove{sink, 2, DeleteFile{}};
  // The second member's record never discards anything, the first's deletes the partner once.
  auto from_partner = strip_multimono_job(remove, {2, right.string()});
  ASSERT_TRUE(from_partner);
  EXPECT_TRUE(fs::exists(right));
  // The leader comes second because its run deletes door.R.wav; the other way round, the partner's
  // own run would have no file left to spare.
  auto from_leader = strip_multimono_job(remove, {1, left.string()});
  ASSERT_TRUE(from_leader) << from_leader.error().message;
  EXPECT_TRUE(fs::exists(left));
  EXPECT_FALSE(fs::exists(right));
  split::split_mono_set_remove(fs::path(left).string());
  split::split_mono_set_remove(fs::path(right).string());
}

TEST_F(MonoJobTest, SplitSetThatDiffersIsRefused) {
  fs::path left =
      write("hit.L.wav", test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)},
                                                   {"data", test_support::pcm16(wave(4800))}}));
  fs::path right =
      write("hit.R.wav", test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)},
                                                   {"data", test_support::pcm16(wave(4800, 2000, 0.3))}}));
  // Only the left path is registered, and its partner is still found and compared.
  split::split_mono_set_add(fs::path(left).string());
  MultimonoContext remove{sink, 1, DeleteFile{}};
  auto refused = strip_multimono_job(remove, {1, left.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind(left.string() + ": Channels are not identical", 0), 0u);
  // The comparison has to come before the delete action, since a partner that differs holds sound
  // the other file does not have.
  EXPECT_TRUE(fs::exists(right));
  split::split_mono_set_remove(fs::path(left).string());
}

TEST(SplitMonoTest, SiblingsInChannelOrder) {
  test_support::TempDir dir;
  // The files are empty and their channel tags differ in case, so members have to be found by
  // name, whatever the case. The folder made next has a similar name and must not be listed.
  for (const char* file : {"s.l.wav", "s.r.wav", "s.C.wav"}) test_support::write_file(dir.path() / file, {});
  fs::create_directory(dir.path() / "s.ls.wav");
  EXPECT_FALSE(split::monoset_siblings(dir.path() / "s.l.wav"));  // not registered
  split::split_mono_set_add(fs::path(dir.path() / "s.r.wav").string());
  auto members = split::monoset_siblings(dir.path() / "s.r.wav");
  ASSERT_TRUE(members);
  // Channel order puts C after l and r, where a plain sort by name would put it first.
  EXPECT_EQ(*members,
            (std::vector<fs::path>{dir.path() / "s.l.wav", dir.path() / "s.r.wav", dir.path() / "s.C.wav"}));
  split::split_mono_set_remove(fs::path(dir.path() / "s.r.wav").string());
  EXPECT_EQ(JoinedSource::open({}).error().message, "no files");
}

TEST(MoveFileInto, SyncsAndMovesIntoNewFoldersAndEveryFailureKeepsTheSource) {
  // It used to copy and delete across volumes without a single fsync.
  for (bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume ? "across volumes" : "same volume");
    // Starts true so that the first round runs. Each round asks for a failure at the nth call, and
    // the loop ends with the first round in which the plan did not fire, so the failing points are
    // tried one after another.
    bool fired = true;
    uint64_t n = 1;
    for (; fired; ++n) {
      SCOPED_TRACE(n);
      test_support::TempDir dir;
      const Bytes bytes = test_support::stereo_wav(100);
      test_support::write_file(dir.path() / "Rain_L.wav", bytes);
      // Neither archive nor lib exists yet, so the move has to create both.
      const fs::path target = dir.path() / "archive" / "lib" / "Rain_L.wav";
      platform::FaultPlan plan(n);
      plan.other_volume = other_volume;
      auto moved = move_file_into(dir.path() / "Rain_L.wav", target, &plan);
      fired = plan.fired();
      if (!moved && n == 1) {
        EXPECT_EQ(moved.error().message, "Input/output error") << "the first call is the fsync";
      }
      // The branch follows the result and not the plan, so a round whose fault did not stop the
      // move is held to the rules for success.
      if (moved) {
        EXPECT_FALSE(fs::exists(dir.path() / "Rain_L.wav"));
        EXPECT_EQ(test_support::read_file(target), bytes);
      } else {
        EXPECT_EQ(test_support::read_file(dir.path() / "Rain_L.wav"), bytes);
        // is_empty throws for a missing path, so even the first failure has to come after the
        // folders are made. Empty means that no partial copy stays behind.
        EXPECT_TRUE(fs::is_empty(target.parent_path()));
      }
    }
    // n is raised once more after the last round: with k calls that can fail, round k + 1 is the
    // first without a fault and n ends at k + 2. More than 4 therefore needs at least three such
    // calls across volumes, and more than 2 at least one on the same volume.
    EXPECT_GT(n, other_volume ? 4u : 2u);
  }
}

}  // namespace
}  // namespace velmara::rewrite

// Silence trimming: the tracker's cut rules, fades, marker shifts in WAV and AIFF, and the trim
// job over single files and split sets.
#include "audio/rewrite/trim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/codecs/chunks.h"
#include "audio/rewrite/split_files.h"
#include "audio/rewrite/trim_job.h"
#include "audio/split/split_mono.h"
#include "support/audio_files.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace velmara::rewrite {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// Feeds one flag per frame, in file order, through a fresh tracker and returns the half-open frame
// ranges to keep. An empty optional means there is nothing to cut, which covers both silence too
// short to remove and a file with no sound at all.
std::optional<std::vector<KeptRange>> track(const std::vector<bool>& loud, uint32_t rate, double pad,
                                            bool gaps) {
  SilenceTracker tracker(rate, pad, gaps);
  for (bool frame : loud) tracker.push(frame);
  // finish() is called on an rvalue, so the tracker is spent afterwards. It has to come after the
  // last push, because the length of a closing silent run is known only then.
  return std::move(tracker).finish();
}

// Builds the per-frame flags for track(). Each pair is half-open, so {5000, 5001} marks a single
// loud frame, and an end past `total` would write outside the vector.
std::vector<bool> frames_with_sound(size_t total, std::initializer_list<std::pair<size_t, size_t>> loud) {
  std::vector<bool> frames(total, false);
  for (auto [from, to] : loud)
    for (size_t i = from; i < to; ++i) frames[i] = true;
  return frames;
}

TEST(SilenceTrackerTest, MinimumCutAndGaps) {
  // 48 kHz: min_cut is 2400 frames. With no pad, 2399 silent frames are not worth a cut.
  EXPECT_FALSE(track(frames_with_sound(12399, {{0, 10000}}), 48000, 0, false));
  // One more silent frame than above: 12400 - 10000 = 2400 reaches the minimum, so the tail goes
  // and the kept range ends right at the last loud frame.
  auto cut = track(frames_with_sound(12400, {{0, 10000}}), 48000, 0, false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (std::vector<KeptRange>{{0, 10000}}));

  // Pad 0.5 s (24000 frames): an inner run of 50400 silent frames is cut to two pads.
  const size_t a = 1000, run = 50400;
  // 50400 silent frames less two pads of 24000 leaves exactly 2400 to remove, the smallest inner
  // cut allowed. The pads stay attached to the sound on either side, hence the ends at a + 24000
  // and a + run - 24000.
  auto gap = track(frames_with_sound(a + run + 1000, {{0, a}, {a + run, a + run + 1000}}), 48000, 0.5, true);
  ASSERT_TRUE(gap);
  EXPECT_EQ(*gap, (std::vector<KeptRange>{{0, a + 24000}, {a + run - 24000, a + run + 1000}}));
  // With an inner run of 50399 frames only 2399 would remain between the pads, so the whole file
  // stays uncut.
  EXPECT_FALSE(
      track(frames_with_sound(a + run - 1 + 1000, {{0, a}, {a + run - 1, a + run + 999}}), 48000, 0.5, true));

  EXPECT_FALSE(track(std::vector<bool>(100000, false), 48000, 0.1, true));  // all silent
  // A NaN pad acts as a pad of zero: the single loud frame is kept alone. The 5000 silent frames
  // before it and 4999 after it are both long enough to cut.
  auto nan_pad = track(frames_with_sound(10000, {{5000, 5001}}), 48000, std::nan(""), false);
  ASSERT_TRUE(nan_pad);
  EXPECT_EQ(*nan_pad, (std::vector<KeptRange>{{5000, 5001}}));

  // At 100 frames per second, 1000 frames long: the lead is 100 / 100 = 1 s, the tail (1000 - 400)
  // / 100 = 6 s, the gap (300 - 200) / 100 = 1 s, and 100 + 100 frames are kept.
  TrimStats stats = trim_stats({{100, 200}, {300, 400}}, 1000, 100);
  EXPECT_DOUBLE_EQ(stats.lead_seconds, 1.0);
  EXPECT_DOUBLE_EQ(stats.tail_seconds, 6.0);
  EXPECT_DOUBLE_EQ(stats.gap_seconds, 1.0);
  EXPECT_EQ(stats.kept_frames, 200u);
  // A very low level gives a threshold of exactly zero rather than a tiny positive number, while
  // -20 dB follows the usual amplitude formula, 10^(-20/20) = 0.1.
  EXPECT_EQ(silence_threshold(-150), 0.0);
  EXPECT_NEAR(silence_threshold(-20), 0.1, 1e-12);
}

TEST(SilenceTrackerTest, FadesStopAtFileEdgesAndNeverPassFiveMilliseconds) {
  codecs::SampleLayout layout{codecs::SampleKind::Integer, true, false, 2};
  // A constant level lets the fade gain be read straight from the output samples.
  std::vector<int16_t> samples(1000, 10000);
  Bytes bytes = test_support::pcm16(samples);
  RawAudio audio{bytes, 1, layout};
  // The pad of 10 s would allow a far longer fade, so the 5 ms limit decides: 5 frames at 1000 Hz.
  // The two ranges join at output frame 400, and only that join is faded.
  auto out = rebuild_with_fades(audio, 1000, {{0, 400}, {600, 1000}}, 1000, 10.0);  // fade: 5 frames
  auto at = [&](size_t frame) { return static_cast<int16_t>(out[2 * frame] | out[2 * frame + 1] << 8); };
  ASSERT_EQ(out.size(), 1600u);
  EXPECT_EQ(at(0), 10000);  // the file's first frame: no fade-in
  EXPECT_EQ(at(399), 0);    // fade-out of the first range
  EXPECT_EQ(at(394), 10000);
  // The fade-out steps down by a fifth per frame, from 4/5 of 10000 here to zero at frame 399.
  EXPECT_EQ(at(395), 8000);
  EXPECT_EQ(at(400), 0);  // fade-in of the second range
  EXPECT_EQ(at(405), 10000);
  EXPECT_EQ(at(799), 10000);  // the file's last frame: no fade-out
  // A range of one frame inside the file has a cut on both sides, yet it comes out unfaded. A fade
  // reaching zero at its edge would otherwise wipe out its only sample.
  auto one = rebuild_with_fades(audio, 1000, {{500, 501}}, 1000, 10.0);
  EXPECT_EQ(one, Bytes(bytes.begin() + 1000, bytes.begin() + 1002));

  // A position moves back by the frames removed before it: 350 loses 100 at the start and 100 in
  // the gap, giving 150. Positions in a removed stretch have no new place, and a range's end
  // counts as removed, so 400 gives nothing.
  EXPECT_EQ(position_after_cut({{100, 200}, {300, 400}}, 150), 50u);
  EXPECT_EQ(position_after_cut({{100, 200}, {300, 400}}, 350), 150u);
  EXPECT_FALSE(position_after_cut({{100, 200}, {300, 400}}, 250));
  EXPECT_FALSE(position_after_cut({{100, 200}, {300, 400}}, 400));
}

// Builds a cue chunk body: a little-endian count, then 24 bytes per point, so two points take 52
// bytes. It serves both as input and as the expected output, which makes the comparison cover
// every byte of the table.
Bytes cue_chunk(std::initializer_list<std::pair<uint32_t, uint32_t>> points) {
  Bytes cue;
  test_support::Bytes count(4);
  codecs::set_u32(count, 0, static_cast<uint32_t>(points.size()), false);
  cue = count;
  for (auto [id, position] : points) {
    Bytes point(24, 0);
    codecs::set_u32(point, 0, id, false);
    codecs::set_u32(point, 4, position, false);
    std::copy_n("data", 4, point.begin() + 8);
    // The position is stored twice in a point, at bytes 4 and 20. A trim has to shift both for the
    // byte comparison to hold.
    codecs::set_u32(point, 20, position, false);
    cue.insert(cue.end(), point.begin(), point.end());
  }
  return cue;
}

// Googletest builds a new fixture object for each test, so each one writes into its own temporary
// directory.
class TrimFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& bytes) {
    fs::path path = dir.path() / name;
    test_support::write_file(path, bytes);
    return path;
  }
  test_support::TempDir dir;
};

// Only frames 4800 to 9600 are kept, and everything that refers to a frame has to follow: the fact
// count, the bext time reference, the cue points and the labels attached to them.
TEST_F(TrimFileTest, WavCutShiftsMarkersAndBext) {
  // 48 kHz mono: 4800 silent frames, 4800 loud, 4800 silent; no pad.
  std::vector<int16_t> samples(14400, 0);
  for (size_t i = 4800; i < 9600; ++i) samples[i] = 8000;
  Bytes fact(4);
  codecs::set_u32(fact, 0, 14400, false);
  Bytes adtl = test_support::text("adtl");
  // Each label is an 8-byte header plus a 6-byte body (cue id, one letter, a terminating zero).
  // The even body length means no padding byte is needed.
  for (uint32_t id : {1u, 2u}) {
    Bytes labl = test_support::text("labl");
    Bytes body(4);
    codecs::set_u32(body, 0, id, false);
    body.push_back('x');
    body.push_back(0);
    Bytes size(4);
    codecs::set_u32(size, 0, static_cast<uint32_t>(body.size()), false);
    adtl.insert(adtl.end(), labl.begin(), labl.end());
    adtl.insert(adtl.end(), size.begin(), size.end());
    adtl.insert(adtl.end(), body.begin(), body.end());
  }
  Bytes source = test_support::riff_image({
      {"fmt ", test_support::wav_fmt(1, 1, 48000, 16)},
      {"fact", fact},
      {"bext", test_support::bext_body("d", "", "", "", "", 1000)},
      {"data", test_support::pcm16(samples)},
      {"cue ", cue_chunk({{1, 100}, {2, 6000}})},
      {"LIST", adtl},
  });
  fs::path path = write("t.wav", source);
  auto outcome = trim_file(path, {-60, 0, false}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<Trimmed>(*outcome));
  const Trimmed& trimmed = std::get<Trimmed>(*outcome);
  EXPECT_EQ(trimmed.stats.kept_frames, 4800u);
  EXPECT_DOUBLE_EQ(trimmed.stats.lead_seconds, 0.1);
  Bytes out = test_support::read_file(trimmed.staged);
  for (const codecs::ChunkRef& chunk : codecs::parse_chunks(out, false)) {
    if (chunk.id == codecs::chunk_id("data")) {
      EXPECT_EQ(chunk.data.size(), 9600u);
    }
    if (chunk.id == codecs::chunk_id("fact")) {
      EXPECT_EQ(codecs::read_u32(chunk.data, 0, false), 4800u);
    }
    // Bytes 338 to 341 of bext hold the low half of the time reference. The file now starts 4800
    // frames later, so 1000 becomes 5800.
    if (chunk.id == codecs::chunk_id("bext")) {
      EXPECT_EQ(codecs::read_u32(chunk.data, 338, false), 5800u);
    }
    // Cue 1 at frame 100 lay in the removed lead and is dropped along with its entry in the count.
    // Cue 2 moves from 6000 to 6000 - 4800 = 1200.
    if (chunk.id == codecs::chunk_id("cue ")) {
      EXPECT_EQ(Bytes(chunk.data.begin(), chunk.data.end()), cue_chunk({{2, 1200}}));
    }
    // The label of the dropped cue goes too, leaving the 4-byte list type and one 14-byte label.
    if (chunk.id == codecs::chunk_id("LIST")) {
      EXPECT_EQ(chunk.data.size(), 4u + 14u);
    }
  }
  // Trimming writes its result to a separate staged file and leaves the source bytes as they were.
  EXPECT_EQ(test_support::read_file(path), source);

  // A fully silent file is reported as nothing to cut instead of being trimmed to an empty one.
  std::vector<int16_t> quiet(48000, 0);
  fs::path silent = write("s.wav", test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)},
                                                             {"data", test_support::pcm16(quiet)}}));
  auto nothing = trim_file(silent, {-60, 0.5, true}, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<NothingToCut>(*nothing));
}

// A file longer than the pieces it is read in (a megabyte each) is cut exactly as the whole
// samples are: kept ranges that begin, end and fade across piece boundaries, in WAV and in an AIFF
// whose SSND offset skips bytes before the samples.
TEST_F(TrimFileTest, LongFilesAreCutAsTheirWholeSamplesAre) {
  // 3-channel 24-bit at 48 kHz, 10 s (4 MB): half-second bursts with a second of silence between.
  const size_t frames = 10 * 48000;
  const codecs::SampleLayout layout{codecs::SampleKind::Integer, true, false, 3};
  Bytes samples(frames * 9, 0);
  for (size_t f = 0; f < frames; ++f) {
    // Of the 20 half-second blocks, numbers 1, 4, 7 and so on up to 19 carry sound. That makes
    // seven bursts, the last running to the end of the file.
    if ((f / 24000) % 3 != 1) continue;
    // Each channel gets its own frequency, so samples landing in the wrong channel would show up
    // as a difference.
    for (size_t c = 0; c < 3; ++c)
      codecs::encode_sample(layout, 0.5 * std::sin(0.001 * static_cast<double>(f * (c + 1))),
                            std::span<uint8_t>(samples.data() + f * 9 + c * 3, 3));
  }
  const TrimSettings settings{-60, 0.05, true};
  const RawAudio audio{samples, 3, layout};
  // The reference result comes from scanning and rebuilding the samples in memory. Both files
  // below must give the same bytes.
  auto ranges = scan_kept_ranges(std::nullopt, frames, 48000, settings, audio);
  ASSERT_TRUE(ranges);
  ASSERT_GT(ranges->size(), 5u);
  const Bytes expected = rebuild_with_fades(audio, frames, *ranges, 48000, settings.pad);

  // AIFF stores samples big-endian, so the three bytes of each sample are reversed.
  Bytes big_endian(samples.size());
  for (size_t at = 0; at < samples.size(); at += 3)
    std::reverse_copy(&samples[at], &samples[at] + 3, &big_endian[at]);
  Bytes ssnd = test_support::aiff_ssnd(big_endian);
  codecs::set_u32(ssnd, 0, 6, true);  // six bytes skipped before the samples
  // The filler goes after the 8-byte SSND header (offset and block size), so the samples start at
  // byte 14.
  ssnd.insert(ssnd.begin() + 8, 6, 0xAB);
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"long.wav",
       test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 3, 48000, 24)}, {"data", samples}})},
      {"long.aif",
       test_support::form_image({{"COMM", test_support::aiff_comm(3, frames, 24, 48000)}, {"SSND", ssnd}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = trim_file(write(c.name, c.file), settings, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const Bytes out = test_support::read_file(std::get<Trimmed>(*outcome).staged);
    const bool is_wav = std::string_view(c.name).ends_with(".wav");
    const auto chunks = codecs::parse_chunks(out, !is_wav);
    const auto audio_chunk = std::find_if(chunks.begin(), chunks.end(), [&](const codecs::ChunkRef& chunk) {
      return chunk.id == codecs::chunk_id(is_wav ? "data" : "SSND");
    });
    ASSERT_NE(audio_chunk, chunks.end());
    Bytes cut(audio_chunk->data.begin() + (is_wav ? 0 : 14), audio_chunk->data.end());
    // The skipped bytes must survive the trim unchanged. The samples are then turned back to
    // little-endian so that one expected buffer serves both formats.
    if (!is_wav) {
      EXPECT_EQ(Bytes(audio_chunk->data.begin() + 8, audio_chunk->data.begin() + 14), Bytes(6, 0xAB));
      for (size_t at = 0; at + 3 <= cut.size(); at += 3) std::reverse(&cut[at], &cut[at] + 3);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of sample bytes.
    EXPECT_TRUE(cut == expected) << "the cut samples differ from the whole-buffer cut";
  }
}

TEST_F(TrimFileTest, AiffMarkersFramesAndErrors) {
  std::vector<int16_t> samples(9600, 0);
  // Negative samples must count as sound too, so loudness has to be judged by magnitude. Sound
  // runs to the last frame, leaving only the lead to cut.
  for (size_t i = 4800; i < 9600; ++i) samples[i] = -5000;
  // A marker is a 2-byte id, a 4-byte position and a length-prefixed name padded to an even size.
  // The empty name of marker 2 therefore takes two zero bytes.
  Bytes mark = {0, 2, 0, 1, 0, 0, 0x03, 0xE8, 1, 'a', 0, 2, 0, 0, 0x17, 0x70, 0};  // 1000, 6000
  fs::path path = write("t.aif", test_support::form_image({
                                     {"COMM", test_support::aiff_comm(1, 9600, 16, 48000)},
                                     {"MARK", mark},
                                     {"SSND", test_support::aiff_ssnd(test_support::pcm16(samples, true))},
                                 }));
  auto outcome = trim_file(path, {-60, 0, false}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  Bytes out = test_support::read_file(std::get<Trimmed>(*outcome).staged);
  auto chunks = codecs::parse_chunks(out, true);
  ASSERT_EQ(chunks.size(), 3u);
  // The frame count follows the 2-byte channel count in COMM. These indexes also rely on the
  // chunks keeping their source order.
  EXPECT_EQ(codecs::read_u32(chunks[0].data, 2, true), 4800u);
  // Marker 1 at 1000 was cut away, and marker 2 moves from 6000 to 1200, which is 0x04B0. The
  // marker count drops to 1.
  EXPECT_EQ(Bytes(chunks[1].data.begin(), chunks[1].data.end()), (Bytes{0, 1, 0, 2, 0, 0, 0x04, 0xB0, 0}));
  EXPECT_EQ(chunks[2].data.size(), 8u + 9600u);

  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  // The first two files are empty, so their messages depend on the extension alone. The other two
  // pass that check and fail on their contents.
  for (const Case& c :
       std::vector<Case>{{"noext", {}, "Trimming . files isn't supported (WAV, AIFF and FLAC are)"},
                         {"x.mp3", {}, "Trimming .mp3 files isn't supported (WAV, AIFF and FLAC are)"},
                         {"rf.wav", test_support::text("RF64\xff\xff\xff\xffWAVE"), "Not a RIFF/WAVE file"},
                         {"n.aif", test_support::form_image({}, "AIFF"), "Missing COMM chunk"}}) {
    auto failed = trim_file(write(c.name, c.bytes), {}, std::nullopt);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message, c.message);
  }
}

// The right channel is silent throughout, yet it must be cut at the frames found for the left one,
// or the two would no longer line up.
TEST_F(TrimFileTest, JobTrimsSplitSetsAtSharedFrames) {
  std::vector<int16_t> left(14400, 0), right(14400, 0);
  for (size_t i = 4800; i < 9600; ++i) left[i] = 9000;
  auto mono = [](const std::vector<int16_t>& s) {
    return test_support::riff_image(
        {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(s)}});
  };
  fs::path l = write("fx.L.wav", mono(left));
  fs::path r = write("fx.R.wav", mono(right));
  fs::path quiet = write("quiet.wav", mono(right));
  // Registers the left file as part of a split set, so the single job for its path also covers the
  // right file. The registration is held outside this test, hence the matching removal at the end.
  split::split_mono_set_add(fs::path(l).string());

  test_support::RecordingEventSink sink;
  TrimContext context{sink, 3};
  std::vector<DualMono> jobs{{1, l.string()}, {2, quiet.string()}, {3, (dir.path() / "gone.wav").string()}};
  auto results = trim_records(jobs, {-60, 0, false}, context);
  // Three jobs give two results: the quiet file is only counted in the context, while the missing
  // one yields an error.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error().message;
  ASSERT_EQ(results[0]->staged.size(), 2u);
  for (const StagedFile& staged : results[0]->staged) {
    Bytes out = test_support::read_file(staged.staged);
    EXPECT_EQ(codecs::parse_chunks(out, false)[1].data.size(), 9600u) << staged.path;
  }
  EXPECT_EQ(results[1].error().message, (dir.path() / "gone.wav").string() + ": file not found");
  EXPECT_EQ(context.nothing_to_cut.load(), 1u);
  // Kept lengths are stored by job id, and a job that cut nothing leaves no entry.
  EXPECT_EQ(context.kept_frames.at(1), 4800u);
  EXPECT_FALSE(context.kept_frames.count(2));
  // Every job reports its status once, including the one with nothing to cut and the one that
  // failed.
  EXPECT_EQ(sink.payloads("search-sub-status").size(), 3u);
  split::split_mono_set_remove(fs::path(l).string());
}

}  // namespace
}  // namespace velmara::rewrite

// The rewriting jobs' decoded way on FLAC and WavPack files (decode, change, encode, the original
// metadata put back), the byte-level mono conversion of wider WAV sample formats, the zero
// sample rates every job refuses, and the files that shrink while a job reads them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "audio/codecs/chunks.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/flac_wavpack_fixtures.h"
#include "audio/codecs/wavpack_codec.h"
#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono.h"
#include "audio/rewrite/multimono_job.h"
#include "audio/rewrite/trim.h"
#include "support/audio_files.h"
#include "support/recording_event_sink.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::rewrite {
namespace {

namespace fs = std::filesystem;
using codecs::testing::quoted;
using codecs::testing::run;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

// `channels` copies of one grid signal whose first `head` and last `tail` frames are silent.
codecs::AudioBuffer copies(uint16_t channels, size_t frames, codecs::SampleFormat format, uint32_t rate,
                           size_t head = 0, size_t tail = 0) {
  // The silence goes into the single channel before it is copied, so every channel carries the
  // same silent stretches and stays identical to the others. `head` and `tail` may each be at most
  // `frames`: the fills do no bounds check, and a longer run would write outside the channel.
  codecs::AudioBuffer buffer = codecs::testing::grid_signal(1, frames, format, rate);
  std::fill_n(buffer.data[0].begin(), head, 0.0f);
  std::fill_n(buffer.data[0].end() - static_cast<std::ptrdiff_t>(tail), tail, 0.0f);
  buffer.channels = channels;
  buffer.data.assign(channels, buffer.data[0]);
  return buffer;
}

// The tags the fixtures write and the tests look for again after a rewrite. One entry has the TAG_
// prefix and one the USER_ prefix, so both kinds are covered, and the picture is just a PNG
// signature with one more byte: it is compared as bytes and needs no real image.
codecs::MetadataMap tags() {
  codecs::MetadataMap map;
  map.entries = {{"TAG_Title", "Rain"}, {"USER_CATID", "WATRain"}};
  map.pictures = {{"image/png", "front", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 5}}};
  return map;
}

// A non-CD cue sheet: each track's offset and its index offsets (relative to the track).
Bytes cuesheet(const std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& tracks, bool cd = false) {
  // The fixed part of the body is 396 bytes: 128 of catalogue number, 8 of lead-in length, the
  // flag byte at 136 whose top bit means CD, 258 reserved bytes and the track count at 395.
  Bytes body(396, 0);
  if (cd) body[136] = 0x80;
  body[395] = static_cast<uint8_t>(tracks.size());
  // FLAC stores its numbers big-endian, so the highest byte goes out first.
  auto put64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (size_t t = 0; t < tracks.size(); ++t) {
    put64(tracks[t].first);
    // The last entry takes number 255, the lead-out of a non-CD sheet, so callers must end their
    // list with the lead-out and its offset. The tracks before it count up from 1.
    body.push_back(t + 1 == tracks.size() ? 255 : static_cast<uint8_t>(t + 1));
    body.insert(body.end(), 26, 0);  // ISRC, flags, reserved
    body.push_back(static_cast<uint8_t>(tracks[t].second.size()));
    for (size_t i = 0; i < tracks[t].second.size(); ++i) {
      // An index record takes 12 bytes: the 8-byte offset, the index number and 3 reserved bytes.
      // The offset is written just as given, relative to its track.
      put64(tracks[t].second[i]);
      body.push_back(static_cast<uint8_t>(i + 1));
      body.insert(body.end(), 3, 0);
    }
  }
  return body;
}

// Track and index offsets of a cue sheet body, absolute, in order.
std::vector<uint64_t> cue_offsets(std::span<const uint8_t> body) {
  // The reverse of put64 in cuesheet(). Nothing checks the body's length, so the sheet must be
  // whole.
  auto get64 = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | body[at + i];
    return v;
  };
  std::vector<uint64_t> out;
  size_t at = 396;
  for (unsigned t = 0; t < body[395]; ++t) {
    const uint64_t track = get64(at);
    out.push_back(track);
    // The index count is the last byte of the 36-byte track record, behind the 8-byte offset, the
    // track number and 26 more bytes. The 12-byte index records follow it directly.
    const unsigned indices = body[at + 35];
    at += 36;
    // Adding the track's offset makes the index absolute: a track at 9601 with indices 0 and 1001
    // gives 9601, 9601, 10602.
    for (unsigned i = 0; i < indices; ++i, at += 12) out.push_back(track + get64(at));
  }
  return out;
}

// A file that doesn't parse fails the test here and gives an empty list, so the caller's
// comparison then fails as well instead of reading a missing result.
std::vector<uint8_t> block_types(const Bytes& file) {
  std::vector<uint8_t> types;
  auto blocks = codecs::parse_flac_blocks(file);
  EXPECT_TRUE(blocks) << blocks.error().message;
  if (blocks)
    for (const codecs::FlacBlock& block : blocks->blocks) types.push_back(block.type);
  return types;
}

// The first block of the type, or null when the chain has none. The pointer leads into `blocks`,
// which must outlive it, so don't pass a temporary.
const codecs::FlacBlock* block_of(const codecs::FlacBlocks& blocks, uint8_t type) {
  for (const codecs::FlacBlock& block : blocks.blocks)
    if (block.type == type) return &block;
  return nullptr;
}

// Each test gets a directory and an event sink of its own, as googletest builds the fixture anew
// for each. The helpers write their source files into that directory, and entries() counts what is
// in it, which is how the tests notice a staged file left behind.
class RewriteFormatsTest : public ::testing::Test {
 protected:
  // A FLAC of the buffer tagged by the codec, with a cue sheet behind STREAMINFO when given.
  fs::path flac_file(const std::string& name, const codecs::AudioBuffer& audio, const Bytes& cue = {}) {
    fs::path path = dir.path() / name;
    // The codec writes the audio first and the tags in a second step, into the finished file. The
    // cue sheet can only be spliced in after both, since the block chain is then complete.
    EXPECT_TRUE(codecs::flac_codec().encode_file(&audio, path));
    EXPECT_TRUE(codecs::flac_codec().write_metadata(path, tags()));
    if (!cue.empty()) {
      Bytes bytes = codecs::testing::read_file(path);
      auto blocks = codecs::parse_flac_blocks(bytes);
      std::vector<codecs::FlacBlockData> chain;
      for (const codecs::FlacBlock& block : blocks->blocks) {
        chain.push_back({block.type, {block.data.begin(), block.data.end()}});
        // STREAMINFO has to be the first block of a FLAC file, so the cue sheet goes right behind
        // it and the codec's other blocks keep their order after it.
        if (block.type == codecs::kFlacStreamInfo) chain.push_back({codecs::kFlacCueSheet, cue});
      }
      // Only the block chain is replaced. The audio frames from audio_offset on are taken over as
      // they are, so they need no new encoding.
      codecs::testing::write_file(
          path,
          codecs::testing::with_blocks(
              chain, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(blocks->audio_offset), bytes.end())));
    }
    // The flac tool decodes the finished fixture, so a badly built source fails here and isn't
    // mistaken for a fault of the job under test.
    EXPECT_EQ(run("flac -t -s " + quoted(path)), 0);
    return path;
  }
  fs::path wavpack_file(const std::string& name, const codecs::AudioBuffer& audio) {
    fs::path path = dir.path() / name;
    // WavPack takes its metadata together with the audio in one encoding call, so there is no
    // second writing step as for FLAC.
    codecs::MetadataMap map = tags();
    auto encoded = codecs::encode_wavpack(&audio, &map);
    EXPECT_TRUE(encoded) << encoded.error().message;
    codecs::testing::write_file(path, *encoded);
    return path;
  }
  // The three FLAC rewrites, each giving its staged file: a trim, a mono conversion and a
  // downsampling to 8 kHz, under the file names their loops use.
  using Job = std::function<Result<fs::path>(const fs::path&)>;
  // Two of the jobs capture the fixture to reach its sink, so the list must not outlive the test.
  // The names double as file names and, in the oversized-block test, as keys of the expected
  // shapes: a job added here needs an entry there too.
  std::vector<std::pair<std::string, Job>> conversions() {
    const Job trim = [](const fs::path& path) -> Result<fs::path> {
      auto outcome = trim_file(path, {-60, 0.1, false}, std::nullopt);
      if (!outcome) return tl::unexpected(outcome.error());
      // std::get throws when the outcome is NothingToCut, so a source handed to this list needs
      // silence at its ends that is longer than the 0.1 s pad.
      return std::get<Trimmed>(*outcome).staged;
    };
    const Job mono = [&](const fs::path& path) -> Result<fs::path> {
      // The context is built anew for each run, so no state is carried from one job to the next.
      MultimonoContext context{sink, 1};
      auto outcome = strip_multimono_job(context, {1, path.string()});
      if (!outcome) return tl::unexpected(outcome.error());
      return outcome->staged.at(0).staged;
    };
    const Job downsample = [&](const fs::path& path) -> Result<fs::path> {
      DownsampleContext context{sink, 1};
      auto outcome = downsample_file_job(context, {1, path.string(), 8000}, 1);
      if (!outcome) return tl::unexpected(outcome.error());
      return outcome->staged.at(0).staged;
    };
    return {{"trim.flac", trim}, {"mono.flac", mono}, {"downsample.flac", downsample}};
  }
  // Counts the directory's direct entries. Tests take the number before a job that should fail and
  // compare it afterwards, so the source files must all exist before the first count.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
  }

  test_support::TempDir dir;
  test_support::RecordingEventSink sink;
};

// Runs the mono job on identical channels and on a silent left one, in both formats, and checks
// the staged file's audio, format and metadata. It ends with channels that differ, which must be
// refused with nothing staged.
TEST_F(RewriteFormatsTest, MonoConversionOfFlacAndWavpackKeepsTheirMetadata) {
  const struct {
    const char* name;
    bool silent_left;  // the kept channel is then channel 1
  } cases[] = {
      {"same.flac", false}, {"left-silent.flac", true}, {"same.wv", false}, {"left-silent.wv", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codecs::AudioBuffer source = copies(2, 24000, codecs::SampleFormat::Int24, 48000);
    // Taken from channel 1 before channel 0 may be silenced. With identical channels it equals
    // either of them, and with a silent left it is the one with sound, so one expected value
    // serves all four cases.
    const std::vector<float> sound = source.data[1];
    if (c.silent_left) std::fill(source.data[0].begin(), source.data[0].end(), 0.0f);
    const bool is_flac = fs::path(c.name).extension() == ".flac";
    fs::path path = is_flac ? flac_file(c.name, source) : wavpack_file(c.name, source);
    // Kept to show that the job leaves its source untouched, and for FLAC as the reference for the
    // order of the blocks.
    const Bytes before = codecs::testing::read_file(path);

    MultimonoContext context{sink, 1};
    auto outcome = strip_multimono_job(context, {3, path.string()});
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(outcome->staged.size(), 1u);
    const fs::path staged = outcome->staged[0].staged;
    EXPECT_EQ(codecs::testing::read_file(path), before);

    const codecs::Codec& codec = is_flac ? codecs::flac_codec() : codecs::wavpack_codec();
    auto decoded = codec.decode_file(staged);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->channels, 1);
    EXPECT_EQ(decoded->sample_format, codecs::SampleFormat::Int24);
    EXPECT_EQ(decoded->sample_rate, 48000u);
    ASSERT_EQ(decoded->data.size(), 1u);
    // The floats are compared exactly: both formats are lossless and the depth stays at 24 bits,
    // so decoding, dropping a channel and encoding again must not move a single sample.
    EXPECT_EQ(decoded->data[0], sound);
    auto metadata = codec.read_metadata_file(staged);
    ASSERT_TRUE(metadata) << metadata.error().message;
    EXPECT_EQ(metadata->entries.at("TAG_Title"), "Rain");
    EXPECT_EQ(metadata->entries.at("USER_CATID"), "WATRain");
    EXPECT_EQ(metadata->pictures, tags().pictures);

    if (is_flac) {
      // The source's own blocks, in their order, behind the new STREAMINFO.
      EXPECT_THAT(block_types(codecs::testing::read_file(staged)), ElementsAreArray(block_types(before)));
      EXPECT_EQ(run("flac -t -s " + quoted(staged)), 0);
    } else {
      // The stored WAV header wvunpack restores from describes one channel too.
      EXPECT_EQ(run("wvunpack -q -vv " + quoted(staged)), 0);
      fs::path restored = dir.path() / "restored.wav";
      ASSERT_EQ(run("wvunpack -q -y " + quoted(staged) + " -o " + quoted(restored)), 0);
      Bytes wav = codecs::testing::read_file(restored);
      auto chunks = codecs::parse_chunks(wav, false);
      ASSERT_FALSE(chunks.empty());
      // Offset 2 of the fmt chunk is the channel count and offset 12 the bytes per frame. One
      // 24-bit channel needs 3 bytes, where the stereo source needed 6; a header carried over
      // unchanged would fail both lines.
      EXPECT_EQ(codecs::read_u16(chunks[0].data, 2, false), 1);
      EXPECT_EQ(codecs::read_u16(chunks[0].data, 12, false), 3);
      fs::remove(restored);
    }
    // The staged file lies beside the sources and nothing else clears it away, so it is removed
    // before the next case.
    fs::remove(staged);
  }

  codecs::AudioBuffer differ = copies(2, 24000, codecs::SampleFormat::Int16, 48000);
  // Channel 1 now comes from a two-channel grid signal, so it no longer matches channel 0 and
  // neither channel is silent.
  differ.data[1] = codecs::testing::grid_signal(2, 24000, codecs::SampleFormat::Int16).data[1];
  // Both files are created before the loop body first runs, so the count taken inside already
  // includes them and a higher one can only come from the job.
  for (fs::path path : {flac_file("differ.flac", differ), wavpack_file("differ.wv", differ)}) {
    const size_t before = entries();
    MultimonoContext context{sink, 1};
    auto refused = strip_multimono_job(context, {4, path.string()});
    ASSERT_FALSE(refused);
    // Only the start of the message is checked, because the measured difference follows it and
    // depends on the signal.
    EXPECT_THAT(refused.error().message,
                StartsWith(path.string() + ": Channels are not identical (difference "));
    EXPECT_EQ(entries(), before) << "nothing staged for a refused file";
  }
}

// Trims a tagged FLAC with a cue sheet and checks the numbers, blocks and samples of the result.
// Then come an entirely silent file, which is no error but gives NothingToCut, and a WavPack file,
// which trim_file refuses.
TEST_F(RewriteFormatsTest, FlacTrimKeepsItsTagsAndDropsTheCueSheet) {
  // 0.5 s of silence, 1 s of sound, 0.5 s of silence at 48 kHz; the pad keeps 0.1 s each side.
  codecs::AudioBuffer source = copies(2, 96000, codecs::SampleFormat::Int16, 48000, 24000, 24000);
  // One track at 0 and the lead-out at 96000, the length of the source. After the trim these
  // offsets would no longer match the audio.
  fs::path path = flac_file("rain.flac", source, cuesheet({{0, {0}}, {96000, {}}}));
  const Bytes before = codecs::testing::read_file(path);
  ASSERT_THAT(block_types(before), ::testing::Contains(codecs::kFlacCueSheet));

  auto outcome = trim_file(path, {-60, 0.1, false}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<Trimmed>(*outcome));
  const Trimmed& trimmed = std::get<Trimmed>(*outcome);
  // 48000 frames of sound and 4800 of pad on each side give 57600. Of the 24000 silent frames in
  // front 4800 stay, so 19200 are cut, which is 0.4 s at 48 kHz.
  EXPECT_EQ(trimmed.stats.kept_frames, 48000u + 2 * 4800u);
  EXPECT_DOUBLE_EQ(trimmed.stats.lead_seconds, 0.4);
  EXPECT_EQ(codecs::testing::read_file(path), before);

  const Bytes after = codecs::testing::read_file(trimmed.staged);
  EXPECT_EQ(run("flac -t -s " + quoted(trimmed.staged)), 0);
  // The expected chain is the source's own without the cue sheet, so a block lost, added or moved
  // by the trim shows up as well.
  std::vector<uint8_t> expected_types;
  for (uint8_t type : block_types(before))
    if (type != codecs::kFlacCueSheet) expected_types.push_back(type);
  EXPECT_THAT(block_types(after), ElementsAreArray(expected_types));
  EXPECT_EQ(codecs::read_stream_info(codecs::parse_flac_blocks(after)->blocks[0].data)->total_samples,
            57600u);
  auto decoded = codecs::flac_codec().decode(after);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->data[0].size(), 57600u);
  // Past the 5 ms fade the kept frames are the source's frames from 19200 on.
  for (size_t i = 240; i < 57600 - 240; i += 101)
    ASSERT_EQ(decoded->data[1][i], source.data[1][19200 + i]) << i;
  EXPECT_EQ(codecs::flac_codec().read_metadata(after)->entries.at("TAG_Title"), "Rain");

  // All 9600 frames are silent, so there is no sound to trim around. The count is taken after the
  // file is made and must be the same after the call.
  fs::path silent = flac_file("silent.flac", copies(2, 9600, codecs::SampleFormat::Int16, 48000, 9600));
  const size_t files = entries();
  auto nothing = trim_file(silent, {-60, 0.1, false}, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<NothingToCut>(*nothing));
  EXPECT_EQ(entries(), files);

  fs::path wv = wavpack_file("rain.wv", source);
  EXPECT_EQ(trim_file(wv, {}, std::nullopt).error().message,
            "Trimming .wv files isn't supported (WAV, AIFF and FLAC are)");
}

// Halves the rate of a file with an odd number of frames and a cue sheet with odd offsets, so
// rounding shows in the length and in the sheet. Sheets that can't be rescaled and a WavPack
// source must be refused.
TEST_F(RewriteFormatsTest, FlacDownsampleKeepsItsTagsAndRescalesTheCueSheet) {
  codecs::AudioBuffer source = codecs::testing::grid_signal(2, 20001, codecs::SampleFormat::Int24, 96000);
  // Track 1 at 0, track 2 at an odd frame with an index 1001 frames in, the lead-out at the end.
  fs::path path = flac_file("hi.flac", source, cuesheet({{0, {0}}, {9601, {0, 1001}}, {20001, {}}}));
  const Bytes before = codecs::testing::read_file(path);

  DownsampleContext context{sink, 1};
  auto outcome = downsample_file_job(context, {9, path.string(), 48000}, 9);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->staged.size(), 1u);
  const fs::path staged = outcome->staged[0].staged;
  // 20001 frames at half the rate are 10000.5, rounded up to 10001. The job leaves the new rate
  // and length in the context's results under the id it was called with.
  EXPECT_EQ(context.results.at(9), (std::pair<uint32_t, uint64_t>{48000, 10001}));
  EXPECT_EQ(codecs::testing::read_file(path), before);

  EXPECT_EQ(run("flac -t -s " + quoted(staged)), 0);
  const Bytes after = codecs::testing::read_file(staged);
  EXPECT_THAT(block_types(after), ElementsAreArray(block_types(before)));
  auto blocks = codecs::parse_flac_blocks(after);
  auto info = codecs::read_stream_info(blocks->blocks[0].data);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->total_samples, 10001u);
  EXPECT_EQ(info->bits_per_sample, 24);
  const codecs::FlacBlock* cue = block_of(*blocks, codecs::kFlacCueSheet);
  ASSERT_NE(cue, nullptr);
  // Positions are rounded as absolute ones: track 2 goes from 9601 to 4801, and its second index
  // from 9601 + 1001 = 10602 to 5301, stored as 500 after the track. Rounding 1001 by itself in
  // the same way would give 501 and land on 5302. The lead-out becomes 10001, the new length.
  EXPECT_EQ(cue_offsets(cue->data), (std::vector<uint64_t>{0, 0, 4801, 4801, 5301, 10001}));
  // metaflac reads the sheet independently of the project's own parser, so a layout both the
  // writer and cue_offsets() got wrong would not pass.
  EXPECT_THAT(codecs::testing::output_of("metaflac --export-cuesheet-to=- " + quoted(staged)),
              HasSubstr("TRACK 02"));
  auto metadata = codecs::flac_codec().read_metadata(after);
  EXPECT_EQ(metadata->entries.at("USER_CATID"), "WATRain");
  EXPECT_EQ(metadata->pictures, tags().pictures);

  // A CD sheet cannot hold at another rate; a body shorter than its tracks is not guessed at.
  EXPECT_FALSE(rescale_flac_cuesheet(cuesheet({{0, {0}}, {20001, {}}}, true), 96000, 48000));
  // The lead-out has no indices, so the byte taken off is its index count, the last byte of the
  // body. The track count still promises a full record of 36 bytes, and only 35 are there.
  Bytes cut = cuesheet({{0, {0}}, {20001, {}}});
  cut.pop_back();
  EXPECT_FALSE(rescale_flac_cuesheet(cut, 96000, 48000));

  fs::path wv = wavpack_file("hi.wv", source);
  // The same context serves for a second call under another id. Unlike the trim's message above,
  // the job's starts with the path.
  EXPECT_EQ(downsample_file_job(context, {10, wv.string(), 48000}, 10).error().message,
            wv.string() + ": Downsampling .wv files isn't supported (WAV, AIFF and FLAC are)");
}

// A FLAC rewrite keeps the SEEKTABLE its source had, rebuilt for the new frames: a point every 10
// seconds, each at the first sample of the frame that holds it and pointing at that frame's sync
// code. The table used to be dropped with the source's stale offsets and never rebuilt.
TEST_F(RewriteFormatsTest, FlacRewritesRebuildTheSourcesSeekTable) {
  // 32 s at 16 kHz, two identical channels, the first and last second silent.
  const uint32_t rate = 16000;
  const fs::path plain =
      flac_file("plain.flac", copies(2, 32 * rate, codecs::SampleFormat::Int16, rate, rate, rate));
  const Bytes flac = codecs::testing::read_file(plain);
  auto blocks = codecs::parse_flac_blocks(flac);
  ASSERT_TRUE(blocks);
  // The chain is rebuilt with a seek table of a single 18-byte placeholder, whose sample number is
  // all ones. It holds no real point, so the points found after a rewrite can't have been copied
  // from the source.
  std::vector<codecs::FlacBlockData> chain;
  for (const codecs::FlacBlock& block : blocks->blocks) {
    chain.push_back({block.type, {block.data.begin(), block.data.end()}});
    if (block.type == codecs::kFlacStreamInfo)
      chain.push_back({codecs::kFlacSeekTable,
                       Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  }
  const Bytes source = codecs::testing::with_blocks(
      chain, Bytes(flac.begin() + static_cast<std::ptrdiff_t>(blocks->audio_offset), flac.end()));

  for (const auto& [name, job] : conversions()) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    // Each job gets the same bytes under its own name, so none of them works on another's result.
    codecs::testing::write_file(path, source);
    auto staged = job(path);
    ASSERT_TRUE(staged) << staged.error().message;
    const Bytes after = codecs::testing::read_file(*staged);
    EXPECT_EQ(run("flac -t -s " + quoted(*staged)), 0);
    // The table must come back in the place it had in the source's chain, not merely somewhere in
    // the file.
    EXPECT_THAT(block_types(after), ElementsAreArray(block_types(source)));
    auto written = codecs::parse_flac_blocks(after);
    const codecs::StreamInfo info = *codecs::read_stream_info(written->blocks[0].data);
    const codecs::FlacBlock* table = block_of(*written, codecs::kFlacSeekTable);
    ASSERT_NE(table, nullptr);
    // Reads a big-endian number of the given width from the table. The loop below keeps whole
    // records in range.
    auto get = [&](size_t at, int bytes) {
      uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = v << 8 | table->data[at + i];
      return v;
    };
    const uint64_t spacing = 10 * uint64_t{info.sample_rate};
    std::vector<uint64_t> samples;
    // A seek point is 18 bytes: the sample number in 8, the frame's offset in 8 and the frame's
    // sample count in 2. Placeholders are skipped, as they point at nothing.
    for (size_t at = 0; at + 18 <= table->data.size(); at += 18) {
      const uint64_t sample = get(at, 8);
      if (sample == ~uint64_t{0}) continue;
      samples.push_back(sample);
      // Offsets in the table count from the first audio frame, not from the start of the file, so
      // audio_offset is added before the bytes are looked at.
      const uint64_t frame = written->audio_offset + get(at + 8, 8);
      ASSERT_LT(frame + 1, after.size());
      EXPECT_EQ(after[frame], 0xFF) << sample;
      // A frame starts with 0xFF and then 0xF8 or 0xF9. The lowest bit tells fixed from variable
      // block size and may be either, so the mask drops it.
      EXPECT_EQ(after[frame + 1] & 0xFE, 0xF8) << sample;
      // A frame holds 8192 samples, but the last one may be shorter. In a trim to 30.2 s, 483200
      // samples, the point for 480000 sits at 475136 and its frame has only 8064.
      EXPECT_EQ(get(at + 16, 2), std::min<uint64_t>(8192, info.total_samples - sample));
    }
    std::vector<uint64_t> expected;
    // Integer division finds the start of the frame that holds the target. At 8 kHz the spacing is
    // 80000, and 80000 / 8192 = 9, so the second point is expected at 9 * 8192 = 73728.
    for (uint64_t target = 0; target < info.total_samples; target += spacing)
      expected.push_back(target / 8192 * 8192);
    EXPECT_EQ(samples, expected);
    fs::remove(*staged);
  }
}

// A metadata block by position in a file: its type and body.
struct BlockSpot {
  uint8_t type = 0;
  // Where the body starts, past the 4-byte header, so it can be handed straight to read_exact.
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The blocks of a FLAC file's chain read from their headers, up to the one marked last.
std::vector<BlockSpot> chain_of(const codecs::ByteSource& file) {
  // Only the 4-byte headers are read and the bodies are stepped over, so blocks of megabytes cost
  // no memory. The walk starts at 4, behind the fLaC marker, and also ends when no full header
  // fits in the file any more.
  std::vector<BlockSpot> chain;
  std::array<uint8_t, 4> header{};
  for (uint64_t offset = 4; offset + 4 <= file.size();) {
    EXPECT_TRUE(file.read_exact(offset, header.data(), header.size()));
    // The first header byte holds the last-block flag in its top bit and the type in the other
    // seven. The next three are the body's length, big-endian.
    const uint64_t length = uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
    chain.push_back({static_cast<uint8_t>(header[0] & 0x7F), offset + 4, length});
    if (header[0] & 0x80) break;
    offset += 4 + length;
  }
  return chain;
}

// Whether two block bodies hold the same bytes, compared a piece at a time.
bool same_body(const codecs::ByteSource& a, const BlockSpot& x, const codecs::ByteSource& b,
               const BlockSpot& y) {
  // Type and length are compared first, so the loop can use x.length for both bodies. Two empty
  // bodies of one type count as equal.
  if (x.type != y.type || x.length != y.length) return false;
  Bytes left(64 * 1024), right(64 * 1024);
  for (uint64_t done = 0; done < x.length;) {
    // The last piece is only as long as what is left: a body of 3 MiB + 17 bytes takes 48 full
    // pieces of 64 KiB and one of 17 bytes.
    const auto n = static_cast<size_t>(std::min<uint64_t>(left.size(), x.length - done));
    // A failed read counts as a difference, so a block that runs past the end of its file can't
    // pass as equal.
    if (!a.read_exact(x.offset + done, left.data(), n) || !b.read_exact(y.offset + done, right.data(), n))
      return false;
    if (std::memcmp(left.data(), right.data(), n) != 0) return false;
    done += n;
  }
  return true;
}

// A FLAC's blocks but STREAMINFO and SEEKTABLE, which a rewrite makes anew.
std::vector<BlockSpot> carried_of(const std::vector<BlockSpot>& chain) {
  // The order of the chain is kept, which lets the caller pair the source's blocks with the
  // result's by index.
  std::vector<BlockSpot> carried;
  for (const BlockSpot& spot : chain)
    if (spot.type != codecs::kFlacStreamInfo && spot.type != codecs::kFlacSeekTable) carried.push_back(spot);
  return carried;
}

// Blocks of megabytes past the metadata bounds, their bodies holes but for eight marked bytes at
// each end, are copied into every rewrite byte for byte, in their places among the small ones;
// the chain still ends where the source's last carried block is not the last of its chain.
TEST_F(RewriteFormatsTest, FlacRewritesCopyOversizedBlocksByteForByte) {
  const codecs::AudioBuffer audio = copies(2, 96000, codecs::SampleFormat::Int16, 48000, 24000, 24000);
  const Bytes plain = codecs::testing::read_file(flac_file("plain.flac", audio));
  auto blocks = codecs::parse_flac_blocks(plain);
  ASSERT_TRUE(blocks);
  struct Block {
    // A block is written from `data` unless `hole` is set, in which case `data` is ignored. A hole
    // must have at least 16 bytes for its two marks and must fit the header's 24-bit length, so it
    // stays below 16 MiB.
    uint8_t type;
    Bytes data;
    uint64_t hole = 0;  // a body of this many bytes, written at its ends only
  };
  std::vector<Block> chain;
  for (const codecs::FlacBlock& block : blocks->blocks) {
    chain.push_back({block.type, {block.data.begin(), block.data.end()}});
    // The first large block sits directly behind STREAMINFO, ahead of the codec's small ones, so
    // its place among them is tested too.
    if (block.type == codecs::kFlacStreamInfo) chain.push_back({codecs::kFlacPicture, {}, (3u << 20) + 17});
  }
  // Type 100 is one FLAC leaves undefined. A rewrite has to carry such a block along without
  // understanding it.
  chain.push_back({100, {'u', 'n', 'k', 'n', 'o', 'w', 'n'}});
  chain.push_back({codecs::kFlacApplication, {}, (2u << 20) + 5});
  // A seek table with one placeholder point closes the chain: eight bytes of ones and ten zeros.
  // It isn't among the carried blocks, so the application block before it is the last of those
  // without being the last of the chain.
  chain.push_back({codecs::kFlacSeekTable, Bytes(8, 0xFF)});
  chain.back().data.resize(18, 0);

  const fs::path source = dir.path() / "source.flac";
  {
    // The surrounding braces matter: the descriptor is closed before the file is opened for
    // reading below.
    codecs::UniqueFd fd(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0);
    uint64_t at = 0;
    // Writes at `at` and moves it on. Because pwrite takes the position, `at` can be set ahead to
    // leave a gap. The ASSERT leaves only the lambda, so after a failed write the test goes on,
    // already marked as failed.
    auto put = [&](const Bytes& bytes) {
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(bytes.size()));
      at += bytes.size();
    };
    put({'f', 'L', 'a', 'C'});
    for (size_t i = 0; i < chain.size(); ++i) {
      const uint64_t n = chain[i].hole ? chain[i].hole : chain[i].data.size();
      // The last block alone gets the 0x80 flag. The length is the body's full size, including the
      // part that is never written.
      put({static_cast<uint8_t>(chain[i].type | (i + 1 == chain.size() ? 0x80 : 0)),
           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      if (!chain[i].hole) {
        put(chain[i].data);
        continue;
      }
      // The end is worked out before the first mark moves `at`. The second mark starts 8 bytes
      // before it and leaves `at` exactly at the end, where the next header belongs. The bytes
      // between read back as zeros, and the marks depend on i, so swapped bodies would differ.
      const uint64_t end = at + n;
      put(Bytes(8, static_cast<uint8_t>(0xA0 + i)));
      at = end - 8;
      put(Bytes(8, static_cast<uint8_t>(0xB0 + i)));
    }
    // The audio goes last, so real bytes follow the final block and the file has its full length.
    put(Bytes(plain.begin() + static_cast<std::ptrdiff_t>(blocks->audio_offset), plain.end()));
  }
  auto original = codecs::ByteSource::open(source);
  ASSERT_TRUE(original);
  const std::vector<BlockSpot> expected = carried_of(chain_of(*original));
  // Exactly two blocks are not carried over, STREAMINFO and the seek table added above. This also
  // checks the headers written by hand, since the count comes from walking the file.
  ASSERT_EQ(expected.size(), chain.size() - 2);

  // Rate, channels and frames per job for the 2 s source: the trim keeps 48000 + 2 * 4800 = 57600
  // frames, the mono conversion all 96000, and the downsampling to a sixth of the rate 16000.
  const std::map<std::string, std::tuple<uint32_t, uint16_t, size_t>> shapes{
      {"trim.flac", {48000, 2, 57600}},
      {"mono.flac", {48000, 1, 96000}},
      {"downsample.flac", {8000, 2, 16000}}};
  for (const auto& [name, job] : conversions()) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    // copy_file throws when the target exists. The names differ between jobs and the copy is
    // removed at the end of each round.
    fs::copy_file(source, path);
    auto staged = job(path);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(run("flac -t -s " + quoted(*staged)), 0);
    auto result = codecs::ByteSource::open(*staged);
    ASSERT_TRUE(result);
    const std::vector<BlockSpot> carried = carried_of(chain_of(*result));
    ASSERT_EQ(carried.size(), expected.size());
    for (size_t i = 0; i < carried.size(); ++i)
      EXPECT_TRUE(same_body(*original, expected[i], *result, carried[i])) << "block " << i;

    auto decoded = codecs::flac_codec().decode_file(*staged);
    ASSERT_TRUE(decoded) << decoded.error().message;
    const auto [rate, channels, frames] = shapes.at(name);
    EXPECT_EQ(decoded->sample_rate, rate);
    EXPECT_EQ(decoded->channels, channels);
    ASSERT_EQ(decoded->data[0].size(), frames);
    // Only the mono conversion leaves its samples as they were. The trim shifts and fades them and
    // the downsampling computes new ones, so for those the shape has to do.
    if (name == "mono.flac") {
      EXPECT_EQ(decoded->data[0], audio.data[1]);
    }
    fs::remove(*staged);
    fs::remove(path);
  }
}

// A WavPack rewrite writes the APE items its source had and no other: no iXML item where there was
// none, a picture under its own item's name (a front cover whose file name says nothing of a cover
// used to come back as "Cover Art (Other)").
TEST_F(RewriteFormatsTest, WavpackMonoConversionAddsNoApeItem) {
  const Bytes picture{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 7};
  // The file is called back.png while the item below says front. A rewrite that guessed the item's
  // name from the file name would therefore be caught.
  const fs::path png = dir.path() / "back.png";
  codecs::testing::write_file(png, picture);
  std::vector<int16_t> samples(2 * 24000);
  // Both samples of a frame get the same value, so the channels are identical and the mono job
  // accepts the file.
  for (size_t f = 0; f < 24000; ++f)
    samples[2 * f] = samples[2 * f + 1] =
        static_cast<int16_t>(8000 * std::sin(0.01 * static_cast<double>(f)));
  const fs::path wav = dir.path() / "rain.wav";
  codecs::testing::write_file(wav, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)},
                                                             {"data", test_support::pcm16(samples)}}));
  const fs::path path = dir.path() / "rain.wv";
  // The wavpack tool builds the source, not the project's encoder, so its items are just the two
  // named on the command line. The paths stand inside single quotes and must not contain one
  // themselves.
  ASSERT_EQ(run("wavpack -q -w 'Title=Rain' --write-binary-tag 'Cover Art (Front)=@" + png.string() + "' " +
                quoted(wav) + " -o " + quoted(path)),
            0);
  auto before = codecs::wavpack_item_names(path);
  ASSERT_TRUE(before) << before.error().message;
  // Makes sure that the source starts with exactly these two items. Without this the later
  // comparison could pass on a file that had extra ones from the start.
  ASSERT_THAT(before->items, ::testing::UnorderedElementsAre("Title", "Cover Art (Front)"));

  MultimonoContext context{sink, 1};
  auto outcome = strip_multimono_job(context, {1, path.string()});
  ASSERT_TRUE(outcome) << outcome.error().message;
  const fs::path staged = outcome->staged.at(0).staged;
  auto after = codecs::wavpack_item_names(staged);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_THAT(after->items, ::testing::UnorderedElementsAreArray(before->items));
  auto metadata = codecs::wavpack_codec().read_metadata_file(staged);
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->entries.at("TAG_Title"), "Rain");
  ASSERT_EQ(metadata->pictures.size(), 1u);
  // The picture must come back as the image's bytes alone, without the file name that APE cover
  // items carry in front of them.
  EXPECT_EQ(metadata->pictures[0].data, picture);
  EXPECT_EQ(run("wvunpack -q -vv " + quoted(staged)), 0);
  EXPECT_EQ(codecs::wavpack_codec().decode_file(staged)->channels, 1);
}

// Interleaved stored samples of `frames` frames, every channel the same tone, channel 0 silent
// when asked.
Bytes stored_samples(uint16_t tag, uint16_t bits, size_t frames, uint16_t channels, bool silent_left) {
  Bytes out;
  for (size_t f = 0; f < frames; ++f) {
    // The sine reaches 0.5 and the added step at most 0.006, so values stay within about 0.51 and
    // no integer width can overflow.
    const double v = 0.5 * std::sin(0.05 * static_cast<double>(f)) + 0.001 * static_cast<double>(f % 7);
    for (uint16_t c = 0; c < channels; ++c) {
      const double x = c == 0 && silent_left ? 0.0 : v;
      if (tag == 3 && bits == 32) {
        // The float's bytes are copied in the machine's own order, which matches WAV's on a
        // little-endian machine. The 64-bit branch does the same.
        float s = static_cast<float>(x);
        uint8_t raw[4];
        std::memcpy(raw, &s, 4);
        out.insert(out.end(), raw, raw + 4);
      } else if (tag == 3) {
        uint8_t raw[8];
        std::memcpy(raw, &x, 8);
        out.insert(out.end(), raw, raw + 8);
      } else if (bits == 8) {
        // 8-bit WAV samples are unsigned with silence at 128: 0.0 gives 128, and 0.5 gives
        // lround(63.5) = 64 and so 192.
        out.push_back(static_cast<uint8_t>(std::lround(x * 127) + 128));
      } else {
        // Full scale is 2^(bits - 1). At 24 bits 0.5 becomes 4194304, or 0x400000, and is stored
        // lowest byte first as 00 00 40.
        const auto s = static_cast<int64_t>(std::lround(x * std::ldexp(1.0, bits - 1)));
        for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
      }
    }
  }
  return out;
}

// The stored samples of channel `channel` alone.
Bytes channel_bytes(const Bytes& interleaved, size_t sample_bytes, uint16_t channels, uint16_t channel) {
  // Starts at the channel's first sample and steps a whole frame at a time. Channel 1 of 24-bit
  // stereo is bytes 3 to 5, 9 to 11 and so on. The input must consist of whole frames, as the copy
  // doesn't check the end.
  Bytes out;
  for (size_t at = channel * sample_bytes; at < interleaved.size(); at += sample_bytes * channels)
    out.insert(out.end(), interleaved.begin() + static_cast<std::ptrdiff_t>(at),
               interleaved.begin() + static_cast<std::ptrdiff_t>(at + sample_bytes));
  return out;
}

// Converts each sample format from memory and compares the result with bytes picked straight from
// the source. Nothing is decoded for the comparison, so any rounding in the conversion would show.
TEST(WideWavMonoConversion, CopiesTheKeptChannelsStoredBytes) {
  const struct {
    const char* name;
    uint16_t tag;
    uint16_t bits;
    bool extensible;
    bool silent_left;
  } cases[] = {
      {"24-bit", 1, 24, false, false},           {"24-bit, left silent", 1, 24, false, true},
      {"24-bit extensible", 1, 24, true, false}, {"32-bit integer", 1, 32, false, false},
      {"32-bit float", 3, 32, false, false},     {"32-bit float, left silent", 3, 32, false, true},
      {"float extensible", 3, 32, true, false},  {"64-bit float", 3, 64, false, false},
      {"8-bit unsigned", 1, 8, false, false},
  };
  const size_t frames = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes per sample. The mono result's frame size and byte rate follow from it.
    const size_t b = c.bits / 8;
    const Bytes samples = stored_samples(c.tag, c.bits, frames, 2, c.silent_left);
    Bytes fmt = c.extensible ? test_support::wav_fmt_extensible(c.tag, 2, 96000, c.bits)
                             : test_support::wav_fmt(c.tag, 2, 96000, c.bits);
    const Bytes fact = {0x28, 0x23, 0, 0};  // 9000 frames
    const Bytes source = test_support::riff_image({{"fmt ", fmt}, {"fact", fact}, {"data", samples}});

    auto mono = convert_wav_to_mono(source);
    ASSERT_TRUE(mono) << mono.error().message;
    auto chunks = codecs::parse_chunks(*mono, false);
    ASSERT_EQ(chunks.size(), 3u);
    // The format tag must survive: an extensible header keeps 0xFFFE in this field and isn't
    // turned into the plain form.
    EXPECT_EQ(codecs::read_u16(chunks[0].data, 0, false), c.extensible ? 0xFFFE : c.tag);
    EXPECT_EQ(codecs::read_u16(chunks[0].data, 2, false), 1);
    EXPECT_EQ(codecs::read_u32(chunks[0].data, 4, false), 96000u);
    // The byte rate and, in the next line, the frame size shrink with the channel count. For
    // 24-bit they are 288000 and 3, half of the stereo values.
    EXPECT_EQ(codecs::read_u32(chunks[0].data, 8, false), b * 96000);
    EXPECT_EQ(codecs::read_u16(chunks[0].data, 12, false), b);
    EXPECT_EQ(codecs::read_u16(chunks[0].data, 14, false), c.bits);
    if (c.extensible) {
      // Offset 20 is the extensible header's speaker mask. 4 is front centre, the usual position
      // for a single channel.
      EXPECT_EQ(codecs::read_u32(chunks[0].data, 20, false), 4u);
    }
    EXPECT_EQ(Bytes(chunks[1].data.begin(), chunks[1].data.end()), fact) << "frames per channel stay";
    // With a silent left the second channel's bytes are expected. Otherwise both channels are the
    // same, and the first serves as reference.
    EXPECT_EQ(Bytes(chunks[2].data.begin(), chunks[2].data.end()),
              channel_bytes(samples, b, 2, c.silent_left ? 1 : 0));
  }

  // Float channels that differ past the limit are refused like integer ones.
  Bytes left = stored_samples(3, 32, frames, 1, false);
  Bytes samples;
  for (size_t f = 0; f < frames; ++f) {
    // Builds stereo frames by hand: four bytes of the tone, then four of a cosine with another
    // frequency and level. The two sides differ and neither is silent.
    samples.insert(samples.end(), left.begin() + 4 * f, left.begin() + 4 * f + 4);
    const float other = 0.3f * static_cast<float>(std::cos(0.2 * static_cast<double>(f)));
    uint8_t raw[4];
    std::memcpy(raw, &other, 4);
    samples.insert(samples.end(), raw, raw + 4);
  }
  auto refused = convert_wav_to_mono(
      test_support::riff_image({{"fmt ", test_support::wav_fmt(3, 2, 96000, 32)}, {"data", samples}}));
  // The converter is given bytes and knows no path, so its message starts with the text itself.
  // The job puts the path in front, as the refusals in the FLAC and WavPack test show.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("Channels are not identical (difference "));
}

// Every job gets a header that claims 0 Hz, and the downsampling also a target of 0 Hz. Both must
// end in an error message, with no file staged and no result recorded.
TEST_F(RewriteFormatsTest, JobsRefuseAZeroSampleRate) {
  // Apart from the rate the file is ordinary: 10000 stereo frames with equal, audible channels,
  // which give the mono job no other reason to refuse it.
  const Bytes zero_rate =
      test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 0, 16)},
                                {"data", test_support::pcm16(std::vector<int16_t>(20000, 900))}});
  fs::path path = dir.path() / "zero.wav";
  test_support::write_file(path, zero_rate);
  const size_t files = entries();

  MultimonoContext mono{sink, 1};
  EXPECT_EQ(strip_multimono_job(mono, {1, path.string()}).error().message,
            path.string() + ": Unsupported sample rate 0 Hz");
  // trim_file reports the bare reason, while the two jobs around it put the path in front.
  EXPECT_EQ(trim_file(path, {}, std::nullopt).error().message, "Unsupported sample rate 0 Hz");
  DownsampleContext downsample{sink, 2};
  EXPECT_EQ(downsample_file_job(downsample, {1, path.string(), 48000}, 1).error().message,
            path.string() + ": Unsupported sample rate 0 Hz");

  // A target of 0 Hz is refused before any file is read, even an empty one the converter never sees.
  fs::path empty = dir.path() / "empty.wav";
  test_support::write_file(
      empty, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 96000, 16)}, {"data", {}}}));
  EXPECT_EQ(downsample_file_job(downsample, {2, empty.string(), 0}, 2).error().message,
            empty.string() + ": Can't resample to 0 Hz");
  // The one new entry is empty.wav, written by the test itself.
  EXPECT_EQ(entries(), files + 1);
  // Three failed attempts have gone through this context or beside it without leaving an entry, so
  // a caller finds no rate or length for a refused file.
  EXPECT_TRUE(downsample.results.empty());
}

// A file whose name takes all of NAME_MAX bytes is converted by every job that handles its
// format: the staged file (and the writer's own staging file behind it) fit the limit, where their
// creation used to fail with "File name too long".
TEST_F(RewriteFormatsTest, JobsConvertFilesWhoseNamesFillNameMax) {
  // The first 0.1 s is silent, so the trim has something to cut even though all three jobs share
  // one signal.
  const codecs::AudioBuffer half_silent = copies(2, 19200, codecs::SampleFormat::Int16, 96000, 9600);
  auto longest = [](const std::string& extension) {
    // The extension counts towards the limit. With a NAME_MAX of 255, ".flac" leaves 250 bytes for
    // the letters.
    return std::string(NAME_MAX - extension.size(), 'n') + extension;
  };
  std::vector<int16_t> samples(2 * 19200, 0);
  for (size_t f = 9600; f < 19200; ++f)
    samples[2 * f] = samples[2 * f + 1] =
        static_cast<int16_t>(9000 * std::sin(0.02 * static_cast<double>(f)));
  codecs::testing::write_file(dir.path() / longest(".wav"),
                              test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 96000, 16)},
                                                        {"data", test_support::pcm16(samples)}}));
  codecs::testing::write_file(
      dir.path() / longest(".aif"),
      test_support::form_image({{"COMM", test_support::aiff_comm(2, 19200, 16, 96000)},
                                {"SSND", test_support::aiff_ssnd(test_support::pcm16(samples, true))}}));
  // The FLAC and WavPack sources are made under short names and then renamed, so that only the
  // jobs have to cope with the long ones.
  fs::rename(flac_file("f.flac", half_silent), dir.path() / longest(".flac"));
  fs::rename(wavpack_file("w.wv", half_silent), dir.path() / longest(".wv"));

  for (const char* extension : {".wav", ".aif", ".flac", ".wv"}) {
    const fs::path path = dir.path() / longest(extension);
    ASSERT_EQ(path.filename().native().size(), size_t{NAME_MAX});
    const Bytes before = codecs::testing::read_file(path);
    // The results are collected first and checked afterwards, so the staged files of up to three
    // jobs exist side by side. Their names must differ even when shortened, or removing one would
    // take another's file away.
    std::vector<std::pair<const char*, Result<fs::path>>> staged;
    MultimonoContext mono{sink, 1};
    auto stripped = strip_multimono_job(mono, {1, path.string()});
    // map applies only to a success, so a failed job keeps its error for the message printed
    // below.
    staged.emplace_back("mono", stripped.map([](const RewriteOutcome& o) { return o.staged.at(0).staged; }));
    // WavPack goes through the mono job alone, as the trim and the downsampling refuse that
    // format.
    if (std::string_view(extension) != ".wv") {
      auto trimmed = trim_file(path, {-60, 0, false}, std::nullopt);
      staged.emplace_back("trim",
                          trimmed.map([](const TrimOutcome& o) { return std::get<Trimmed>(o).staged; }));
      DownsampleContext downsample{sink, 1};
      auto resampled = downsample_file_job(downsample, {1, path.string(), 48000}, 1);
      staged.emplace_back("downsample",
                          resampled.map([](const RewriteOutcome& o) { return o.staged.at(0).staged; }));
    }
    for (const auto& [job, result] : staged) {
      SCOPED_TRACE(std::string(job) + " " + extension);
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_LE(result->filename().native().size(), size_t{NAME_MAX});
      // The name may be shortened to fit, but not at the cost of the extension.
      EXPECT_EQ(result->extension(), extension);
      EXPECT_GT(fs::file_size(*result), 0u);
      fs::remove(*result);
    }
    EXPECT_EQ(codecs::testing::read_file(path), before);
    // Only the four sources may remain once the staged files are removed.
    EXPECT_EQ(entries(), 4u) << "no staging file left behind";
  }
}

// Another program cuts the file, or adds to it, while a job reads it: the job fails, saying the
// file changed, and stages nothing, where it used to rewrite the part it had read as the whole
// file. The same file read again unchanged goes through, so only the change fails it. The metadata
// writer that reads a file whole names the short read.
TEST_F(RewriteFormatsTest, JobsRefuseAFileChangedWhileRead) {
  // 96 kHz, two identical channels, a silent first half: every job has work to do.
  std::vector<int16_t> samples(2 * 19200, 0);
  for (size_t f = 9600; f < 19200; ++f)
    samples[2 * f] = samples[2 * f + 1] =
        static_cast<int16_t>(9000 * std::sin(0.02 * static_cast<double>(f)));
  const Bytes wav = test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 2, 96000, 16)}, {"data", test_support::pcm16(samples)}});
  const Bytes aif =
      test_support::form_image({{"COMM", test_support::aiff_comm(2, 19200, 16, 96000)},
                                {"SSND", test_support::aiff_ssnd(test_support::pcm16(samples, true))}});
  // The encoded sources are made once, read into memory and deleted. Each case below writes its
  // own copy from these bytes, so earlier files don't get in the way.
  const fs::path flac = flac_file("tagged.flac", copies(2, 24000, codecs::SampleFormat::Int16, 48000));
  const Bytes tagged_flac = test_support::read_file(flac);
  fs::remove(flac);
  const codecs::AudioBuffer half_silent = copies(2, 19200, codecs::SampleFormat::Int16, 96000, 9600);
  const fs::path hi_flac = flac_file("hi.flac", half_silent);
  const Bytes flac96 = test_support::read_file(hi_flac);
  fs::remove(hi_flac);
  const fs::path hi_wv = wavpack_file("hi.wv", half_silent);
  const Bytes wv96 = test_support::read_file(hi_wv);
  fs::remove(hi_wv);

  // Each job gives the files it staged.
  using Job = std::function<Result<std::vector<fs::path>>(const fs::path&)>;
  const Job trim = [](const fs::path& path) -> Result<std::vector<fs::path>> {
    auto outcome = trim_file(path, {-60, 0, false}, std::nullopt);
    if (!outcome) return tl::unexpected(outcome.error());
    // Finding nothing to cut is turned into an error here. Otherwise the unchanged run at the end
    // could pass without the trim having written anything.
    if (!std::holds_alternative<Trimmed>(*outcome)) return fail_text("nothing to cut");
    return std::vector<fs::path>{std::get<Trimmed>(*outcome).staged};
  };
  // Brings the outcomes of both jobs into one form: the error is passed on, or the staged paths
  // are listed for the test to remove.
  auto staged_of = [](const Result<RewriteOutcome>& outcome) -> Result<std::vector<fs::path>> {
    if (!outcome) return tl::unexpected(outcome.error());
    std::vector<fs::path> staged;
    for (const StagedFile& file : outcome->staged) staged.push_back(file.staged);
    return staged;
  };
  const Job mono = [&](const fs::path& path) {
    MultimonoContext context{sink, 1};
    return staged_of(strip_multimono_job(context, {1, path.string()}));
  };
  const Job downsample = [&](const fs::path& path) {
    DownsampleContext context{sink, 1};
    return staged_of(downsample_file_job(context, {1, path.string(), 48000}, 1));
  };
  // The metadata writer works on the file itself and stages nothing, hence the empty list. The
  // longer title makes the blocks grow.
  const Job tags_written = [](const fs::path& path) -> Result<std::vector<fs::path>> {
    codecs::MetadataMap map = tags();
    map.entries = {{"TAG_Title", "A much longer title than before, so the blocks grow"}};
    auto written = codecs::flac_codec().write_metadata(path, map);
    if (!written) return tl::unexpected(written.error());
    return std::vector<fs::path>{};
  };

  // The bytes and the job are held by reference, so both must be named variables that outlive the
  // loop, as the ones above do.
  struct Case {
    const char* name;
    const Bytes& bytes;
    const Job& job;
    const char* cut_text;  // what a cut gives
  };
  const char* changed = codecs::kSourceChangedText;
  for (const Case& c :
       {Case{"trim.wav", wav, trim, changed}, Case{"trim.aif", aif, trim, changed},
        Case{"trim.flac", flac96, trim, changed}, Case{"mono.wav", wav, mono, changed},
        Case{"mono.aif", aif, mono, changed}, Case{"mono.flac", flac96, mono, changed},
        Case{"mono.wv", wv96, mono, changed}, Case{"downsample.wav", wav, downsample, changed},
        Case{"downsample.aif", aif, downsample, changed},
        Case{"downsample.flac", flac96, downsample, changed},
        Case{"tags.flac", tagged_flac, tags_written, "failed to fill whole buffer"}}) {
    const fs::path path = dir.path() / c.name;
    // The file cut to half its size at the job's first read, or grown by 4 KiB.
    for (const uint64_t changed_size : {c.bytes.size() / 2, c.bytes.size() + 4096}) {
      SCOPED_TRACE(std::string(c.name) + (changed_size < c.bytes.size() ? " cut" : " grown"));
      // The file is written afresh in each round, since the round before has left it cut or grown.
      test_support::write_file(path, c.bytes);
      const size_t files = entries();
      {
        // Changes the file's size while the job reads. The inner braces end its life before the
        // directory and the file are checked.
        test_support::ShrinkWhileRead change(path, 0, changed_size);
        auto refused = c.job(path);
        // Shows that the change really took place during the job. Without this a refusal for some
        // other reason could look like a success.
        EXPECT_TRUE(change.happened());
        ASSERT_FALSE(refused);
        EXPECT_THAT(
            refused.error().message,
            ::testing::EndsWith(changed_size < c.bytes.size() ? c.cut_text : codecs::kSourceChangedText));
      }
      EXPECT_EQ(entries(), files) << "nothing staged from a changed file";
      // The job must neither restore the old size nor replace the file by a rewritten one.
      EXPECT_EQ(test_support::read_file(path).size(), changed_size) << "the file is left as it was changed";
    }

    test_support::write_file(path, c.bytes);
    auto whole = c.job(path);
    ASSERT_TRUE(whole) << whole.error().message;
    // The list is empty for the metadata case, which changes the file in place.
    for (const fs::path& staged : *whole) fs::remove(staged);
    fs::remove(path);
  }

  // The file changed under the reader: its content is not at fault.
  const fs::path path = dir.path() / "image.wav";
  test_support::write_file(path, wav);
  test_support::ShrinkWhileRead shrink(path, 0, wav.size() / 2);
  auto image = codecs::FileImage::open(path);
  ASSERT_FALSE(image);
  // The whole error is compared, not just its text: the kind says unreadable and the cause
  // short_read, so a caller can tell a file cut under the reader from one with bad content.
  EXPECT_EQ(image.error(),
            (Error{"failed to fill whole buffer", ErrorKind::unreadable, ErrorCause::short_read}));
}

}  // namespace
}  // namespace velmara::rewrite

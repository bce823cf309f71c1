// The FLAC codec end to end: encoding at each depth and decoding back to the same samples, files
// that `flac -t` accepts, header facts, tags read from and written into the block chain (in place
// or rewritten), and streams that must fail rather than come back short.
#include "audio/codecs/flac_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/flac_wavpack_fixtures.h"
#include "audio/codecs/hidden_metadata.h"

namespace velmara::codecs {
namespace {

using ::testing::ElementsAre;
using testing::grid_signal;
using ::testing::Pair;
using testing::quoted;
using testing::read_file;
using testing::run;
using testing::ScratchFolder;
using testing::with_blocks;
using testing::write_file;
using Bytes = std::vector<uint8_t>;

const Codec& flac() {
  return flac_codec();
}

// Packs the fields the info tests vary and leaves the frame sizes and the MD5 at zero. Channels
// and bits are stored less one, so both must be at least 1. A rate of 0 is allowed through, which
// one test uses to get an invalid block.
Bytes stream_info_body(uint32_t rate, uint16_t channels, uint16_t bits, uint64_t total) {
  Bytes d(34, 0);
  d[0] = d[2] = 0x10;  // 4096-sample blocks
  d[10] = static_cast<uint8_t>(rate >> 12);
  d[11] = static_cast<uint8_t>(rate >> 4);
  d[12] = static_cast<uint8_t>(((rate & 0xF) << 4) | ((channels - 1) << 1) | (((bits - 1) >> 4) & 1));
  d[13] = static_cast<uint8_t>((((bits - 1) & 0xF) << 4) | ((total >> 32) & 0xF));
  for (int i = 0; i < 4; ++i) d[14 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  return d;
}

FlacBlockData comments(std::vector<std::pair<std::string, std::string>> fields) {
  return {kFlacVorbisComment, write_vorbis_comments({"test", std::move(fields)})};
}

// The format reserves the first four bytes of an APPLICATION body for the id. No length is checked
// or padded here, so callers must pass an id of exactly four characters.
FlacBlockData application(std::string_view id, std::string_view body) {
  Bytes data(id.begin(), id.end());
  data.insert(data.end(), body.begin(), body.end());
  return {kFlacApplication, data};
}

// The length is checked before the marker, so three correct bytes report a short file. The marker
// alone is enough to pass, because this check does not look at the blocks behind it.
TEST(FlacCodec, SignatureErrors) {
  EXPECT_EQ(flac().check_signature(Bytes{'f', 'L', 'a'}).error().message,
            "File too small to be a valid FLAC");
  EXPECT_EQ(flac().check_signature(Bytes{'R', 'I', 'F', 'F'}).error().message,
            "Not a valid FLAC file: Missing fLaC marker");
  EXPECT_TRUE(flac().check_signature(Bytes{'f', 'L', 'a', 'C'}));
}

TEST(FlacCodec, RoundTripsEachDepthAndPassesFlacTest) {
  ScratchFolder folder("flac-roundtrip");
  // The last column is the format expected after decoding. FLAC stores integers, so a Float32
  // buffer comes back as Int32. Its test signal lies on a 24-bit grid, which the 32-bit stream
  // holds without rounding.
  const struct {
    SampleFormat format;
    uint16_t channels;
    SampleFormat decoded;
  } cases[] = {
      {SampleFormat::Int8, 1, SampleFormat::Int8},   {SampleFormat::Int16, 2, SampleFormat::Int16},
      {SampleFormat::Int24, 2, SampleFormat::Int24}, {SampleFormat::Int24, 6, SampleFormat::Int24},
      {SampleFormat::Int32, 1, SampleFormat::Int32}, {SampleFormat::Float32, 2, SampleFormat::Int32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bits_of(c.format));
    const AudioBuffer source = grid_signal(c.channels, 20000, c.format);
    const auto path = folder / "tone.flac";
    ASSERT_TRUE(flac().encode_file(&source, path));
    // An outside decoder is needed here: an error shared by our encoder and decoder would cancel
    // out in the round trip below. If the tool is not installed, the shell's non-zero status fails
    // the test.
    EXPECT_EQ(run("flac -t -s " + quoted(path)), 0) << "flac -t rejects what we wrote";

    auto decoded = flac().decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->sample_format, c.decoded);
    EXPECT_EQ(decoded->sample_rate, 48000u);
    EXPECT_EQ(decoded->channels, c.channels);
    // Exact float equality is justified because grid_signal rounds each sample to a step of the
    // format's depth before encoding, so the conversion to integers loses nothing.
    EXPECT_EQ(decoded->data, source.data);

    // The stream carries STREAMINFO only, with equal minimum and maximum block sizes.
    const Bytes bytes = read_file(path);
    auto blocks = parse_flac_blocks(bytes);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->blocks.size(), 1u);
    auto info = read_stream_info(blocks->blocks[0].data);
    // 20000 frames split into blocks of 8192, 8192 and 3616. The format leaves the short final
    // block out of the minimum, so both sizes read 8192. The total counts samples per channel, not
    // samples across channels.
    EXPECT_EQ(info->min_block_size, 8192u);
    EXPECT_EQ(info->max_block_size, 8192u);
    EXPECT_EQ(info->total_samples, 20000u);
  }
}

TEST(FlacCodec, FullScaleSaturatesAtEachDepth) {
  ScratchFolder folder("flac-fullscale");
  const struct {
    SampleFormat format;
    const char* raw_bits;
    int64_t expected_max;
  } cases[] = {
      {SampleFormat::Int16, "16", 32767},
      {SampleFormat::Float32, "32", 2147483647},
  };
  for (const auto& c : cases) {
    // Both ends of full scale, a value beyond it and a NaN. At 16 bits 1.0 would scale to 32768,
    // one more than the type holds, so it must become 32767, while -1.0 maps to -32768 exactly.
    AudioBuffer buffer{{{1.0f, -1.0f, 2.0f, std::nanf("")}}, 44100, 1, c.format};
    const auto path = folder / "full.flac";
    ASSERT_TRUE(flac().encode_file(&buffer, path));
    const auto raw = folder / "full.raw";
    // The outside tool writes plain signed integers, so the checks see the values stored in the
    // stream without passing through our decoder's conversion to float.
    ASSERT_EQ(run("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " + quoted(raw) + " " +
                  quoted(path)),
              0);
    const Bytes bytes = read_file(raw);
    // Four mono samples were encoded, so the file size gives the sample width: 8 bytes mean 2 per
    // sample, 16 bytes mean 4.
    const std::size_t width = bytes.size() / 4;
    ASSERT_TRUE(width == 2 || width == 4);
    auto sample = [&](int i) {
      int64_t v = 0;
      std::memcpy(&v, bytes.data() + i * width, width);
      // The copy fills just the low bytes of a zeroed 64-bit value, which relies on a
      // little-endian host. Shifting up and back down extends the sign: with a width of 2 the
      // shift is 48, and 0x8000 becomes -32768.
      const int shift = 64 - 8 * static_cast<int>(width);
      return (v << shift) >> shift;
    };
    EXPECT_EQ(sample(0), c.expected_max);
    EXPECT_EQ(sample(1), -c.expected_max - 1);
    EXPECT_EQ(sample(2), c.expected_max) << "over full scale clamps";
    EXPECT_EQ(sample(3), 0) << "NaN becomes silence";
  }
}

TEST(FlacCodec, TwentyBitFilesKeepTheirLowBits) {
  ScratchFolder folder("flac-20bit");
  std::vector<int32_t> values;
  // The multiplier is odd, so the values do not repeat within 2^20 steps and their lowest bits
  // vary. They cover the signed 20-bit range from -524288: i = 1 gives 7919 - 524288 = -516369.
  for (int i = 0; i < 4000; ++i) values.push_back(((i * 7919) % (1 << 20)) - (1 << 19));
  const auto wav = folder / "in.wav";
  write_file(wav, testing::wav_20_bit(values, 48000));
  const auto path = folder / "deep.flac";
  ASSERT_EQ(run("flac -s -f -o " + quoted(path) + " " + quoted(wav)), 0);
  // Guards the premise of the test. If the tool had stored the samples at another depth, the
  // comparisons below would say nothing about 20-bit streams.
  ASSERT_NE(testing::output_of("metaflac --show-bps " + quoted(path)).find("20"), std::string::npos);
  auto decoded = flac().decode_file(path);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->sample_format, SampleFormat::Int24);
  ASSERT_EQ(decoded->data[0].size(), values.size());
  // The divisor is 2^19, full scale for 20 bits, although the buffer is labelled Int24. Scaling by
  // the label's 2^23 instead would make the signal 16 times too quiet.
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(decoded->data[0][i], static_cast<float>(values[i]) / (1 << 19)) << i;

  // Written back at 24 bits, every 20-bit sample survives exactly.
  auto rewritten = flac().encode(&*decoded);
  ASSERT_TRUE(rewritten);
  auto again = flac().decode(*rewritten);
  ASSERT_TRUE(again);
  // One 20-bit step equals 16 steps at 24 bits, so each sample falls on the finer grid and the
  // second decode can be compared exactly.
  EXPECT_EQ(again->data, decoded->data);
}

TEST(FlacCodec, DamagedStreamsFailInsteadOfComingBackShort) {
  const AudioBuffer source = grid_signal(2, 30000, SampleFormat::Int16);
  auto encoded = flac().encode(&source);
  ASSERT_TRUE(encoded);
  // Cutting at two thirds leaves the headers and the earlier frames intact, so a decoder that
  // returned what it had read so far would look successful. The expected failure rules that out.
  Bytes truncated(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(encoded->size() * 2 / 3));
  Bytes corrupted = *encoded;
  // XOR with a non-zero value changes each of the 64 bytes, so the damage cannot leave the stream
  // as it was. It sits in the middle, far from the metadata, and has to be noticed while frames
  // are decoded.
  for (std::size_t i = corrupted.size() / 2; i < corrupted.size() / 2 + 64; ++i) corrupted[i] ^= 0x5A;
  for (const Bytes& bad : {truncated, corrupted, Bytes{'f', 'L', 'a', 'C', 1, 2, 3}, Bytes{}}) {
    auto decoded = flac().decode(bad);
    ASSERT_FALSE(decoded) << "a damaged stream of " << bad.size() << " bytes decoded";
    EXPECT_THAT(decoded.error().message, ::testing::StartsWith("FLAC decoding error: "));
  }
}

TEST(FlacCodec, EncodeRefusesMissingAndEmptyBuffers) {
  EXPECT_EQ(flac().encode(nullptr).error().message, "Cannot encode None AudioBuffer");
  // One channel without samples, and below it a buffer without channels. Both count as empty and
  // share a message, while a null pointer has its own.
  AudioBuffer empty{{{}}, 44100, 1, SampleFormat::Int16};
  EXPECT_EQ(flac().encode(&empty).error().message, "Cannot encode empty audio buffer");
  AudioBuffer none{{}, 44100, 0, SampleFormat::Int16};
  EXPECT_EQ(flac().encode(&none).error().message, "Cannot encode empty audio buffer");
}

TEST(FlacCodec, InfoReadsHeadersAndDescription) {
  ScratchFolder folder("flac-info");
  const Bytes info = stream_info_body(44100, 2, 24, 441000);
  // The eight characters of the "COMMENT=" prefix are cut off again where the case is built, which
  // leaves a value of 1100 characters. That is too long to serve as a description, so the read
  // falls through to DESCRIPTION.
  const std::string long_comment = "COMMENT=" + std::string(1100, 'x');
  // 441000 samples at 44100 Hz make the ten seconds, and a total of 0 gives a zero duration
  // instead of an error. Description keys match in any case, values are trimmed, and a blank one
  // gives way to the next candidate.
  const struct {
    std::vector<FlacBlockData> blocks;
    std::string duration;
    std::string description;
  } cases[] = {
      {{{kFlacStreamInfo, info}}, "00:10.000", ""},
      {{{kFlacStreamInfo, stream_info_body(44100, 2, 24, 0)}}, "00:00.000", ""},
      {{{kFlacStreamInfo, info}, comments({{"CoMmEnT", "  hello "}})}, "00:10.000", "hello"},
      {{{kFlacStreamInfo, info}, comments({{"DESCRIPTION", "   "}, {"comment", "later"}})},
       "00:10.000",
       "later"},
      {{{kFlacStreamInfo, info}, comments({{"COMMENT", long_comment.substr(8)}, {"DESCRIPTION", "kept"}})},
       "00:10.000",
       "kept"},
  };
  for (const auto& c : cases) {
    const auto path = folder / "info.flac";
    // These files hold metadata blocks and no audio frames, so info() has to get its answers from
    // the headers without decoding.
    write_file(path, with_blocks(c.blocks));
    auto got = flac().info(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->duration, c.duration);
    EXPECT_EQ(got->description, c.description);
    EXPECT_EQ(got->sample_rate, 44100u);
    EXPECT_EQ(got->channels, 2);
    EXPECT_EQ(got->bits_per_sample, 24);
  }

  // A STREAMINFO that is one byte short, a chain without one, and a sample rate of 0, which could
  // not yield a duration. The fourth input declares 34 bytes and holds one, and the fifth is too
  // short for the marker.
  const struct {
    Bytes bytes;
    std::string error;
  } errors[] = {
      {with_blocks({{kFlacStreamInfo, Bytes(33, 0)}}), "Invalid STREAMINFO block size"},
      {with_blocks({comments({})}), "Invalid FLAC STREAMINFO data"},
      {with_blocks({{kFlacStreamInfo, stream_info_body(0, 2, 16, 0)}}), "Invalid FLAC STREAMINFO data"},
      {Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 1}, "failed to fill whole buffer"},
      {Bytes{'f', 'L', 'a'}, "File too small to be a valid FLAC"},
  };
  for (const auto& e : errors) {
    const auto path = folder / "bad.flac";
    write_file(path, e.bytes);
    auto got = flac().info(path);
    ASSERT_FALSE(got) << e.error;
    EXPECT_EQ(got.error().message, e.error);
  }
}

TEST(FlacCodec, ReadsVorbisFieldsApplicationsAndPictures) {
  const Bytes picture = write_flac_picture({3, "image/png", "front", {1, 2, 3}});
  // Covers how each block type reaches the map: comment keys are matched regardless of case and
  // renamed, the first of two MOOD values wins, children of the iXML USER element get a USER_
  // prefix, and a SMED block is noted as present without its body being interpreted.
  const Bytes file = with_blocks(
      {{kFlacStreamInfo, stream_info_body(48000, 1, 16, 10)},
       comments({{"date", "1999"}, {"TrackNumber", "7"}, {"MOOD", "calm"}, {"MOOD", "second value"}}),
       application("iXML", "<BWFXML>\n<USER>\n<CATID>DOORWood</CATID>\n</USER>\n"),
       application("SMED", "opaque"),
       {kFlacPicture, picture}});
  auto map = flac().read_metadata(file);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->entries.at("TAG_Year"), "1999");
  EXPECT_EQ(map->entries.at("TAG_Track"), "7");
  EXPECT_EQ(map->entries.at("TAG_MOOD"), "calm");
  EXPECT_EQ(map->entries.at("USER_CATID"), "DOORWood");
  EXPECT_EQ(map->entries.at("Soundminer"), "present");
  ASSERT_EQ(map->pictures.size(), 1u);
  EXPECT_EQ(map->pictures[0], (Picture{"image/png", "front", {1, 2, 3}}));

  // Reading tags from something that is not FLAC succeeds with an empty map, unlike decode and
  // write_metadata, which report an error for input they cannot parse.
  auto not_flac = flac().read_metadata(Bytes{'R', 'I', 'F', 'F', 0, 0});
  ASSERT_TRUE(not_flac);
  EXPECT_TRUE(not_flac->entries.empty());
}

struct WrittenFile {
  Bytes bytes;
  std::vector<std::pair<int, bool>> layout;  // block types and last flags
};

// Reads a file back for layout checks. The flag is derived from position: the parser stops at the
// flagged block and fails if there is none, so the final parsed block is the flagged one. A failed
// parse is recorded and leaves the layout empty.
WrittenFile written(const std::filesystem::path& path) {
  WrittenFile out{read_file(path), {}};
  auto parsed = parse_flac_blocks(out.bytes);
  EXPECT_TRUE(parsed);
  if (parsed)
    for (std::size_t i = 0; i < parsed->blocks.size(); ++i)
      out.layout.emplace_back(parsed->blocks[i].type, i + 1 == parsed->blocks.size());
  return out;
}

// A stream encoded from `source`, split into its STREAMINFO body and its frames.
struct EncodedStream {
  Bytes info;
  Bytes audio;
};
EncodedStream encoded_stream(const AudioBuffer& source) {
  auto encoded = flac().encode(&source);
  EXPECT_TRUE(encoded);
  // EXPECT_TRUE records a failure but does not stop the function, so this return keeps the failed
  // result from being dereferenced.
  if (!encoded) return {};
  auto stream = parse_flac_blocks(*encoded);
  EXPECT_TRUE(stream);
  if (!stream) return {};
  // Both parts are copied because the parsed blocks view the encoded bytes, which are destroyed on
  // return. It relies on STREAMINFO being the first block.
  return {{stream->blocks[0].data.begin(), stream->blocks[0].data.end()},
          {encoded->begin() + static_cast<std::ptrdiff_t>(stream->audio_offset), encoded->end()}};
}

TEST(FlacCodec, WriteMetadataReplacesTagsInPlaceOrByRewrite) {
  ScratchFolder folder("flac-write");
  const AudioBuffer source = grid_signal(2, 30000, SampleFormat::Int16);
  const auto [info, audio] = encoded_stream(source);
  const Bytes old_picture = write_flac_picture({3, "image/png", "front", {9, 9}});

  MetadataMap map;
  // The prefix decides the destination: TAG_ entries become Vorbis comments with the prefix
  // removed, so TAG_USER_Notes is stored as USER_Notes, while USER_CATID goes into the iXML block.
  map.entries = {{"TAG_Year", "1999"}, {"TAG_Mood", "calm"}, {"TAG_USER_Notes", "n"}, {"USER_CATID", "DOOR"}};
  map.pictures = {{"image/png", "front", {9, 9}}, {"image/jpeg", "new", {0xFF, 0xD8, 0xFF}}};

  // The same tags are written twice. With 8192 bytes of padding they fit in the old area and the
  // file size stays the same. Without padding the old blocks take 163 bytes, the new ones over
  // 227, and the file has to be rewritten.
  const struct {
    const char* name;
    std::size_t padding;
    bool keeps_size;
  } cases[] = {{"padded", 8192, true}, {"tight", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlacBlockData> blocks{{kFlacStreamInfo, info},     comments({{"TITLE", "old"}}),
                                      application("SMED", "x"),    application("iXML", "old"),
                                      {kFlacPicture, old_picture}, {kFlacCueSheet, Bytes(20, 5)}};
    if (c.padding) blocks.push_back({kFlacPadding, Bytes(c.padding, 0)});
    const auto path = folder / (std::string(c.name) + ".flac");
    write_file(path, with_blocks(blocks, audio));
    const auto before = std::filesystem::file_size(path);

    ASSERT_TRUE(flac().write_metadata(path, map));
    const WrittenFile after = written(path);
    EXPECT_EQ(after.bytes.size() == before, c.keeps_size);
    // Blocks that carry no tags, STREAMINFO and the cue sheet, stay in front in their old order.
    // The fresh comments, pictures and iXML follow, then padding with the last flag. The old
    // title, SMED and iXML blocks are gone, because the map replaces the tags instead of adding to
    // them.
    EXPECT_THAT(after.layout, ElementsAre(Pair(kFlacStreamInfo, false), Pair(kFlacCueSheet, false),
                                          Pair(kFlacVorbisComment, false), Pair(kFlacPicture, false),
                                          Pair(kFlacPicture, false), Pair(kFlacApplication, false),
                                          Pair(kFlacPadding, true)));
    auto parsed = parse_flac_blocks(after.bytes);
    if (!c.keeps_size) {
      EXPECT_EQ(parsed->blocks.back().data.size(), kFlacRewritePadding);
    }
    // Indexes 2, 3 and 5 used from here on depend on the block order asserted above.
    auto fields = read_vorbis_comments(parsed->blocks[2].data);
    EXPECT_EQ(fields->vendor, "Quillon");
    EXPECT_THAT(fields->fields,
                ElementsAre(Pair("DATE", "1999"), Pair("MOOD", "calm"), Pair("USER_Notes", "n")));
    EXPECT_EQ(Bytes(parsed->blocks[3].data.begin(), parsed->blocks[3].data.end()), old_picture)
        << "a picture the file already had keeps its block";
    EXPECT_EQ(std::string(parsed->blocks[5].data.begin(), parsed->blocks[5].data.begin() + 4), "iXML");

    EXPECT_EQ(run("flac -t -s " + quoted(path)), 0);
    auto decoded = flac().decode_file(path);
    ASSERT_TRUE(decoded);
    // Equal samples show that the frames survived both layouts, whether they stayed where they
    // were or were copied behind a larger metadata area.
    EXPECT_EQ(decoded->data, source.data);
    auto reread = flac().read_metadata_file(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->entries.at("TAG_Year"), "1999");
    EXPECT_EQ(reread->entries.at("USER_CATID"), "DOOR");
    EXPECT_EQ(reread->entries.count("Soundminer"), 0u);
    EXPECT_EQ(reread->pictures, map.pictures);
  }
}

// A tag read holds no block past the metadata bounds, and a write of the map it gave keeps every
// picture the map could not hold; a comment block it could not read refuses the write.
TEST(FlacCodec, TagReadStaysWithinTheBoundsAndWritesKeepWhatItSteppedOver) {
  ScratchFolder folder("flac-bounds");
  const AudioBuffer source = grid_signal(1, 5000, SampleFormat::Int16);
  const auto [info, audio] = encoded_stream(source);
  // A picture block of `size` bytes whose data is all `fill`.
  auto picture_block = [](std::size_t size, uint8_t fill) {
    // An empty picture measures the fixed cost of the block's own fields, and the data is then
    // sized to make the whole body exactly `size` bytes. The size must not be below that cost, or
    // the unsigned subtraction would wrap.
    Bytes block = write_flac_picture({3, "image/png", "p", {}});
    return write_flac_picture({3, "image/png", "p", Bytes(size - block.size(), fill)});
  };

  // One picture past the item bound, then sixteen at it: the comment block and fifteen of them
  // fill the file's bound, so the last one is stepped over too.
  std::vector<FlacBlockData> blocks{{kFlacStreamInfo, info},
                                    comments({{"TITLE", "Rain"}}),
                                    {kFlacPicture, picture_block(kMetadataItemLimit + 1, 0)}};
  // The fill value numbers the pictures, so a check on the first data byte can tell which of them
  // were read.
  for (uint8_t i = 1; i <= 16; ++i) blocks.push_back({kFlacPicture, picture_block(kMetadataItemLimit, i)});
  const auto path = folder / "pictures.flac";
  write_file(path, with_blocks(blocks, audio));
  auto pictures_of = [](const Bytes& file) {
    // A multiset compares the picture bodies without regard to order, yet still notices one that
    // is lost or written twice.
    std::multiset<Bytes> bodies;
    auto parsed = parse_flac_blocks(file);
    EXPECT_TRUE(parsed);
    if (!parsed) return bodies;
    for (const FlacBlock& block : parsed->blocks)
      if (block.type == kFlacPicture) bodies.emplace(block.data.begin(), block.data.end());
    return bodies;
  };
  const auto before = pictures_of(read_file(path));

  auto map = flac().read_metadata_file(path);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->entries.at("TAG_Title"), "Rain");
  ASSERT_EQ(map->pictures.size(), 15u);
  // Fills 1 to 15 in file order show that the oversized picture, filled with 0, was skipped
  // without ending the read, and that the sixteenth was left out.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(map->pictures[i].data.front(), i + 1);
  map->entries["TAG_Title"] = "Snow";
  ASSERT_TRUE(flac().write_metadata(path, *map));
  // The map held 15 of the 17 pictures. The write must recognise the other two as never read and
  // keep them, rather than treat their absence from the map as a deletion.
  EXPECT_EQ(pictures_of(read_file(path)), before);
  auto reread = flac().read_metadata_file(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->entries.at("TAG_Title"), "Snow");
  EXPECT_EQ(reread->pictures, map->pictures);
  EXPECT_EQ(flac().decode_file(path)->data, source.data);

  // The note alone is as long as the item bound, so its key and length fields push the comment
  // block over it.
  const std::string long_note(kMetadataItemLimit, 'n');
  const auto talkative = folder / "talkative.flac";
  write_file(
      talkative,
      with_blocks({{kFlacStreamInfo, info}, comments({{"TITLE", "Rain"}, {"NOTE", long_note}})}, audio));
  const Bytes unchanged = read_file(talkative);
  auto unread = flac().read_metadata_file(talkative);
  ASSERT_TRUE(unread);
  // The read succeeds but has no title to offer. Writing this map back would erase the comments
  // that were stepped over, which is why the write is refused and the file must stay byte for byte
  // the same.
  EXPECT_EQ(unread->entries.count("TAG_Title"), 0u);
  auto refused = flac().write_metadata(talkative, *unread);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message,
              ::testing::StartsWith("Failed to write FLAC metadata: a tag block of "));
  EXPECT_EQ(read_file(talkative), unchanged);
}

TEST(FlacCodec, WriteMetadataKeepsLeadingId3AndRefusesUnreadableFiles) {
  ScratchFolder folder("flac-write-id3");
  const AudioBuffer source = grid_signal(1, 5000, SampleFormat::Int16);
  auto encoded = flac().encode(&source);
  ASSERT_TRUE(encoded);
  // A ten-byte ID3 header that declares four bytes of content, so 14 bytes precede the FLAC
  // marker. The write has to carry them over, and decode has to skip them.
  Bytes file{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 4, 'T', 'A', 'G', '!'};
  const std::size_t id3_size = file.size();
  file.insert(file.end(), encoded->begin(), encoded->end());
  const auto path = folder / "id3.flac";
  write_file(path, file);
  MetadataMap map;
  map.entries = {{"TAG_Title", "Door"}};
  ASSERT_TRUE(flac().write_metadata(path, map));
  const Bytes after = read_file(path);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(id3_size)),
            Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(id3_size)));
  auto decoded = flac().decode(after);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->data, source.data);

  const auto broken = folder / "broken.flac";
  // The header promises a 34-byte STREAMINFO, but the file ends there. The write must fail while
  // parsing, before it changes anything, as the comparison of the bytes confirms.
  write_file(broken, Bytes{'f', 'L', 'a', 'C', 0x00, 0, 0, 34});
  const Bytes broken_before = read_file(broken);
  auto refused = flac().write_metadata(broken, map);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to write FLAC metadata: Truncated FLAC metadata");
  EXPECT_EQ(read_file(broken), broken_before);

  auto missing = flac().write_metadata(folder / "absent.flac", map);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("No write permission for file '"));
}

TEST(FlacCodec, SplicedRewriteKeepsSourceTagsAndValidates) {
  ScratchFolder folder("flac-splice");
  const AudioBuffer original = grid_signal(2, 12000, SampleFormat::Int24);
  auto first = flac().encode(&original);
  ASSERT_TRUE(first);
  const auto path = folder / "source.flac";
  write_file(path, *first);
  MetadataMap map;
  map.entries = {{"TAG_Title", "Rain"}};
  ASSERT_TRUE(flac().write_metadata(path, map));
  const Bytes source = read_file(path);

  AudioBuffer trimmed = original;
  // Halves the audio from 12000 to 6000 frames, so the source's STREAMINFO no longer describes it.
  // The splice has to take that block from the new encoding, or the outside check would find the
  // wrong length and checksum.
  for (auto& channel : trimmed.data) channel.resize(6000);
  auto encoded = flac().encode(&trimmed);
  ASSERT_TRUE(encoded);
  auto spliced = splice_flac_metadata(source, *encoded);
  ASSERT_TRUE(spliced);
  write_file(path, *spliced);
  EXPECT_EQ(run("flac -t -s " + quoted(path)), 0);
  auto decoded = flac().decode(*spliced);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, trimmed.data);
  // The title exists just in the source file, as the trimmed audio was encoded without tags.
  // Finding it here proves that the comment block came through the splice.
  EXPECT_EQ(flac().read_metadata(*spliced)->entries.at("TAG_Title"), "Rain");
}

}  // namespace
}  // namespace velmara::codecs

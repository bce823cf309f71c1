// The WavPack codec end to end: round trips at each depth that `wvunpack -vv` accepts, 20-bit
// files at their true level, short or damaged streams failing, hybrid files read with their
// correction file and never rewritten, and tags with a stored header wvunpack restores from.
#include "audio/codecs/wavpack_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio/codecs/flac_wavpack_fixtures.h"
#include "audio/codecs/wavpack_wrapper.h"

namespace velmara::codecs {
namespace {

using testing::grid_signal;
using testing::output_of;
using testing::quoted;
using testing::read_file;
using testing::run;
using testing::ScratchFolder;
using testing::write_file;
using Bytes = std::vector<uint8_t>;

const Codec& wavpack() {
  return wavpack_codec();
}

// The three inputs fail at successive checks: three bytes cannot hold the four-byte signature, six
// bytes pass the length check but carry the wrong one, and the last has the right signature with
// too little behind it to open.
TEST(WavpackCodec, SignatureErrors) {
  EXPECT_EQ(wavpack().decode(Bytes{'w', 'v', 'p'}).error().message,
            "File too small to be a valid WavPack file");
  EXPECT_EQ(wavpack().decode(Bytes{'R', 'I', 'F', 'F', 0, 0}).error().message,
            "Invalid WavPack file: Missing 'wvpk' signature");
  // Only the prefix of this message is compared, because the rest depends on why the stream could
  // not be opened.
  auto garbage = wavpack().decode(Bytes{'w', 'v', 'p', 'k', 1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message, ::testing::StartsWith("Failed to open WavPack file: "));
}

// Each row writes the same path again, has the separate wvunpack tool check the file, then decodes
// it twice, once from the path and once from the bytes in memory. The outside tool matters because
// an encoder and decoder that shared one mistake would still agree with each other.
TEST(WavpackCodec, RoundTripsEachDepthAndPassesWvunpack) {
  ScratchFolder folder("wv-roundtrip");
  const struct {
    SampleFormat format;
    uint16_t channels;
    // This text is searched for inside the summary from wvunpack -s. The 19-channel row stops at
    // the opening bracket, so the speaker description that follows is left unchecked.
    const char* speakers;  // wvunpack's description of the channel mask we set
  } cases[] = {
      {SampleFormat::Int8, 1, "1 (mono)"},          {SampleFormat::Int16, 2, "2 (stereo)"},
      {SampleFormat::Int24, 6, "6 (5.1 surround)"}, {SampleFormat::Int32, 2, "2 (stereo)"},
      {SampleFormat::Float32, 2, "2 (stereo)"},     {SampleFormat::Int16, 19, "19 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(bits_of(c.format)) + " bits, " + std::to_string(c.channels) + " channels");
    // The samples are later compared for exact equality, so each one must be a value that c.format
    // can hold without rounding. Swapping in an arbitrary signal would make the integer rows fail
    // through rounding alone.
    const AudioBuffer source = grid_signal(c.channels, 10000, c.format);
    const auto path = folder / "tone.wv";
    ASSERT_TRUE(wavpack().encode_file(&source, path));
    EXPECT_EQ(run("wvunpack -q -vv " + quoted(path)), 0) << "wvunpack -vv rejects what we wrote";
    EXPECT_THAT(output_of("wvunpack -s " + quoted(path)), ::testing::HasSubstr(c.speakers));

    auto decoded = wavpack().decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->sample_format, c.format);
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->data, source.data);
    // Decoding from memory takes a different entry point than decode_file and must give the same
    // samples.
    auto from_image = wavpack().decode(read_file(path));
    ASSERT_TRUE(from_image);
    EXPECT_EQ(from_image->data, source.data);
  }
}

TEST(WavpackCodec, TwentyBitFilesPlayAtTheirTrueLevel) {
  ScratchFolder folder("wv-20bit");
  std::vector<int32_t> values;
  // The step covers the signed 20-bit range without overflowing an int: 4999 * 7919 is about 39.6
  // million. The remainder runs from 0 to 1048575, so the values lie between -524288 and 524287; i
  // = 0 gives -524288 and i = 1 gives -516369. As 7919 is odd, no value repeats within the 5000.
  for (int i = 0; i < 5000; ++i) values.push_back(((i * 7919) % (1 << 20)) - (1 << 19));
  const auto wav = folder / "in.wav";
  write_file(wav, testing::wav_20_bit(values, 48000));
  const auto path = folder / "deep.wv";
  // The file comes from the wavpack tool and not from our encoder, so the decoder meets a stream
  // marked 20-bit.
  ASSERT_EQ(run("wavpack -q -y " + quoted(wav) + " -o " + quoted(path)), 0);
  // Guards the premise of the test: if the tool had stored another depth, the checks below would
  // say nothing about 20-bit files.
  ASSERT_THAT(output_of("wvunpack -s " + quoted(path)), ::testing::HasSubstr("20-bit"));

  auto decoded = wavpack().decode_file(path);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // A 20-bit file is reported in the next wider format, Int24, while its samples are scaled by the
  // true depth.
  EXPECT_EQ(decoded->sample_format, SampleFormat::Int24);
  ASSERT_EQ(decoded->data[0].size(), values.size());
  // Full scale is 2^19, so -524288 must read as -1.0 and 262144 as 0.5. Dividing by the 24-bit
  // full scale of 2^23 instead would make everything 16 times too quiet. Exact comparison works
  // because a 20-bit integer fits a float's 24-bit significand.
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(decoded->data[0][i], static_cast<float>(values[i]) / (1 << 19)) << i;

  // The rewrite is encoded as Int24. A 20-bit value is a 24-bit value whose four lowest bits are
  // zero, so nothing is lost on the way through.
  auto rewritten = wavpack().encode(&*decoded);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(wavpack().decode(*rewritten)->data, decoded->data) << "a rewrite keeps every low bit";
}

// Both streams keep an intact first half, so they open normally and the failure has to come from
// decoding. That is why the expected prefix differs from the one for a file that cannot be opened.
TEST(WavpackCodec, ShortOrDamagedStreamsFail) {
  const AudioBuffer source = grid_signal(2, 50000, SampleFormat::Int16);
  auto encoded = wavpack().encode(&source);
  ASSERT_TRUE(encoded);
  Bytes truncated(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(encoded->size() / 2));
  Bytes corrupted = *encoded;
  // XOR with a nonzero value changes each of the 200 bytes for certain, whereas writing a constant
  // could leave some as they were. The stream must be at least 400 bytes long, or the loop would
  // run past its end; 50000 frames are there to provide that.
  for (std::size_t i = corrupted.size() / 2; i < corrupted.size() / 2 + 200; ++i) corrupted[i] ^= 0x33;
  for (const Bytes& bad : {truncated, corrupted}) {
    auto decoded = wavpack().decode(bad);
    ASSERT_FALSE(decoded) << "a damaged stream of " << bad.size() << " bytes decoded as success";
    EXPECT_THAT(decoded.error().message, ::testing::StartsWith("WavPack decoding error: "));
  }
}

// The same hybrid file is read first with its .wvc correction file beside it and then without. A
// write is refused in both situations, and the first refusal is also checked to leave the bytes
// alone.
TEST(WavpackCodec, HybridFilesReadLosslesslyAndAreNeverRewritten) {
  ScratchFolder folder("wv-hybrid");
  const AudioBuffer source = grid_signal(2, 20000, SampleFormat::Int16);
  const auto plain = folder / "plain.wv";
  ASSERT_TRUE(wavpack().encode_file(&source, plain));
  const auto wav = folder / "source.wav";
  // The WAV for the wavpack tool is unpacked from our own encoding, so it holds the samples of
  // source and the decoded hybrid file can be compared with them directly.
  ASSERT_EQ(run("wvunpack -q -y " + quoted(plain) + " -o " + quoted(wav)), 0);
  const auto hybrid = folder / "hybrid.wv";
  // The option -b3 selects hybrid mode at about three bits per sample, and -c puts what was lost
  // into a .wvc file with the same stem.
  ASSERT_EQ(run("wavpack -q -y -b3 -c " + quoted(wav) + " -o " + quoted(hybrid)), 0);
  ASSERT_TRUE(std::filesystem::exists(folder / "hybrid.wvc"));

  auto decoded = wavpack().decode_file(hybrid);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->data, source.data) << "the correction file restores every sample";

  // The bytes are taken before the refused write so that a partial change, such as a tag appended
  // before the refusal, would be noticed.
  const Bytes before = read_file(hybrid);
  MetadataMap map;
  map.entries = {{"TAG_Title", "Door"}};
  auto refused = wavpack().write_metadata(hybrid, map);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("hybrid"));
  EXPECT_EQ(read_file(hybrid), before);

  // Without the correction file the decode still succeeds but gives other samples. This also shows
  // that the equality above came from the .wvc file and that the main file alone really is lossy.
  std::filesystem::remove(folder / "hybrid.wvc");
  auto lossy = wavpack().decode_file(hybrid);
  ASSERT_TRUE(lossy) << "the lossy part alone still decodes";
  EXPECT_NE(lossy->data, source.data);
  // The refusal does not hinge on the correction file being there, as it has just been removed.
  EXPECT_FALSE(wavpack().write_metadata(hybrid, map));
}

TEST(WavpackCodec, EncodeRefusesBadBuffersAndValues) {
  EXPECT_EQ(encode_wavpack(nullptr, nullptr).error().message, "Cannot encode None AudioBuffer");
  // The buffer has one channel, matching its declared count, but that channel has no samples. The
  // message is therefore about emptiness and not about a channel mismatch.
  AudioBuffer empty{{{}}, 44100, 1, SampleFormat::Int16};
  EXPECT_EQ(encode_wavpack(&empty, nullptr).error().message, "Empty audio buffer provided");
  // Two data channels are given against a declared count of one.
  AudioBuffer mismatch{{{0.1f}, {0.2f}}, 44100, 1, SampleFormat::Int16};
  EXPECT_EQ(encode_wavpack(&mismatch, nullptr).error().message,
            "Mismatch between channel count and data channels");
  AudioBuffer one{{{0.1f}}, 44100, 1, SampleFormat::Int16};
  MetadataMap map;
  // The explicit length of 3 keeps the zero byte and the b after it. Built from the bare literal,
  // the string would end at the zero and become an ordinary "a", which would not test the refusal.
  map.entries = {{"TAG_Title", std::string("a\0b", 3)}};
  EXPECT_EQ(encode_wavpack(&one, &map).error().message, "Invalid metadata value");
}

// Reads a restored file's top-level chunks: id and size, with the container's own size field.
struct Restored {
  // Read from bytes 4 to 7. In RIFF and FORM files it counts what follows the first eight bytes,
  // so it should equal the file size minus 8.
  uint32_t container_size = 0;
  std::vector<std::pair<std::string, uint32_t>> chunks;
};

// Walks the chunks from byte 12, behind the container id, its size and the form type. RIFF stores
// sizes with the low byte first and FORM with the high byte first, hence the flag. The input must
// hold at least eight bytes, since the container size is read unconditionally.
Restored restored_layout(const Bytes& bytes, bool big_endian) {
  auto size_at = [&](std::size_t at) {
    uint32_t v = 0;
    // Each byte is widened to 32 unsigned bits before the shift, so a top byte of 0x80 or more
    // does not overflow an int. The bytes 0, 0, 1, 2 give 258 in big-endian order, while 1, 2, 0,
    // 0 give 513 in little-endian order.
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[at + i]} << (big_endian ? 24 - 8 * i : 8 * i);
    return v;
  };
  Restored out;
  out.container_size = size_at(4);
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = size_at(at + 4);
    out.chunks.emplace_back(std::string(bytes.begin() + at, bytes.begin() + at + 4), size);
    // The size field leaves out the eight header bytes and the pad byte that keeps chunks on even
    // offsets. A chunk of size 5 therefore advances the walk by 14.
    at += 8 + size + size % 2;
  }
  return out;
}

std::vector<std::string> ids(const Restored& r) {
  std::vector<std::string> out;
  for (const auto& chunk : r.chunks) out.push_back(chunk.first);
  return out;
}

// One tagged file is examined from two sides: first through our own reader, then as the WAV that
// wvunpack rebuilds from the stored header. The second half reads raw bytes, so it does not depend
// on our metadata reader being right.
TEST(WavpackCodec, TagsAndStoredHeaderRoundTripAndRestore) {
  ScratchFolder folder("wv-tags");
  const AudioBuffer source = grid_signal(2, 8001, SampleFormat::Int24);  // odd-sized audio: a pad byte
  MetadataMap map;
  // The keys mix prefixes on purpose, because the restored WAV is expected to hold a bext, an iXML
  // and a LIST chunk together.
  map.entries = {{"TAG_Year", "1999"},
                 {"TAG_Track", "3"},
                 {"TAG_Mood", "calm"},
                 {"USER_CATID", "DOORWood"},
                 {"BEXT_BWF_DESCRIPTION", "Door slam"},
                 {"BEXT_BWF_ORIGINATOR", "Quillon"},
                 {"INFO_INAM", "Rain"}};
  // The image data are only the opening signatures of a JPEG and a PNG plus a few bytes. Two
  // pictures of different type show that type, description, data and order all survive.
  map.pictures = {{"image/jpeg", "Front cover", {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4}},
                  {"image/png", "Band photo", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 5}}};
  auto encoded = encode_wavpack(&source, &map);
  ASSERT_TRUE(encoded) << encoded.error().message;
  const auto path = folder / "tagged.wv";
  write_file(path, *encoded);
  EXPECT_EQ(run("wvunpack -q -vv " + quoted(path)), 0);

  auto read = wavpack().read_metadata_file(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entries.at("TAG_Year"), "1999");
  EXPECT_EQ(read->entries.at("TAG_Track"), "3");
  EXPECT_EQ(read->entries.at("TAG_Mood"), "calm");
  EXPECT_EQ(read->entries.at("USER_CATID"), "DOORWood");
  EXPECT_EQ(read->entries.at("BEXT_BWF_DESCRIPTION"), "Door slam");
  EXPECT_EQ(read->entries.at("INFO_INAM"), "Rain");
  EXPECT_EQ(read->pictures, map.pictures);
  EXPECT_EQ(read->format_tag, 65535);
  EXPECT_EQ(wavpack().info(path)->description, "Door slam");
  // The stored tags and pictures must not disturb the audio.
  EXPECT_EQ(wavpack().decode_file(path)->data, source.data);

  // wvunpack restores a WAV whose RIFF size, fmt, metadata chunks and data size all agree.
  const auto wav = folder / "restored.wav";
  ASSERT_EQ(run("wvunpack -q -y " + quoted(path) + " -o " + quoted(wav)), 0);
  const Bytes restored = read_file(wav);
  const Restored layout = restored_layout(restored, false);
  EXPECT_EQ(layout.container_size, restored.size() - 8);
  // ElementsAre compares the order too: the format comes first, the metadata chunks precede the
  // audio, and data closes the file.
  EXPECT_THAT(ids(layout), ::testing::ElementsAre("fmt ", "bext", "iXML", "LIST", "data"));
  // 8001 frames of two channels at three bytes each make 48006 bytes.
  EXPECT_EQ(layout.chunks.back().second, 8001u * 2 * 3);
  const auto bext = std::search(restored.begin(), restored.end(), std::begin("bext"), std::end("bext") - 1);
  ASSERT_NE(bext, restored.end());
  // The first eight bytes after the match are the chunk's id and size. The description starts
  // behind them and is 256 bytes wide, which puts the originator at 8 + 256 whatever the length of
  // the text.
  EXPECT_EQ(std::string(bext + 8, bext + 8 + 9), "Door slam");
  EXPECT_EQ(std::string(bext + 8 + 256, bext + 8 + 256 + 7), "Quillon")
      << "originator from BEXT_BWF_ORIGINATOR";
  EXPECT_EQ(run("sox --i " + quoted(wav)), 0);
}

// Metadata decides which container the stored header describes: the AIFF key leads to an AIFF file
// with COMM and SSND, the other two to a WAV. Each restored file is checked for its chunk layout
// and then played through sox to compare the samples.
TEST(WavpackCodec, StoredHeaderFollowsTheMetadata) {
  ScratchFolder folder("wv-wrapper");
  const AudioBuffer source = grid_signal(1, 3000, SampleFormat::Int16);
  const struct {
    const char* name;
    std::map<std::string, std::string> entries;
    // The extension has to suit the container, as sox chooses its reader by it. The first two rows
    // share out.wav, which the -y option lets wvunpack overwrite.
    const char* restored_name;
    bool big_endian;
    std::vector<std::string> chunks;
  } cases[] = {
      {"user keys", {{"USER_CATID", "DOOR"}}, "out.wav", false, {"fmt ", "iXML", "data"}},
      {"flac keys", {{"TAG_VORBIS_X", "1"}}, "out.wav", false, {"fmt ", "iXML", "data"}},
      {"aiff keys", {{"TAG_AIFFNote", "n"}}, "out.aif", true, {"COMM", "iXML", "SSND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataMap map;
    map.entries = c.entries;
    auto encoded = encode_wavpack(&source, &map);
    ASSERT_TRUE(encoded) << encoded.error().message;
    const auto path = folder / "x.wv";
    write_file(path, *encoded);
    const auto out = folder / c.restored_name;
    ASSERT_EQ(run("wvunpack -q -y " + quoted(path) + " -o " + quoted(out)), 0);
    const Bytes restored = read_file(out);
    const Restored layout = restored_layout(restored, c.big_endian);
    EXPECT_EQ(layout.container_size, restored.size() - 8);
    EXPECT_EQ(ids(layout), c.chunks);
    // sox reads the restored file back to the very samples we packed.
    const auto raw = folder / "out.raw";
    // Both containers are turned into headerless signed 16-bit samples with the low byte first, so
    // one loop can check WAV and AIFF although AIFF stores its samples the other way round.
    ASSERT_EQ(run("sox " + quoted(out) + " -t raw -e signed -b 16 -L " + quoted(raw)), 0);
    const Bytes pcm = read_file(raw);
    ASSERT_EQ(pcm.size(), 3000u * 2);
    for (std::size_t i = 0; i < 3000; i += 97) {
      // The high byte is shifted above the low one and the cast restores the sign: bytes 0x00,
      // 0x80 become -32768 and so -1.0. A step of 97 looks at 31 samples spread over the file.
      const auto v = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
      ASSERT_EQ(v / 32768.0f, source.data[0][i]) << i;
    }
  }

  // A map that is present but has no entries must not produce an empty APEv2 tag.
  MetadataMap empty;
  auto plain = encode_wavpack(&source, &empty);
  ASSERT_TRUE(plain);
  write_file(folder / "plain.wv", *plain);
  EXPECT_THAT(output_of("wvunpack -ss " + quoted(folder / "plain.wv")),
              ::testing::Not(::testing::HasSubstr("APEv2")));
}

// Writing replaces the whole set of tags and does not merge: the old title gives way and the mood,
// absent from the second map, disappears. Audio, sample format and stream validity are checked
// afterwards because the same file is changed in place.
TEST(WavpackCodec, WriteMetadataReplacesTagsAndKeepsAudio) {
  ScratchFolder folder("wv-write");
  const AudioBuffer source = grid_signal(2, 6000, SampleFormat::Float32);
  const auto path = folder / "w.wv";
  MetadataMap first;
  first.entries = {{"TAG_Title", "Old"}, {"TAG_Mood", "calm"}};
  write_file(path, *encode_wavpack(&source, &first));
  MetadataMap second;
  second.entries = {{"TAG_Title", "New"}};
  ASSERT_TRUE(wavpack().write_metadata(path, second));
  auto read = wavpack().read_metadata_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.at("TAG_Title"), "New");
  EXPECT_EQ(read->entries.count("TAG_Mood"), 0u) << "tags come only from the map";
  auto decoded = wavpack().decode_file(path);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sample_format, SampleFormat::Float32);
  EXPECT_EQ(decoded->data, source.data);
  EXPECT_EQ(run("wvunpack -q -vv " + quoted(path)), 0);
}

TEST(WavpackWrapper, WalksStoredHeadersWithinTheirBytes) {
  // The container's own size is left at zero, yet the LIST chunk must still be found, so the walk
  // has to go by the bytes it was given and not by this field.
  Bytes riff{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // The length of 6 keeps two zero bytes at the end of the first value, and the second value has
  // an odd length. Finding ICMT as the second item below shows that the first was stepped over
  // correctly.
  const Bytes list = build_list_info({{"INAM", std::string("Rain\0\0", 6)}, {"ICMT", "odd"}});
  // Only the lowest size byte is filled in, so the list must stay under 256 bytes.
  riff.insert(riff.end(), {'L', 'I', 'S', 'T', static_cast<uint8_t>(list.size()), 0, 0, 0});
  riff.insert(riff.end(), list.begin(), list.end());
  riff.insert(riff.end(), {'d', 'a', 't', 'a', 0xFF, 0xFF, 0, 0, 1, 2});  // runs past the end
  const auto chunks = wrapper_chunks(riff);
  // The data chunk claims 65535 bytes while two follow, so it is left out and LIST remains the
  // only chunk.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].id, "LIST");
  const auto items = list_info_items(chunks[0].data);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "ICMT");

  // A closing tag that stands before the opening one is passed over; the result runs from the
  // opening tag to the closing tag after it, both included. When the only closing tag comes first,
  // as in the next check, there is no document.
  EXPECT_EQ(embedded_bwfxml("x</BWFXML><BWFXML>a</BWFXML>y"),
            std::optional<std::string_view>("<BWFXML>a</BWFXML>"));
  EXPECT_EQ(embedded_bwfxml("</BWFXML> then <BWFXML> unclosed"), std::nullopt);
  // The form type in bytes 8 to 11 matters as well as the leading id: a FORM container of type
  // AIFC counts as Other.
  EXPECT_EQ(wrapper_kind(Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'C'}), WrapperKind::Other);
}

}  // namespace
}  // namespace velmara::codecs

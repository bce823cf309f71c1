/*
 * Builds small audio files with extreme headers, partly byte by byte and partly with the flac,
 * ffmpeg and wavpack command-line tools, which must be on the path. Plain recordings come from
 * seeded noise, so each run starts from the same samples. The metadata bombs take such a recording
 * and move its audio behind a huge block: the headers and the audio are written at their offsets,
 * and write_sparse leaves the rest a hole. Intermediate files go into the same folder and are
 * removed once the last step that reads them is done.
 */
#include "support/extreme_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/audio_files.h"

namespace velmara::test_support {
namespace {

namespace fs = std::filesystem;

// Noise of `count` samples, each channel its own sequence, so no two channels are alike.
std::vector<int16_t> noise(std::size_t count, uint32_t seed) {
  std::vector<int16_t> samples(count);
  uint32_t state = seed;
  for (auto& sample : samples) {
    // The state wraps modulo 2^32, and its upper 16 bits, 0 to 65,535, become -32,768 to 32,767.
    // Halving then keeps the samples within -16,384 to 16,383, so the noise never reaches full
    // scale.
    state = state * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768);
    sample = static_cast<int16_t>(sample / 2);
  }
  return samples;
}

// Any status but zero throws, so a tool that is absent or fails stops the build of the files at
// that step.
void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A `declared` of 0 or more is the size the data chunk states in place of the real one;
// truncated_wav passes twice its data's size.
Bytes wav(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data, int64_t declared = -1) {
  return riff_image({{"fmt ", wav_fmt(1, channels, rate, bits)}, {"data", data, declared}});
}

void put_le32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_be32(Bytes& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Each piece at its offset, the bytes between them a hole, the file `size` bytes long.
void write_sparse(const fs::path& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                  uint64_t size) {
  // The open below has no O_CREAT, so the file must exist by then.
  write_file(path, {});
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  for (const auto& [offset, bytes] : pieces)
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write " + path.string());
  // Comes last because the final piece may end short of `size`: the iXML file's only piece is its
  // head, and this adds the 1.5 GB behind it, which read as zeros.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot size " + path.string());
  ::close(fd);
}

// fmt, a bext chunk of `bext_size` bytes whose fixed fields are written, then the data.
void write_bext_bomb(const fs::path& path, const Bytes& samples, uint32_t bext_size) {
  Bytes head;
  put_text(head, "RIFF");
  // 12 bytes of RIFF header, 8 + 16 of fmt chunk and 8 of bext header come before the body: a
  // bext_size of 1,900,000,000 puts the data chunk at 1,900,000,044. The size must be even, as no
  // pad byte is written.
  const uint64_t data_at = 12 + 8 + 16 + 8 + uint64_t{bext_size};
  const uint64_t size = data_at + 8 + samples.size();
  // The RIFF size leaves out its own first 8 bytes. The sum is made in 64 bits and has to fit into
  // 32 here.
  put_le32(head, static_cast<uint32_t>(size - 8));
  put_text(head, "WAVEfmt ");
  const Bytes fmt = wav_fmt(1, 2, 48000, 16);
  put_le32(head, static_cast<uint32_t>(fmt.size()));
  head.insert(head.end(), fmt.begin(), fmt.end());
  put_text(head, "bext");
  put_le32(head, bext_size);
  const Bytes fields = bext_body("Bomb", "Velmara", "", "2024-01-02", "03:04:05");
  head.insert(head.end(), fields.begin(), fields.end());
  Bytes data;
  put_text(data, "data");
  put_le32(data, static_cast<uint32_t>(samples.size()));
  data.insert(data.end(), samples.begin(), samples.end());
  write_sparse(path, {{0, head}, {data_at, data}}, size);
}

// A FLAC's stream info, then `count` PICTURE blocks of 16 MiB - 1 whose fields are written,
// then the rest of `flac`.
void write_picture_bomb(const fs::path& path, const Bytes& flac, int count) {
  constexpr uint32_t kLength = 0xFFFFFF;
  std::vector<std::pair<uint64_t, Bytes>> pieces;
  // The first 42 bytes are the "fLaC" mark (4), a block header (4) and the stream info (34).
  Bytes head(flac.begin(), flac.begin() + 42);
  const bool info_was_last = (head[4] & 0x80) != 0;
  // The top bit marks the last metadata block. Stream info no longer is that, so the bit moves to
  // the final picture, but only if it was set; otherwise a later block of `flac` still carries it.
  head[4] &= 0x7F;
  pieces.emplace_back(0, head);
  uint64_t offset = head.size();
  for (int i = 0; i < count; ++i) {
    Bytes block;
    const bool last = info_was_last && i == count - 1;
    block.push_back(static_cast<uint8_t>((last ? 0x80 : 0) | 6));
    // Three bytes of 0xFF are the 24-bit length, the largest a FLAC block can state.
    block.push_back(0xFF);
    block.push_back(0xFF);
    block.push_back(0xFF);
    put_be32(block, 3);
    put_be32(block, 9);
    put_text(block, "image/png");
    put_be32(block, 0);
    for (int field = 0; field < 4; ++field) put_be32(block, 1);
    // The fields before the picture's data take 4 + 4 + 9 + 4 + 16 + 4 = 41 bytes, so the data is
    // 16,777,174 bytes long and the block is exactly full.
    put_be32(block, kLength - 41);
    pieces.emplace_back(offset, block);
    offset += 4 + kLength;
  }
  pieces.emplace_back(offset, Bytes(flac.begin() + 42, flac.end()));
  write_sparse(path, pieces, offset + flac.size() - 42);
}

// An ID3v2.3 tag of one APIC frame of `picture_size` bytes in front of `mp3` (which has no tag).
void write_apic_bomb(const fs::path& path, const Bytes& mp3, uint32_t picture_size) {
  Bytes frame;
  put_text(frame, "APIC");
  Bytes fields = {0};
  put_text(fields, "image/jpeg");
  fields.push_back(0);
  fields.push_back(3);
  fields.push_back(0);
  // An ID3v2.3 frame size is a plain 32-bit number without the 10-byte frame header. The fields
  // are 14 bytes, so a picture of 250,000,000 states 250,000,014.
  put_be32(frame, static_cast<uint32_t>(fields.size()) + picture_size);
  frame.push_back(0);
  frame.push_back(0);
  frame.insert(frame.end(), fields.begin(), fields.end());
  const uint64_t tag_size = 10 + fields.size() + picture_size;
  Bytes head;
  put_text(head, "ID3");
  head.push_back(3);
  head.push_back(0);
  head.push_back(0);
  // The tag size goes out as four groups of 7 bits, so it must stay below 2^28 = 268,435,456. A
  // size of 250,000,024 becomes the bytes 119, 26, 101, 24.
  for (int shift = 21; shift >= 0; shift -= 7)
    head.push_back(static_cast<uint8_t>((tag_size >> shift) & 0x7F));
  head.insert(head.end(), frame.begin(), frame.end());
  write_sparse(path, {{0, head}, {10 + tag_size, mp3}}, 10 + tag_size + mp3.size());
}

// `count` one-byte text items and the footer of an APEv2 tag, appended to `path`.
void append_ape_items(const fs::path& path, int count) {
  Bytes items;
  // An item is its value's size, its flags, a key ended by a zero, and the value: 4 + 4 + 10 + 1 +
  // 1 = 20 bytes. Six digits keep the keys equally long up to 999,999.
  for (int i = 0; i < count; ++i) {
    put_le32(items, 1);
    put_le32(items, 0);
    put_text(items, fmt::format("Item{:06}", i));
    items.push_back(0);
    items.push_back('v');
  }
  Bytes tag = read_file(path);
  tag.insert(tag.end(), items.begin(), items.end());
  put_text(tag, "APETAGEX");
  put_le32(tag, 2000);
  // The stated size covers the items and the 32-byte footer: 100,000 items give 2,000,032.
  put_le32(tag, static_cast<uint32_t>(items.size() + 32));
  put_le32(tag, static_cast<uint32_t>(count));
  put_le32(tag, 0);
  tag.resize(tag.size() + 8, 0);
  write_file(path, tag);
}

}  // namespace

void write_zero_tail_wav(const fs::path& path, uint16_t channels, uint32_t data_size, uint64_t file_size) {
  Bytes head = riff_image({{"fmt ", wav_fmt(1, channels, 48000, 16)}, {"data", {}, data_size}});
  for (int i = 0; i < 4; ++i) head[4 + i] = 0xFF;  // the RIFF size wrapped too
  write_file(path, head);
  if (::truncate(path.c_str(), static_cast<off_t>(file_size)) != 0)
    throw std::runtime_error("cannot extend " + path.string());
}

ExtremeFiles make_extreme_files(const fs::path& folder) {
  ExtremeFiles files;
  // 65,536 samples at 1 Hz last over 18 hours in only 128 KiB of data.
  const Bytes mono = pcm16(noise(65536, 1));

  files.wav_1hz = folder / "one_hertz.wav";
  write_file(files.wav_1hz, wav(1, 1, 16, mono));
  files.aiff_1hz = folder / "one_hertz.aif";
  write_file(files.aiff_1hz, form_image({{"COMM", aiff_comm(1, 65536, 16, 1)},
                                         {"SSND", aiff_ssnd(pcm16(noise(65536, 1), true))}}));
  files.flac_1hz = folder / "one_hertz.flac";
  const fs::path raw = folder / "one_hertz.raw";
  write_file(raw, mono);
  // Raw input has no header, so the sample format and the rate have to be given as options.
  run(
      fmt::format("flac -s --lax --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
                  "--sample-rate=1 -o {} {}",
                  quoted(files.flac_1hz), quoted(raw)));
  fs::remove(raw);

  files.wav_10mhz = folder / "ten_megahertz.wav";
  write_file(files.wav_10mhz, wav(2, 10'000'000, 16, pcm16(noise(200'000, 2))));

  files.wav_65535_channels = folder / "many_channels.wav";
  // One byte per sample makes a frame 65,535 bytes, the most the 16-bit block size in a WAV header
  // can hold.
  Bytes many(65535 * 4);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 31);
  write_file(files.wav_65535_channels, wav(65535, 8000, 8, many));

  const Bytes second = pcm16(noise(2 * 48000, 3));
  files.zero_tail_wav = folder / "zero_tail.wav";
  write_file(files.zero_tail_wav, wav(2, 48000, 16, second));
  // The zeros are added behind the finished file, whose headers keep counting the one second of
  // noise.
  const uint64_t written = fs::file_size(files.zero_tail_wav);
  if (::truncate(files.zero_tail_wav.c_str(), static_cast<off_t>(written + (64u << 20))) != 0)
    throw std::runtime_error("cannot extend " + files.zero_tail_wav.string());

  files.truncated_wav = folder / "truncated.wav";
  write_file(files.truncated_wav, wav(2, 48000, 16, second, static_cast<int64_t>(2 * second.size())));

  files.cut_flac = folder / "cut.flac";
  const fs::path whole = folder / "whole.wav";
  write_file(whole, wav(2, 48000, 16, pcm16(noise(2 * 4 * 48000, 4))));
  const fs::path uncut = folder / "uncut.flac";
  run(fmt::format("flac -s -o {} {}", quoted(uncut), quoted(whole)));
  Bytes flac = read_file(uncut);
  // Only the end is lost: the stream info at the front still describes all four seconds.
  flac.resize(flac.size() * 6 / 10);
  write_file(files.cut_flac, flac);
  fs::remove(whole);

  files.bext_bomb_wav = folder / "bext_bomb.wav";
  write_bext_bomb(files.bext_bomb_wav, second, 1'900'000'000);

  files.ixml_bomb_wav = folder / "ixml_bomb.wav";
  Bytes ixml = wav(2, 48000, 16, second);
  put_text(ixml, "iXML");
  put_le32(ixml, 1'500'000'000);
  // Taken before the XML text is added, because that text is already part of the chunk's
  // 1,500,000,000 bytes.
  const uint64_t ixml_size = ixml.size() + 1'500'000'000;
  put_text(ixml, "<BWFXML><USER>");
  write_sparse(files.ixml_bomb_wav, {{0, ixml}}, ixml_size);

  const fs::path plain = folder / "plain.wav";
  write_file(plain, wav(2, 48000, 16, second));
  const fs::path one_second = folder / "one_second.flac";
  run(fmt::format("flac -s -o {} {}", quoted(one_second), quoted(plain)));
  files.picture_bomb_flac = folder / "picture_bomb.flac";
  write_picture_bomb(files.picture_bomb_flac, read_file(one_second), 100);
  fs::remove(one_second);

  std::vector<int16_t> like(2 * 48000, 0);
  const std::vector<int16_t> sound = noise(24000, 11);
  // Frames 12,000 to 35,999 of 48,000 get the noise, the same value left and right; the quarter on
  // either side stays zero.
  for (std::size_t f = 0; f < sound.size(); ++f) like[2 * (12000 + f)] = like[2 * (12000 + f) + 1] = sound[f];
  const fs::path like_wav = folder / "like_channels.wav";
  write_file(like_wav, wav(2, 48000, 16, pcm16(like)));
  const fs::path like_flac = folder / "like_channels.flac";
  run(fmt::format("flac -s -o {} {}", quoted(like_flac), quoted(like_wav)));
  files.picture_bomb_like_channels_flac = folder / "picture_bomb_like_channels.flac";
  write_picture_bomb(files.picture_bomb_like_channels_flac, read_file(like_flac), 100);
  fs::remove(like_wav);
  fs::remove(like_flac);

  const fs::path untagged = folder / "untagged.mp3";
  // Version 0 keeps ffmpeg from writing an ID3v2 tag, since write_apic_bomb puts its own in front.
  run(fmt::format("ffmpeg -nostdin -v error -y -i {} -c:a libmp3lame -b:a 128k -id3v2_version 0 {}",
                  quoted(plain), quoted(untagged)));
  files.apic_bomb_mp3 = folder / "apic_bomb.mp3";
  write_apic_bomb(files.apic_bomb_mp3, read_file(untagged), 250'000'000);
  fs::remove(untagged);

  files.ape_crowd_wv = folder / "ape_crowd.wv";
  run(fmt::format("wavpack -q -y {} -o {}", quoted(plain), quoted(files.ape_crowd_wv)));
  append_ape_items(files.ape_crowd_wv, 100'000);
  // The flac, ffmpeg and wavpack steps above all read this file, so it can go only now.
  fs::remove(plain);
  fs::remove(uncut);
  return files;
}

}  // namespace velmara::test_support

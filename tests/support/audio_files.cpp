/*
 * Makes audio fixtures in two ways: WAV and AIFF images assembled in memory, and files produced by
 * sox, flac and ffmpeg through the shell. The in-memory builders append fields with put16 and
 * put32, and their results become chunk bodies that one shared container function wraps for both
 * formats. write_file and read_file carry whole files between memory and disk, which is also how
 * streams are joined and finished files are damaged.
 */
#include "support/audio_files.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmara::test_support {
namespace {

// Picks the bytes by shifting, so the result does not depend on the host's byte order: 0x11223344
// is written as 11 22 33 44 when big, else as 44 33 22 11.
void put32(Bytes& out, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (big ? 8 * (3 - i) : 8 * i)));
}
void put16(Bytes& out, uint16_t v, bool big) {
  out.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
  out.push_back(static_cast<uint8_t>(big ? v : v >> 8));
}

Bytes container(std::string_view form_id, const std::vector<TestChunk>& chunks, std::string_view form_type,
                bool big) {
  Bytes out(form_id.begin(), form_id.end());
  // Holds the place of the container size, which is known only after the last chunk.
  put32(out, 0, big);
  out.insert(out.end(), form_type.begin(), form_type.end());
  for (const auto& chunk : chunks) {
    out.insert(out.end(), chunk.id.begin(), chunk.id.end());
    // A declared size of 0 or more replaces the real one in the header only; the body is still
    // written whole.
    put32(out, chunk.declared_size >= 0 ? static_cast<uint32_t>(chunk.declared_size) : chunk.body.size(),
          big);
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
    // The pad byte is not counted in the chunk's size. A chunk with a declared size gets none, so
    // exactly its given bytes follow the header.
    if (chunk.body.size() % 2 == 1 && chunk.declared_size < 0) out.push_back(0);
  }
  Bytes size;
  // The size leaves out the form id and the size field itself. With one empty chunk the image is
  // 12 + 8 = 20 bytes long and declares 12.
  put32(size, static_cast<uint32_t>(out.size() - 8), big);
  std::copy(size.begin(), size.end(), out.begin() + 4);
  return out;
}

}  // namespace

Bytes riff_image(const std::vector<TestChunk>& chunks, std::string_view form_type) {
  return container("RIFF", chunks, form_type, false);
}

Bytes form_image(const std::vector<TestChunk>& chunks, std::string_view form_type) {
  return container("FORM", chunks, form_type, true);
}

Bytes wav_fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes out;
  put16(out, tag, false);
  put16(out, channels, false);
  put32(out, rate, false);
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
  // The product is formed in 32 bits before the division, so it has to stay below 2^32.
  put32(out, rate * channels * bits / 8, false);
  put16(out, static_cast<uint16_t>(channels * bits / 8), false);
  put16(out, bits, false);
  return out;
}

Bytes wav_fmt_extensible(uint16_t sub_format, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes out = wav_fmt(0xFFFE, channels, rate, bits);
  // Counts the bytes after this field: 2 for the valid bits, 4 for the speaker mask and 16 for the
  // sub-format GUID. With the 16 basic bytes and this field that makes 40.
  put16(out, 22, false);
  put16(out, bits, false);
  // Speaker mask: 3 is front left and right, 4 is front centre, which every channel count other
  // than 2 gets.
  put32(out, channels == 2 ? 3 : 4, false);
  put16(out, sub_format, false);
  // The sub-format code is the start of a 16-byte GUID; these 14 bytes complete it.
  const uint8_t guid_rest[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.insert(out.end(), std::begin(guid_rest), std::end(guid_rest));
  return out;
}

Bytes pcm16(const std::vector<int16_t>& interleaved, bool big_endian) {
  Bytes out;
  for (int16_t s : interleaved) put16(out, static_cast<uint16_t>(s), big_endian);
  return out;
}

Bytes aiff_comm(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate) {
  Bytes out;
  put16(out, channels, true);
  put32(out, frames, true);
  put16(out, bits, true);
  // 80-bit extended: rate = mantissa * 2^(exponent - 16383 - 63), integer bit set.
  int exponent = 0;
  std::frexp(static_cast<double>(rate), &exponent);  // rate = f * 2^exponent, f in [0.5, 1)
  // Shifts the rate's top bit to bit 63. For 48000 the exponent is 16, so the shift is 48 and the
  // stored exponent 16383 + 15 = 16398. Rate 0 is handled apart because its shift would be 64,
  // which is undefined for a 64-bit value.
  uint64_t mantissa = rate == 0 ? 0 : static_cast<uint64_t>(rate) << (64 - exponent);
  put16(out, rate == 0 ? 0 : static_cast<uint16_t>(16383 + exponent - 1), true);
  put32(out, static_cast<uint32_t>(mantissa >> 32), true);
  put32(out, static_cast<uint32_t>(mantissa), true);
  return out;
}

Bytes aiff_ssnd(const Bytes& samples) {
  // The offset and block size fields, both zero, so the samples start right behind them.
  Bytes out(8, 0);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

Bytes bext_body(std::string_view description, std::string_view originator, std::string_view reference,
                std::string_view date, std::string_view time, uint64_t time_reference,
                std::string_view coding_history) {
  // The fixed part of the chunk; text shorter than its field stays padded with zeros.
  Bytes out(602, 0);
  auto place = [&](size_t offset, std::string_view value) {
    // Nothing is clipped: the values must fit 256, 32, 32, 10 and 8 bytes in the order placed
    // below, or they run into the next field.
    std::copy(value.begin(), value.end(), out.begin() + offset);
  };
  place(0, description);
  place(256, originator);
  place(288, reference);
  place(320, date);
  place(330, time);
  for (int i = 0; i < 8; ++i) out[338 + i] = static_cast<uint8_t>(time_reference >> (8 * i));
  // The coding history has no fixed length and so comes after the fixed part.
  out.insert(out.end(), coding_history.begin(), coding_history.end());
  return out;
}

Bytes text(std::string_view value) {
  return Bytes(value.begin(), value.end());
}

Bytes stereo_wav(uint32_t frames, const std::vector<TestChunk>& before_data,
                 const std::vector<TestChunk>& after_data) {
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < frames; ++i) {
    // Left rises by 7 and right falls by 5 per frame, so frame 3 is (21, -15). The cast wraps:
    // left reaches 32767 at frame 4681 and continues at -32762.
    samples.push_back(static_cast<int16_t>(i * 7));
    samples.push_back(static_cast<int16_t>(-static_cast<int32_t>(i * 5)));
  }
  std::vector<TestChunk> chunks{{"fmt ", wav_fmt(1, 2, 48000, 16)}};
  chunks.insert(chunks.end(), before_data.begin(), before_data.end());
  chunks.push_back({"data", pcm16(samples)});
  chunks.insert(chunks.end(), after_data.begin(), after_data.end());
  return riff_image(chunks);
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // Output already read is dropped when the command fails, so a caller cannot tell a failure from
  // a command that printed nothing.
  if (::pclose(pipe) != 0) return {};
  return output;
}

std::filesystem::path joined_mp2(const std::filesystem::path& folder, const std::string& name,
                                 const std::vector<std::pair<int, int>>& parts) {
  Bytes joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::filesystem::path part = folder / (name + std::to_string(i) + ".mp2");
    run_command(
        fmt::format("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate={}:duration=1 -ac {} -c:a "
                    "mp2 -b:a 192k '{}'",
                    parts[i].first, parts[i].second, part.string()));
    // MP2 is a plain run of frames without a file header, so appending the bytes gives one
    // playable stream.
    const Bytes bytes = read_file(part);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  const std::filesystem::path path = folder / (name + ".mp2");
  write_file(path, joined);
  return path;
}

const std::vector<Mp2ShapeChange>& mp2_shape_changes() {
  // Static, so the returned reference stays valid between calls. The last value of each entry
  // repeats the channel count of its first part.
  static const std::vector<Mp2ShapeChange> changes = {
      {"then_mono", {{44100, 2}, {44100, 1}}, 2},
      {"then_stereo", {{44100, 1}, {44100, 2}}, 1},
      {"then_faster", {{44100, 2}, {48000, 2}}, 2},
  };
  return changes;
}

std::size_t flac_audio_offset(const Bytes& flac) {
  if (flac.size() < 4 || std::string_view(reinterpret_cast<const char*>(flac.data()), 4) != "fLaC") return 0;
  // Each turn needs a whole 4-byte block header; running out of bytes before a block marked as
  // last gives 0.
  for (std::size_t at = 4; at + 4 <= flac.size();) {
    const bool last = (flac[at] & 0x80) != 0;
    // The length is 24 bits, big-endian, and leaves out the header. A single last block of 34
    // bytes moves the offset from 4 to 4 + 4 + 34 = 42.
    at += 4 + ((std::size_t{flac[at + 1]} << 16) | (std::size_t{flac[at + 2]} << 8) | flac[at + 3]);
    if (last) return at <= flac.size() ? at : 0;
  }
  return 0;
}

void damage_file(const std::filesystem::path& path, std::size_t offset, std::size_t count) {
  Bytes bytes = read_file(path);
  // XOR with a non-zero value changes every byte it touches, and a second call over the same range
  // restores the file.
  for (std::size_t i = offset; i < offset + count && i < bytes.size(); ++i) bytes[i] ^= 0xa5;
  write_file(path, bytes);
}

namespace {

// Runs the command line with {} standing for `folder`; throws when it fails.
void make_with(const std::filesystem::path& folder, const std::string& command) {
  // The command is no compile-time constant, so fmt needs runtime() and throws on a bad format.
  // Literal braces in a command have to be doubled.
  const std::string line = fmt::format(fmt::runtime(command), folder.string());
  if (std::system(line.c_str()) != 0) throw std::runtime_error("fixture command failed: " + line);
}

}  // namespace

DamagedFlacs damaged_flacs(const std::filesystem::path& folder) {
  // The FLAC is encoded once and copied, so the two files differ only in where they are damaged.
  make_with(folder, "sox -n -r 48000 -c 2 -b 16 '{0}/tone.wav' synth 4 sine 440 vol 0.5 && "
                    "flac -s -o '{0}/middle.flac' '{0}/tone.wav' && cp '{0}/middle.flac' '{0}/first.flac'");
  DamagedFlacs flacs{folder / "middle.flac", folder / "first.flac"};
  const std::size_t audio = flac_audio_offset(read_file(flacs.middle));
  // An offset of 0 would put the second damage into the metadata instead of the audio.
  if (audio == 0) throw std::runtime_error("no FLAC audio in " + flacs.middle.string());
  damage_file(flacs.middle, std::filesystem::file_size(flacs.middle) / 2, 64);
  // A FLAC frame header takes at most 16 bytes, so the damage falls behind it.
  damage_file(flacs.first, audio + 16, 64);
  return flacs;
}

ToneFiles tone_ogg_and_two_track_matroska(const std::filesystem::path& folder) {
  // Without the two -map options ffmpeg would pick a single audio stream; with them the padded
  // tone comes first and the other tone second.
  make_with(folder,
            "sox -n -r 48000 -c 2 -b 16 '{0}/tone.wav' synth 1 sine 440 vol 0.5 pad 1 1 && "
            "sox -n -r 22050 -c 1 -b 16 '{0}/other.wav' synth 5 sine 880 vol 0.9 && "
            "ffmpeg -loglevel error -y -i '{0}/tone.wav' -c:a libvorbis '{0}/tone.ogg' && "
            "ffmpeg -loglevel error -y -i '{0}/tone.wav' -i '{0}/other.wav' -map 0 -map 1 -c:a pcm_s16le "
            "'{0}/two.mkv'");
  return {folder / "tone.wav", folder / "tone.ogg", folder / "two.mkv"};
}

}  // namespace velmara::test_support

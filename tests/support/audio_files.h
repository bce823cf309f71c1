// Small writers of WAV and AIFF fixtures, built byte by byte independently of the codecs, so
// codec tests never check the codecs against themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara::test_support {

using Bytes = std::vector<uint8_t>;

struct TestChunk {
  std::string id;  // four characters
  Bytes body;
  // Declared size when it differs from the body's (truncated or lying chunks).
  int64_t declared_size = -1;
};

// "RIFF"/"FORM" container around the chunks, pad bytes after odd bodies; sizes little-endian for
// RIFF and big-endian for FORM. The container size counts every byte written.
Bytes riff_image(const std::vector<TestChunk>& chunks, std::string_view form_type = "WAVE");
Bytes form_image(const std::vector<TestChunk>& chunks, std::string_view form_type = "AIFF");

Bytes wav_fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
// WAVE_FORMAT_EXTENSIBLE body of 40 bytes with the given sub-format code.
Bytes wav_fmt_extensible(uint16_t sub_format, uint16_t channels, uint32_t rate, uint16_t bits);
Bytes pcm16(const std::vector<int16_t>& interleaved, bool big_endian = false);

Bytes aiff_comm(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate);
Bytes aiff_ssnd(const Bytes& samples);

Bytes bext_body(std::string_view description, std::string_view originator = {},
                std::string_view reference = {}, std::string_view date = {}, std::string_view time = {},
                uint64_t time_reference = 0, std::string_view coding_history = {});
Bytes text(std::string_view text);

// A WAV of `frames` frames of 16-bit stereo ramp samples with the extra chunks before the data.
Bytes stereo_wav(uint32_t frames, const std::vector<TestChunk>& before_data = {},
                 const std::vector<TestChunk>& after_data = {});

void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);

// Runs a command line (through /bin/sh) and gives its standard output; empty on failure.
std::string run_command(const std::string& command);

// One-second MPEG audio (MP2) streams of (sample rate, channels) joined end to end at
// `folder`/`name`.mp2, so the packets change shape part way.
std::filesystem::path joined_mp2(const std::filesystem::path& folder, const std::string& name,
                                 const std::vector<std::pair<int, int>>& parts);

// Joined MP2 files whose packets change shape after the first second (to mono, to stereo, to a
// faster rate); a reader keeps the first second's 44.1 kHz and its channels.
struct Mp2ShapeChange {
  const char* name;
  std::vector<std::pair<int, int>> parts;  // (rate, channels) of each second
  uint16_t channels;                       // of the first second
};
const std::vector<Mp2ShapeChange>& mp2_shape_changes();

// The offset of a FLAC file's first audio frame (behind "fLaC" and its metadata blocks); 0 when
// the bytes are no FLAC stream.
std::size_t flac_audio_offset(const Bytes& flac);
// Flips the bits of `count` bytes from `offset` on (bounded by the file's end).
void damage_file(const std::filesystem::path& path, std::size_t offset, std::size_t count);

// A 4 s 48 kHz stereo tone as FLAC twice in `folder`: middle.flac damaged half way through the
// file, first.flac damaged 16 bytes into its first audio frame. Throws when a tool fails.
struct DamagedFlacs {
  std::filesystem::path middle;
  std::filesystem::path first;
};
DamagedFlacs damaged_flacs(const std::filesystem::path& folder);

// In `folder`: tone.wav, 1 s of silence, 1 s of a tone and 1 s of silence at 48 kHz stereo;
// tone.ogg, the same as Vorbis; two.mkv, the same as its default track beside a second track of
// 5 s of a louder 22.05 kHz mono tone (other.wav). Throws when a tool fails.
struct ToneFiles {
  std::filesystem::path wav;
  std::filesystem::path ogg;
  std::filesystem::path mkv;
};
ToneFiles tone_ogg_and_two_track_matroska(const std::filesystem::path& folder);

}  // namespace velmara::test_support

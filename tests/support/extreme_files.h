// Audio files whose headers claim what no recording holds, made small: rates of 1 Hz and 10 MHz,
// 65,535 channels, a zero tail past the data, a FLAC cut short, a WAV whose data chunk states more
// than the file holds, and metadata of gigabytes held in holes (sparse files of a few hundred KB
// on disk). Shared by the tests of every road and by its benchmark.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velmara::test_support {

struct ExtremeFiles {
  std::filesystem::path wav_1hz;             // 65,536 frames of mono noise at 1 Hz
  std::filesystem::path aiff_1hz;            // the same as AIFF
  std::filesystem::path flac_1hz;            // the same as FLAC
  std::filesystem::path wav_10mhz;           // 0.01 s of stereo noise at 10 MHz
  std::filesystem::path wav_65535_channels;  // 4 frames of 8-bit samples in 65,535 channels
  std::filesystem::path zero_tail_wav;       // 1 s of stereo noise, then 64 MiB of zeros
  std::filesystem::path cut_flac;            // 4 s of stereo noise, the last 40 % of the file cut
  std::filesystem::path truncated_wav;       // its data chunk states 2 s, the file holds 1 s
  // 1 s of stereo noise behind metadata of gigabytes, its bytes a hole:
  std::filesystem::path bext_bomb_wav;      // a bext chunk of 1.9 GB, "Bomb" its description
  std::filesystem::path ixml_bomb_wav;      // an iXML chunk of 1.5 GB after the data
  std::filesystem::path picture_bomb_flac;  // 100 PICTURE blocks of 16 MiB
  // The same blocks over 1 s of two like channels whose first and last quarters are silent, a
  // file that mono conversion, trimming and downsampling all rewrite.
  std::filesystem::path picture_bomb_like_channels_flac;
  std::filesystem::path apic_bomb_mp3;      // an ID3v2.3 tag whose APIC frame holds 250 MB
  // 1 s of stereo noise whose APEv2 tag holds 100,000 one-byte items, "Item000000" on.
  std::filesystem::path ape_crowd_wv;
};

// Writes them into `folder`; throws when a tool fails.
ExtremeFiles make_extreme_files(const std::filesystem::path& folder);

// A 16-bit 48 kHz WAV of `channels` channels whose data chunk states `data_size` bytes (0xFFFFFFFF
// for a size that wrapped), extended with zeros to `file_size` bytes without writing them (a
// sparse file).
void write_zero_tail_wav(const std::filesystem::path& path, uint16_t channels, uint32_t data_size,
                         uint64_t file_size);

}  // namespace velmara::test_support

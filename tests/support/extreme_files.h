// Audio files whose headers claim what no recording holds, made small: rates of 1 Hz and 10 MHz,
// 65,535 channels, a zero tail past the data, a FLAC cut short and a WAV whose data chunk
// states more than the file holds. Shared by the tests of every road and by its benchmark.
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
};

// Writes them into `folder`; throws when a tool fails.
ExtremeFiles make_extreme_files(const std::filesystem::path& folder);

// A 16-bit 48 kHz WAV of `channels` channels whose data chunk states `data_size` bytes (0xFFFFFFFF
// for a size that wrapped), extended with zeros to `file_size` bytes without writing them (a
// sparse file).
void write_zero_tail_wav(const std::filesystem::path& path, uint16_t channels, uint32_t data_size,
                         uint64_t file_size);

}  // namespace velmara::test_support

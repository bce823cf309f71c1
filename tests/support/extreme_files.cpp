#include "support/extreme_files.h"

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
    state = state * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768);
    sample = static_cast<int16_t>(sample / 2);
  }
  return samples;
}

void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

Bytes wav(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data, int64_t declared = -1) {
  return riff_image({{"fmt ", wav_fmt(1, channels, rate, bits)}, {"data", data, declared}});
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
  const Bytes mono = pcm16(noise(65536, 1));

  files.wav_1hz = folder / "one_hertz.wav";
  write_file(files.wav_1hz, wav(1, 1, 16, mono));
  files.aiff_1hz = folder / "one_hertz.aif";
  write_file(files.aiff_1hz, form_image({{"COMM", aiff_comm(1, 65536, 16, 1)},
                                         {"SSND", aiff_ssnd(pcm16(noise(65536, 1), true))}}));
  files.flac_1hz = folder / "one_hertz.flac";
  const fs::path raw = folder / "one_hertz.raw";
  write_file(raw, mono);
  run(
      fmt::format("flac -s --lax --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
                  "--sample-rate=1 -o {} {}",
                  quoted(files.flac_1hz), quoted(raw)));
  fs::remove(raw);

  files.wav_10mhz = folder / "ten_megahertz.wav";
  write_file(files.wav_10mhz, wav(2, 10'000'000, 16, pcm16(noise(200'000, 2))));

  files.wav_65535_channels = folder / "many_channels.wav";
  Bytes many(65535 * 4);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 31);
  write_file(files.wav_65535_channels, wav(65535, 8000, 8, many));

  const Bytes second = pcm16(noise(2 * 48000, 3));
  files.zero_tail_wav = folder / "zero_tail.wav";
  write_file(files.zero_tail_wav, wav(2, 48000, 16, second));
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
  flac.resize(flac.size() * 6 / 10);
  write_file(files.cut_flac, flac);
  fs::remove(whole);
  fs::remove(uncut);
  return files;
}

}  // namespace velmara::test_support

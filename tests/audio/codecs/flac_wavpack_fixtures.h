// Fixtures shared by the FLAC and WavPack tests: a scratch folder, test signals whose samples sit
// exactly on the depth's integer grid, file helpers, a FLAC block-chain writer and the outside
// command-line validators (flac, wvunpack, sox, ffprobe), run through the shell with quoted paths.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/flac_blocks.h"
#include "support/audio_files.h"

namespace velmara::codecs::testing {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& file) const { return path_ / file; }

 private:
  std::filesystem::path path_;
};

// Channels of a deterministic signal (tones and noise, 0.8 of full scale) on the grid of `bits`.
inline AudioBuffer grid_signal(uint16_t channels, std::size_t frames, SampleFormat format,
                               uint32_t rate = 48000) {
  const int bits = format == SampleFormat::Float32 ? 24 : bits_of(format);
  const double scale = std::ldexp(1.0, bits - 1);
  AudioBuffer buffer;
  buffer.sample_rate = rate;
  buffer.channels = channels;
  buffer.sample_format = format;
  uint32_t noise = 12345;
  for (uint16_t c = 0; c < channels; ++c) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double tone = 0.6 * std::sin(2 * M_PI * (220.0 * (c + 1)) * i / rate);
      const double hiss = 0.2 * ((noise >> 8) / 16777216.0 - 0.5);
      samples[i] = static_cast<float>(std::round((tone + hiss) * scale) / scale);
    }
    buffer.data.push_back(std::move(samples));
  }
  return buffer;
}

using test_support::read_file;
using test_support::write_file;

inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// A mono WAVE_FORMAT_EXTENSIBLE file of 20 valid bits in 24-bit containers (left-justified).
inline std::vector<uint8_t> wav_20_bit(const std::vector<int32_t>& values, uint32_t rate) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  const uint32_t data = static_cast<uint32_t>(values.size() * 3);
  text("RIFF"), put(4 + 8 + 40 + 8 + data + data % 2, 4), text("WAVE");
  text("fmt "), put(40, 4), put(0xFFFE, 2), put(1, 2), put(rate, 4), put(rate * 3, 4), put(3, 2), put(24, 2);
  put(22, 2), put(20, 2), put(0x4, 4), put(1, 2), put(0, 2);
  for (uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) out.push_back(b);
  text("data"), put(data, 4);
  for (int32_t v : values) put(static_cast<uint32_t>(v) << 4, 3);
  if (data % 2) out.push_back(0);
  return out;
}

// "fLaC", the blocks (the last one marked) and the audio frames.
inline std::vector<uint8_t> with_blocks(const std::vector<FlacBlockData>& blocks,
                                        const std::vector<uint8_t>& audio = {}) {
  std::vector<uint8_t> out{'f', 'L', 'a', 'C'};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out.push_back(static_cast<uint8_t>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
    const auto n = blocks[i].data.size();
    out.insert(out.end(),
               {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), blocks[i].data.begin(), blocks[i].data.end());
  }
  out.insert(out.end(), audio.begin(), audio.end());
  return out;
}

// Exit status of a shell command line, its output discarded.
inline int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command line.
inline std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    ::pclose(pipe);
  }
  return text;
}

}  // namespace velmara::codecs::testing

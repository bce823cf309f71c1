// Whole-channel conversions between stored integer/float samples and 32-bit floats, shared by
// the WAV and AIFF codecs; a conversion runs on the calling thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmara::codecs {

struct StoredSamples {
  std::span<const uint8_t> bytes;  // interleaved frames
  uint16_t channels = 0;
  uint16_t bits = 16;
  bool big_endian = false;
  bool unsigned_8bit = false;
  bool is_float = false;  // 32-bit IEEE
};

// Converts every whole frame; a trailing partial frame is ignored.
std::vector<std::vector<float>> samples_to_float(const StoredSamples& stored);

// Replaces `out` with every whole frame, interleaved as stored.
void samples_to_interleaved_float(const StoredSamples& stored, std::vector<float>& out);

// Appends the frames of `data` (one vector per channel, `channels` of them used) in the layout.
void float_to_samples(const std::vector<std::vector<float>>& data, uint16_t channels, uint16_t bits,
                      bool big_endian, bool unsigned_8bit, bool is_float, std::vector<uint8_t>& out);

}  // namespace velmara::codecs

/*
 * Converts between stored PCM bytes and floats. samples_to_float fills one vector per channel
 * through convert_one and convert_channel, while samples_to_interleaved_float keeps the stored
 * order and runs straight through the bytes with convert_run. Both choose a template by sample
 * width and byte order and use the same scaling, so a change to one path must be made in the
 * other. float_to_samples goes the opposite way, rounding through quantise and appending to its
 * output.
 */
#include "audio/codecs/sample_convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace velmara::codecs {
namespace {

// Puts the bytes together, moves them to the top of 32 bits and shifts back so that the sign bit
// fills the upper part. For 24-bit FF FF FF, 0x00FFFFFF becomes 0xFFFFFF00 and then -1.
template <int Bytes, bool BigEndian>
inline int32_t load_int(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 0; i < Bytes; ++i)
    value |= uint32_t{p[BigEndian ? i : Bytes - 1 - i]} << (8 * (Bytes - 1 - i));
  constexpr int shift = 32 - 8 * Bytes;
  return static_cast<int32_t>(value << shift) >> shift;
}

template <int Bytes, bool BigEndian>
void convert_channel(const StoredSamples& s, size_t frames, size_t channel, float* out) {
  const size_t stride = static_cast<size_t>(s.channels) * Bytes;
  const uint8_t* p = s.bytes.data() + channel * Bytes;
  // Dividing by half the integer range maps 16-bit -32768 to exactly -1.0 and 32767 to just below
  // 1.0.
  constexpr float scale = 1.0f / static_cast<float>(1u << (8 * Bytes - 1));
  if (s.channels == 2) {  // the common case, with a stride the compiler can see
    for (size_t i = 0; i < frames; ++i)
      out[i] = static_cast<float>(load_int<Bytes, BigEndian>(p + i * 2 * Bytes)) * scale;
    return;
  }
  for (size_t i = 0; i < frames; ++i, p += stride)
    out[i] = static_cast<float>(load_int<Bytes, BigEndian>(p)) * scale;
}

// `count` consecutive stored integers to floats.
template <int Bytes, bool BigEndian>
void convert_run(const uint8_t* p, size_t count, float* out) {
  constexpr float scale = 1.0f / static_cast<float>(1u << (8 * Bytes - 1));
  size_t i = 0;
  if constexpr (Bytes == 3) {
    // One four-byte load per sample (its three bytes and the next sample's first), the sign
    // taken by shifts; the last sample, whose fourth byte may lie past the run, is read bytewise.
    for (; i + 1 < count; ++i) {
      uint32_t word;
      // memcpy because p + 3 * i is usually not aligned for a four-byte load.
      std::memcpy(&word, p + 3 * i, 4);
      // Either branch leaves the sample in the top three bytes and the neighbour's byte out of the
      // result, given a little-endian host. Little-endian 01 00 80 followed by 7F loads as
      // 0x7F800001, shifts to 0x80000100 and ends as -8388607.
      if constexpr (BigEndian) {
        word = __builtin_bswap32(word);
      } else {
        word <<= 8;
      }
      out[i] = static_cast<float>(static_cast<int32_t>(word) >> 8) * scale;
    }
  }
  // Does the whole run for the other widths, and the one sample left over for 24-bit.
  for (; i < count; ++i) out[i] = static_cast<float>(load_int<Bytes, BigEndian>(p + i * Bytes)) * scale;
}

void convert_one(const StoredSamples& s, size_t frames, size_t channel, float* out) {
  const size_t bytes = s.bits / 8;
  // Float samples are taken as four bytes whatever `bits` says, which matches the frame size the
  // callers compute.
  if (s.is_float) {
    const size_t stride = static_cast<size_t>(s.channels) * 4;
    const uint8_t* p = s.bytes.data() + channel * 4;
    for (size_t i = 0; i < frames; ++i, p += stride) {
      uint32_t bits = s.big_endian ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                                   : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      out[i] = std::bit_cast<float>(bits);
    }
    return;
  }
  // Unsigned bytes are centred on 128: 0 gives -1.0, 128 gives 0 and 255 gives 0.9921875.
  if (bytes == 1 && s.unsigned_8bit) {
    const uint8_t* p = s.bytes.data() + channel;
    for (size_t i = 0; i < frames; ++i, p += s.channels) out[i] = (static_cast<float>(*p) - 128.0f) / 128.0f;
    return;
  }
  // Width and byte order make one key: 16-bit big-endian is 2 * 2 + 1 = 5. A width below eight
  // bits also lands in the default, but its frame count is zero, so nothing is read.
  switch (bytes * 2 + (s.big_endian ? 1 : 0)) {
    case 2:
      convert_channel<1, false>(s, frames, channel, out);
      break;
    case 3:
      convert_channel<1, true>(s, frames, channel, out);
      break;
    case 4:
      convert_channel<2, false>(s, frames, channel, out);
      break;
    case 5:
      convert_channel<2, true>(s, frames, channel, out);
      break;
    case 6:
      convert_channel<3, false>(s, frames, channel, out);
      break;
    case 7:
      convert_channel<3, true>(s, frames, channel, out);
      break;
    case 8:
      convert_channel<4, false>(s, frames, channel, out);
      break;
    default:
      convert_channel<4, true>(s, frames, channel, out);
      break;
  }
}

// Rounds half away from zero and clamps to the signed range of `bits`; NaN becomes 0.
inline int64_t quantise(float x, int bits) {
  // Must come first: clamp would let NaN through, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  // Works in double because float cannot hold the 32-bit maximum 2147483647. At 16 bits, 1.0
  // scales to 32768 and is clamped to 32767, while -1.0 gives -32768 exactly.
  const double scale = static_cast<double>(int64_t{1} << (bits - 1));
  double v = std::round(static_cast<double>(x) * scale);
  return static_cast<int64_t>(std::clamp(v, -scale, scale - 1));
}

}  // namespace

std::vector<std::vector<float>> samples_to_float(const StoredSamples& stored) {
  const size_t sample_bytes = stored.is_float ? 4 : stored.bits / 8;
  const size_t frame_bytes = sample_bytes * stored.channels;
  // Integer division drops a trailing partial frame. A zero frame size gives no frames, so each
  // channel comes back as an empty vector.
  const size_t frames = frame_bytes == 0 ? 0 : stored.bytes.size() / frame_bytes;
  std::vector<std::vector<float>> data(stored.channels);
  for (size_t channel = 0; channel < stored.channels; ++channel) {
    data[channel].resize(frames);
    convert_one(stored, frames, channel, data[channel].data());
  }
  return data;
}

// `out` is resized and overwritten, not appended to, so a caller can pass the same buffer again
// and reuse its capacity.
void samples_to_interleaved_float(const StoredSamples& stored, std::vector<float>& out) {
  const size_t sample_bytes = stored.is_float ? 4 : stored.bits / 8;
  const size_t frame_bytes = sample_bytes * stored.channels;
  const size_t frames = frame_bytes == 0 ? 0 : stored.bytes.size() / frame_bytes;
  const size_t count = frames * stored.channels;
  out.resize(count);
  float* dst = out.data();
  const uint8_t* p = stored.bytes.data();
  if (stored.is_float) {
    for (size_t i = 0; i < count; ++i, p += 4) {
      uint32_t bits = stored.big_endian
                          ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                          : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      dst[i] = std::bit_cast<float>(bits);
    }
    return;
  }
  if (sample_bytes == 1 && stored.unsigned_8bit) {
    for (size_t i = 0; i < count; ++i) dst[i] = (static_cast<float>(p[i]) - 128.0f) / 128.0f;
    return;
  }
  // The same key as in convert_one; the two switches have to stay in step.
  switch (sample_bytes * 2 + (stored.big_endian ? 1 : 0)) {
    case 2:
      return convert_run<1, false>(p, count, dst);
    case 3:
      return convert_run<1, true>(p, count, dst);
    case 4:
      return convert_run<2, false>(p, count, dst);
    case 5:
      return convert_run<2, true>(p, count, dst);
    case 6:
      return convert_run<3, false>(p, count, dst);
    case 7:
      return convert_run<3, true>(p, count, dst);
    case 8:
      return convert_run<4, false>(p, count, dst);
    default:
      return convert_run<4, true>(p, count, dst);
  }
}

// Appends to `out` and keeps what it already holds. The frame count comes from the first channel,
// so `data` must have at least `channels` vectors, each at least that long. Unlike the decoders,
// it takes the width from `bits` for floats too, so is_float needs 32 bits.
void float_to_samples(const std::vector<std::vector<float>>& data, uint16_t channels, uint16_t bits,
                      bool big_endian, bool unsigned_8bit, bool is_float, std::vector<uint8_t>& out) {
  const size_t frames = data.empty() ? 0 : data.front().size();
  const size_t bytes = bits / 8;
  const size_t start = out.size();
  out.resize(start + frames * channels * bytes);
  uint8_t* p = out.data() + start;
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < channels; ++c, p += bytes) {
      float x = data[c][i];
      uint32_t value;
      if (is_float) {
        value = std::bit_cast<uint32_t>(x);
      } else if (bytes == 1 && unsigned_8bit) {
        // Moves the signed range up to unsigned: -1.0 gives 0, 0 gives 128, and 1.0 is clamped to
        // 127 and gives 255.
        value = static_cast<uint32_t>(quantise(x, 8) + 128);
      } else {
        value = static_cast<uint32_t>(quantise(x, bits));
      }
      // Writes the low `bytes` bytes of the two's complement value, so negatives need no special
      // case: -2 in 24-bit little-endian is FE FF FF.
      for (size_t b = 0; b < bytes; ++b)
        p[big_endian ? bytes - 1 - b : b] = static_cast<uint8_t>(value >> (8 * b));
    }
  }
}

}  // namespace velmara::codecs

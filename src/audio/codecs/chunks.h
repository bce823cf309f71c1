// Top-level chunks of RIFF (little-endian) and IFF FORM (big-endian) files, raw sample layouts and
// their conversions, and the 80-bit extended float of AIFF rates. Byte-level rewriters cut a file
// into ChunkRefs, replace the few they change and write every other chunk back byte for byte.
// Every length is bounded by the bytes present; nothing here reads past the end of its input.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace velmara::codecs {

using ChunkId = std::array<uint8_t, 4>;

// The largest metadata chunk body a reader reads; a larger one is passed over unread.
inline constexpr uint64_t kMaxMetadataBody = uint64_t{16} << 20;

constexpr ChunkId chunk_id(const char (&text)[5]) {
  return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]),
          static_cast<uint8_t>(text[3])};
}

struct ChunkRef {
  ChunkId id;
  std::span<const uint8_t> data;  // cut at the end of the file when the chunk is truncated
};

struct OutChunk {
  ChunkId id;
  std::variant<std::span<const uint8_t>, std::vector<uint8_t>> data;
  std::span<const uint8_t> bytes() const;
};

std::vector<ChunkRef> parse_chunks(std::span<const uint8_t> file, bool big_endian);
std::vector<uint8_t> write_form(ChunkId form_id, ChunkId form_type, const std::vector<OutChunk>& chunks,
                                bool big_endian);

enum class SampleKind : uint8_t { Integer = 0, Float32 = 1, Float64 = 2 };

struct SampleLayout {
  SampleKind kind = SampleKind::Integer;
  bool little_endian = true;
  bool unsigned_8bit = false;
  uint64_t bytes = 2;
  uint64_t sample_bytes() const;  // what one stored sample occupies
};

struct RawFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleLayout layout;
  uint64_t frame_bytes = 0;
  uint32_t declared_frames = 0;  // AIFF only
};

// `bytes` holds exactly one stored sample.
double decode_sample(const SampleLayout& layout, std::span<const uint8_t> bytes);
void encode_sample(const SampleLayout& layout, double value, std::span<uint8_t> bytes);
// Runs of samples `stride` bytes apart (one channel of interleaved frames, or packed samples
// with a stride of one sample), each converted exactly as decode_sample / encode_sample convert
// it, without a call per sample.
void decode_samples(const SampleLayout& layout, const uint8_t* first, size_t stride, size_t count,
                    double* out);
void encode_samples(const SampleLayout& layout, const double* values, size_t count, uint8_t* first,
                    size_t stride);

Result<RawFormat> read_wav_layout(std::span<const uint8_t> fmt, uint16_t min_channels);
Result<RawFormat> read_aiff_layout(std::span<const uint8_t> comm, bool is_aifc, uint16_t min_channels);

struct SoundData {
  std::span<const uint8_t> header;
  std::span<const uint8_t> samples;
  uint64_t frames = 0;
};
Result<SoundData> aiff_sound_data(std::span<const uint8_t> ssnd, const RawFormat& format);

double extended_to_f64(std::span<const uint8_t, 10> bytes);
std::array<uint8_t, 10> rate_to_extended(uint32_t rate);

// Where a walk over a file's chunk headers stops when it meets empty chunks with a zero id (eight
// zero bytes: the padding some writers leave, or the zero tail past a data size that wrapped at
// 4 GiB): the first offset from `offset` on, in steps of eight, whose eight bytes are not all
// zero, or the first at which fewer than eight bytes are left before `end`. This is where such a
// walk would stop stepping eight bytes at a time; the zeros are read in large blocks instead.
// `read_exact(offset, out, count)` gives Result<void>.
template <class ReadExact>
Result<uint64_t> skip_zero_headers(uint64_t offset, uint64_t end, ReadExact&& read_exact) {
  constexpr uint64_t kBlock = 1 << 20;  // a multiple of eight
  std::vector<uint8_t> block;
  while (offset <= end && end - offset >= 8) {
    const uint64_t count = std::min(kBlock, (end - offset) / 8 * 8);
    block.resize(static_cast<size_t>(count));
    if (auto read = read_exact(offset, block.data(), block.size()); !read)
      return tl::unexpected(read.error());
    for (size_t at = 0; at < block.size(); at += 8) {
      uint64_t word;
      std::memcpy(&word, block.data() + at, 8);
      if (word != 0) return offset + at;
    }
    offset += count;
  }
  return offset;
}

// The read_exact of skip_zero_headers over a reader whose read(offset, count) gives a span.
template <class Ranges>
auto exact_reader(Ranges& ranges) {
  return [&ranges](uint64_t offset, uint8_t* out, size_t count) -> Result<void> {
    auto got = ranges.read(offset, count);
    if (!got) return tl::unexpected(got.error());
    std::memcpy(out, got->data(), count);
    return {};
  };
}

inline bool is_zero_header(std::span<const uint8_t> header) {
  return header.size() >= 8 &&
         std::all_of(header.begin(), header.begin() + 8, [](uint8_t b) { return b == 0; });
}

// Byte order helpers shared by the RIFF and FORM readers; callers bound `at` themselves.
uint16_t read_u16(std::span<const uint8_t> bytes, size_t at, bool big_endian);
uint32_t read_u32(std::span<const uint8_t> bytes, size_t at, bool big_endian);
void put_u16(std::vector<uint8_t>& out, uint16_t value, bool big_endian);
void put_u32(std::vector<uint8_t>& out, uint32_t value, bool big_endian);
void set_u32(std::span<uint8_t> bytes, size_t at, uint32_t value, bool big_endian);

}  // namespace velmara::codecs

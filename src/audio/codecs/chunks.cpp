/*
 * Reads and writes the chunk structure of WAV and AIFF files and converts their stored samples to
 * and from doubles, where full scale is 1.0. The layout readers turn a format chunk into a
 * RawFormat, whose SampleLayout then steers the sample conversion. decode_sample and encode_sample
 * handle one sample of whatever width; decode_samples and encode_samples run over strided samples
 * with loops specialised by width and byte order, falling back to the single-sample functions for
 * the rest. Both routes must give the same results.
 */
#include "audio/codecs/chunks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "audio/codecs/text.h"

namespace velmara::codecs {

// Does no bounds check: the caller must make sure that `at + 1` is inside the span, and for
// read_u32 `at + 3`.
uint16_t read_u16(std::span<const uint8_t> bytes, size_t at, bool big_endian) {
  uint16_t a = bytes[at], b = bytes[at + 1];
  return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
}

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at, bool big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = bytes[at + static_cast<size_t>(i)];
    value |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
  }
  return value;
}

void put_u16(std::vector<uint8_t>& out, uint16_t value, bool big_endian) {
  if (big_endian) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
  } else {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
  }
}

void put_u32(std::vector<uint8_t>& out, uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(value >> (big_endian ? 8 * (3 - i) : 8 * i)));
}

// Overwrites four existing bytes, where put_u32 appends, so it suits a size that is known only
// after the data is written.
void set_u32(std::span<uint8_t> bytes, size_t at, uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (big_endian ? 8 * (3 - i) : 8 * i));
}

// A chunk either borrows its data or owns it. The returned span is valid only as long as the
// borrowed buffer, or this chunk's own vector, stays in place.
std::span<const uint8_t> OutChunk::bytes() const {
  if (auto view = std::get_if<std::span<const uint8_t>>(&data)) return *view;
  const auto& owned = std::get<std::vector<uint8_t>>(data);
  return {owned.data(), owned.size()};
}

// Lists the chunks as views into `file`, in file order and without checking the form's id or type.
// The minimum of 20 bytes is the 12-byte form header plus one 8-byte chunk header.
std::vector<ChunkRef> parse_chunks(std::span<const uint8_t> file, bool big_endian) {
  std::vector<ChunkRef> chunks;
  if (file.size() < 20) return chunks;
  uint64_t offset = 12;
  while (offset + 8 <= file.size()) {
    ChunkRef chunk;
    std::memcpy(chunk.id.data(), file.data() + offset, 4);
    uint64_t size = read_u32(file, static_cast<size_t>(offset + 4), big_endian);
    uint64_t start = offset + 8;
    // A chunk that claims more bytes than remain is kept with the data that is there.
    uint64_t end = std::min<uint64_t>(start + size, file.size());
    chunk.data = file.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    chunks.push_back(chunk);
    // Steps by the stated size, not the clipped one, so a chunk running past the end also ends the
    // loop. Odd sizes are followed by a pad byte: a chunk at 12 with 5 bytes has data at 20 to 24
    // and the next one starts at 26.
    offset = start + size + (size & 1);
  }
  return chunks;
}

std::vector<uint8_t> write_form(ChunkId form_id, ChunkId form_type, const std::vector<OutChunk>& chunks,
                                bool big_endian) {
  // Sizes are summed first because the form's size comes before its chunks. One chunk of 5 bytes
  // takes 8 + 5 + 1 = 14, so the form states 18 (the type included) and the output is 26 bytes
  // long.
  uint64_t body = 0;
  for (const auto& chunk : chunks) {
    uint64_t length = chunk.bytes().size();
    body += 8 + length + (length & 1);
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(body + 12));
  out.insert(out.end(), form_id.begin(), form_id.end());
  put_u32(out, static_cast<uint32_t>(body + 4), big_endian);
  out.insert(out.end(), form_type.begin(), form_type.end());
  for (const auto& chunk : chunks) {
    auto bytes = chunk.bytes();
    out.insert(out.end(), chunk.id.begin(), chunk.id.end());
    // States the unpadded length; the pad byte counts only towards the form's size.
    put_u32(out, static_cast<uint32_t>(bytes.size()), big_endian);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (bytes.size() & 1) out.push_back(0);
  }
  return out;
}

// The float kinds have a fixed width whatever `bytes` says, so code that steps through samples
// should ask here rather than read the field.
uint64_t SampleLayout::sample_bytes() const {
  switch (kind) {
    case SampleKind::Float32:
      return 4;
    case SampleKind::Float64:
      return 8;
    case SampleKind::Integer:
      return bytes;
  }
  return bytes;
}

namespace {

// Builds the value from the most significant byte down, so it holds at most 8 bytes; fewer leave
// the upper bits zero, with no sign extension.
uint64_t assemble(std::span<const uint8_t> bytes, bool little_endian) {
  uint64_t value = 0;
  size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t byte = bytes[little_endian ? n - 1 - i : i];
    value = value << 8 | byte;
  }
  return value;
}

// The inverse of assemble: writes the low bytes of `value` and drops whatever lies above the
// span's width.
void scatter(uint64_t value, std::span<uint8_t> bytes, bool little_endian) {
  size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    bytes[little_endian ? i : n - 1 - i] = byte;
  }
}

double round_half_away(double value) {
  return std::round(value);
}

}  // namespace

double decode_sample(const SampleLayout& layout, std::span<const uint8_t> bytes) {
  switch (layout.kind) {
    case SampleKind::Float32: {
      uint32_t bits = static_cast<uint32_t>(assemble(bytes.first(4), layout.little_endian));
      return static_cast<double>(std::bit_cast<float>(bits));
    }
    case SampleKind::Float64:
      return std::bit_cast<double>(assemble(bytes.first(8), layout.little_endian));
    case SampleKind::Integer:
      break;
  }
  // Unsigned samples are centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 127/128.
  if (layout.unsigned_8bit) return (static_cast<double>(bytes[0]) - 128.0) / 128.0;
  size_t n = std::min<size_t>(bytes.size(), 8);
  // Without this, an empty span would lead to a shift by 64, which is undefined.
  if (n == 0) return 0.0;
  uint64_t raw = assemble(bytes.first(n), layout.little_endian);
  unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // Moving the sample to the top of the word and shifting back copies its sign bit down. The
  // 16-bit value 0xFFFF becomes -1, and so -1/32768.
  int64_t value = static_cast<int64_t>(raw << shift) >> shift;
  return static_cast<double>(value) / std::ldexp(1.0, static_cast<int>(8 * n - 1));
}

void encode_sample(const SampleLayout& layout, double value, std::span<uint8_t> bytes) {
  switch (layout.kind) {
    case SampleKind::Float32:
      scatter(std::bit_cast<uint32_t>(static_cast<float>(value)), bytes.first(4), layout.little_endian);
      return;
    case SampleKind::Float64:
      scatter(std::bit_cast<uint64_t>(value), bytes.first(8), layout.little_endian);
      return;
    case SampleKind::Integer:
      break;
  }
  // NaN becomes silence, since converting it to an integer is undefined. The float kinds above
  // store it as it is.
  if (std::isnan(value)) value = 0;
  if (layout.unsigned_8bit) {
    double stored = std::clamp(round_half_away(value * 128.0 + 128.0), 0.0, 255.0);
    bytes[0] = static_cast<uint8_t>(stored);
    return;
  }
  size_t n = std::min<size_t>(bytes.size(), 8);
  if (n == 0) return;
  double c = std::ldexp(1.0, static_cast<int>(8 * n - 1));
  double scaled = round_half_away(value * c);
  int64_t largest = static_cast<int64_t>((uint64_t{1} << (8 * n - 1)) - 1);
  // The range is tested before the cast because a double outside int64_t has no defined
  // conversion. At 16 bits, 1.0 scales to 32768 and is stored as 32767, while -1.0 fits exactly as
  // -32768.
  int64_t stored = scaled >= c ? largest : scaled <= -c ? -largest - 1 : static_cast<int64_t>(scaled);
  scatter(static_cast<uint64_t>(stored), bytes.first(n), layout.little_endian);
}

namespace {

// Reads an n-byte integer sample, sign-extended, as decode_sample does.
template <size_t N, bool Little>
int64_t load_integer(const uint8_t* at) {
  uint64_t raw = 0;
  for (size_t i = 0; i < N; ++i) raw = raw << 8 | at[Little ? N - 1 - i : i];
  constexpr unsigned shift = 64 - 8 * N;
  return static_cast<int64_t>(raw << shift) >> shift;
}

template <size_t N, bool Little>
void store_integer(uint64_t value, uint8_t* at) {
  for (size_t i = 0; i < N; ++i) at[Little ? i : N - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

template <size_t N, bool Little>
void decode_integers(const uint8_t* first, size_t stride, size_t count, double* out) {
  constexpr double scale = 1.0 / static_cast<double>(uint64_t{1} << (8 * N - 1));  // a power of two: exact
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<double>(load_integer<N, Little>(first + i * stride)) * scale;
}

// round_half_away for |x| < 2^62, in integer arithmetic: the fraction x - trunc(x) is exact.
inline int64_t rounded(double x) {
  // Truncating and then looking at the fraction turns 2.5 into 3 and -2.5 into -3. Adding 0.5
  // first would go wrong just below a half: 0.49999999999999994 + 0.5 rounds to 1.0 as a double.
  int64_t t = static_cast<int64_t>(x);
  const double fraction = x - static_cast<double>(t);
  t += fraction >= 0.5 ? 1 : fraction <= -0.5 ? -1 : 0;
  return t;
}

constexpr double kRoundedLimit = 4611686018427387904.0;  // 2^62

template <size_t N, bool Little>
void encode_integers(const SampleLayout& layout, const double* values, size_t count, uint8_t* first,
                     size_t stride) {
  constexpr double c = static_cast<double>(uint64_t{1} << (8 * N - 1));
  constexpr int64_t largest = static_cast<int64_t>((uint64_t{1} << (8 * N - 1)) - 1);
  for (size_t i = 0; i < count; ++i) {
    const double scaled = values[i] * c;
    uint8_t* at = first + i * stride;
    // Written as a negated "less than" so that NaN, which fails every comparison, takes this
    // branch too. encode_sample then zeroes or clamps the value, and the cast in rounded stays
    // within its range.
    if (!(std::fabs(scaled) < kRoundedLimit)) {  // NaN, infinities and the far out of range
      encode_sample(layout, values[i], std::span<uint8_t>(at, N));
      continue;
    }
    const int64_t t = rounded(scaled);
    // Clamping after rounding is possible here because the limit above leaves room in int64_t for
    // values beyond the sample's own range.
    const int64_t stored = t > largest ? largest : t < -largest - 1 ? -largest - 1 : t;
    store_integer<N, Little>(static_cast<uint64_t>(stored), at);
  }
}

inline uint32_t swapped(uint32_t bits) {
  return __builtin_bswap32(bits);
}
inline uint64_t swapped(uint64_t bits) {
  return __builtin_bswap64(bits);
}

template <class Float, bool Little>
void decode_floats(const uint8_t* first, size_t stride, size_t count, double* out) {
  using Bits = std::conditional_t<sizeof(Float) == 4, uint32_t, uint64_t>;
  for (size_t i = 0; i < count; ++i) {
    Bits bits;
    // Copied rather than read through a pointer, since a sample inside a packed frame need not be
    // aligned for its type.
    std::memcpy(&bits, first + i * stride, sizeof bits);
    // Bytes are swapped only where the stored order differs from the machine's; the choice is made
    // at compile time.
    if constexpr (Little != (std::endian::native == std::endian::little)) bits = swapped(bits);
    out[i] = static_cast<double>(std::bit_cast<Float>(bits));
  }
}

template <class Float, bool Little>
void encode_floats(const double* values, size_t count, uint8_t* first, size_t stride) {
  using Bits = std::conditional_t<sizeof(Float) == 4, uint32_t, uint64_t>;
  for (size_t i = 0; i < count; ++i) {
    // Float samples are not clamped, so values beyond 1.0 survive, unlike in the integer encoders.
    Bits bits = std::bit_cast<Bits>(static_cast<Float>(values[i]));
    if constexpr (Little != (std::endian::native == std::endian::little)) bits = swapped(bits);
    std::memcpy(first + i * stride, &bits, sizeof bits);
  }
}

// Calls `run` with the width as a constant when it is one of the widths of a stored integer
// sample that the runs convert directly (2, 3 or 4 bytes).
template <class Run>
bool with_width(size_t width, Run&& run) {
  switch (width) {
    case 2:
      run(std::integral_constant<size_t, 2>{});
      return true;
    case 3:
      run(std::integral_constant<size_t, 3>{});
      return true;
    case 4:
      run(std::integral_constant<size_t, 4>{});
      return true;
    // False means that nothing was converted and the caller must handle the samples itself.
    default:
      return false;
  }
}

}  // namespace

// `stride` is the distance in bytes between two samples of the run, so one channel can be taken
// from interleaved frames. For 16-bit stereo the stride is 4 and the second channel starts at
// `first + 2`. `out` must have room for `count` doubles.
void decode_samples(const SampleLayout& layout, const uint8_t* first, size_t stride, size_t count,
                    double* out) {
  const bool little = layout.little_endian;
  switch (layout.kind) {
    case SampleKind::Float32:
      return little ? decode_floats<float, true>(first, stride, count, out)
                    : decode_floats<float, false>(first, stride, count, out);
    case SampleKind::Float64:
      return little ? decode_floats<double, true>(first, stride, count, out)
                    : decode_floats<double, false>(first, stride, count, out);
    case SampleKind::Integer:
      break;
  }
  const size_t width = layout.sample_bytes();
  // `n` arrives as an integral_constant, so its type carries the width and it can serve as a
  // template argument.
  const auto run = [&](auto n) {
    little ? decode_integers<n, true>(first, stride, count, out)
           : decode_integers<n, false>(first, stride, count, out);
  };
  // Unsigned 8-bit samples and widths other than 2, 3 or 4 go one at a time through decode_sample.
  if (!layout.unsigned_8bit && with_width(width, run)) return;
  for (size_t i = 0; i < count; ++i)
    out[i] = decode_sample(layout, std::span<const uint8_t>(first + i * stride, width));
}

void encode_samples(const SampleLayout& layout, const double* values, size_t count, uint8_t* first,
                    size_t stride) {
  const bool little = layout.little_endian;
  switch (layout.kind) {
    case SampleKind::Float32:
      return little ? encode_floats<float, true>(values, count, first, stride)
                    : encode_floats<float, false>(values, count, first, stride);
    case SampleKind::Float64:
      return little ? encode_floats<double, true>(values, count, first, stride)
                    : encode_floats<double, false>(values, count, first, stride);
    case SampleKind::Integer:
      break;
  }
  // Kept apart from the integer runs because of the offset of 128 and the range of 0 to 255.
  if (layout.unsigned_8bit) {
    for (size_t i = 0; i < count; ++i) {
      // Replaced before scaling, so NaN is stored as 128, the midpoint.
      const double value = std::isnan(values[i]) ? 0.0 : values[i];
      const double x = value * 128.0 + 128.0;
      if (!(std::fabs(x) < kRoundedLimit)) {
        encode_sample(layout, value, std::span<uint8_t>(first + i * stride, 1));
        continue;
      }
      // 1.0 scales to 256 and is clamped to 255; -1.0 gives 0.
      first[i * stride] = static_cast<uint8_t>(std::clamp<int64_t>(rounded(x), 0, 255));
    }
    return;
  }
  const auto run = [&](auto n) {
    little ? encode_integers<n, true>(layout, values, count, first, stride)
           : encode_integers<n, false>(layout, values, count, first, stride);
  };
  if (with_width(layout.sample_bytes(), run)) return;
  const size_t width = layout.sample_bytes();
  for (size_t i = 0; i < count; ++i)
    encode_sample(layout, values[i], std::span<uint8_t>(first + i * stride, width));
}

// Takes the sample width from the block alignment and channel count, not from the bits field.
// `declared_frames` is not set here, as the fmt chunk gives no frame count.
Result<RawFormat> read_wav_layout(std::span<const uint8_t> fmt, uint16_t min_channels) {
  if (fmt.size() < 16) return fail_text("fmt chunk too small");
  uint16_t tag = read_u16(fmt, 0, false);
  RawFormat format;
  format.channels = read_u16(fmt, 2, false);
  format.sample_rate = read_u32(fmt, 4, false);
  uint16_t block_align = read_u16(fmt, 12, false);
  // 0xFFFE marks the extensible form, where the real format tag is the first two bytes of the
  // sub-format at offset 24. A shorter chunk keeps 0xFFFE and is refused below.
  if (tag == 0xFFFE && fmt.size() >= 40) tag = read_u16(fmt, 24, false);
  if (format.channels < min_channels || block_align == 0 || format.channels == 0 ||
      block_align % format.channels != 0)
    return fail("Unsupported channel layout ({} channels)", format.channels);
  // The remainder test above makes this exact: 6 bytes for 2 channels gives 3 per sample.
  uint64_t b = block_align / format.channels;
  format.layout.little_endian = true;
  if (tag == 3 && b == 4) {
    format.layout.kind = SampleKind::Float32;
  } else if (tag == 3 && b == 8) {
    format.layout.kind = SampleKind::Float64;
  } else if (tag == 1 && b >= 1 && b <= 4) {
    format.layout.kind = SampleKind::Integer;
    // One-byte WAV samples are unsigned, while wider ones are signed.
    format.layout.unsigned_8bit = b == 1;
  } else {
    return fail("Unsupported WAV format {} with {} bytes/sample", tag, b);
  }
  format.layout.bytes = b;
  format.frame_bytes = block_align;
  return format;
}

Result<RawFormat> read_aiff_layout(std::span<const uint8_t> comm, bool is_aifc, uint16_t min_channels) {
  if (comm.size() < 18 || (is_aifc && comm.size() < 22)) return fail_text("COMM chunk too small");
  // The count is signed in this chunk, so 0x8000 and above become negative and are refused below.
  int16_t channels = static_cast<int16_t>(read_u16(comm, 0, true));
  RawFormat format;
  format.declared_frames = read_u32(comm, 2, true);
  uint16_t bits = read_u16(comm, 6, true);
  double rate = round_half_away(extended_to_f64(comm.subspan<8, 10>()));
  // Negated so that NaN is caught along with zero and negative rates. Together with the upper
  // limit this keeps the cast to uint32_t defined, even for an infinite rate.
  if (!(rate >= 1)) rate = 1;
  if (rate > 4294967295.0) rate = 4294967295.0;
  format.sample_rate = static_cast<uint32_t>(rate);
  if (channels < static_cast<int>(min_channels) || channels <= 0 || bits == 0 || bits > 32)
    return fail("Unsupported AIFF layout ({} channels, {} bits)", channels, static_cast<int16_t>(bits));
  format.channels = static_cast<uint16_t>(channels);
  format.layout.kind = SampleKind::Integer;
  format.layout.little_endian = false;
  // Sizes are rounded up to whole bytes: 12 bits take 2 and 20 bits take 3.
  format.layout.bytes = (bits + 7u) / 8u;
  if (is_aifc) {
    std::string_view type = as_text(comm.subspan(18, 4));
    // These types are big-endian integers, which the layout already describes, so the branch is
    // empty on purpose.
    if (type == "NONE" || type == "twos" || type == "in24" || type == "in32") {
    } else if (type == "sowt" || type == "23ni" || type == "42ni") {
      format.layout.little_endian = true;
    } else if (type == "fl32" || type == "FL32") {
      format.layout.kind = SampleKind::Float32;
    } else if (type == "fl64" || type == "FL64") {
      format.layout.kind = SampleKind::Float64;
    } else {
      return fail("Unsupported AIFC compression {}", utf8_lossy(type));
    }
  }
  // Uses sample_bytes because the float types set only the kind and leave `bytes` as derived from
  // the bit count.
  format.frame_bytes = format.channels * format.layout.sample_bytes();
  return format;
}

// Splits the chunk into its leading bytes and the samples. The 8 fixed bytes are followed by
// `offset` bytes to skip, so an offset of 0 starts the samples at byte 8. An offset past the end
// gives no samples and zero frames.
Result<SoundData> aiff_sound_data(std::span<const uint8_t> ssnd, const RawFormat& format) {
  if (ssnd.size() < 8) return fail_text("SSND chunk too small");
  uint64_t offset = read_u32(ssnd, 0, true);
  size_t header = static_cast<size_t>(std::min<uint64_t>(offset + 8, ssnd.size()));
  SoundData data{ssnd.first(header), ssnd.subspan(header), 0};
  // Only complete frames count: 1003 sample bytes at 4 per frame make 250. The smaller of this and
  // the declared count is used.
  uint64_t whole = format.frame_bytes == 0 ? 0 : data.samples.size() / format.frame_bytes;
  data.frames = std::min<uint64_t>(format.declared_frames, whole);
  return data;
}

double extended_to_f64(std::span<const uint8_t, 10> bytes) {
  uint16_t word = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  uint64_t mantissa = 0;
  for (size_t i = 2; i < 10; ++i) mantissa = mantissa << 8 | bytes[i];
  if (mantissa == 0) return 0.0;
  int exponent = word & 0x7FFF;
  // The exponent bias is 16383 and the mantissa is a 64-bit integer with 63 fraction bits, hence
  // 16383 + 63 = 16446. For 44100 the word is 0x400E (16398) and the mantissa is 44100 << 48,
  // scaled by 2^-48.
  double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return (word & 0x8000) ? -value : value;
}

std::array<uint8_t, 10> rate_to_extended(uint32_t rate) {
  std::array<uint8_t, 10> out{};
  // Zero has no leading one bit to normalise, and the shift below would be 64, so it is written as
  // ten zero bytes.
  if (rate == 0) return out;
  int z = std::countl_zero(rate);
  // 16414 is the bias 16383 plus 31, the exponent of a rate whose top bit is set. 44100 has 16
  // leading zeros, which gives 16398, and the shift by 48 puts its highest bit at the top of the
  // mantissa, as extended_to_f64 expects.
  uint16_t word = static_cast<uint16_t>(16414 - z);
  out[0] = static_cast<uint8_t>(word >> 8);
  out[1] = static_cast<uint8_t>(word);
  uint64_t mantissa = static_cast<uint64_t>(rate) << (32 + z);
  for (size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(mantissa >> (56 - 8 * i));
  return out;
}

}  // namespace velmara::codecs

// Stored RIFF/WAVE and FORM/AIFF headers of WavPack files: the reading walk and the writers.
// Walks stop at the first chunk that does not fit; writers compute sizes from the audio format.
#include "audio/codecs/wavpack_wrapper.h"

#include <cmath>
#include <cstring>

namespace velmara::codecs {
namespace {

// Splits the RIFF/WAVE or FORM/AIFF bytes stored in a WavPack file into chunks, and builds such
// bytes from an audio format and metadata. Reading goes from wrapper_kind, which settles the byte
// order, through wrapper_chunks to walk_chunks; list_info_items walks a LIST body with the same
// loop. Writing appends to one growing vector through the put_ helpers and fills in the outer size
// at bytes 4 to 7 last. The chunk data handed back are views, so the wrapper bytes must outlive
// them.
uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  // put_le16 keeps only the low 16 bits of its argument, so v needs no mask.
  put_le16(out, v);
  put_le16(out, v >> 16);
}
void put_be16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v);
}
void put_text(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void put_chunk(std::vector<uint8_t>& out, std::string_view id, std::span<const uint8_t> body,
               bool big_endian) {
  put_text(out, id);
  // The size field counts the body alone; the pad byte added for an odd body is left out, which is
  // what walk_chunks expects.
  const auto size = static_cast<uint32_t>(body.size());
  big_endian ? put_be32(out, size) : put_le32(out, size);
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<WrapperChunk> walk_chunks(std::span<const uint8_t> bytes, bool big_endian) {
  std::vector<WrapperChunk> chunks;
  std::size_t offset = 0;
  // offset never passes bytes.size(), so the subtraction cannot wrap; fewer than 8 bytes left
  // cannot hold an id and a size.
  while (bytes.size() - offset >= 8) {
    const uint8_t* header = bytes.data() + offset;
    const std::size_t size = big_endian ? read_be32(header + 4) : read_le32(header + 4);
    // Comparing with the room left, rather than adding size to offset, keeps a huge stored size
    // from overflowing.
    if (size > bytes.size() - offset - 8) break;
    chunks.push_back(
        {std::string(reinterpret_cast<const char*>(header), 4), bytes.subspan(offset + 8, size)});
    offset += 8 + size;
    // A 3-byte body at offset 0 moves offset to 11, and the pad byte to 12. An odd last chunk
    // whose pad byte is absent is still kept, and the walk ends there.
    if (size % 2) {
      if (offset == bytes.size()) break;
      ++offset;
    }
  }
  return chunks;
}

// IEEE 754 80-bit extended big-endian, as the AIFF COMM chunk stores its sample rate.
void put_extended(std::vector<uint8_t>& out, double value) {
  uint16_t exponent = 0;
  uint64_t mantissa = 0;
  if (value > 0) {
    int exp2 = 0;
    const double fraction = std::frexp(value, &exp2);  // value = fraction * 2^exp2, fraction in [0.5, 1)
    // The format stores the leading 1 bit and reads the mantissa as 1.x, while frexp gives 0.5 to
    // 1, hence the minus 1. For 44100, exp2 is 16, so the exponent is 16398 (0x400E) and the
    // mantissa is 0xAC44 followed by 48 zero bits.
    exponent = static_cast<uint16_t>(exp2 - 1 + 16383);
    mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
  }
  put_be16(out, exponent);
  put_be32(out, static_cast<uint32_t>(mantissa >> 32));
  put_be32(out, static_cast<uint32_t>(mantissa));
}

void put_guid_tail(std::vector<uint8_t>& out) {
  static constexpr uint8_t kTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  out.insert(out.end(), std::begin(kTail), std::end(kTail));
}

std::vector<uint8_t> wav_format_chunk(const WrapperFormat& f) {
  const uint16_t tag = f.is_float ? 3 : 1;
  // Bits are rounded up to whole bytes: 24-bit stereo gives 2 * 3 = 6 bytes per frame.
  const uint32_t block_align = uint32_t{f.channels} * ((f.bits_per_sample + 7u) / 8u);
  // More than two channels, or integers wider than 16 bits, take the extensible layout; 32-bit
  // float stereo keeps the plain 16-byte body with tag 3.
  const bool extensible = f.channels > 2 || (f.bits_per_sample > 16 && !f.is_float);
  std::vector<uint8_t> body;
  put_le16(body, extensible ? 0xFFFE : tag);
  put_le16(body, f.channels);
  put_le32(body, f.sample_rate);
  put_le32(body, f.sample_rate * block_align);
  put_le16(body, block_align);
  put_le16(body, f.bits_per_sample);
  if (extensible) {
    // The extension is 22 bytes: 2 for the bits, 4 for the mask, 2 for the tag and 14 for the GUID
    // tail. The body is then 40 bytes long.
    put_le16(body, 22);
    put_le16(body, f.bits_per_sample);
    put_le32(body, f.channel_mask);
    put_le16(body, tag);
    put_guid_tail(body);
  }
  return body;
}

uint64_t audio_bytes(const WrapperFormat& f) {
  // frames is 64-bit and comes first, so the whole product is computed in 64 bits and the writers
  // can compare it with the 32-bit limit.
  return f.frames * f.channels * ((f.bits_per_sample + 7u) / 8u);
}

}  // namespace

WrapperKind wrapper_kind(std::span<const uint8_t> w) {
  // Twelve bytes are needed before both names can be compared; anything shorter, or with another
  // form type, is Other.
  if (w.size() > 11 && std::memcmp(w.data(), "FORM", 4) == 0 && std::memcmp(w.data() + 8, "AIFF", 4) == 0)
    return WrapperKind::Aiff;
  if (w.size() > 11 && std::memcmp(w.data(), "RIFF", 4) == 0 && std::memcmp(w.data() + 8, "WAVE", 4) == 0)
    return WrapperKind::Wav;
  return WrapperKind::Other;
}

std::vector<WrapperChunk> wrapper_chunks(std::span<const uint8_t> wrapper) {
  const auto kind = wrapper_kind(wrapper);
  if (kind == WrapperKind::Other) return {};
  return walk_chunks(wrapper.subspan(12), kind == WrapperKind::Aiff);
}

std::vector<WrapperChunk> list_info_items(std::span<const uint8_t> list) {
  // The four type bytes come before the first item, so they are checked here and then skipped.
  if (list.size() < 4 || std::memcmp(list.data(), "INFO", 4) != 0) return {};
  return walk_chunks(list.subspan(4), false);
}

std::optional<std::string_view> embedded_bwfxml(std::string_view text) {
  const auto start = text.find("<BWFXML>");
  if (start == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kEnd = "</BWFXML>";
  // Searching from start ignores a stray closing tag before the document. The result is a view
  // into text, not a copy.
  const auto end = text.find(kEnd, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end + kEnd.size() - start);
}

Result<std::vector<uint8_t>> build_wav_wrapper(const WrapperFormat& format, const WavWrapperChunks& chunks) {
  std::vector<uint8_t> out;
  put_text(out, "RIFF");
  put_le32(out, 0);  // patched below
  put_text(out, "WAVE");
  // The data chunk header has to be the last thing written, because the audio follows it directly;
  // so the format and metadata chunks go first.
  put_chunk(out, "fmt ", wav_format_chunk(format), false);
  if (!chunks.bext.empty()) put_chunk(out, "bext", chunks.bext, false);
  if (!chunks.ixml.empty()) put_chunk(out, "iXML", as_bytes(chunks.ixml), false);
  if (!chunks.list_info.empty()) put_chunk(out, "LIST", chunks.list_info, false);
  const uint64_t data_size = audio_bytes(format);
  // Minus 8 leaves out "RIFF" and the size field, plus 8 counts the data header not yet written.
  // For 100 frames of 16-bit stereo without metadata: 36 - 8 + 8 + 400 = 436. The check below must
  // come before the sizes are narrowed to 32 bits.
  const uint64_t riff_size = out.size() - 8 + 8 + data_size + data_size % 2;
  if (riff_size > UINT32_MAX) return fail_text("Audio too large for a WAV wrapper");
  put_text(out, "data");
  put_le32(out, static_cast<uint32_t>(data_size));
  const auto size = static_cast<uint32_t>(riff_size);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  return out;
}

Result<std::vector<uint8_t>> build_aiff_wrapper(const WrapperFormat& format, std::string_view ixml) {
  if (format.is_float) return fail_text("AIFF cannot hold float audio");
  // COMM holds the frame count in 32 bits, so this must be checked before the cast below.
  if (format.frames > UINT32_MAX) return fail_text("Audio too large for an AIFF wrapper");
  std::vector<uint8_t> out;
  put_text(out, "FORM");
  put_be32(out, 0);  // patched below
  put_text(out, "AIFF");
  std::vector<uint8_t> comm;
  put_be16(comm, format.channels);
  put_be32(comm, static_cast<uint32_t>(format.frames));
  put_be16(comm, format.bits_per_sample);
  put_extended(comm, format.sample_rate);
  put_chunk(out, "COMM", comm, true);
  if (!ixml.empty()) put_chunk(out, "iXML", as_bytes(ixml), true);
  const uint64_t data_size = audio_bytes(format);
  // The 16 bytes are the SSND header still to come: id, size, offset and block size. For 100
  // frames of 16-bit stereo without iXML: 38 - 8 + 16 + 400 = 446.
  const uint64_t form_size = out.size() - 8 + 16 + data_size + data_size % 2;
  if (form_size > UINT32_MAX) return fail_text("Audio too large for an AIFF wrapper");
  put_text(out, "SSND");
  // The SSND size includes its offset and block size fields, hence the extra 8.
  put_be32(out, static_cast<uint32_t>(8 + data_size));
  put_be32(out, 0);  // offset
  put_be32(out, 0);  // block size
  const auto size = static_cast<uint32_t>(form_size);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return out;
}

// Leaves out the "LIST" id and size, which build_wav_wrapper adds through put_chunk. Each id is
// written as given, so it must be exactly four characters. With no items the result is still the 4
// bytes "INFO", not empty.
std::vector<uint8_t> build_list_info(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<uint8_t> out;
  put_text(out, "INFO");
  for (const auto& [id, text] : items) put_chunk(out, id, as_bytes(text), false);
  return out;
}

}  // namespace velmara::codecs

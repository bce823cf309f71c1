// FLAC metadata block chain: parsing, splicing, Vorbis comment and PICTURE bodies, and the
// layout of a metadata rewrite. Pure functions over byte buffers; nothing here touches files.
#include "audio/codecs/flac_blocks.h"

#include <algorithm>
#include <cstring>

namespace velmara::codecs {
namespace {

// Walks and builds the chain of metadata blocks that stands between the "fLaC" marker and the
// first audio frame. The parsers return views into the caller's bytes, so those bytes must outlive
// the blocks. One parser refuses a damaged chain and the other keeps what precedes the damage. The
// writers append to a growing vector and set the last-block flag from a block's place in the new
// chain, never from its old header. A metadata write is only planned here: the caller gets bytes
// and offsets and does the writing.
constexpr uint8_t kLastBlockFlag = 0x80;

uint32_t read_be24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | read_be24(p + 1);
}
uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_text(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

void put_block(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data, bool last) {
  out.push_back(static_cast<uint8_t>((type & 0x7F) | (last ? kLastBlockFlag : 0)));
  // The header holds 24 bits of length, so higher bits would be lost here. Parsed blocks fit by
  // construction, and plan_flac_metadata_write checks its blocks and its padding before they reach
  // this point.
  const auto length = static_cast<uint32_t>(data.size());
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  put_bytes(out, data);
}

void put_marker(std::vector<uint8_t>& out) {
  put_text(out, "fLaC");
}

}  // namespace

Result<FlacBlocks> parse_flac_blocks(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 3 || std::memcmp(bytes.data(), "fLaC", 4) != 0) return fail_text("Not a FLAC file");
  FlacBlocks result;
  std::size_t offset = 4;
  while (bytes.size() - offset >= 4) {
    const uint8_t* header = bytes.data() + offset;
    const std::size_t length = read_be24(header + 1);
    const std::size_t end = offset + 4 + length;
    // Because end never passes bytes.size(), the subtraction in the loop condition cannot wrap. A
    // chain that runs out without a block marked last is an error too, since the audio offset
    // would be unknown.
    if (end > bytes.size()) return fail_text("Truncated FLAC metadata");
    result.blocks.push_back({static_cast<uint8_t>(header[0] & 0x7F), bytes.subspan(offset + 4, length)});
    if (header[0] & kLastBlockFlag) {
      result.audio_offset = end;
      return result;
    }
    offset = end;
  }
  return fail_text("Truncated FLAC metadata");
}

std::vector<FlacBlock> readable_flac_blocks(std::span<const uint8_t> bytes) {
  std::vector<FlacBlock> blocks;
  if (bytes.size() <= 4 || std::memcmp(bytes.data(), "fLaC", 4) != 0) return blocks;
  std::size_t offset = 4;
  while (bytes.size() - offset >= 4) {
    const uint8_t* header = bytes.data() + offset;
    const std::size_t length = read_be24(header + 1);
    // Compared by subtraction against what is left after the header, so the blocks already
    // collected stand and the one that overruns is dropped.
    if (length > bytes.size() - offset - 4) break;
    blocks.push_back({static_cast<uint8_t>(header[0] & 0x7F), bytes.subspan(offset + 4, length)});
    if (header[0] & kLastBlockFlag) break;
    offset += 4 + length;
  }
  return blocks;
}

Result<std::vector<uint8_t>> splice_flac_metadata(std::span<const uint8_t> source,
                                                  std::span<const uint8_t> encoded) {
  auto source_blocks = parse_flac_blocks(source);
  if (!source_blocks) return tl::unexpected(source_blocks.error());
  auto encoded_blocks = parse_flac_blocks(encoded);
  if (!encoded_blocks) return tl::unexpected(encoded_blocks.error());

  const auto& fresh = encoded_blocks->blocks;
  const auto stream_info =
      std::find_if(fresh.begin(), fresh.end(), [](const FlacBlock& b) { return b.type == kFlacStreamInfo; });
  // STREAMINFO has to describe the new audio, so the source's own is never a substitute for a
  // missing one.
  if (stream_info == fresh.end()) return fail_text("Encoded FLAC has no STREAMINFO");

  // The chain points into the two parsed block lists, which live until the function returns.
  // Source seek tables are left out because their points refer to the old frames.
  std::vector<const FlacBlock*> chain{&*stream_info};
  for (const auto& block : fresh)
    if (block.type == kFlacSeekTable) chain.push_back(&block);
  for (const auto& block : source_blocks->blocks)
    if (block.type != kFlacStreamInfo && block.type != kFlacSeekTable) chain.push_back(&block);

  std::vector<uint8_t> out;
  out.reserve(std::max(source.size(), encoded.size()));
  put_marker(out);
  for (std::size_t i = 0; i < chain.size(); ++i)
    put_block(out, chain[i]->type, chain[i]->data, i + 1 == chain.size());
  put_bytes(out, encoded.subspan(encoded_blocks->audio_offset));
  return out;
}

std::size_t id3v2_prefix_length(std::span<const uint8_t> bytes) {
  if (bytes.size() < 10 || std::memcmp(bytes.data(), "ID3", 3) != 0) return 0;
  uint32_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (bytes[i] & 0x80) return 0;
    // Each size byte carries 7 bits. The bytes 00 00 02 01 give (2 << 7) | 1 = 257, so the tag
    // takes 267 bytes, or 277 with a footer. A tag that claims more than the bytes present counts
    // as none.
    size = (size << 7) | bytes[i];
  }
  const std::size_t footer = (bytes[5] & 0x10) ? 10 : 0;
  const std::size_t total = 10 + std::size_t{size} + footer;
  return total <= bytes.size() ? total : 0;
}

std::optional<StreamInfo> read_stream_info(std::span<const uint8_t> d) {
  if (d.size() < kFlacStreamInfoSize) return std::nullopt;
  StreamInfo info;
  info.min_block_size = (uint32_t{d[0]} << 8) | d[1];
  info.max_block_size = (uint32_t{d[2]} << 8) | d[3];
  // The fields are not byte-aligned. With bytes 0A C4 42 F0 the rate is 0xAC44 = 44100, the
  // channel bits hold 1 for two channels, and the depth bits hold 15 for 16 bits.
  info.sample_rate = (uint32_t{d[10]} << 12) | (uint32_t{d[11]} << 4) | (d[12] >> 4);
  info.channels = static_cast<uint16_t>(((d[12] >> 1) & 0x07) + 1);
  info.bits_per_sample = static_cast<uint16_t>((((d[12] & 0x01) << 4) | (d[13] >> 4)) + 1);
  info.total_samples = (uint64_t{d[13] & 0x0Fu} << 32) | read_be32(d.data() + 14);
  return info;
}

std::optional<VorbisComments> read_vorbis_comments(std::span<const uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  const std::size_t vendor_length = read_le32(data.data());
  // The first test keeps the subtraction in the second from wrapping; the second leaves room for
  // the four bytes of the count.
  if (vendor_length > data.size() - 4 || data.size() - 4 - vendor_length < 4) return std::nullopt;
  VorbisComments comments;
  comments.vendor.assign(reinterpret_cast<const char*>(data.data() + 4), vendor_length);
  std::size_t offset = 4 + vendor_length;
  const uint32_t count = read_le32(data.data() + offset);
  offset += 4;
  // The stored count is only an upper limit: the loop also ends where the data does, and nothing
  // is allocated from the count.
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() - offset < 4) break;
    const std::size_t length = read_le32(data.data() + offset);
    offset += 4;
    if (length > data.size() - offset) break;
    std::string comment(reinterpret_cast<const char*>(data.data() + offset), length);
    offset += length;
    const auto equals = comment.find('=');
    // A comment without '=' is skipped. Only the first '=' splits, so "A=B=C" gives the name "A"
    // and the value "B=C".
    if (equals == std::string::npos) continue;
    comments.fields.emplace_back(comment.substr(0, equals), comment.substr(equals + 1));
  }
  return comments;
}

std::vector<uint8_t> write_vorbis_comments(const VorbisComments& comments) {
  std::vector<uint8_t> out;
  put_le32(out, static_cast<uint32_t>(comments.vendor.size()));
  put_text(out, comments.vendor);
  put_le32(out, static_cast<uint32_t>(comments.fields.size()));
  for (const auto& [name, value] : comments.fields) {
    // The length covers the name, the '=' and the value: "TITLE" with "Rain" is 5 + 1 + 4 = 10.
    // Lengths are little-endian here but big-endian in the PICTURE body.
    put_le32(out, static_cast<uint32_t>(name.size() + 1 + value.size()));
    put_text(out, name);
    out.push_back('=');
    put_text(out, value);
  }
  return out;
}

std::vector<uint8_t> write_flac_picture(const FlacPicture& picture) {
  std::vector<uint8_t> out;
  put_be32(out, picture.type);
  put_be32(out, static_cast<uint32_t>(picture.mime_type.size()));
  put_text(out, picture.mime_type);
  put_be32(out, static_cast<uint32_t>(picture.description.size()));
  put_text(out, picture.description);
  for (int i = 0; i < 4; ++i) put_be32(out, 0);  // width, height, colour depth, indexed colours
  put_be32(out, static_cast<uint32_t>(picture.data.size()));
  put_bytes(out, picture.data);
  return out;
}

Result<FlacMetadataWrite> plan_flac_metadata_write(std::span<const uint8_t> file,
                                                   const std::vector<FlacBlockData>& blocks) {
  const std::size_t prefix = id3v2_prefix_length(file);
  auto parsed = parse_flac_blocks(file.subspan(prefix));
  if (!parsed) return tl::unexpected(parsed.error());

  std::size_t new_size = 0;
  for (const auto& block : blocks) {
    if (block.data.size() > kFlacMaxBlockLength) return fail_text("FLAC metadata block too large");
    new_size += 4 + block.data.size();
  }
  // The bytes from after the marker to the first audio frame, block headers included, which makes
  // it comparable with new_size.
  const std::size_t old_size = parsed->audio_offset - 4;

  FlacMetadataWrite plan;
  plan.audio_offset = prefix + parsed->audio_offset;
  std::size_t padding = kFlacRewritePadding;
  // In place needs room for the blocks plus a 4-byte PADDING header, so even an equal size leads
  // to a new head. With 5000 old bytes and 3000 new ones the padding is 1996, which fills the area
  // exactly and leaves the audio where it was. The upper bound keeps that padding within a 24-bit
  // length.
  if (old_size >= new_size + 4 && old_size - new_size - 4 <= kFlacMaxBlockLength) {
    plan.in_place = true;
    plan.offset = prefix + 4;
    padding = old_size - new_size - 4;
    plan.bytes.reserve(old_size);
  } else {
    plan.bytes.reserve(prefix + 4 + new_size + 4 + padding);
    put_bytes(plan.bytes, file.first(prefix));
    put_marker(plan.bytes);
  }
  // Blocks go out in the order given, so the caller has to put STREAMINFO first. None is marked
  // last, because the PADDING block always closes the chain.
  for (const auto& block : blocks) put_block(plan.bytes, block.type, block.data, false);
  const std::vector<uint8_t> zeros(padding, 0);
  put_block(plan.bytes, kFlacPadding, zeros, true);
  return plan;
}

}  // namespace velmara::codecs

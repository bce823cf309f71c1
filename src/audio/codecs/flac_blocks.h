// FLAC metadata blocks, hand-parsed: the block chain after "fLaC", splicing a source file's
// blocks onto a newly encoded stream, Vorbis comment and PICTURE block bodies, and the layout
// of a metadata rewrite (in place over the old area with one filling PADDING, or a new head).
// Every length is bounded by the bytes present; block views never outlive the parsed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmara::codecs {

enum FlacBlockType : uint8_t {
  kFlacStreamInfo = 0,
  kFlacPadding = 1,
  kFlacApplication = 2,
  kFlacSeekTable = 3,
  kFlacVorbisComment = 4,
  kFlacCueSheet = 5,
  kFlacPicture = 6,
};

inline constexpr std::size_t kFlacStreamInfoSize = 34;
inline constexpr std::size_t kFlacMaxBlockLength = 0xFFFFFF;

// One metadata block: its type (the header's low 7 bits) and a view of its data.
struct FlacBlock {
  uint8_t type = 0;
  std::span<const uint8_t> data;
};

struct FlacBlocks {
  std::vector<FlacBlock> blocks;
  std::size_t audio_offset = 0;  // just past the block marked last: the first audio frame
};

// Splits "fLaC" + blocks. Errors: "Not a FLAC file", "Truncated FLAC metadata".
Result<FlacBlocks> parse_flac_blocks(std::span<const uint8_t> bytes);

// The blocks that fit, up to the one marked last; a damaged chain yields what precedes the damage,
// bytes that are not FLAC yield none.
std::vector<FlacBlock> readable_flac_blocks(std::span<const uint8_t> bytes);

// The encoded stream's STREAMINFO and SEEKTABLEs, then every other block of the source in
// source order, then the encoded audio. Errors: those of parsing, "Encoded FLAC has no STREAMINFO".
Result<std::vector<uint8_t>> splice_flac_metadata(std::span<const uint8_t> source,
                                                  std::span<const uint8_t> encoded);

// Length of an ID3v2 tag (header, body and footer) at the start of the bytes, 0 when none.
std::size_t id3v2_prefix_length(std::span<const uint8_t> bytes);

struct StreamInfo {
  uint32_t min_block_size = 0;
  uint32_t max_block_size = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  uint64_t total_samples = 0;
};
// Reads a STREAMINFO body of at least 34 bytes; nothing when shorter.
std::optional<StreamInfo> read_stream_info(std::span<const uint8_t> data);

// Vorbis comment block body: vendor and "NAME=value" comments, both as raw texts.
struct VorbisComments {
  std::string vendor;
  std::vector<std::pair<std::string, std::string>> fields;  // name as written, value
};
// Nothing when the vendor or the count does not fit; comments that do not fit end the list.
std::optional<VorbisComments> read_vorbis_comments(std::span<const uint8_t> data);
std::vector<uint8_t> write_vorbis_comments(const VorbisComments& comments);

struct FlacPicture {
  uint32_t type = 0;
  std::string mime_type;
  std::string description;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> write_flac_picture(const FlacPicture& picture);

// An owned block for building a new chain.
struct FlacBlockData {
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

// How a new block chain replaces the old one in a file whose head is `file` (an optional ID3v2
// tag, "fLaC", blocks): either `bytes` are written over the file at `offset` and the audio stays
// where it is (in_place), or the new file is `bytes` followed by the file from `audio_offset` on.
struct FlacMetadataWrite {
  bool in_place = false;
  std::size_t offset = 0;
  std::vector<uint8_t> bytes;
  std::size_t audio_offset = 0;
};
inline constexpr std::size_t kFlacRewritePadding = 1024;
// Errors: those of parsing, "FLAC metadata block too large" for a block over 16 MiB.
Result<FlacMetadataWrite> plan_flac_metadata_write(std::span<const uint8_t> file,
                                                   const std::vector<FlacBlockData>& blocks);

}  // namespace velmara::codecs

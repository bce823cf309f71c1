// Steps the rewriting jobs (mono conversion, trimming, downsampling) share: the extension that
// picks a file's way, the sample rates they refuse, a WAV or AIFF file's chunk list read from its
// chunk headers (so that a rewrite never holds the audio), writing a form chunk by chunk in
// pieces, and the metadata blocks a FLAC source hands on to its re-encoded stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/codecs/chunks.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/staging.h"
#include "core/result.h"

namespace velmara::rewrite {

// The ASCII-lower-cased extension without its dot, invalid text replaced.
std::string lower_extension(const std::filesystem::path& path);

// The formats trimming and downsampling rewrite, by extension: wav; aif and aiff; flac.
enum class RewriteFormat { Wav, Aiff, Flac };
std::optional<RewriteFormat> rewrite_format(const std::filesystem::path& path);

// True when trimming and downsampling rewrite the path's format.
bool trim_supported(const std::filesystem::path& path);

// "Unsupported sample rate 0 Hz": without a rate no block, pad, cut or resampling ratio exists.
Result<void> check_sample_rate(uint32_t rate);

// A top-level chunk of a file by position: its body starts at `offset` and holds `size` bytes,
// cut at the end of the file when the chunk is truncated (as parse_chunks cuts it).
struct ChunkSpan {
  codecs::ChunkId id{};
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A RIFF/WAVE or FORM AIFF/AIFC file's chunk list read from its chunk headers alone.
struct ChunkSpans {
  std::vector<ChunkSpan> chunks;
  const ChunkSpan* format = nullptr;  // the first "fmt " or "COMM" chunk
  std::vector<uint8_t> format_body;
  codecs::ChunkId form_type{};
  bool is_aifc() const { return form_type == codecs::chunk_id("AIFC"); }
};

// The same checks and errors as open_wave_chunks and open_aiff_chunks.
Result<ChunkSpans> read_wave_spans(const codecs::ByteSource& file);
Result<ChunkSpans> read_aiff_spans(const codecs::ByteSource& file);
const ChunkSpan* first_span(const std::vector<ChunkSpan>& chunks, codecs::ChunkId id);

// A chunk body that a rewrite changes, read whole. Error: "The {} chunk is too large to rewrite
// ({} bytes)" above 16 MiB, so a header cannot make a rewrite hold more than that per chunk.
Result<std::vector<uint8_t>> read_chunk_body(const codecs::ByteSource& file, const ChunkSpan& chunk);

// Where the samples of a WAV "data" or an AIFF "SSND" chunk lie: the chunk, the bytes of it that
// come before the samples (SSND's offset and block size and the bytes its offset skips) and the
// whole frames after them (for AIFF no more than COMM declares).
struct SoundRegion {
  const ChunkSpan* chunk = nullptr;
  uint64_t header = 0;
  uint64_t frames = 0;
  uint64_t samples_at() const { return chunk->offset + header; }
};
SoundRegion wave_sound(const ChunkSpan& data, const codecs::RawFormat& format);
// Error: "SSND chunk too small".
Result<SoundRegion> aiff_sound(const codecs::ByteSource& file, const ChunkSpan& ssnd,
                               const codecs::RawFormat& format);

// Reads `count` bytes at `offset` in pieces of about a megabyte, each a whole number of `unit`
// bytes (the last one aside), handing each to `take`.
Result<void> read_in_pieces(const codecs::ByteSource& file, uint64_t offset, uint64_t count,
                            const std::function<Result<void>(std::span<const uint8_t>)>& take,
                            uint64_t unit = 1);

// A chunk of a form being written: its id, the exact size of its body and what writes the body
// to the sink (in pieces, in order), told where in the written file the body begins.
using ChunkBody = std::function<Result<void>(codecs::PieceSink& out, uint64_t at)>;
struct FormChunk {
  codecs::ChunkId id{};
  uint64_t size = 0;
  ChunkBody body;
};
FormChunk bytes_chunk(codecs::ChunkId id, std::vector<uint8_t> bytes);
// The chunk's body copied from the file in pieces, unchanged.
FormChunk copied_chunk(const codecs::ByteSource& file, const ChunkSpan& chunk);

// The bytes write_form gives for the chunks, written chunk by chunk. A body that writes another
// number of bytes than its size is our fault and fails the write.
Result<void> write_form_pieces(codecs::ChunkId form_id, codecs::ChunkId form_type,
                               const std::vector<FormChunk>& chunks, bool big_endian, codecs::PieceSink& out);

// Whole frames in a piece of about a megabyte (at least one).
uint64_t piece_frames_for(uint64_t frame_bytes);

// What becomes of a FLAC source's CUESHEET block: its new body, or none to leave it out.
using CueSheetChange = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;

// The metadata blocks a re-encoded FLAC file takes from its source: every block of the source's
// chain but STREAMINFO and SEEKTABLE, in order, as runs copied from `source` in pieces (a CUESHEET
// through `cuesheet` when one is given, handed its body within the metadata item bound), and
// whether the source had a SEEKTABLE, which the new stream then gets rebuilt for its frames. Only
// block headers are read, so what the other blocks declare costs no memory; `source` must outlive
// the stream writer the blocks go to.
struct CarriedFlacBlocks {
  std::vector<codecs::FlacCarriedBlocks> blocks;
  bool had_seek_table = false;
};
// Errors: "Not a valid FLAC file" when the source does not begin with "fLaC", "Truncated FLAC
// metadata", "More than 65536 metadata blocks in the file", those of reading.
Result<CarriedFlacBlocks> carried_flac_blocks(const codecs::ByteSource& source,
                                              const CueSheetChange& cuesheet = {});

}  // namespace velmara::rewrite

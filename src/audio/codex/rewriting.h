// Steps the rewriting jobs (mono conversion, trimming, downsampling) share: the extension that
// picks a file's way, the sample rates they refuse, opening a WAV or AIFF file as its chunk list,
// and writing a decoded file back with a FLAC source's own metadata blocks behind the new stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/codex/codec.h"
#include "audio/codex/codecs/chunks.h"
#include "core/result.h"

namespace velmara::codex {

// The ASCII-lower-cased extension without its dot, invalid text replaced.
std::string lower_extension(const std::filesystem::path& path);

// The formats trimming and downsampling rewrite, by extension: wav; aif and aiff; flac.
enum class RewriteFormat { Wav, Aiff, Flac };
std::optional<RewriteFormat> rewrite_format(const std::filesystem::path& path);

// True when trimming and downsampling rewrite the path's format.
bool trim_supported(const std::filesystem::path& path);

// "Unsupported sample rate 0 Hz": without a rate no block, pad, cut or resampling ratio exists.
Result<void> check_sample_rate(uint32_t rate);

// A RIFF/WAVE or FORM AIFF/AIFC file cut into its top-level chunks.
struct ChunkFile {
  std::vector<ChunkRef> chunks;
  const ChunkRef* format = nullptr;  // the first "fmt " or "COMM" chunk
  ChunkId form_type{};               // "WAVE", "AIFF" or "AIFC"
  bool is_aifc() const { return form_type == chunk_id("AIFC"); }
};

// Errors: "Not a RIFF/WAVE file", "Missing fmt chunk".
Result<ChunkFile> open_wave_chunks(std::span<const uint8_t> file);
// Errors: "Not an IFF FORM file", "Not an AIFF/AIFC file", "Missing COMM chunk".
Result<ChunkFile> open_aiff_chunks(std::span<const uint8_t> file);
// The first chunk with `id`, or null.
const ChunkRef* first_chunk(const std::vector<ChunkRef>& chunks, ChunkId id);

// What becomes of a FLAC source's CUESHEET block: its new body, or none to leave it out.
using CueSheetChange = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;

// Encodes `file` to `staged`. When `source` is a FLAC file beginning with "fLaC", its own metadata
// blocks are spliced back behind the new STREAMINFO, its CUESHEET passed through `cuesheet` when
// one is given. Errors: "Temp path contains invalid UTF-8", and those of encoding and splicing.
Result<void> encode_and_splice(const AudioFile& file, const std::filesystem::path& source,
                               const std::filesystem::path& staged, const CueSheetChange& cuesheet = {});

}  // namespace velmara::codex
